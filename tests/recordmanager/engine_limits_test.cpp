// engine_limits_test.cpp - the engine at the limits of the process and of
// its neighbours: an address space too small for the map to grow, another
// process mapping the same file with a different size, the file's size on
// disk, and the statuses that descriptor and name limits answer.
#include <fcntl.h>
#include <lmdb.h>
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
#include "handle_table.h"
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

std::vector<uint8_t> BigRecordLayout(uint16_t flags) {
  LayoutHeader h;
  h.record_length = 4000;
  h.file_flags = flags;
  return BuildLayout(h, {{1, 4, 0, RM_TYPE_INTEGER}});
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
  ASSERT_EQ(CreateFile(path, BigRecordLayout(GetParam())), RM_OK);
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

class UnsyncedFileTest : public ::testing::Test {
 protected:
  void TearDown() override { SetInitialMapSizeForTesting(0); }
  TempDir dir_;
};

struct stat StatOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st;
}

// Another process opening with a smaller map (the test hook stands in for
// a process whose address space is shorter) must not shorten the file
// under this one's map: its next store there would end it with SIGBUS.
TEST_F(UnsyncedFileTest, AFileIsNeverShortenedUnderAnotherProcesssMap) {
  const std::string path = dir_.File("shared.dat");
  ASSERT_EQ(CreateFile(path, BigRecordLayout(RM_FILE_NOSYNC)), RM_OK);
  const std::string end = InChild([&] {
    SetInitialMapSizeForTesting(size_t{64} << 20);
    Caller c;
    if (c.Open(path) != RM_OK) return 2;
    for (int32_t id = 0; id < 10; ++id) {
      if (c.Insert(BigRecord(id)) != RM_OK) return 3;
    }
    const std::string other = InChild([&] {
      SetInitialMapSizeForTesting(size_t{1} << 20);
      Caller b;
      if (b.Open(path) != RM_OK || b.Insert(BigRecord(-1)) != RM_OK) return 1;
      return b.Close() == RM_OK ? 0 : 1;
    });
    if (other != "exit 0") return 4;
    for (int32_t id = 10; id < 3000; ++id) {
      if (c.Insert(BigRecord(id)) != RM_OK) return 5;
    }
    return c.Close() == RM_OK ? 0 : 6;
  });
  EXPECT_EQ(end, "exit 0");
  Caller c;
  ASSERT_EQ(c.Open(path, RM_MODE_READONLY), RM_OK);
  EXPECT_EQ(c.Records(), 3001);
  ASSERT_EQ(c.Close(), RM_OK);
}

// The file's length follows its pages (LMDB sets it to the map's size),
// the blocks kept allocated ahead follow the file, and so does the time
// the check is given.
TEST_F(UnsyncedFileTest, AnUnsyncedFileIsAsLongAsItsPagesAndLittleMore) {
  const std::string path = dir_.File("small.dat");
  ASSERT_EQ(CreateFile(path, BigRecordLayout(RM_FILE_NOSYNC)), RM_OK);
  Caller c;
  ASSERT_EQ(c.Open(path), RM_OK);
  ASSERT_EQ(c.Insert(BigRecord(1)), RM_OK);
  struct stat st = StatOf(path);
  std::printf("[ figure ] one-record unsynced file: length %lld bytes, %lld bytes allocated\n",
              static_cast<long long>(st.st_size), static_cast<long long>(st.st_blocks) * 512);
  EXPECT_LE(st.st_size, 2 << 20);
  EXPECT_LE(st.st_blocks * 512, 512 << 10);
  EXPECT_LT(ExaminationLimitSeconds(path), 130);
  for (int32_t id = 2; id < 3000; ++id) ASSERT_EQ(c.Insert(BigRecord(id)), RM_OK);
  ASSERT_EQ(c.Close(), RM_OK);
  st = StatOf(path);
  const CheckReport report = [&] {
    CheckReport r;
    EXPECT_EQ(CheckFile(path, &r), RM_OK);
    return r;
  }();
  EXPECT_TRUE(report.consistent);
  std::printf(
      "[ figure ] 3,000 records of 4,000 bytes unsynced: length %lld bytes, %lld allocated\n",
      static_cast<long long>(st.st_size), static_cast<long long>(st.st_blocks) * 512);
  EXPECT_LE(st.st_size, 2 * 3000 * 4096 + (4 << 20));
}

// Bytes of the pages the file's newest commit uses; 0 when unreadable.
uint64_t PageBytes(const std::string& path) {
  MDB_env* env = nullptr;
  MDB_envinfo info{};
  MDB_stat st{};
  uint64_t bytes = 0;
  if (mdb_env_create(&env) == 0 &&
      mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_RDONLY | MDB_NOLOCK, 0644) == 0 &&
      mdb_env_info(env, &info) == 0 && mdb_env_stat(env, &st) == 0) {
    bytes = (static_cast<uint64_t>(info.me_last_pgno) + 1) * st.ms_psize;
  }
  if (env != nullptr) mdb_env_close(env);
  return bytes;
}

// While open, every block of the writable map is allocated, up to twice
// the pages once it has doubled. The last close shortens the file to its
// pages and the room kept ahead of them; a close while another process
// has the file open leaves it whole (that process may still store into
// its map); and the file then reads, checks and grows as before (a cut
// into a page in use would show).
TEST_F(UnsyncedFileTest, TheLastCloseShortensTheFileToItsPages) {
  const std::string path = dir_.File("trimmed.dat");
  ASSERT_EQ(CreateFile(path, BigRecordLayout(RM_FILE_NOSYNC)), RM_OK);
  Caller c;
  ASSERT_EQ(c.Open(path), RM_OK);
  for (int32_t id = 0; id < 1500; ++id) ASSERT_EQ(c.Insert(BigRecord(id)), RM_OK);
  struct stat st = StatOf(path);
  if (st.st_blocks * 512 < st.st_size) GTEST_SKIP() << "no writable map on this file system";
  EXPECT_EQ(InChild([&] {
              Caller b;
              if (b.Open(path) != RM_OK || b.Insert(BigRecord(-1)) != RM_OK) return 1;
              return b.Close() == RM_OK ? 0 : 2;
            }),
            "exit 0");
  const struct stat shared = StatOf(path);
  EXPECT_EQ(shared.st_size, st.st_size) << "a close under another open shortened the file";
  EXPECT_GE(shared.st_blocks * 512, shared.st_size);
  for (int32_t id = 1500; id < 3000; ++id) ASSERT_EQ(c.Insert(BigRecord(id)), RM_OK);
  ASSERT_EQ(c.Close(), RM_OK);
  st = StatOf(path);
  const uint64_t pages = PageBytes(path);
  ASSERT_GT(pages, 0u);
  std::printf("[ figure ] closed: length %lld, pages %llu, allocated %lld bytes\n",
              static_cast<long long>(st.st_size), static_cast<unsigned long long>(pages),
              static_cast<long long>(st.st_blocks) * 512);
  EXPECT_LE(static_cast<uint64_t>(st.st_size), pages + (1 << 20));
  EXPECT_LE(static_cast<uint64_t>(st.st_blocks) * 512, pages + (1 << 20));
  for (int round = 0; round < 2; ++round) {
    CheckReport report;
    ASSERT_EQ(CheckFile(path, &report), RM_OK);
    EXPECT_TRUE(report.consistent);
    ASSERT_EQ(c.Open(path), RM_OK);
    EXPECT_EQ(c.Records(), 3001 + 100 * round);
    for (int32_t id = 0; id < 100; ++id)
      ASSERT_EQ(c.Insert(BigRecord(10000 + 100 * round + id)), RM_OK);
    ASSERT_EQ(c.Close(), RM_OK);
  }
}

// A file that an earlier version left sparse and 16 GiB long: under an
// address space limit it still opens, read-only and for writing, and the
// check's time follows the blocks it occupies.
TEST_F(UnsyncedFileTest, ALongSparseFileOpensUnderAnAddressSpaceLimit) {
  const std::string path = dir_.File("long.dat");
  ASSERT_EQ(CreateFile(path, BigRecordLayout(RM_FILE_NOSYNC)), RM_OK);
  {
    Caller c;
    ASSERT_EQ(c.Open(path), RM_OK);
    for (int32_t id = 0; id < 20; ++id) ASSERT_EQ(c.Insert(BigRecord(id)), RM_OK);
    ASSERT_EQ(c.Close(), RM_OK);
  }
  ASSERT_EQ(::truncate(path.c_str(), off_t{16} << 30), 0);
  EXPECT_LT(ExaminationLimitSeconds(path), 130);
  if (kSanitized) GTEST_SKIP() << "an address space limit leaves the sanitizers no room";
  for (const int16_t mode : {int16_t{RM_MODE_READONLY}, int16_t{RM_MODE_NORMAL}}) {
    const std::string end = InChild([&] {
      const rlim_t limit = AddressSpaceInUse() + (size_t{1} << 30);
      rlimit rl{limit, limit};
      if (::setrlimit(RLIMIT_AS, &rl) != 0) return 2;
      Caller c;
      const int opened = c.Open(path, mode);
      if (opened != RM_OK) return 10 + opened;
      if (c.Records() != 20) return 3;
      if (mode == RM_MODE_NORMAL && c.Insert(BigRecord(100)) != RM_OK) return 4;
      return c.Close() == RM_OK ? 0 : 5;
    });
    EXPECT_EQ(end, "exit 0") << "mode " << mode;
  }
}

// A compact cut short (here by a file size limit, as a full disk or a kill
// would) leaves nothing under the copy's name: run again, it succeeds.
TEST_F(UnsyncedFileTest, ACompactCutShortLeavesNoCopyBehind) {
  const std::string path = dir_.File("source.dat");
  ASSERT_EQ(CreateFile(path, BigRecordLayout(0)), RM_OK);
  {
    Caller c;
    ASSERT_EQ(c.Open(path), RM_OK);
    for (int32_t id = 0; id < 200; ++id) ASSERT_EQ(c.Insert(BigRecord(id)), RM_OK);
    ASSERT_EQ(c.Close(), RM_OK);
  }
  const std::string copy = dir_.File("copy.dat");
  const std::string end = InChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit rl{256 << 10, 256 << 10};
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) return 2;
    const int16_t status = CompactFile(path, copy);
    return status == RM_OK ? 3 : 0;
  });
  EXPECT_EQ(end, "exit 0");
  EXPECT_FALSE(std::filesystem::exists(copy));
  ASSERT_EQ(CompactFile(path, copy), RM_OK);
  Caller c;
  ASSERT_EQ(c.Open(copy, RM_MODE_READONLY), RM_OK);
  EXPECT_EQ(c.Records(), 200);
  ASSERT_EQ(c.Close(), RM_OK);
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    EXPECT_NE(entry.path().filename().string().rfind("copy.dat.", 0), 0u)
        << "a temporary file is left: " << entry.path();
  }
}

class OpenLimitsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(CreateFile(path_, PeopleLayout()), RM_OK); }
  void TearDown() override { SetOpenLimitForTesting(0); }
  TempDir dir_;
  std::string path_ = dir_.File("people.dat");
};

// With the process's descriptors used up, whichever descriptor the open
// misses, it answers 46 ("Maximum Open Files"), and the file opens again
// once descriptors are free.
TEST_F(OpenLimitsTest, UsedUpDescriptorsAnswerMaximumOpenFiles) {
  // UndefinedBehaviorSanitizer checks memory through a pipe of its own.
  if (kSanitized) GTEST_SKIP() << "the sanitizers need descriptors of their own";
  const std::string end = InChild([&] {
    rlimit rl{128, 128};
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return 2;
    for (int left = 0; left <= 6; ++left) {
      std::vector<int> fillers;
      for (int fd; (fd = ::dup(0)) >= 0;) fillers.push_back(fd);
      for (int i = 0; i < left && !fillers.empty(); ++i) {
        ::close(fillers.back());
        fillers.pop_back();
      }
      Caller c;
      const int status = c.Open(path_);
      if (status == RM_OK) c.Close();
      for (int fd : fillers) ::close(fd);
      if (status != RM_MAX_OPEN_FILES && !(status == RM_OK && left > 0)) {
        std::fprintf(stderr, "with %d descriptors left the open answered %d\n", left, status);
        return 3;
      }
    }
    Caller c;
    return c.Open(path_) == RM_OK && c.Close() == RM_OK ? 0 : 4;
  });
  EXPECT_EQ(end, "exit 0");
}

// The name itself fits (255 bytes, a relative name filling the key
// buffer), but not the lock file's name beside it.
TEST_F(OpenLimitsTest, ANameWhoseLockFileNameIsTooLongAnswersInvalidFilename) {
  const std::string longest = std::string(251, 'n') + ".dat";
  ASSERT_EQ(::rename(path_.c_str(), dir_.File(longest).c_str()), 0);
  const std::string end = InChild([&] {
    if (::chdir(dir_.path().c_str()) != 0) return 2;
    Caller c;
    for (const int16_t mode : {int16_t{RM_MODE_NORMAL}, int16_t{RM_MODE_READONLY}}) {
      const int status = c.Open(longest, mode);
      if (status != RM_INVALID_FILENAME) {
        std::fprintf(stderr, "mode %d answered %d\n", mode, status);
        return 3;
      }
    }
    return 0;
  });
  EXPECT_EQ(end, "exit 0");
}

// A full table of opens answers 76, and a close makes room again.
TEST_F(OpenLimitsTest, AFullTableOfOpensAnswersHandleTableFull) {
  SetOpenLimitForTesting(3);
  Caller c[4];
  for (int i = 0; i < 3; ++i) ASSERT_EQ(c[i].Open(path_), RM_OK);
  EXPECT_EQ(c[3].Open(path_), RM_HANDLE_TABLE_FULL);
  ASSERT_EQ(c[0].Close(), RM_OK);
  EXPECT_EQ(c[3].Open(path_), RM_OK);
  for (int i = 1; i < 4; ++i) EXPECT_EQ(c[i].Close(), RM_OK);
}

// Each reading open holds one of the file's 1,024 reader slots: one open
// more answers 46 when it reads, and reads again once another closes.
TEST_F(OpenLimitsTest, MoreReadersThanReaderSlotsAnswerMaximumOpenFiles) {
  const std::string end = InChild([&] {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 2;
    rl.rlim_cur = rl.rlim_max;
    if (rl.rlim_cur < 1200 || ::setrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;  // cannot tell
    std::vector<Caller> c(1025);
    for (Caller& one : c) {
      if (one.Open(path_) != RM_OK) return 3;
    }
    for (size_t i = 0; i < 1024; ++i) {
      if (c[i].Get(RM_OP_GET_FIRST, 0) != RM_END_OF_FILE) return 4;
    }
    const int status = c[1024].Get(RM_OP_GET_FIRST, 0);
    if (status != RM_MAX_OPEN_FILES) {
      std::fprintf(stderr, "the reader past the slots answered %d\n", status);
      return 5;
    }
    if (c[0].Close() != RM_OK) return 6;
    return c[1024].Get(RM_OP_GET_FIRST, 0) == RM_END_OF_FILE ? 0 : 7;
  });
  EXPECT_EQ(end, "exit 0");
}

INSTANTIATE_TEST_SUITE_P(CommitModes, EngineLimitsTest,
                         ::testing::Values(uint16_t{0}, uint16_t{RM_FILE_NOSYNC}),
                         [](const ::testing::TestParamInfo<uint16_t>& mode) {
                           return std::string(mode.param == 0 ? "Synced" : "Unsynced");
                         });

}  // namespace
}  // namespace test
}  // namespace recfile
