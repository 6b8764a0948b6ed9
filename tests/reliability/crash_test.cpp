// Kills a writer with SIGKILL at random moments and proves after each kill
// that the file holds every acknowledged change, nothing unacknowledged but
// the one change in flight, and indexes that agree with the records.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "admin.h"
#include "commit_modes.h"
#include "crash_protocol.h"
#include "expected_records.h"
#include "pg_test_env.h"
#include "processes.h"
#include "random.h"
#include "scale.h"
#include "temp_dir.h"
#include "walk.h"

namespace recfile::reliability {
namespace {

struct RoundMessages {
  bool ready = false;
  std::vector<CrashMessage> acknowledged;
  std::optional<CrashMessage> in_flight;  // announced, never acknowledged
};

// Reads whole messages from `fd` until `deadline_ms` has passed or the
// writer closed its end.
void ReadMessages(int fd, int64_t wait_ms, std::string* buffer) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  char chunk[8192];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (wait_ms >= 0 && left.count() <= 0) return;
    pollfd waiting{fd, POLLIN, 0};
    int ready = poll(&waiting, 1, wait_ms < 0 ? -1 : static_cast<int>(left.count()));
    if (ready <= 0) continue;
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got <= 0) return;
    buffer->append(chunk, static_cast<size_t>(got));
  }
}

RoundMessages Decode(const std::string& bytes);

// Reads until the writer says it is ready, for at most 30 s.
void WaitForReady(int fd, std::string* buffer) {
  for (int slice = 0; slice < 3000 && !Decode(*buffer).ready; ++slice) ReadMessages(fd, 10, buffer);
}

RoundMessages Decode(const std::string& bytes) {
  RoundMessages round;
  for (const CrashMessage& message : DecodeMessages(bytes)) {
    if (message.kind == CrashMessageKind::kReady) {
      round.ready = true;
    } else if (message.kind == CrashMessageKind::kBegin) {
      round.in_flight = message;
    } else {
      round.acknowledged.push_back(message);
      round.in_flight.reset();
    }
  }
  return round;
}

struct Figures {
  int64_t kills = 0;
  int64_t verified = 0;
  int64_t lost = 0;
  int64_t in_flight_made = 0;
  int64_t in_flight_not_made = 0;
};

class CrashTest : public testing::TestWithParam<int16_t> {
 protected:
  // One round: start the writer, let it work for a random while, kill it,
  // and check the file against the model. Answers false on a failure.
  bool Round(const std::string& path, Random* random, ExpectedRecords* model, Figures* figures) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    pid_t pid =
        Spawn({RECFILE_RELIABILITY_DRIVER, "crash-writer", path, std::to_string((*random)())},
              {{fds[1], kCrashPipeFd}});
    close(fds[1]);
    if (pid < 0) {
      close(fds[0]);
      ADD_FAILURE() << "cannot start the crash writer";
      return false;
    }
    // Most kills land in the middle of the writer's changes; some during its
    // start, while it opens the file and reads it. The pause before a kill
    // mid-change counts from the writer's ready message, so that a slow
    // start (a loaded machine, a sanitizer build) does not eat the pause.
    std::string bytes;
    const bool during_start = (*random)() % 10 == 0;
    const int64_t wait_ms = during_start ? (*random)() % 4 : 5 + (*random)() % 45;
    if (!during_start) WaitForReady(fds[0], &bytes);
    ReadMessages(fds[0], wait_ms, &bytes);
    ChildEnd end = KillAndReap(pid);
    ReadMessages(fds[0], -1, &bytes);
    close(fds[0]);
    if (!(end.kind == ChildEnd::kSignaled && end.code == SIGKILL)) {
      ADD_FAILURE() << "the crash writer ended by itself: " << end.ToString();
      return false;
    }
    ++figures->kills;
    RoundMessages round = Decode(bytes);
    for (const CrashMessage& change : round.acknowledged) Apply(change, model);
    figures->verified += static_cast<int64_t>(round.acknowledged.size());
    return Verify(path, round, model, figures);
  }

  bool Verify(const std::string& path, const RoundMessages& round, ExpectedRecords* model,
              Figures* figures) {
#ifdef RECFILE_PG_CLUSTER_SCRIPT
    // On a server file the killed writer's session may still be finishing
    // the change it had sent.
    if (!test::WaitForServerSessionsToEnd(RECFILE_PG_CLUSTER_SCRIPT, 30)) {
      ADD_FAILURE() << "the killed writer's server session did not end";
      return false;
    }
#endif
    WalkResult walk = WalkFile(path);
    if (!walk.clean()) {
      ADD_FAILURE() << "after kill " << figures->kills << ": " << walk.Summary();
      return false;
    }
    ExpectedRecords with_in_flight = *model;
    if (round.in_flight) Apply(*round.in_flight, &with_in_flight);
    if (walk.records == with_in_flight && round.in_flight) {
      ++figures->in_flight_made;
      *model = with_in_flight;
    } else if (walk.records == *model) {
      if (round.in_flight) ++figures->in_flight_not_made;
    } else {
      figures->lost += CountDifferences(walk.records, *model);
      ADD_FAILURE() << "after kill " << figures->kills << " the file differs from the "
                    << "acknowledged changes in " << CountDifferences(walk.records, *model)
                    << " records";
      *model = walk.records;
      return false;
    }
    CheckReport report;
    int16_t status = CheckFile(path, &report);
    if (status != RM_OK || !report.consistent) {
      ADD_FAILURE() << "after kill " << figures->kills << " check answered " << status << ": "
                    << (report.problems.empty() ? "" : report.problems.front());
      return false;
    }
    return true;
  }

  static int64_t CountDifferences(const ExpectedRecords& found, const ExpectedRecords& expected) {
    int64_t differences = 0;
    for (const auto& [id, record] : expected) {
      auto it = found.find(id);
      if (it == found.end() || it->second != record) ++differences;
    }
    for (const auto& [id, record] : found)
      if (expected.count(id) == 0) ++differences;
    return differences;
  }
};

TEST_P(CrashTest, EveryAcknowledgedChangeSurvivesSigkill) {
  const int16_t flags = GetParam();
  TempDir dir;
  const std::string path = dir.RecordFile("crash.rec");
  ASSERT_EQ(CreateTestFile(path, flags), RM_OK);

  Random random(static_cast<uint32_t>(flags) + 20261222u);
  ExpectedRecords model;
  Figures figures;
  const int64_t kills = Scaled(200, 200);
  int failures = 0;
  while (figures.kills < kills && failures < 3) {
    if (!Round(path, &random, &model, &figures)) ++failures;
  }
  printf(
      "[ figure ] crash, %s commits: %lld kills survived, %lld changes verified, "
      "%lld changes lost, in-flight change made %lld / not made %lld, %zu records at the end\n",
      flags == RM_FILE_NOSYNC           ? "unsynced (0x1000)"
      : flags == RM_FILE_SYNC_DATA_ONLY ? "data-only synced (0x2000)"
                                        : "synced",
      static_cast<long long>(figures.kills), static_cast<long long>(figures.verified),
      static_cast<long long>(figures.lost), static_cast<long long>(figures.in_flight_made),
      static_cast<long long>(figures.in_flight_not_made), model.size());
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(figures.lost, 0);
  EXPECT_GT(figures.verified, figures.kills) << "the writer hardly got any work done";
}

INSTANTIATE_TEST_SUITE_P(CommitModes, CrashTest,
                         testing::Values(int16_t{0}, int16_t{RM_FILE_SYNC_DATA_ONLY},
                                         int16_t{RM_FILE_NOSYNC}),
                         CommitModeName);

}  // namespace
}  // namespace recfile::reliability
