// Simulated power cuts (support/power_cut_trace.h): a writer changes a file
// under the power-cut preload, in each commit mode; the test replays the
// trace and at a few hundred points writes out a state the disk could hold
// had the power gone there (the flushed bytes and a subset of the writes
// since), opens it with the engine, reads every record on every key, checks
// it, and holds it to what the commit mode promises (rmcall.h):
//   synced (0)  every acknowledged change there, the change in flight whole
//               or absent, the file consistent;
//   0x2000      the same, except that the latest acknowledged change may be
//               undone;
//   0x1000      after a close, and until the next change begins, exactly
//               what the close left, consistent; between, the file may be
//               damaged (it must answer a status, never crash or hang).
// The same check must fail on a disk that flushes in the wrong order.
#include "power_cut.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>

#include "admin.h"
#include "commit_modes.h"
#include "crash_protocol.h"
#include "expected_records.h"
#include "logged_env.h"
#include "processes.h"
#include "random.h"
#include "scale.h"
#include "temp_dir.h"
#include "walk.h"

namespace recfile::reliability {
namespace {

constexpr char kFileName[] = "cut.rec";
constexpr int kOpens = 3;
constexpr int kChangesPerOpen = 60;
constexpr int kWriterTimeoutMs = 120000;

// What the writer's marks up to a point of the trace say the file holds.
struct Promise {
  bool made = false;   // the file's make answered
  bool quiet = false;  // no change begun since the make or the last close
  ExpectedRecords acknowledged;
  ExpectedRecords before_latest;  // without the latest acknowledged change
  std::optional<CrashMessage> in_flight;
  // Every state acknowledged since the last close, that close's first.
  std::vector<ExpectedRecords> since_close;

  void Mark(const std::string& payload) {
    for (const CrashMessage& message : DecodeMessages(payload)) {
      if (message.kind == CrashMessageKind::kClosed) {
        made = true;
        quiet = true;
        since_close.assign(1, acknowledged);
      } else if (message.kind == CrashMessageKind::kBegin) {
        quiet = false;
        in_flight = message;
      } else if (message.kind == CrashMessageKind::kAck) {
        before_latest = acknowledged;
        Apply(message, &acknowledged);
        in_flight.reset();
        since_close.push_back(acknowledged);
      }
    }
  }
};

struct Recording {
  std::vector<TraceEvent> events;
  std::string failure;  // empty when the writer ran and its trace reads
};

// Sets an environment variable for as long as this lives.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    const char* before = ::getenv(name);
    if (before != nullptr) before_ = before;
    had_ = before != nullptr;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() {
    if (had_) {
      ::setenv(name_, before_.c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const std::string& before() const { return before_; }

 private:
  const char* name_;
  std::string before_;
  bool had_ = false;
};

// Runs the driver's `command` (its file is `folder` + "/" + kFileName)
// under the preload on `scratch`'s folder "disk", and reads its trace.
// `broken`: POWERCUT_BREAK, or empty.
Recording RecordDriver(const TempDir& scratch,
                       const std::function<std::vector<std::string>(const std::string&)>& command,
                       const std::string& broken) {
  Recording recording;
  const std::string folder = scratch.File("disk");
  const std::string trace = scratch.File("trace");
  if (::mkdir(folder.c_str(), 0700) != 0) {
    recording.failure = "cannot make " + folder;
    return recording;
  }
  // The writer's own log of its changes: the preload records each write of
  // it as a mark, in order with the file calls, and simulates nothing of it.
  const int marks = ::open(scratch.File("marks").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (marks < 0) {
    recording.failure = "cannot make the marks file";
    return recording;
  }
  pid_t pid = -1;
  {
    const char* asan = ::getenv("ASAN_OPTIONS");
    // A sanitizer's runtime wants to be loaded first; the preload is a
    // plain C library that needs nothing of it.
    ScopedVariable sanitizer("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") +
                                                 (asan != nullptr ? ":" : "") +
                                                 "verify_asan_link_order=0");
    ScopedVariable preload("LD_PRELOAD", RECFILE_POWER_CUT_PRELOAD);
    ScopedVariable watched("POWERCUT_FOLDER", folder);
    ScopedVariable traced("POWERCUT_TRACE", trace);
    ScopedVariable mark_fd("POWERCUT_MARK_FD", std::to_string(kCrashPipeFd));
    ScopedVariable broken_disk("POWERCUT_BREAK", broken);
    pid = Spawn(command(folder + "/" + kFileName), {{marks, kCrashPipeFd}});
  }
  ::close(marks);
  if (pid < 0) {
    recording.failure = "cannot start the power-cut writer";
    return recording;
  }
  const ChildEnd end = WaitFor(pid, kWriterTimeoutMs);
  if (!end.exited_with(0)) {
    recording.failure = "the power-cut writer ended: " + end.ToString();
    return recording;
  }
  if (!ReadTrace(trace, &recording.events, &recording.failure) && recording.failure.empty())
    recording.failure = "cannot read the trace";
  return recording;
}

// The power-cut writer on a test file in commit mode `flags`.
Recording Record(const TempDir& scratch, int16_t flags, const std::string& broken) {
  return RecordDriver(
      scratch,
      [&](const std::string& file) -> std::vector<std::string> {
        return {RECFILE_RELIABILITY_DRIVER,
                "power-cut-writer",
                file,
                std::to_string(flags),
                std::to_string(20261223u + static_cast<uint32_t>(flags)),
                std::to_string(kOpens),
                std::to_string(kChangesPerOpen)};
      },
      broken);
}

struct Figures {
  int64_t cuts = 0;
  int64_t with_unflushed = 0;  // cuts where some page of the record file was not flushed
  int64_t pages_dropped = 0;   // unflushed pages (of every file) the states left out
  int64_t pages_kept = 0;
  int64_t missing = 0;        // states without the file (before its make answered)
  int64_t sound = 0;          // states that walked clean and checked consistent
  int64_t latest_undone = 0;  // 0x2000 states without the latest change
  int64_t in_flight_made = 0;
  int64_t unpromised = 0;          // 0x1000 states mid-change, nothing promised
  int64_t unpromised_refused = 0;  // of those, the ones that answered a status
  int64_t unpromised_past = 0;     // sound, holding a state acknowledged since the close
  int64_t unpromised_other = 0;    // sound, holding records no acknowledged state held
  int64_t failures = 0;
  std::vector<std::string> first_failures;
};

// Which of `pages` unflushed pages a cut keeps: none, all, or a random
// subset of a few shapes (about half, one missing, one alone).
std::vector<bool> ChooseLanded(size_t pages, Random* random) {
  std::vector<bool> landed(pages, false);
  if (pages == 0) return landed;
  switch ((*random)() % 5) {
    case 0:
      break;
    case 1:
      landed.assign(pages, true);
      break;
    case 2:
      for (size_t i = 0; i < pages; ++i) landed[i] = (*random)() % 2 == 0;
      break;
    case 3:
      landed.assign(pages, true);
      landed[(*random)() % pages] = false;
      break;
    default:
      landed[(*random)() % pages] = true;
      break;
  }
  return landed;
}

// Holds the state at `path` to `promise`. Answers what it breaks, or empty.
std::string Judge(int16_t flags, const Promise& promise, const std::string& path,
                  Figures* figures) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    ++figures->missing;
    return promise.made ? "the file is gone" : "";
  }
  const WalkResult walk = WalkFile(path);
  CheckReport report;
  const int16_t checked = CheckFile(path, &report);
  std::string unsound;
  if (!walk.clean()) {
    unsound = walk.Summary();
  } else if (checked != RM_OK) {
    unsound = "check answered " + std::to_string(checked);
  } else if (!report.consistent) {
    unsound = "check: " + (report.problems.empty() ? std::string("?") : report.problems.front());
  }
  if (unsound.empty()) ++figures->sound;
  if (flags == RM_FILE_NOSYNC && promise.made && !promise.quiet) {
    ++figures->unpromised;
    if (!unsound.empty()) {
      ++figures->unpromised_refused;
    } else if (std::find(promise.since_close.begin(), promise.since_close.end(), walk.records) !=
               promise.since_close.end()) {
      ++figures->unpromised_past;
    } else {
      ++figures->unpromised_other;
    }
    return "";
  }
  if (!unsound.empty()) return unsound;
  if (!promise.made) {
    return walk.records.empty() ? "" : "a file not yet made holds records";
  }
  if (walk.records == promise.acknowledged) return "";
  if (promise.in_flight) {
    ExpectedRecords with_in_flight = promise.acknowledged;
    Apply(*promise.in_flight, &with_in_flight);
    if (walk.records == with_in_flight) {
      ++figures->in_flight_made;
      return "";
    }
  }
  if (flags == RM_FILE_SYNC_DATA_ONLY && walk.records == promise.before_latest) {
    ++figures->latest_undone;
    return "";
  }
  return "holds " + std::to_string(walk.records.size()) + " records where " +
         std::to_string(promise.acknowledged.size()) + " were acknowledged" +
         (walk.records == promise.before_latest ? " (the latest acknowledged change undone)" : "");
}

// The points to cut at (a point p: after the first p events): `cuts` at
// random, plus every point where no change was under way since a close,
// which the unsynced mode makes its promise at.
std::vector<size_t> ChooseCuts(const std::vector<TraceEvent>& events, int64_t cuts,
                               Random* random) {
  std::vector<size_t> points;
  for (int64_t i = 0; i < cuts; ++i) points.push_back((*random)() % (events.size() + 1));
  Promise promise;
  for (size_t p = 0; p < events.size(); ++p) {
    if (promise.made && promise.quiet) points.push_back(p);
    if (events[p].kind == PC_MARK) promise.Mark(events[p].payload);
  }
  points.push_back(events.size());
  std::sort(points.begin(), points.end());
  return points;
}

// Replays `events`, judging a state at each cut point.
Figures CutAndJudge(const TempDir& scratch, int16_t flags, const std::vector<TraceEvent>& events,
                    int64_t cuts, uint32_t seed) {
  Random random(seed);
  Figures figures;
  const std::vector<size_t> points = ChooseCuts(events, cuts, &random);
  DiskModel disk;
  Promise promise;
  size_t applied = 0;
  for (size_t point : points) {
    for (; applied < point; ++applied) {
      disk.Apply(events[applied]);
      if (events[applied].kind == PC_MARK) promise.Mark(events[applied].payload);
    }
    const size_t pages = disk.unflushed_pages();
    const std::vector<bool> landed = ChooseLanded(pages, &random);
    const size_t metadata =
        random() % 2 == 0 ? disk.unflushed_metadata() : random() % (disk.unflushed_metadata() + 1);
    const std::string folder = scratch.File("state-" + std::to_string(figures.cuts));
    ++figures.cuts;
    if (disk.UnflushedPagesOf(kFileName) > 0) ++figures.with_unflushed;
    const int64_t kept = std::count(landed.begin(), landed.end(), true);
    figures.pages_kept += kept;
    figures.pages_dropped += static_cast<int64_t>(pages) - kept;
    std::string failure;
    if (::mkdir(folder.c_str(), 0700) != 0 ||
        !disk.WriteState(
            folder, [&](size_t i) { return landed[i]; }, metadata)) {
      failure = "cannot write the state";
    } else {
      failure = Judge(flags, promise, folder + "/" + kFileName, &figures);
    }
    RemoveTree(folder);
    if (!failure.empty()) {
      ++figures.failures;
      if (figures.first_failures.size() < 5) {
        figures.first_failures.push_back("cut after event " + std::to_string(point) + " of " +
                                         std::to_string(events.size()) + " (" +
                                         std::to_string(kept) + " of " + std::to_string(pages) +
                                         " unflushed pages kept): " + failure);
      }
    }
  }
  return figures;
}

std::string Describe(const Figures& f) {
  auto n = [](int64_t value) { return std::to_string(value); };
  std::string text = n(f.cuts) + " cuts (" + n(f.with_unflushed) +
                     " with unflushed pages of the record file; of every file's unflushed pages " +
                     n(f.pages_kept) + " kept, " + n(f.pages_dropped) + " dropped), " + n(f.sound) +
                     " states sound, " + n(f.missing) + " without the file, " +
                     "in-flight change made " + n(f.in_flight_made) + ", latest change undone " +
                     n(f.latest_undone);
  if (f.unpromised > 0) {
    text += ", mid-change " + n(f.unpromised) + " (" + n(f.unpromised_refused) +
            " answered a status, " + n(f.unpromised_past) +
            " sound and as acknowledged since the close, " + n(f.unpromised_other) +
            " sound with other records)";
  }
  return text + ", " + n(f.failures) + " failed";
}

std::string FirstFailures(const Figures& f) {
  std::string text;
  for (const std::string& failure : f.first_failures) text += "\n  " + failure;
  return text;
}

class PowerCutTest : public testing::TestWithParam<int16_t> {};

TEST_P(PowerCutTest, EveryStateKeepsWhatTheCommitModePromises) {
  const int16_t flags = GetParam();
  TempDir scratch;
  const auto start = std::chrono::steady_clock::now();
  const Recording recording = Record(scratch, flags, "");
  ASSERT_TRUE(recording.failure.empty()) << recording.failure;
  const Figures figures = CutAndJudge(scratch, flags, recording.events, Scaled(200, 200),
                                      7u + static_cast<uint32_t>(flags));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("[ figure ] power cut, %s: %zu events traced, %s, %.1f s\n",
         CommitModeName(testing::TestParamInfo<int16_t>(flags, 0)).c_str(), recording.events.size(),
         Describe(figures).c_str(), seconds);
  EXPECT_EQ(figures.failures, 0) << FirstFailures(figures);
  EXPECT_GE(figures.cuts, 200);
  // Cuts that left nothing of the record file unflushed prove little.
  EXPECT_GT(figures.with_unflushed, figures.cuts / 4);
  EXPECT_GT(figures.pages_dropped, 0);
}

INSTANTIATE_TEST_SUITE_P(CommitModes, PowerCutTest,
                         testing::Values(int16_t{0}, int16_t{RM_FILE_SYNC_DATA_ONLY},
                                         int16_t{RM_FILE_NOSYNC}),
                         CommitModeName);

// The check above, on a disk that breaks the flush order a synced commit
// relies on: it must find states that break the promise.
class BrokenFlushTest : public testing::TestWithParam<const char*> {};

TEST_P(BrokenFlushTest, TheSyncedCheckNoticesIt) {
  TempDir scratch;
  const Recording recording = Record(scratch, 0, GetParam());
  ASSERT_TRUE(recording.failure.empty()) << recording.failure;
  const Figures figures = CutAndJudge(scratch, 0, recording.events, 100, 11);
  printf("[ figure ] power cut, synced, POWERCUT_BREAK=%s: %s; the first: %s\n", GetParam(),
         Describe(figures).c_str(),
         figures.first_failures.empty() ? "none" : figures.first_failures.front().c_str());
  EXPECT_GT(figures.failures, 0) << "a disk that " << GetParam() << " breaks went unnoticed";
}

// data-flush: fdatasync flushes nothing, so the meta page may reach the
// disk before the pages it points to. meta-flush: the meta page's O_DSYNC
// write flushes nothing, so an acknowledged commit may be lost.
INSTANTIATE_TEST_SUITE_P(Disks, BrokenFlushTest, testing::Values("data-flush", "meta-flush"),
                         [](const testing::TestParamInfo<const char*>& disk) {
                           return std::string(disk.param) == "data-flush" ? "DataFlushIgnored"
                                                                          : "MetaFlushIgnored";
                         });

// The one-flush commit (logged_env.h, the design of commit_log.h): a plain
// LMDB file and its commit log, cut the same way. After the recovery the
// next open makes, every acknowledged commit must be there and the commit
// in flight whole or absent, which also holds the file to being readable
// and never torn (a torn tree answers other entries, an error or a crash).
// With a fault made on purpose the same check must fail.

using Entries = std::map<std::string, std::string>;

// What the logged writer's marks up to a point say the file holds.
struct LoggedPromise {
  int64_t acks = 0;
  bool recovering = false;  // inside the open that recovers after the kill
  Entries acknowledged;
  std::optional<Entries> in_flight;  // the state with the commit under way

  void Mark(const std::string& payload) {
    if (payload.empty()) return;
    if (payload[0] == 'R' || payload[0] == 'O') recovering = payload[0] == 'R';
    if (payload[0] == 'A' && in_flight) {
      acknowledged = *in_flight;
      in_flight.reset();
      ++acks;
      return;
    }
    if (payload[0] != 'B') return;
    Entries next = acknowledged;
    for (size_t at = payload.find('\n') + 1; at < payload.size();) {
      const size_t end = payload.find('\n', at);
      const std::string line = payload.substr(at, end - at);
      at = end + 1;
      if (line.size() > 2 && line[0] == 'P') {
        const size_t space = line.find(' ', 2);
        next[line.substr(2, space - 2)] = line.substr(space + 1);
      } else if (line.size() > 2) {
        next.erase(line.substr(2));
      }
    }
    in_flight = next;
  }
};

struct LoggedFigures {
  int64_t cuts = 0;
  int64_t with_unflushed = 0;  // cuts where some page of the data file was not flushed
  int64_t as_acknowledged = 0;
  int64_t in_flight_made = 0;
  int64_t not_yet_made = 0;  // before the first acknowledged commit
  int64_t in_recovery = 0;   // inside the writer's own recovery after the kill
  int64_t failures = 0;
  std::vector<std::string> first_failures;
};

// Opens the state's file in a child (a torn file may crash whoever reads
// it), recovering it, and reads every entry: 0 as acknowledged, 1 with the
// commit in flight, 2 other entries, 3 a status.
ChildEnd OpenLoggedState(const std::string& file, const LoggedPromise& promise) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    lmdb::LoggedEnv env;
    Entries found;
    if (env.Open(file) != RM_OK || env.ReadAll(&found) != RM_OK) ::_exit(3);
    if (found == promise.acknowledged) ::_exit(0);
    if (promise.in_flight && found == *promise.in_flight) ::_exit(1);
    ::_exit(2);
  }
  if (pid < 0) return ChildEnd{ChildEnd::kExited, 4};
  return WaitFor(pid, kWriterTimeoutMs);
}

LoggedFigures CutLogged(const TempDir& scratch, const std::vector<TraceEvent>& events, int64_t cuts,
                        uint32_t seed) {
  Random random(seed);
  LoggedFigures figures;
  std::vector<size_t> points;
  for (int64_t i = 0; i < cuts; ++i) points.push_back(random() % (events.size() + 1));
  // And every point inside the recovery after the kill: few events, and
  // each of its steps must leave a state the next recovery can finish.
  {
    LoggedPromise scan;
    for (size_t p = 0; p < events.size(); ++p) {
      if (scan.recovering) points.push_back(p);
      if (events[p].kind == PC_MARK) scan.Mark(events[p].payload);
    }
  }
  points.push_back(events.size());
  std::sort(points.begin(), points.end());
  DiskModel disk;
  LoggedPromise promise;
  size_t applied = 0;
  for (size_t point : points) {
    for (; applied < point; ++applied) {
      disk.Apply(events[applied]);
      if (events[applied].kind == PC_MARK) promise.Mark(events[applied].payload);
    }
    const size_t pages = disk.unflushed_pages();
    const std::vector<bool> landed = ChooseLanded(pages, &random);
    const size_t metadata =
        random() % 2 == 0 ? disk.unflushed_metadata() : random() % (disk.unflushed_metadata() + 1);
    const std::string folder = scratch.File("state-" + std::to_string(figures.cuts));
    ++figures.cuts;
    if (disk.UnflushedPagesOf(kFileName) > 0) ++figures.with_unflushed;
    if (promise.recovering) ++figures.in_recovery;
    std::string failure;
    const std::string file = folder + "/" + kFileName;
    struct stat st;
    if (::mkdir(folder.c_str(), 0700) != 0 ||
        !disk.WriteState(
            folder, [&](size_t i) { return landed[i]; }, metadata)) {
      failure = "cannot write the state";
    } else if (::stat(file.c_str(), &st) != 0) {
      if (promise.acks > 0) failure = "the file is gone";
    } else {
      const ChildEnd end = OpenLoggedState(file, promise);
      if (end.exited_with(0)) {
        ++figures.as_acknowledged;
      } else if (end.exited_with(1)) {
        ++figures.in_flight_made;
      } else if (end.exited_with(3) && promise.acks == 0) {
        ++figures.not_yet_made;  // the file's first pages were not flushed yet
      } else {
        failure = end.exited_with(2)   ? "other entries than acknowledged"
                  : end.exited_with(3) ? "the open or the read answered a status"
                                       : "the open ended: " + end.ToString();
      }
    }
    RemoveTree(folder);
    if (!failure.empty()) {
      ++figures.failures;
      if (figures.first_failures.size() < 5) {
        figures.first_failures.push_back(
            "cut after event " + std::to_string(point) + " of " + std::to_string(events.size()) +
            " (after " + std::to_string(promise.acks) + " acknowledged): " + failure);
      }
    }
  }
  return figures;
}

Recording RecordLogged(const TempDir& scratch, const std::string& fault) {
  return RecordDriver(
      scratch,
      [&](const std::string& file) -> std::vector<std::string> {
        return {RECFILE_RELIABILITY_DRIVER,
                "logged-writer",
                file,
                fault,
                "20270103",
                std::to_string(kOpens),
                std::to_string(kChangesPerOpen)};
      },
      "");
}

std::string DescribeLogged(const LoggedFigures& f) {
  auto n = [](int64_t value) { return std::to_string(value); };
  std::string text = n(f.cuts) + " cuts (" + n(f.with_unflushed) +
                     " with unflushed pages of the data file), " + n(f.as_acknowledged) +
                     " as acknowledged, in-flight commit made " + n(f.in_flight_made) +
                     ", before the first commit " + n(f.not_yet_made) + ", inside a recovery " +
                     n(f.in_recovery) + ", " + n(f.failures) + " failed";
  for (const std::string& failure : f.first_failures) text += "\n  " + failure;
  return text;
}

TEST(LoggedPowerCutTest, EveryAcknowledgedCommitSurvivesAndNoFileIsTorn) {
  TempDir scratch;
  const Recording recording = RecordLogged(scratch, "none");
  ASSERT_TRUE(recording.failure.empty()) << recording.failure;
  const LoggedFigures figures = CutLogged(scratch, recording.events, Scaled(250, 250), 23);
  printf("[ figure ] power cut, one-flush commit: %zu events traced, %s\n", recording.events.size(),
         DescribeLogged(figures).c_str());
  EXPECT_EQ(figures.failures, 0);
  EXPECT_GE(figures.cuts, 200);
  // The data file is flushed only at checkpoints: most cuts leave some of
  // it unflushed, which is what the log must answer for.
  EXPECT_GT(figures.with_unflushed, figures.cuts / 2);
  EXPECT_GT(figures.in_recovery, 0);
}

// ack-before-flush: a commit is acknowledged before its record is flushed.
// no-pin: checkpoints are not pinned, so later commits write over the
// pages of the checkpoint that recovery goes back to.
class LoggedFaultTest : public testing::TestWithParam<const char*> {};

TEST_P(LoggedFaultTest, TheCheckNoticesIt) {
  TempDir scratch;
  const Recording recording = RecordLogged(scratch, GetParam());
  ASSERT_TRUE(recording.failure.empty()) << recording.failure;
  const LoggedFigures figures = CutLogged(scratch, recording.events, 250, 29);
  printf("[ figure ] power cut, one-flush commit with %s: %s\n", GetParam(),
         DescribeLogged(figures).c_str());
  EXPECT_GT(figures.failures, 0) << "a commit made with " << GetParam() << " went unnoticed";
}

INSTANTIATE_TEST_SUITE_P(Faults, LoggedFaultTest, testing::Values("ack-before-flush", "no-pin"),
                         [](const testing::TestParamInfo<const char*>& fault) {
                           return std::string(fault.param) == "no-pin" ? "NoPin" : "AckBeforeFlush";
                         });

}  // namespace
}  // namespace recfile::reliability
