// file_checker.cpp - walks every table of a record file and reports what
// disagrees.
#include "file_checker.h"

#include <cstring>
#include <string>

#include "record_format.h"
#include "rmcall.h"

namespace recfile {

namespace {

// Walks a record file in one storage transaction and cross-checks its records, key indexes and
// counters, writing nothing to the file. The pass over the records comes first: it looks up each
// sound record's entry on every key and gathers the record count and the highest position and
// sequence seen. The index passes then go the other way, from entry to record, and compare their
// totals with that count and the stored counters. The counters are judged last against the highest
// numbers gathered. A disagreement becomes a line of text in the report and the walk goes on where
// it can.
constexpr size_t kMaxProblems = 100;

// Good for a single Run: the tallies start at zero and are never reset. It borrows the shape,
// transaction and report, which must outlive it.
class Checker {
 public:
  Checker(const FileShape& def, TableId counters_table, StorageTxn* txn, CheckReport* report)
      : def_(def), counters_table_(counters_table), txn_(txn), report_(report) {}

  void Run() {
    const bool have_counters = ReadCounters();
    CheckRecords();
    // Needs records_ from CheckRecords, since each index is compared with that count.
    for (size_t k = 0; k < def_.keys; ++k) CheckIndex(k, have_counters);
    if (have_counters) CheckCounters();
    // Pushed directly, past the limit in Problem, so a full report has 101 lines: 100 problems and
    // this summary.
    if (dropped_ > 0) report_->problems.push_back("... and " + std::to_string(dropped_) + " more");
    report_->records = records_;
    report_->consistent = report_->problems.empty() && dropped_ == 0;
  }

 private:
  // Steps a walk of a table may take: damaged pages can loop.
  uint64_t Bound(TableId table) const {
    uint64_t entries = 0;
    if (txn_->Count(table, &entries) != RM_OK) entries = 0;
    // The margin of 16 lets a sound walk finish below the bound: a table of 50 entries is given up
    // only at its 67th step.
    return entries + 16;
  }

  void Problem(const std::string& text) {
    if (report_->problems.size() < kMaxProblems) {
      report_->problems.push_back(text);
    } else {
      ++dropped_;
    }
  }

  bool ReadCounters() {
    Bytes bytes;
    if (txn_->Get(counters_table_, BytesOf(kCountersKey), &bytes) != RM_OK ||
        !DecodeCounters(bytes, def_.keys, &counters_)) {
      Problem("the file's counters are missing or damaged");
      return false;
    }
    return true;
  }

  // The entry a record should have on key k.
  std::string ExpectedEntry(size_t k, const StoredRecord& stored) const {
    std::string entry;
    def_.encoder->Encode(k, stored.record, &entry);
    AppendSequence(stored.sequence(k), &entry);
    return entry;
  }

  void CheckRecords() {
    StorageCursor* cursor = nullptr;
    if (txn_->Cursor(kRecordsTable, &cursor) != RM_OK) {
      Problem("the records table cannot be read");
      return;
    }
    const uint64_t bound = Bound(kRecordsTable);
    uint64_t steps = 0;
    for (int16_t s = cursor->First(); s == RM_OK; s = cursor->Next()) {
      if (++steps > bound) {
        Problem("the records table does not end: its pages are damaged");
        break;
      }
      // Counted before the record is judged, so a damaged record still weighs against the index
      // totals.
      ++records_;
      const Bytes key = cursor->key();
      if (key.size != kPositionSize) {
        Problem("a record is stored under a malformed position");
        continue;
      }
      const uint32_t position = GetBig32(key.data);
      // Taken before the checksum is tested, so the position of a damaged record also counts as in
      // use.
      if (position > max_position_) max_position_ = position;
      StoredRecord stored;
      if (!ParseStoredRecord(cursor->value(), position, def_.keys, def_.record_length, &stored)) {
        Problem("record " + std::to_string(position) + ": checksum or length wrong");
        continue;
      }
      // Versions and key sequences are both held against the one next_sequence counter, so the
      // maximum covers both.
      if (stored.version > max_sequence_) max_sequence_ = stored.version;
      for (size_t k = 0; k < def_.keys; ++k) {
        if (stored.sequence(k) > max_sequence_) max_sequence_ = stored.sequence(k);
        CheckIndexed(k, position, stored);
      }
    }
  }

  void CheckIndexed(size_t k, uint32_t position, const StoredRecord& stored) {
    const std::string entry = ExpectedEntry(k, stored);
    Bytes value;
    const int16_t s = txn_->Get(KeyTable(k), BytesOf(entry), &value);
    if (s != RM_OK) {
      Problem("record " + std::to_string(position) + " is missing from key " + std::to_string(k));
    } else if (value.size != kPositionSize || GetBig32(value.data) != position) {
      Problem("key " + std::to_string(k) + " names the wrong record for record " +
              std::to_string(position));
    }
  }

  void CheckIndex(size_t k, bool have_counters) {
    StorageCursor* cursor = nullptr;
    if (txn_->Cursor(KeyTable(k), &cursor) != RM_OK) {
      Problem("key " + std::to_string(k) + " cannot be read");
      return;
    }
    const std::string name = "key " + std::to_string(k);
    int64_t entries = 0;
    uint64_t distinct = 0;
    std::string previous_value;
    const uint64_t bound = Bound(KeyTable(k));
    for (int16_t s = cursor->First(); s == RM_OK; s = cursor->Next()) {
      if (static_cast<uint64_t>(entries) >= bound) {
        Problem(name + " does not end: its pages are damaged");
        break;
      }
      ++entries;
      const Bytes entry = cursor->key();
      const Bytes value = cursor->value();
      // Also keeps the subtraction below from wrapping around on an entry shorter than its
      // sequence number.
      if (entry.size < kSequenceSize || value.size != kPositionSize) {
        Problem(name + ": a malformed entry");
        continue;
      }
      // A copy, because the cursor's bytes are valid only until it moves, and the value is
      // compared with the next entry's.
      const std::string this_value(reinterpret_cast<const char*>(entry.data),
                                   entry.size - kSequenceSize);
      // Entries come in byte order, so equal values stand together and comparing neighbours is
      // enough. Values A, A, B give distinct 2, and on a unique key the second A is reported. The
      // first entry is counted outright, as its value could be empty like the initial
      // previous_value.
      if (entries == 1 || this_value != previous_value) {
        ++distinct;
      } else if (def_.key[k].unique) {
        Problem(name + ": a duplicate value on a key without duplicates");
      }
      previous_value = this_value;
      CheckEntryRecord(k, name, entry, GetBig32(value.data));
    }
    if (entries != records_) {
      Problem(name + " has " + std::to_string(entries) + " entries for " +
              std::to_string(records_) + " records");
    }
    if (have_counters && counters_.distinct[k] != distinct) {
      Problem(name + " counts " + std::to_string(counters_.distinct[k]) + " distinct values, " +
              "the index holds " + std::to_string(distinct));
    }
  }

  // The entry must be exactly the one its record calls for.
  void CheckEntryRecord(size_t k, const std::string& name, Bytes entry, uint32_t position) {
    uint8_t key[kPositionSize];
    PutBig32(position, key);
    Bytes bytes;
    StoredRecord stored;
    if (txn_->Get(kRecordsTable, Bytes{key, sizeof key}, &bytes) != RM_OK) {
      Problem(name + " names record " + std::to_string(position) + ", which does not exist");
      return;
    }
    if (!ParseStoredRecord(bytes, position, def_.keys, def_.record_length, &stored)) {
      return;  // reported with the records
    }
    const std::string expected = ExpectedEntry(k, stored);
    // Sizes are compared first, so memcmp never reads past the shorter of the two.
    if (expected.size() != entry.size ||
        std::memcmp(expected.data(), entry.data, entry.size) != 0) {
      Problem(name + ": the entry for record " + std::to_string(position) +
              " does not match the record");
    }
  }

  void CheckCounters() {
    // The next position must lie above every one in use: with 7 the highest, 7 is reported and 8
    // passes. Without records the maximum is still its initial 0 and says nothing.
    if (records_ > 0 && counters_.next_position <= max_position_) {
      Problem("the next position would reuse a live record's position");
    }
    if (records_ > 0 && counters_.next_sequence <= max_sequence_) {
      Problem("the next sequence number is already in use");
    }
  }

  const FileShape& def_;
  TableId counters_table_;
  StorageTxn* txn_;
  CheckReport* report_;
  Counters counters_;
  int64_t records_ = 0;
  uint32_t max_position_ = 0;
  uint64_t max_sequence_ = 0;
  size_t dropped_ = 0;
};

}  // namespace

void CheckRecordFile(const FileShape& def, TableId counters_table, StorageTxn* txn,
                     CheckReport* report) {
  *report = CheckReport{};
  Checker(def, counters_table, txn, report).Run();
}

}  // namespace recfile
