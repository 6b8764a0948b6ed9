// memory_examine.cpp - checks one in-memory file's indexes and counts
// against its records.
#include <string>
#include <utility>

#include "memory_state.h"

namespace recfile {
namespace memory {

namespace {

void Problem(CheckReport* report, std::string text) { report->problems.push_back(std::move(text)); }

// Checks from the records towards the indexes: each record must be found in every index under its
// own value and sequence. ExamineIndex goes the other way. A null encoder skips only the
// comparison of key values with the record's bytes.
void ExamineRecords(const MemState& state, const KeyEncoder* encoder, CheckReport* report) {
  std::string encoded;
  for (const auto& [position, record] : state.records) {
    const std::string at = "record " + std::to_string(position) + ": ";
    // Positions start at 1 and next_position is the first one not yet given out: with
    // next_position 4, only 1 to 3 pass.
    if (position == 0 || position >= state.next_position) {
      Problem(report, (at + "position past the last assigned"));
    }
    if (record.version == 0 || record.version >= state.next_version) {
      Problem(report, (at + "version past the last assigned"));
    }
    if (record.bytes.size() != state.record_length) {
      Problem(report, (at + "wrong length"));
    }
    if (record.values.size() != state.keys || record.sequence.size() != state.keys) {
      Problem(report, (at + "wrong number of key values"));
      // The loop below reads values[k] and sequence[k] for every key, so a record with too few of
      // either would be read past its end.
      continue;
    }
    for (size_t k = 0; k < state.keys; ++k) {
      const KeyIndex& index = state.index[k];
      // The place joins value and sequence, so records with equal values have separate entries;
      // the entry must also lead back to this position.
      auto entry = index.entries.find(Place(record.values[k], record.sequence[k]));
      if (entry == index.entries.end() || entry->second != position) {
        Problem(report, (at + "not indexed on key " + std::to_string(k)));
      }
      if (record.sequence[k] > record.version) {
        Problem(report, (at + "sequence past its version on key " + std::to_string(k)));
      }
      // Encode gets a bare pointer without a length, so a record of the wrong length, already
      // reported above, is not handed to it.
      if (encoder != nullptr && record.bytes.size() == state.record_length) {
        encoded.clear();
        encoder->Encode(k, reinterpret_cast<const uint8_t*>(record.bytes.data()), &encoded);
        if (encoded != record.values[k]) {
          Problem(report,
                  (at + "indexed value differs from the record on key " + std::to_string(k)));
        }
      }
    }
  }
}

void ExamineIndex(const MemState& state, size_t k, CheckReport* report) {
  const KeyIndex& index = state.index[k];
  const std::string key = "key " + std::to_string(k) + ": ";
  // Counted afresh from the entries, so the index's own counts can be compared with it and the
  // unique check need not rely on them.
  std::map<std::string, uint64_t> holders;
  for (const auto& [place, position] : index.entries) {
    ++holders[place.first];
    auto record = state.records.find(position);
    if (record == state.records.end()) {
      Problem(report, (key + "entry names missing record " + std::to_string(position)));
    } else if (record->second.values.size() == state.keys &&
               (record->second.values[k] != place.first ||
                record->second.sequence[k] != place.second)) {
      Problem(report, (key + "stale entry for record " + std::to_string(position)));
    }
  }
  // One entry per record is the rule, even for equal values: 3 records with 2 entries is a
  // problem.
  if (index.entries.size() != state.records.size()) {
    Problem(report, (key + std::to_string(index.entries.size()) + " entries for " +
                     std::to_string(state.records.size()) + " records"));
  }
  if (holders != index.holders) {
    Problem(report, (key + "distinct value counts disagree with the entries"));
  }
  if (state.key[k].unique) {
    for (const auto& [value, count] : holders) {
      if (count > 1) {
        Problem(report, (key + "unique key holds a value " + std::to_string(count) + " times"));
      }
    }
  }
}

}  // namespace

void ExamineState(const MemState& state, const KeyEncoder* encoder, CheckReport* report) {
  *report = CheckReport{};
  report->records = static_cast<int64_t>(state.records.size());
  // Both checks below use index[k] for each k under state.keys, so they run only when the counts
  // agree.
  if (state.index.size() != state.keys) {
    report->problems.push_back("index count differs from the key count");
  } else {
    ExamineRecords(state, encoder, report);
    for (size_t k = 0; k < state.keys; ++k) ExamineIndex(state, k, report);
  }
  // Comes last, since any check above may have added a problem.
  report->consistent = report->problems.empty();
}

}  // namespace memory
}  // namespace recfile
