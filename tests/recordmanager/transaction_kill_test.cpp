// transaction_kill_test.cpp - a process running two-file transactions,
// killed with SIGKILL at random moments (most of them inside end, where
// its time goes): every file holds exactly the transactions that were
// decided, each of them on both files, every acknowledged one among them,
// and both files check consistent.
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

int Begin();
int End();

namespace {

std::set<int32_t> IdsOf(const std::string& path) {
  std::set<int32_t> ids;
  Caller c;
  if (c.Open(path) != RM_OK) return {-1};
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

    const std::set<int32_t> in_a = IdsOf(a);
    const std::set<int32_t> in_b = IdsOf(b);
    ASSERT_EQ(in_a, in_b) << "after kill " << done;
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

INSTANTIATE_TEST_SUITE_P(Modes, TransactionKillTest,
                         ::testing::Values(uint16_t{0}, uint16_t{RM_FILE_NOSYNC}));

}  // namespace
}  // namespace test
}  // namespace recfile
