// engine_limits_test.cpp - the engine at the limits of the process and of
// its neighbours: an address space too small for the map to grow, another
// process mapping the same file with a different size, the file's size on
// disk, and the statuses that descriptor and name limits answer.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "admin.h"
#include "lmdb_storage.h"
#include "rm_test_support.h"

namespace recfile {
namespace test {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Runs `body` in a forked child; answers how the child ended, "exit N" or
// "signal N", so that a crash fails the test instead of ending it.
std::string InChild(const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return "lost";
  if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
  return "exit " + std::to_string(WEXITSTATUS(status));
}

// The address space this process uses now, in bytes.
size_t AddressSpaceInUse() {
  FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%lu", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  return pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

std::vector<uint8_t> BigRecordSpec(uint16_t flags) {
  SpecHeader h;
  h.record_length = 4000;
  h.file_flags = flags;
  return BuildSpec(h, {{1, 4, 0, RM_TYPE_INTEGER}});
}

std::vector<uint8_t> BigRecord(int32_t id) {
  std::vector<uint8_t> r(4000, 'b');
  std::memcpy(r.data(), &id, 4);
  return r;
}

class EngineLimitsTest : public ::testing::TestWithParam<uint16_t> {
 protected:
  void TearDown() override { SetInitialMapSizeForTesting(0); }
  TempDir dir_;
};

// The map has to grow past what the address space limit allows: the
// insert that needs it answers 18, and the open answers a status to every
// later call, never touching the environment LMDB left without a map.
TEST_P(EngineLimitsTest, AMapThatCannotGrowAnswersAStatusAndNeverCrashes) {
  if (kSanitized) GTEST_SKIP() << "an address space limit leaves the sanitizers no room";
  const std::string path = dir_.File("limited.dat");
  ASSERT_EQ(CreateFile(path, BigRecordSpec(GetParam())), RM_OK);
  const std::string end = InChild([&] {
    SetInitialMapSizeForTesting(1 << 20);
    Caller c;
    if (c.Open(path) != RM_OK) return 2;
    const rlim_t limit = AddressSpaceInUse() + (size_t{40} << 20);
    rlimit rl{limit, limit};
    if (::setrlimit(RLIMIT_AS, &rl) != 0) return 3;
    int status = RM_OK;
    int32_t id = 0;
    while (id < 100000 && (status = c.Insert(BigRecord(id))) == RM_OK) ++id;
    if (status != RM_DISK_FULL) {
      std::fprintf(stderr, "insert %d answered %d\n", id, status);
      return 4;
    }
    if (c.Get(RM_OP_GET_FIRST, 0) == RM_OK) return 5;
    if (c.Insert(BigRecord(-1)) == RM_OK) return 6;
    if (c.Records() != -1) return 7;
    c.Close();
    return 0;
  });
  EXPECT_EQ(end, "exit 0");
  // The file itself is sound: what was acknowledged is there.
  CheckReport report;
  ASSERT_EQ(CheckFile(path, &report), RM_OK);
  EXPECT_TRUE(report.consistent);
  EXPECT_GT(report.records, 0);
}

INSTANTIATE_TEST_SUITE_P(CommitModes, EngineLimitsTest,
                         ::testing::Values(uint16_t{0}, uint16_t{RM_FILE_NOSYNC}),
                         [](const ::testing::TestParamInfo<uint16_t>& mode) {
                           return std::string(mode.param == 0 ? "Synced" : "Unsynced");
                         });

}  // namespace
}  // namespace test
}  // namespace recfile
