// netns_worker.cpp - one process of an application on one machine of the
// network namespace test (netns_test.sh): it reaches the server file only
// through RMCALL, and says what it saw on its standard output, one fact a
// line, for the driver to judge.
//
// The file holds counters: 16-byte records, a unique int32 number at
// offset 0 (key 0), an int64 count at offset 8.
//
//   netns_worker increment FILE COUNTERS COUNT SECONDS PAUSE_MS STOP PROGRESS
//       Up to COUNT read-modify-write increments of counters 1..COUNTERS,
//       PAUSE_MS apart, for at most SECONDS, until the file STOP appears.
//       Get equal, then
//       update; on RM_CONFLICT read again and retry. An update that
//       answers anything else may or may not have been kept: it counts as
//       unknown. PROGRESS always holds the acknowledged count.
//       Prints "failure op=O status=S ms=D at=T" for each failed call (at:
//       milliseconds since the epoch), "recovered at=T" for the first
//       success after failures, then "done acked=N conflicts=C unknown=U
//       failures=F longest_ms=L".
//   netns_worker stale FILE ID READY GO
//       Reads counter ID, makes READY, waits for GO, updates from what it
//       read: prints "stale update=S retry=S2" (the retry reads again).
//   netns_worker bump FILE ID      one increment; exits with its status
//   netns_worker hold FILE MODE READY RELEASE
//       Opens in MODE, writes the status to READY; on RM_OK holds the
//       open until RELEASE appears (at most 60 s).
//   netns_worker open FILE MODE    opens and closes; exits with the status
//   netns_worker sum FILE COUNTERS prints "sum=N"
//
// The file of entries: 16-byte records, an int32 id at offset 0 (key 0,
// duplicates allowed, so that an entry made twice shows), an int64 at 8.
//
//   netns_worker insert FILE FIRST COUNT PAUSE_MS STOP RETRY [TXN]
//       Inserts entries FIRST, FIRST+1, ... PAUSE_MS apart until COUNT or
//       STOP; with TXN 1, each in a transaction of its own (begin, insert,
//       end: the end's answer is the insert's). Prints "acked id=I at=T"
//       for each insert answered 0, "failed id=I
//       status=S start=T ms=D" for each other answer (T: when the call
//       began, milliseconds since the epoch). With RETRY 1, an entry whose
//       insert failed is read again until a read answers (at most 600
//       tries, 100 ms apart): "found id=I" when it is there, else it is
//       inserted again. While the file STOP.gate is there, the next insert
//       waits for STOP.go (at most 60 s): the driver cuts a link between
//       two inserts that way, so that the next is sent into the cut.
//   netns_worker ids FILE          prints "id=I count=C" for every id there
//   netns_worker txhold FILE ID READY GO
//       Begins a transaction, inserts entry ID, makes READY, waits for GO
//       (at most 120 s), inserts ID+1 and ends the transaction: prints
//       "txn insert=0 end=S", or "txn insert=S aborted" when the insert
//       failed and the transaction was aborted; then, on the same open, inserts ID+2 in a
//       transaction of its own until one answers 0 (at most 60 s): prints
//       "after id=ID+2 tries=N".
//
// Exit status: 0, or the failing call's status, or 2 for bad arguments.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "rmcall.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int16_t kRecordLength = 16;

int64_t EpochMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Waits up to `seconds` for `path` to appear.
bool AwaitFile(const std::string& path, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    if (Exists(path)) return true;
    ::usleep(50000);
  }
  return false;
}

void Touch(const std::string& path, const std::string& text = "") {
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return;
  std::fputs(text.c_str(), f);
  std::fclose(f);
}

// One open of the counter file, and how long its calls took.
class Counters {
 public:
  int Open(const std::string& name, int16_t mode = RM_MODE_NORMAL) {
    key_.fill(0);
    if (name.size() >= key_.size()) return RM_INVALID_FILENAME;
    std::memcpy(key_.data(), name.c_str(), name.size());
    return Call(RM_OP_OPEN, mode);
  }
  int Close() { return Call(RM_OP_CLOSE, 0); }
  // Makes counter `id` current; its count goes to *count.
  int Read(int32_t id, int64_t* count) {
    key_.fill(0);
    std::memcpy(key_.data(), &id, sizeof id);
    const int s = Call(RM_OP_GET_EQUAL, 0);
    if (s == RM_OK) std::memcpy(count, data_.data() + 8, sizeof *count);
    return s;
  }
  // Replaces the current counter's count.
  int Write(int64_t count) {
    std::memcpy(data_.data() + 8, &count, sizeof count);
    return Call(RM_OP_UPDATE, 0);
  }
  // Inserts the entry `id`.
  int Insert(int32_t id) {
    data_.fill(0);
    std::memcpy(data_.data(), &id, sizeof id);
    const int64_t at = EpochMs();
    std::memcpy(data_.data() + 8, &at, sizeof at);
    return Call(RM_OP_INSERT, 0);
  }
  // Makes entry *id current (Find), the first entry (First) or the next
  // one along key 0 (Next); *id gets the current entry's id.
  int Find(int32_t* id) {
    key_.fill(0);
    std::memcpy(key_.data(), id, sizeof *id);
    return Got(Call(RM_OP_GET_EQUAL, 0), id);
  }
  int First(int32_t* id) { return Got(Call(RM_OP_GET_FIRST, 0), id); }
  int Next(int32_t* id) { return Got(Call(RM_OP_GET_NEXT, 0), id); }
  int Begin() { return Call(RM_OP_BEGIN_TRANSACTION, 0); }
  int End() { return Call(RM_OP_END_TRANSACTION, 0); }
  void Abort() { Call(RM_OP_ABORT_TRANSACTION, 0); }
  int last_op() const { return last_op_; }
  int64_t last_ms() const { return last_ms_; }
  int64_t longest_ms() const { return longest_ms_; }

 private:
  int Call(int16_t op, int16_t key_number) {
    length_ = op == RM_OP_UPDATE || op == RM_OP_INSERT ? kRecordLength
                                                       : static_cast<int16_t>(data_.size());
    const auto start = Clock::now();
    const int s = RMCALL(op, pos_.data(), data_.data(), &length_, key_.data(), key_number);
    last_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    if (last_ms_ > longest_ms_) longest_ms_ = last_ms_;
    last_op_ = op;
    return s;
  }

  int Got(int s, int32_t* id) {
    if (s == RM_OK) std::memcpy(id, data_.data(), sizeof *id);
    return s;
  }

  std::array<uint8_t, RM_POSBLOCK_SIZE> pos_{};
  std::array<uint8_t, RM_MAX_RECORD> data_{};
  std::array<uint8_t, RM_KEYBUF_SIZE> key_{};
  int16_t length_ = 0;
  int last_op_ = 0;
  int64_t last_ms_ = 0;
  int64_t longest_ms_ = 0;
};

struct Tally {
  long acked = 0;
  long conflicts = 0;
  long unknown = 0;
  long failures = 0;
  bool failing = false;  // the latest call failed
};

// Notes a failed call: printed while few, so that a fault that makes
// every call fail at once still leaves a readable log.
void Failed(Counters& c, int status, Tally* t) {
  ++t->failures;
  t->failing = true;
  if (t->failures <= 50) {
    std::printf("failure op=%d status=%d ms=%" PRId64 " at=%" PRId64 "\n", c.last_op(), status,
                c.last_ms(), EpochMs());
    std::fflush(stdout);
  }
  // A failure that answers at once (a refused connection) must not make
  // the loop spin on the server.
  ::usleep(100000);
}

void Succeeded(Tally* t) {
  if (!t->failing) return;
  t->failing = false;
  std::printf("recovered at=%" PRId64 "\n", EpochMs());
  std::fflush(stdout);
}

void WriteProgress(int fd, long acked) {
  char line[24];
  const int n = std::snprintf(line, sizeof line, "%12ld\n", acked);
  if (n > 0 && ::pwrite(fd, line, static_cast<size_t>(n), 0) < 0) std::perror("progress");
}

// One increment of counter `id`, counted in *t: acknowledged, unknown
// (the update failed), or neither (the read failed, nothing was sent).
void IncrementOnce(Counters& c, int32_t id, Tally* t) {
  // Bounded: each retry follows another open's acknowledged update.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    int64_t count = 0;
    int s = c.Read(id, &count);
    if (s != RM_OK) {
      Failed(c, s, t);
      return;
    }
    Succeeded(t);
    s = c.Write(count + 1);
    if (s != RM_OK && s != RM_CONFLICT) {
      ++t->unknown;
      Failed(c, s, t);
      return;
    }
    Succeeded(t);
    if (s == RM_OK) {
      ++t->acked;
      return;
    }
    ++t->conflicts;
  }
}

int Increment(const std::string& file, int counters, long count, int seconds, int pause_ms,
              const std::string& stop, const std::string& progress) {
  const int fd = ::open(progress.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 2;
  Counters c;
  int s = c.Open(file);
  if (s != RM_OK) {
    std::printf("open status=%d\n", s);
    ::close(fd);
    return s;
  }
  std::mt19937 pick(static_cast<uint32_t>(::getpid()));
  std::uniform_int_distribution<int32_t> which(1, counters);
  Tally t;
  WriteProgress(fd, 0);
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  for (long i = 0; i < count && Clock::now() < end && !Exists(stop); ++i) {
    IncrementOnce(c, which(pick), &t);
    WriteProgress(fd, t.acked);
    if (pause_ms > 0) ::usleep(static_cast<useconds_t>(pause_ms) * 1000);
  }
  s = c.Close();
  ::close(fd);
  std::printf("done acked=%ld conflicts=%ld unknown=%ld failures=%ld longest_ms=%" PRId64 "\n",
              t.acked, t.conflicts, t.unknown, t.failures, c.longest_ms());
  return s;
}

int Stale(const std::string& file, int32_t id, const std::string& ready, const std::string& go) {
  Counters c;
  int64_t count = 0;
  int s = c.Open(file);
  if (s == RM_OK) s = c.Read(id, &count);
  if (s != RM_OK) return s;
  Touch(ready);
  if (!AwaitFile(go, 60)) return 2;
  const int stale = c.Write(count + 1);
  s = c.Read(id, &count);
  if (s == RM_OK) s = c.Write(count + 1);
  std::printf("stale update=%d retry=%d\n", stale, s);
  c.Close();
  return 0;
}

int Bump(const std::string& file, int32_t id) {
  Counters c;
  int s = c.Open(file);
  if (s != RM_OK) return s;
  Tally t;
  IncrementOnce(c, id, &t);
  c.Close();
  return t.acked == 1 ? 0 : 1;
}

int Hold(const std::string& file, int16_t mode, const std::string& ready,
         const std::string& release) {
  Counters c;
  const int s = c.Open(file, mode);
  Touch(ready, std::to_string(s) + "\n");
  if (s != RM_OK) return s;
  AwaitFile(release, 60);
  return c.Close();
}

int OpenClose(const std::string& file, int16_t mode) {
  Counters c;
  const int s = c.Open(file, mode);
  if (s == RM_OK) c.Close();
  return s;
}

int Sum(const std::string& file, int counters) {
  Counters c;
  int s = c.Open(file, RM_MODE_READONLY);
  if (s != RM_OK) return s;
  int64_t sum = 0;
  for (int32_t id = 1; id <= counters; ++id) {
    int64_t count = 0;
    s = c.Read(id, &count);
    if (s != RM_OK) return s;
    sum += count;
  }
  c.Close();
  std::printf("sum=%" PRId64 "\n", sum);
  return 0;
}

// Reads entry `id` again until a read answers: whether it is there.
int Present(Counters& c, int32_t id) {
  for (int attempt = 0; attempt < 600; ++attempt) {
    int32_t found = id;
    const int s = c.Find(&found);
    if (s == RM_OK || s == RM_KEY_NOT_FOUND) return s;
    ::usleep(100000);
  }
  return RM_COMMUNICATION_ERROR;
}

// Inserts entry `id`, in a transaction of its own when `txn`.
int InsertOnce(Counters& c, int32_t id, bool txn) {
  if (!txn) return c.Insert(id);
  int s = c.Begin();
  if (s != RM_OK) return s;
  s = c.Insert(id);
  if (s != RM_OK) {
    c.Abort();
    return s;
  }
  return c.End();
}

int Insert(const std::string& file, int32_t first, long count, int pause_ms,
           const std::string& stop, bool retry, bool txn) {
  Counters c;
  int s = c.Open(file);
  if (s != RM_OK) {
    std::printf("open status=%d\n", s);
    return s;
  }
  for (int32_t id = first; id < first + count && !Exists(stop); ++id) {
    if (Exists(stop + ".gate")) AwaitFile(stop + ".go", 60);
    for (int attempt = 0; attempt < 100; ++attempt) {
      const int64_t start = EpochMs();
      s = InsertOnce(c, id, txn);
      if (s == RM_OK) {
        std::printf("acked id=%d at=%" PRId64 "\n", id, EpochMs());
        break;
      }
      std::printf("failed id=%d status=%d start=%" PRId64 " ms=%" PRId64 "\n", id, s, start,
                  c.last_ms());
      // A failure that answers at once must not make the loop spin.
      ::usleep(100000);
      if (!retry) break;
      const int there = Present(c, id);
      if (there == RM_OK) {
        std::printf("found id=%d\n", id);
        break;
      }
      if (there != RM_KEY_NOT_FOUND) break;
    }
    if (pause_ms > 0) ::usleep(static_cast<useconds_t>(pause_ms) * 1000);
  }
  s = c.Close();
  std::printf("done\n");
  return s;
}

int TxHold(const std::string& file, int32_t id, const std::string& ready, const std::string& go) {
  Counters c;
  int s = c.Open(file);
  if (s == RM_OK) s = c.Begin();
  if (s == RM_OK) s = c.Insert(id);
  if (s != RM_OK) return s;
  Touch(ready);
  if (!AwaitFile(go, 120)) return 2;
  const int inserted = c.Insert(id + 1);
  if (inserted == RM_OK) {
    std::printf("txn insert=0 end=%d\n", c.End());
  } else {
    c.Abort();
    std::printf("txn insert=%d aborted\n", inserted);
  }
  int tries = 0;
  for (s = -1; s != RM_OK && tries < 600; ++tries) {
    s = InsertOnce(c, id + 2, true);
    if (s != RM_OK) ::usleep(100000);
  }
  std::printf("after id=%d tries=%d status=%d\n", id + 2, tries, s);
  c.Close();
  return 0;
}

int Ids(const std::string& file) {
  Counters c;
  int s = c.Open(file, RM_MODE_READONLY);
  if (s != RM_OK) return s;
  int32_t id = 0, last = 0;
  long run = 0;
  for (s = c.First(&id); s == RM_OK; s = c.Next(&id)) {
    if (run > 0 && id != last) std::printf("id=%d count=%ld\n", last, run);
    run = run > 0 && id == last ? run + 1 : 1;
    last = id;
  }
  if (run > 0) std::printf("id=%d count=%ld\n", last, run);
  c.Close();
  return s == RM_END_OF_FILE ? 0 : s;
}

int Usage() {
  std::fprintf(stderr,
               "usage: netns_worker increment FILE COUNTERS COUNT SECONDS PAUSE_MS STOP PROGRESS\n"
               "       netns_worker stale FILE ID READY GO | bump FILE ID\n"
               "       netns_worker hold FILE MODE READY RELEASE | open FILE MODE\n"
               "       netns_worker sum FILE COUNTERS\n"
               "       netns_worker insert FILE FIRST COUNT PAUSE_MS STOP RETRY [TXN] | ids FILE\n"
               "       netns_worker txhold FILE ID READY GO\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string what = argv[1];
  const std::string file = argv[2];
  auto number = [&](int i) { return std::atol(argv[i]); };
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (what == "increment" && argc == 9) {
    return Increment(file, static_cast<int>(number(3)), number(4), static_cast<int>(number(5)),
                     static_cast<int>(number(6)), argv[7], argv[8]);
  }
  if (what == "stale" && argc == 6)
    return Stale(file, static_cast<int32_t>(number(3)), argv[4], argv[5]);
  if (what == "bump" && argc == 4) return Bump(file, static_cast<int32_t>(number(3)));
  if (what == "hold" && argc == 6)
    return Hold(file, static_cast<int16_t>(number(3)), argv[4], argv[5]);
  if (what == "open" && argc == 4) return OpenClose(file, static_cast<int16_t>(number(3)));
  if (what == "sum" && argc == 4) return Sum(file, static_cast<int>(number(3)));
  if (what == "insert" && (argc == 8 || argc == 9)) {
    return Insert(file, static_cast<int32_t>(number(3)), number(4), static_cast<int>(number(5)),
                  argv[6], number(7) != 0, argc == 9 && number(8) != 0);
  }
  if (what == "txhold" && argc == 6) {
    return TxHold(file, static_cast<int32_t>(number(3)), argv[4], argv[5]);
  }
  if (what == "ids" && argc == 3) return Ids(file);
  return Usage();
}
