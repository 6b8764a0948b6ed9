// transaction_process_test.cpp - transactions in several processes: one
// running two-file transactions killed with SIGKILL at random moments
// (most of them inside end, where its time goes), after which every file
// holds exactly the transactions that were decided, each on both files,
// every acknowledged one among them, to read-only opens as to writers;
// and two processes whose transactions want each other's files.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <set>

#include "admin.h"
#include "rm_test_support.h"

namespace recfile {
namespace test {

namespace {

std::set<int32_t> IdsOf(const std::string& path, int16_t mode = RM_MODE_NORMAL) {
  std::set<int32_t> ids;
  Caller c;
  if (c.Open(path, mode) != RM_OK) return {-1};
  for (int s = c.Get(RM_OP_GET_FIRST, 2); s == RM_OK; s = c.Get(RM_OP_GET_NEXT, 2)) {
    ids.insert(IdOf(c));
  }
  c.Close();
  return ids;
}

// Runs transactions from id `first` on until killed: each inserts the id
// into both files (the first file changed alternates, and so does the
// coordinator) and, once ended, writes the id to `acks`.
[[noreturn]] void RunTransactions(const std::string& a, const std::string& b, int32_t first,
                                  int acks) {
  Caller files[2];
  if (files[0].Open(a) != RM_OK || files[1].Open(b) != RM_OK) ::_exit(2);
  for (int32_t id = first;; ++id) {
    if (Begin() != RM_OK) ::_exit(3);
    const int lead = id % 2;
    if (files[lead].Insert(Person(id % 7, "t", id)) != RM_OK) ::_exit(4);
    if (files[1 - lead].Insert(Person(id % 7, "t", id)) != RM_OK) ::_exit(5);
    if (End() != RM_OK) ::_exit(6);
    if (::write(acks, &id, sizeof id) != sizeof id) ::_exit(7);
  }
}

class TransactionKillTest : public ::testing::TestWithParam<uint16_t> {};

TEST_P(TransactionKillTest, KilledTransactionsLeaveBothFilesWholeOrUntouched) {
  TempDir dir;
  const std::string a = dir.File("a.dat");
  const std::string b = dir.File("b.dat");
  ASSERT_EQ(CreateFile(a, PeopleLayout(GetParam())), RM_OK);
  ASSERT_EQ(CreateFile(b, PeopleLayout(GetParam())), RM_OK);
  const bool soak = std::getenv("RECFILE_SOAK") != nullptr;
  const int kills = soak ? 2000 : 200;
  const auto budget = std::chrono::seconds(soak ? 1200 : 40);
  const auto start = std::chrono::steady_clock::now();
  std::mt19937 random(static_cast<unsigned>(GetParam()) + 7);
  std::set<int32_t> acknowledged;
  int32_t next = 1;
  int done = 0;
  for (; done < kills && std::chrono::steady_clock::now() - start < budget; ++done) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(pipe_fds[0]);
      RunTransactions(a, b, next, pipe_fds[1]);
    }
    ::close(pipe_fds[1]);
    ::usleep(static_cast<useconds_t>(2000 + random() % 30000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child stopped by itself: " << WEXITSTATUS(status);
    int32_t id;
    while (::read(pipe_fds[0], &id, sizeof id) == sizeof id) acknowledged.insert(id);
    ::close(pipe_fds[0]);

    // Read-only opens first: they resolve nothing and read through a log
    // the kill left; the opens for writing that follow resolve it.
    const std::set<int32_t> read_a = IdsOf(a, RM_MODE_READONLY);
    const std::set<int32_t> read_b = IdsOf(b, RM_MODE_READONLY);
    ASSERT_EQ(read_a, read_b) << "read-only, after kill " << done;
    const std::set<int32_t> in_a = IdsOf(a);
    const std::set<int32_t> in_b = IdsOf(b);
    ASSERT_EQ(in_a, in_b) << "after kill " << done;
    ASSERT_EQ(in_a, read_a) << "after kill " << done;
    for (int32_t acked : acknowledged) ASSERT_EQ(in_a.count(acked), 1u) << acked;
    next = in_a.empty() ? next : std::max(next, *in_a.rbegin() + 1);
  }
  for (const std::string& path : {a, b}) {
    CheckReport report;
    ASSERT_EQ(CheckFile(path, &report), RM_OK);
    EXPECT_TRUE(report.consistent) << (report.problems.empty() ? "" : report.problems[0]);
  }
  std::printf("%d kills, %zu transactions acknowledged, %d decided\n", done, acknowledged.size(),
              static_cast<int>(IdsOf(a).size()));
}

// Two processes each change one file in a transaction and then want the
// other's file: neither hangs, at least one answers RM_DEADLOCK (its
// transaction aborted), and what each kept is exactly what it was told.
TEST(TransactionProcessTest, CrossingTransactionsInTwoProcessesAnswerDeadlock) {
  TempDir dir;
  const std::string paths[2] = {dir.File("a.dat"), dir.File("b.dat")};
  for (const std::string& p : paths) ASSERT_EQ(CreateFile(p, PeopleLayout()), RM_OK);
  int ready[2][2], go[2][2], result[2][2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(::pipe(ready[i]), 0);
    ASSERT_EQ(::pipe(go[i]), 0);
    ASSERT_EQ(::pipe(result[i]), 0);
  }
  pid_t pids[2];
  for (int me = 0; me < 2; ++me) {
    pids[me] = ::fork();
    if (pids[me] != 0) continue;
    Caller first, second;
    if (first.Open(paths[me]) != RM_OK || second.Open(paths[1 - me]) != RM_OK) ::_exit(2);
    if (Begin() != RM_OK || first.Insert(Person(me, "first", 10 + me)) != RM_OK) ::_exit(3);
    char byte = 1;
    if (::write(ready[me][1], &byte, 1) != 1 || ::read(go[me][0], &byte, 1) != 1) ::_exit(4);
    int answers[2];
    answers[0] = second.Insert(Person(me, "second", 20 + me));
    answers[1] = End();
    if (::write(result[me][1], answers, sizeof answers) != sizeof answers) ::_exit(5);
    ::_exit(0);
  }
  char byte;
  for (int me = 0; me < 2; ++me) ASSERT_EQ(::read(ready[me][0], &byte, 1), 1);
  for (int me = 0; me < 2; ++me) ASSERT_EQ(::write(go[me][1], &byte, 1), 1);
  int answers[2][2];
  for (int me = 0; me < 2; ++me) {
    ASSERT_EQ(::read(result[me][0], answers[me], sizeof answers[me]),
              static_cast<ssize_t>(sizeof answers[me]));
    int status = 0;
    ASSERT_EQ(::waitpid(pids[me], &status, 0), pids[me]);
  }
  ASSERT_TRUE(answers[0][0] == RM_DEADLOCK || answers[1][0] == RM_DEADLOCK);
  const std::set<int32_t> held[2] = {IdsOf(paths[0]), IdsOf(paths[1])};
  for (int me = 0; me < 2; ++me) {
    const bool kept = answers[me][0] == RM_OK;
    EXPECT_EQ(answers[me][1], kept ? RM_OK : RM_NO_TRANSACTION) << me;
    EXPECT_EQ(held[me].count(10 + me), kept ? 1u : 0u) << me;
    EXPECT_EQ(held[1 - me].count(20 + me), kept ? 1u : 0u) << me;
  }
}

// Processes add to two counters, one in each file, in transactions that
// read both and update both; a conflict (another process changed a
// counter since this one read it) is answered 69 and the transaction
// retried. No increment is lost and the counters stay equal.
TEST(TransactionProcessTest, ConcurrentTransactionsLoseNoUpdate) {
  TempDir dir;
  const std::string paths[2] = {dir.File("a.dat"), dir.File("b.dat")};
  for (const std::string& p : paths) {
    ASSERT_EQ(CreateFile(p, PeopleLayout()), RM_OK);
    Caller c;
    ASSERT_EQ(c.Open(p), RM_OK);
    ASSERT_EQ(c.Insert(Person(0, "counter", 1)), RM_OK);
    c.Close();
  }
  constexpr int kProcesses = 4;
  constexpr int kEach = 25;
  pid_t pids[kProcesses];
  for (int p = 0; p < kProcesses; ++p) {
    pids[p] = ::fork();
    if (pids[p] != 0) continue;
    Caller files[2];
    for (int f = 0; f < 2; ++f) {
      if (files[f].Open(paths[f]) != RM_OK) ::_exit(2);
    }
    const int32_t one = 1;
    for (int done = 0, tries = 0; done < kEach; ++tries) {
      if (tries > 100000 || Begin() != RM_OK) ::_exit(3);
      int status = RM_OK;
      for (int f = 0; f < 2 && status == RM_OK; ++f) {
        status = files[f].Get(RM_OP_GET_EQUAL, 2, &one, sizeof one);
        int32_t count;
        std::memcpy(&count, files[f].data.data(), 4);
        if (status == RM_OK) status = files[f].Update(Person(count + 1, "counter", 1));
      }
      if (status == RM_OK) status = End();
      if (status == RM_OK) {
        ++done;
      } else if (status == RM_CONFLICT || status == RM_DEADLOCK) {
        Abort();  // 38 after a deadlock, which aborted it already
      } else {
        ::_exit(4);
      }
    }
    ::_exit(0);
  }
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  for (const std::string& p : paths) {
    Caller c;
    ASSERT_EQ(c.Open(p), RM_OK);
    const int32_t one = 1;
    ASSERT_EQ(c.Get(RM_OP_GET_EQUAL, 2, &one, sizeof one), RM_OK);
    int32_t count;
    std::memcpy(&count, c.data.data(), 4);
    EXPECT_EQ(count, kProcesses * kEach) << p;
    c.Close();
  }
}

// A record lock dies with the process that held it.
TEST(TransactionProcessTest, ALockDiesWithItsProcess) {
  TempDir dir;
  const std::string path = dir.File("locks.dat");
  ASSERT_EQ(CreateFile(path, PeopleLayout()), RM_OK);
  Caller parent;
  ASSERT_EQ(parent.Open(path), RM_OK);
  ASSERT_EQ(parent.Insert(Person(1, "r", 1)), RM_OK);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    Caller child;
    const int32_t id = 1;
    if (child.Open(path) != RM_OK) ::_exit(2);
    if (child.Get(RM_OP_GET_EQUAL + RM_LOCK_SINGLE_NOWAIT, 2, &id, sizeof id) != RM_OK) ::_exit(3);
    char byte = 1;
    if (::write(ready[1], &byte, 1) != 1) ::_exit(4);
    for (;;) ::pause();
  }
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  const int32_t id = 1;
  EXPECT_EQ(parent.Get(RM_OP_GET_EQUAL + RM_LOCK_SINGLE_NOWAIT, 2, &id, sizeof id),
            RM_RECORD_LOCKED);
  ASSERT_EQ(parent.Get(RM_OP_GET_EQUAL, 2, &id, sizeof id), RM_OK);
  EXPECT_EQ(parent.Update(Person(2, "r", 1)), RM_RECORD_LOCKED);
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(parent.Get(RM_OP_GET_EQUAL + RM_LOCK_SINGLE_NOWAIT, 2, &id, sizeof id), RM_OK);
  EXPECT_EQ(parent.Update(Person(2, "r", 1)), RM_OK);
  parent.Close();
}

INSTANTIATE_TEST_SUITE_P(Modes, TransactionKillTest,
                         ::testing::Values(uint16_t{0}, uint16_t{RM_FILE_SYNC_DATA_ONLY},
                                           uint16_t{RM_FILE_NOSYNC}));

}  // namespace
}  // namespace test
}  // namespace recfile
