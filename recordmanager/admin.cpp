// admin.cpp - whole-file services: consistency check, compaction and the
// stored description text.
//
// The check trusts nothing it reads: every length is checked before use,
// and every walk is bounded by the table's entry count, so damage the
// record layer can see yields a list of problems. The storage library does
// not check its own pages, though, and damaged pages can make it fault; the
// examination therefore runs in a child process, and a child that dies is
// reported as damage instead of taking the caller down.
#include "admin.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <sstream>

#include <cstring>
#include <string>

#include "index_ops.h"
#include "record_format.h"
#include "rmcall.h"
#include "session.h"

namespace recfile {

namespace {

// Opens a record file by path and checks, compacts or describes it through a session. For a check,
// CheckFile has Examine run one Checker inside a read transaction, normally in a forked child
// whose findings come back through a pipe as text. The Checker walks the records first, because
// the index and counter passes compare against the totals and maxima gathered there. The
// description is a single entry in the meta table. A returned status tells whether the service
// could run; damage that a check finds is in the report instead.
constexpr size_t kMaxProblems = 100;

// Serves a single Run: the totals start at zero and are never reset. It borrows the definition,
// transaction and report, which must outlive it.
class Checker {
 public:
  Checker(const FileDefinition& def, StorageTxn* txn, CheckReport* report)
      : def_(def), txn_(txn), report_(report) {}

  void Run() {
    // Unreadable counters do not stop the check; only the comparisons that need them are left out.
    const bool have_counters = ReadCounters();
    CheckRecords();
    for (size_t k = 0; k < def_.keys.size(); ++k) CheckIndex(k, have_counters);
    if (have_counters) CheckCounters();
    // Appended directly, since Problem would drop it once the list is full: 103 problems give 100
    // lines and then "... and 3 more".
    if (dropped_ > 0) report_->problems.push_back("... and " + std::to_string(dropped_) + " more");
    report_->records = records_;
    report_->consistent = report_->problems.empty() && dropped_ == 0;
  }

 private:
  // Steps a walk of a table may take: damaged pages can loop.
  uint64_t Bound(TableId table) const {
    // The 16 spare steps are added to the entry count, so 1000 entries allow 1016 steps. If the
    // count cannot be read, the walk still gets 16.
    uint64_t entries = 0;
    if (txn_->Count(table, &entries) != RM_OK) entries = 0;
    return entries + 16;
  }

  void Problem(const std::string& text) {
    if (report_->problems.size() < kMaxProblems) {
      report_->problems.push_back(text);
    } else {
      ++dropped_;
    }
  }

  // counters_ may be used only after this has answered true; Run passes the answer on for that
  // reason.
  bool ReadCounters() {
    Bytes bytes;
    if (txn_->Get(kMetaTable, BytesOf(kCountersKey), &bytes) != RM_OK ||
        !DecodeCounters(bytes, def_.keys.size(), &counters_)) {
      Problem("the file's counters are missing or damaged");
      return false;
    }
    return true;
  }

  // The entry a record should have on key k.
  std::string ExpectedEntry(size_t k, const StoredRecord& stored) const {
    // The encoded value comes first and the sequence number last. CheckIndex depends on this
    // layout when it cuts off the final kSequenceSize bytes to get the value back.
    std::string entry;
    EncodeRecordKey(def_, static_cast<int>(k), stored.record, &entry);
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
      // Counted before any test, so malformed and damaged records are part of the total that each
      // key's entry count must equal.
      ++records_;
      const Bytes key = cursor->key();
      // GetBig32 needs a full position to read, so the size is settled first.
      if (key.size != kPositionSize) {
        Problem("a record is stored under a malformed position");
        continue;
      }
      const uint32_t position = GetBig32(key.data);
      // Taken before the record is parsed: even a damaged record occupies its position, and the
      // next position must lie beyond it.
      if (position > max_position_) max_position_ = position;
      StoredRecord stored;
      if (!ParseStoredRecord(cursor->value(), position, def_.keys.size(), def_.record_length,
                             &stored)) {
        Problem("record " + std::to_string(position) + ": checksum or length wrong");
        continue;
      }
      // Versions and key sequence numbers are both held against next_sequence, so one maximum
      // covers them.
      if (stored.version > max_sequence_) max_sequence_ = stored.version;
      for (size_t k = 0; k < def_.keys.size(); ++k) {
        if (stored.sequence(k) > max_sequence_) max_sequence_ = stored.sequence(k);
        CheckIndexed(k, position, stored);
      }
    }
  }

  // Goes from record to index and finds missing entries; CheckEntryRecord goes the other way and
  // finds entries that no record accounts for.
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
      // Without the size test, the subtraction below could wrap around and the position could be
      // read past its end.
      if (entry.size < kSequenceSize || value.size != kPositionSize) {
        Problem(name + ": a malformed entry");
        continue;
      }
      const std::string this_value(reinterpret_cast<const char*>(entry.data),
                                   entry.size - kSequenceSize);
      // Relies on the cursor giving equal values one after another: A, A, B counts two distinct
      // values, and the second A is a problem on a key without duplicates. The first entry always
      // counts, even if its value is empty like the initial previous_value.
      if (entries == 1 || this_value != previous_value) {
        ++distinct;
      } else if (!def_.keys[k].duplicates) {
        Problem(name + ": a duplicate value on a key without duplicates");
      }
      previous_value = this_value;
      CheckEntryRecord(k, name, entry, GetBig32(value.data));
    }
    // Holds only after CheckRecords has filled records_: each record has exactly one entry on
    // every key.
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
    if (!ParseStoredRecord(bytes, position, def_.keys.size(), def_.record_length, &stored)) {
      return;  // reported with the records
    }
    const std::string expected = ExpectedEntry(k, stored);
    // Sizes are compared first, so memcmp stays within both buffers.
    if (expected.size() != entry.size || std::memcmp(expected.data(), entry.data, entry.size) != 0) {
      Problem(name + ": the entry for record " + std::to_string(position) +
              " does not match the record");
    }
  }

  // Next numbers must be above all those in use: with 7 as the highest position, 7 is reported and
  // 8 passes. An empty file has no maximum to compare, hence the tests on records_.
  void CheckCounters() {
    if (records_ > 0 && counters_.next_position <= max_position_) {
      Problem("the next position would reuse a live record's position");
    }
    if (records_ > 0 && counters_.next_sequence <= max_sequence_) {
      Problem("the next sequence number is already in use");
    }
  }

  const FileDefinition& def_;
  StorageTxn* txn_;
  CheckReport* report_;
  Counters counters_;
  int64_t records_ = 0;
  uint32_t max_position_ = 0;
  uint64_t max_sequence_ = 0;
  size_t dropped_ = 0;
};

// Opens the file for reading and starts a read transaction on it; the
// caller ends it with session->reader().End().
int16_t BeginReading(const std::string& path, std::unique_ptr<Session>* session,
                     StorageTxn** txn) {
  // The transaction belongs to the session's reader, so the caller must keep the session until it
  // has ended the transaction.
  const int16_t status = Session::Open(path, RM_MODE_READONLY, session);
  return status != RM_OK ? status : (*session)->reader().Begin(txn);
}

// The check itself, in whatever process runs it.
int16_t Examine(const std::string& path, CheckReport* report) {
  std::unique_ptr<Session> session;
  StorageTxn* txn = nullptr;
  const int16_t status = BeginReading(path, &session, &txn);
  if (status != RM_OK) return status;
  *report = CheckReport{};
  Checker(session->file().definition(), txn, report).Run();
  session->reader().End();
  // RM_OK means that the examination ran, even if it found problems.
  return RM_OK;
}

// The child's answer on the pipe: status, consistent, records, then one
// problem per line.
std::string EncodeOutcome(int16_t status, const CheckReport& report) {
  std::ostringstream out;
  out << status << '\n' << (report.consistent ? 1 : 0) << '\n' << report.records << '\n';
  for (std::string line : report.problems) {
    // A line break inside a problem would make the reader see two problems, so it becomes a space.
    for (char& ch : line) {
      if (ch == '\n') ch = ' ';
    }
    out << line << '\n';
  }
  return out.str();
}

bool DecodeOutcome(const std::string& text, int16_t* status, CheckReport* report) {
  std::istringstream in(text);
  int code = 0, consistent = 0;
  long long records = 0;
  // Fails when the three leading numbers are not all there, as when the child died before writing;
  // status and report are then untouched.
  if (!(in >> code >> consistent >> records)) return false;
  std::string line;
  std::getline(in, line);  // the end of the records line
  *report = CheckReport{};
  report->consistent = consistent != 0;
  report->records = records;
  while (std::getline(in, line)) report->problems.push_back(line);
  *status = static_cast<int16_t>(code);
  return true;
}

// write may take only part of the bytes, so it repeats from where it stopped. An error ends it
// without notice.
void WriteAllTo(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Reads until end of file, which comes only when every write end is closed; the parent therefore
// closes its own before calling this.
std::string ReadAllFrom(int fd) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return bytes;
    bytes.append(buffer, static_cast<size_t>(n));
  }
}

int WaitFor(pid_t child) {
  int wstatus = 0;
  while (::waitpid(child, &wstatus, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return wstatus;
}

}  // namespace

int16_t CheckFile(const std::string& path, CheckReport* report) {
  if (report == nullptr) return RM_INVALID_OPERATION;
  {
    // Statuses that keep the file from being opened come straight back.
    std::unique_ptr<Session> probe;
    // The probe session is destroyed before the fork, so the child opens one of its own.
    const int16_t status = Session::Open(path, RM_MODE_READONLY, &probe);
    if (status != RM_OK) return status;
  }
  int pipe_fds[2];
  // Without a pipe or a child, the examination runs in the calling process and has no protection
  // from a fault.
  if (::pipe(pipe_fds) != 0) return Examine(path, report);
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return Examine(path, report);
  }
  // The child leaves by _exit, which skips exit handlers and stdio buffers inherited from the
  // parent. Its exit code is 0 even if Examine fails, because the status travels in the text.
  if (child == 0) {
    ::close(pipe_fds[0]);
    CheckReport found;
    const int16_t status = Examine(path, &found);
    WriteAllTo(pipe_fds[1], EncodeOutcome(status, found));
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // Read before waiting: a child with more output than the pipe holds would block in write while
  // the parent blocked in waitpid.
  const std::string answer = ReadAllFrom(pipe_fds[0]);
  ::close(pipe_fds[0]);
  const int wstatus = WaitFor(child);
  int16_t status = RM_OK;
  if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0 && DecodeOutcome(answer, &status, report)) {
    return status;
  }
  *report = CheckReport{};
  report->problems.push_back(
      WIFSIGNALED(wstatus)
          ? "the examination died on damaged storage pages (signal " +
                std::to_string(WTERMSIG(wstatus)) + ")"
          : std::string("the examination stopped before it finished"));
  // Damage is a finding, not a failed call, so callers must look at the report as well as the
  // status.
  return RM_OK;
}

int16_t CompactFile(const std::string& source, const std::string& destination) {
  struct stat st;
  // lstat does not follow links, so a symbolic link whose target is missing also counts as
  // existing.
  if (::lstat(destination.c_str(), &st) == 0) return RM_FILE_EXISTS;
  std::unique_ptr<Session> session;
  const int16_t status = Session::Open(source, RM_MODE_READONLY, &session);
  if (status != RM_OK) return status;
  return session->file().storage().CopyCompacted(destination);
}

int16_t WriteDescription(const std::string& path, const std::string& text) {
  std::unique_ptr<Session> session;
  int16_t status = Session::Open(path, RM_MODE_NORMAL, &session);
  if (status != RM_OK) return status;
  status = session->file().storage().Write(WriteKind::kMayGrow, [&](StorageTxn& txn) -> int16_t {
    if (text.empty()) {
      const int16_t s = txn.Del(kMetaTable, BytesOf(kDescriptionKey));
      // Removing a description that was never there counts as success.
      return s == RM_KEY_NOT_FOUND ? RM_OK : s;
    }
    return txn.Put(kMetaTable, BytesOf(kDescriptionKey), BytesOf(text));
  });
  // Closed explicitly to obtain its status; a failed write takes precedence over a failed close.
  const int16_t closed = session->Close();
  return status != RM_OK ? status : closed;
}

int16_t ReadDescription(const std::string& path, std::string* text) {
  if (text == nullptr) return RM_INVALID_OPERATION;
  std::unique_ptr<Session> session;
  StorageTxn* txn = nullptr;
  int16_t status = BeginReading(path, &session, &txn);
  if (status != RM_OK) return status;
  Bytes bytes;
  status = txn->Get(kMetaTable, BytesOf(kDescriptionKey), &bytes);
  if (status == RM_OK) {
    text->assign(reinterpret_cast<const char*>(bytes.data), bytes.size);  // copied out
  } else if (status == RM_KEY_NOT_FOUND) {
    // No stored description reads as empty text with RM_OK; on other failures the caller's text
    // stays as it was.
    text->clear();
    status = RM_OK;
  }
  // Ended only after the copy, since bytes merely points at data read within the transaction.
  session->reader().End();
  return status;
}

}  // namespace recfile
