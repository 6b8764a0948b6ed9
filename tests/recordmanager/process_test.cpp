// process_test.cpp - several processes on one file: concurrent writers, a
// writer killed mid-work, exclusive opens, and a forked child handed its
// parent's open.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "admin.h"
#include "rm_test_support.h"

namespace recfile {
namespace test {
namespace {

// Runs `child` in a forked process; answers its exit code (or 128 + the
// signal that ended it).
template <typename F>
pid_t Spawn(F child) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Stays 1 if the child throws. The exception is caught here so that it cannot unwind into the
    // copy of the test runner that the child inherited.
    int code = 1;
    try {
      code = child();
    } catch (...) {
    }
    ::_exit(code);
  }
  // The parent gets the pid at once, without waiting; Wait collects the exit code later.
  return pid;
}

// An exit code keeps only 8 bits, so what a child returns must fit in 0 to 255. A child ended by
// SIGKILL, signal 9, gives 137; -1 means the wait itself failed or the status was neither an exit
// nor a signal.
int Wait(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// The parameter is the flags value handed to PeopleLayout, so each test runs once per durability
// setting.
class ProcessTest : public ::testing::TestWithParam<uint16_t> {
 protected:
  void SetUp() override {
    path_ = dir_.File("shared.dat");
    ASSERT_EQ(CreateFile(path_, PeopleLayout(GetParam())), RM_OK);
  }

  // Both callers close their own open before the check.
  void ExpectConsistent(int32_t records) {
    CheckReport report;
    ASSERT_EQ(CheckFile(path_, &report), RM_OK);
    EXPECT_TRUE(report.consistent) << (report.problems.empty() ? "" : report.problems[0]);
    EXPECT_EQ(report.records, records);
  }

  TempDir dir_;
  std::string path_;
};

TEST_P(ProcessTest, TwoProcessesWriteTheSameFile) {
  constexpr int kEach = 150;
  // A failed expectation in a child would not reach the parent's results, so each step that can
  // fail has its own exit code. The inner lambda copies first_id because it outlives this call.
  auto writer = [this](int32_t first_id) {
    return [this, first_id] {
      Caller c;
      const int opened = c.Open(path_);
      if (opened != RM_OK) {
        std::fprintf(stderr, "open answered %d\n", opened);
        return 2;
      }
      for (int32_t i = 0; i < kEach; ++i) {
        const int32_t id = first_id + i;
        if (c.Insert(Person(i % 7, "w", id)) != RM_OK) return 3;
        // The other writer's commits never hide this one's.
        if (c.Get(RM_OP_GET_EQUAL, 2, &id, 4) != RM_OK || IdOf(c) != id) return 4;
      }
      return c.Close() == RM_OK ? 0 : 5;
    };
  };
  // The ids run 0 to 149 and 100000 to 100149: they never collide on the id key, and they tell the
  // writers apart afterwards.
  const pid_t a = Spawn(writer(0));
  const pid_t b = Spawn(writer(100000));
  EXPECT_EQ(Wait(a), 0);
  EXPECT_EQ(Wait(b), 0);
  Caller c;
  ASSERT_EQ(c.Open(path_), RM_OK);
  EXPECT_EQ(c.Records(), 2 * kEach);
  // Each group's duplicates keep each writer's own insertion order.
  int32_t last_a = -1, last_b = -1;
  const int32_t group = 3;
  for (int s = c.Get(RM_OP_GET_EQUAL, 0, &group, 4); s == RM_OK; s = c.Get(RM_OP_GET_NEXT, 0)) {
    int32_t g;
    std::memcpy(&g, c.data.data(), 4);
    // GET_NEXT goes on into the next group, so the walk has to stop itself.
    if (g != group) break;
    // Group 3 holds 3, 10, 17 and so on from one writer and 100003, 100010 and so on from the
    // other. The two may interleave in any way, but each series must rise.
    int32_t& last = IdOf(c) >= 100000 ? last_b : last_a;
    EXPECT_GT(IdOf(c), last);
    last = IdOf(c);
  }
  ASSERT_EQ(c.Close(), RM_OK);
  ExpectConsistent(2 * kEach);
}

TEST_P(ProcessTest, AFileReopensWholeAfterItsWriterWasKilled) {
  // The pipe holds the parent back until the insert of id 200 has been answered.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t writer = Spawn([&] {
    Caller c;
    if (c.Open(path_) != RM_OK) return 2;
    for (int32_t id = 0;; ++id) {
      if (c.Insert(Person(id % 5, "k", id)) != RM_OK) return 3;
      if (id == 200) {
        const char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) return 4;
      }
    }
  });
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  // The writer goes on inserting meanwhile, so the kill can land in the middle of an insert.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(::kill(writer, SIGKILL), 0);
  EXPECT_EQ(Wait(writer), 128 + SIGKILL);
  ::close(ready[0]);
  ::close(ready[1]);

  Caller c;
  ASSERT_EQ(c.Open(path_), RM_OK);
  // Ids 0 to 200 were answered before the signal, which makes at least 201 records; how many
  // followed depends on timing.
  const int32_t records = c.Records();
  EXPECT_GT(records, 200);  // every acknowledged insert is there
  int32_t walked = 0;
  for (int s = c.Get(RM_OP_GET_FIRST, 2); s == RM_OK; s = c.Get(RM_OP_GET_NEXT, 2)) {
    EXPECT_EQ(IdOf(c), walked);  // ids 0..n-1, none missing, none torn
    ++walked;
  }
  EXPECT_EQ(walked, records);
  ASSERT_EQ(c.Insert(Person(1, "after", -1)), RM_OK);  // the writer lock was freed
  ASSERT_EQ(c.Close(), RM_OK);
  ExpectConsistent(records + 1);
}

TEST_P(ProcessTest, AnExclusiveOpenExcludesOtherProcesses) {
  Caller c;
  ASSERT_EQ(c.Open(path_, RM_MODE_EXCLUSIVE), RM_OK);
  // The child's exit code is the status of its open, so Wait hands RM_FILE_LOCKED straight to the
  // comparison.
  const pid_t other = Spawn([this] {
    Caller o;
    return o.Open(path_);
  });
  EXPECT_EQ(Wait(other), RM_FILE_LOCKED);
  ASSERT_EQ(c.Close(), RM_OK);
  const pid_t after = Spawn([this] {
    Caller o;
    const int status = o.Open(path_, RM_MODE_EXCLUSIVE);
    return status != RM_OK ? status : o.Close();
  });
  EXPECT_EQ(Wait(after), RM_OK);
}

TEST_P(ProcessTest, AForkedChildCannotUseItsParentsOpen) {
  Caller c;
  ASSERT_EQ(c.Open(path_), RM_OK);
  ASSERT_EQ(c.Insert(Person(1, "parent", 1)), RM_OK);
  // A locking get is the plain operation code plus a lock form.
  constexpr int16_t kLockFirst = RM_OP_GET_FIRST + RM_LOCK_SINGLE_NOWAIT;
  ASSERT_EQ(c.Get(kLockFirst, 0), RM_OK);
  // The child works on its inherited copy of c, and each call through it must be refused.
  const pid_t child = Spawn([&] {
    if (c.Get(RM_OP_GET_FIRST, 0) != RM_FILE_NOT_OPEN) return 2;
    if (c.Insert(Person(2, "child", 2)) != RM_FILE_NOT_OPEN) return 3;
    if (c.Close() != RM_FILE_NOT_OPEN) return 4;
    Caller own;  // its own open works, and sees the parent's lock
    if (own.Open(path_) != RM_OK || own.Insert(Person(2, "child", 2)) != RM_OK) return 5;
    // Along key 0 the parent's record, group 1, comes before the child's, group 2, so this get
    // meets the locked one.
    if (own.Get(kLockFirst, 0) != RM_RECORD_LOCKED) return 6;
    return own.Close();
  });
  EXPECT_EQ(Wait(child), 0);
  // One record from the parent and one from the child's own open; the insert through the inherited
  // open added none.
  EXPECT_EQ(c.Records(), 2);
  Caller other;
  ASSERT_EQ(other.Open(path_), RM_OK);
  EXPECT_EQ(other.Get(kLockFirst, 0), RM_RECORD_LOCKED) << "the child let go of the parent's lock";
  ASSERT_EQ(other.Close(), RM_OK);
  ASSERT_EQ(c.Get(RM_OP_GET_FIRST, 0), RM_OK);  // the parent's open is unharmed
  ASSERT_EQ(c.Close(), RM_OK);
}

// Runs the suite with no flags and again with RM_FILE_NOSYNC.
INSTANTIATE_TEST_SUITE_P(Durability, ProcessTest,
                         ::testing::Values(uint16_t{0}, uint16_t{RM_FILE_NOSYNC}),
                         [](const ::testing::TestParamInfo<uint16_t>& flags) {
                           return flags.param == 0 ? std::string("Synced") : std::string("NoSync");
                         });

}  // namespace
}  // namespace test
}  // namespace recfile
