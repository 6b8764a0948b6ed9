// Damaged pages that LMDB follows wherever they lead: the call answers
// status 2 and the process lives, and the open answers 2 from then on until
// it is closed; a write transaction that faulted lets go of LMDB's writer
// lock, so that other processes can still write, and the environment it
// leaves unmaps only the map LMDB made.
#include "page_guard.h"

#include <fcntl.h>
#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <lmdb.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lmdb_internal.h"
#include "lmdb_layout.h"
#include "processes.h"
#include "temp_dir.h"
#include "test_records.h"
#include "walk.h"

namespace recfile::reliability {
namespace {

constexpr int kChildTimeoutMs = 20000;

// Walks every key of an open file until a call answers a status other than
// 0 (a record) or 9 (the end): answers that status, or 0.
int16_t WalkUntilFailure(OpenFile* file) {
  TestRecord record{};
  for (int16_t key = 0; key < 3; ++key) {
    for (int16_t status = file->Step(RM_OP_GET_FIRST, key, &record); status != RM_END_OF_FILE;
         status = file->Step(RM_OP_GET_NEXT, key, &record)) {
      if (status != RM_OK) return status;
    }
  }
  return RM_OK;
}

// Copies of the sample file (mutation_test.cpp) whose walks ended the
// process inside LMDB: one with SIGSEGV, one with SIGBUS, and one whose
// walk never ended (LMDB searched a page whose header is another page's
// bytes round and round).
class DamagedFixtureTest : public testing::TestWithParam<const char*> {};

TEST_P(DamagedFixtureTest, AnswersStatus2UntilClosed) {
  TempDir dir;
  const std::string path = dir.File("damaged.rec");
  std::filesystem::copy_file(std::string(RECFILE_RELIABILITY_DATA "/") + GetParam(), path);
  ChildEnd end = RunInChild(
      [&] {
        lmdb::SetStallLimitForTest(300);
        OpenFile file;
        if (file.Open(path, RM_MODE_READONLY) != RM_OK) return 10;
        if (WalkUntilFailure(&file) != RM_IO_ERROR) return 11;
        // Every later call of this open, and of any other open of the file,
        // answers 2, even one that read a sound page before.
        TestRecord record{};
        if (file.Step(RM_OP_GET_FIRST, 0, &record) != RM_IO_ERROR) return 12;
        int32_t count = 0;
        if (file.Count(&count) != RM_IO_ERROR) return 13;
        if (file.Close() != RM_OK) return 14;
        // Closed, the file opens afresh and answers 2 at the damage again.
        if (file.Open(path, RM_MODE_READONLY) != RM_OK) return 15;
        if (WalkUntilFailure(&file) != RM_IO_ERROR) return 16;
        return file.Close() == RM_OK ? 0 : 17;
      },
      kChildTimeoutMs);
  EXPECT_TRUE(end.exited_with(0)) << GetParam() << ": " << end.ToString();
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DamagedFixtureTest,
                         testing::Values("page_fault_on_walk.rec", "bus_error_on_walk.rec",
                                         "search_never_ends.rec"));

// The stall clock ends a guarded call that keeps the processor busy past
// the limit, and leaves alone one that waits as long, and the thread's next
// calls.
TEST(StallTest, ABusyCallIsEndedAndAWaitingOneIsNot) {
  ChildEnd end = RunInChild(
      [] {
        const lmdb::GuardUse use;
        lmdb::SetStallLimitForTest(200);
        volatile bool forever = true;
        if (lmdb::Guarded([&] {
              while (forever) {
              }
              return 0;
            }) != lmdb::kPageFault) {
          return 10;
        }
        if (lmdb::Guarded([] { return ::usleep(600000) == 0 ? 7 : 8; }) != 7) return 11;
        return lmdb::Guarded([] { return 5; }) == 5 ? 0 : 12;
      },
      kChildTimeoutMs);
  EXPECT_TRUE(end.exited_with(0)) << end.ToString();
}

// A call is ended only by the stall clock's ticks that came while it ran:
// ticks counted for one call are not carried over to the next on the same
// thread, and a tick that comes between calls is dropped. (The ticks are
// queued by hand; the clock itself is set too long to tick.)
TEST(StallTest, ALateStopEndsNoOtherCall) {
  ChildEnd end = RunInChild(
      [] {
        const lmdb::GuardUse use;
        lmdb::SetStallLimitForTest(3600 * 1000);
        auto ticks = [](int n) {
          for (int i = 0; i < n; ++i) {
            if (!lmdb::QueueStallTickForTest()) return false;
          }
          return true;
        };
        // One tick short of the stop, then the call ends.
        if (lmdb::Guarded([&] { return ticks(lmdb::kTicksToStop - 1) ? 7 : 8; }) != 7) return 10;
        // The next tick comes during the next call, and then between calls.
        if (lmdb::Guarded([&] { return ticks(1) ? 7 : 8; }) != 7) return 11;
        if (!ticks(1)) return 12;
        // A call that sees enough ticks of its own is ended.
        if (lmdb::Guarded([&] { return ticks(lmdb::kTicksToStop + 1) ? 7 : 8; }) !=
                lmdb::kPageFault ||
            !lmdb::t_fault_guard.stalled) {
          return 13;
        }
        return lmdb::Guarded([] { return 5; }) == 5 ? 0 : 14;
      },
      kChildTimeoutMs);
  EXPECT_TRUE(end.exited_with(0)) << end.ToString();
}

// Whether this LMDB and C library are the ones whose private layouts the
// abandon path reads: elsewhere it must touch nothing.
bool RunningLayoutsCopied() {
  int major = -1, minor = -1, patch = -1;
  mdb_version(&major, &minor, &patch);
  return lmdb::IsCopiedLmdbLayout(major, minor, patch) &&
         lmdb::IsCopiedLibcLayout(gnu_get_libc_version());
}

TEST(AbandonTest, CopiedLayoutsOnlyOfTheExactVersions) {
  EXPECT_TRUE(lmdb::IsCopiedLmdbLayout(0, 9, 24));
  for (const auto& v : {std::array<int, 3>{0, 9, 23}, {0, 9, 25}, {0, 10, 24}, {1, 9, 24}}) {
    EXPECT_FALSE(lmdb::IsCopiedLmdbLayout(v[0], v[1], v[2])) << v[0] << v[1] << v[2];
  }
  EXPECT_TRUE(lmdb::IsCopiedLibcLayout("2.36"));
  for (const char* other :
       {"2.35", "2.37", "2.36.1", "2.3", "", static_cast<const char*>(nullptr)}) {
    EXPECT_FALSE(lmdb::IsCopiedLibcLayout(other)) << (other != nullptr ? other : "null");
  }
}

// A write transaction that faults cannot be aborted; the writer lock it
// holds is let go instead, so another process's writer gets it at once.
TEST(FaultedWriterTest, LetsGoOfTheWriterLock) {
  TempDir dir;
  const std::string path = dir.File("plain.mdb");
  auto begin_write = [&](MDB_env** env, MDB_txn** txn) {
    if (mdb_env_create(env) != 0) return false;
    if (mdb_env_open(*env, path.c_str(), MDB_NOSUBDIR, 0664) != 0) return false;
    return mdb_txn_begin(*env, nullptr, 0, txn) == 0;
  };
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    const lmdb::GuardUse use;
    MDB_env* env = nullptr;
    MDB_txn* txn = nullptr;
    char answer = 'n';
    if (begin_write(&env, &txn)) {
      // A fault inside the write transaction, as a damaged page gives one.
      void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      const int rc = lmdb::Guarded([&] { return *static_cast<volatile int*>(page); });
      if (rc == lmdb::kPageFault) {
        const lmdb::WriterLock lock = lmdb::ReleaseFaultedWriterLock(env);
        answer = lock == lmdb::WriterLock::kReleased   ? 'r'
                 : lock == lmdb::WriterLock::kLeftHeld ? 'h'
                                                       : 'x';
      }
    }
    if (write(ready[1], &answer, 1) != 1) _exit(1);
    char stop;
    (void)!read(done[0], &stop, 1);  // alive, the lock not freed by its death
    _exit(0);
  }
  char answer = 0;
  ASSERT_EQ(read(ready[0], &answer, 1), 1);
  // Another LMDB or C library: nothing touched, the lock left held.
  EXPECT_EQ(answer, RunningLayoutsCopied() ? 'r' : 'h');
  if (answer == 'r') {
    ChildEnd second = RunInChild(
        [&] {
          MDB_env* env = nullptr;
          MDB_txn* txn = nullptr;
          return begin_write(&env, &txn) ? 0 : 1;
        },
        kChildTimeoutMs);
    EXPECT_TRUE(second.exited_with(0)) << "a second writer: " << second.ToString();
  }
  ASSERT_EQ(write(done[1], "x", 1), 1);
  EXPECT_TRUE(WaitFor(writer, kChildTimeoutMs).exited_with(0));
  for (int fd : {ready[0], ready[1], done[0], done[1]}) close(fd);
}

// Whether the process maps any part of the file with `inode`.
bool MapsFile(ino_t inode) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device;
    unsigned long long number = 0;
    if (fields >> range >> perms >> offset >> device >> number && number == inode) return true;
  }
  return false;
}

// Whether [at, at + n) is still mapped in the process.
bool StillMapped(void* at, size_t n) { return msync(at, n, MS_ASYNC) == 0; }

// Sets the address field of both meta pages, which LMDB reads back through
// mdb_env_info as me_mapaddr (and uses for nothing else without
// MDB_FIXEDMAP).
bool CraftMetaAddress(const std::string& path, size_t page_size, const void* address) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const auto value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(address));
  bool ok = true;
  for (size_t page = 0; page < 2; ++page) {
    const off_t at = static_cast<off_t>(page * page_size + sizeof(lmdb::PageHeader) +
                                        offsetof(lmdb::MetaRecord, address));
    ok = ok && ::pwrite(fd, &value, sizeof value, at) == static_cast<ssize_t>(sizeof value);
  }
  return ::close(fd) == 0 && ok;
}

// An environment left after a faulted write unmaps the map LMDB made, and
// never any other address: not one the file's meta pages name (a fresh
// file's say none), nor one given as the map's start that LMDB did not map.
TEST(AbandonTest, UnmapsOnlyTheMapLmdbMade) {
  struct Case {
    const char* name;
    bool crafted_meta;  // the meta pages name the application's own page
    bool given_own;     // that page is given as the map's start
  };
  for (const Case c : {Case{"fresh file", false, false}, Case{"crafted meta", true, false},
                       Case{"wrong start given", true, true}}) {
    TempDir dir;
    const std::string path = dir.File("plain.mdb");
    ChildEnd end = RunInChild(
        [&] {
          const lmdb::GuardUse use;
          MDB_env* env = nullptr;
          MDB_txn* txn = nullptr;
          MDB_stat stat{};
          if (mdb_env_create(&env) != 0 ||
              mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0664) != 0 ||
              mdb_env_stat(env, &stat) != 0 || mdb_txn_begin(env, nullptr, 0, &txn) != 0 ||
              mdb_txn_commit(txn) != 0) {
            return 10;
          }
          mdb_env_close(env);
          void* own =
              mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
          if (own == MAP_FAILED) return 11;
          if (c.crafted_meta && !CraftMetaAddress(path, stat.ms_psize, own)) return 12;
          MDB_envinfo info{};
          struct stat file {};
          if (mdb_env_create(&env) != 0 ||
              mdb_env_open(env, path.c_str(), MDB_NOSUBDIR, 0664) != 0 ||
              mdb_env_info(env, &info) != 0 || ::stat(path.c_str(), &file) != 0) {
            return 13;
          }
          if (info.me_mapaddr != (c.crafted_meta ? own : nullptr)) return 14;
          const uintptr_t found = lmdb::FindMapStart(env);
          if (found == 0 || !MapsFile(file.st_ino)) return 15;
          lmdb::LeaveAbandonedEnvironment(
              env, c.given_own ? reinterpret_cast<uintptr_t>(own) : found, info.me_mapsize);
          if (!StillMapped(own, 4096)) return 16;
          const bool unmapped = RunningLayoutsCopied() && !c.given_own;
          return MapsFile(file.st_ino) == !unmapped ? 0 : 17;
        },
        kChildTimeoutMs);
    EXPECT_TRUE(end.exited_with(0)) << c.name << ": " << end.ToString();
  }
}

}  // namespace
}  // namespace recfile::reliability
