// read_only_user_test.cpp - a user who may only read a record file cannot
// lock its owner out, delay the owner past a bound or make the owner's
// changes fail with the locks a read-only descriptor allows: an exclusive
// flock, read locks on the byte that orders map resizes, on the byte that
// orders opens and on the whole range of record locks in the data file.
//
// The test runs as root and acts as the other user in a child, which holds
// its locks until the owner is done.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "commit_modes.h"
#include "temp_dir.h"
#include "test_records.h"

namespace recfile::reliability {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uid_t kNobody = 65534;

// Takes, as nobody, every lock a read-only descriptor allows on the file
// that an owner's open, change or resize would meet, and holds them until
// told to stop.
class ReadOnlyLocker {
 public:
  explicit ReadOnlyLocker(const std::string& path) {
    if (::pipe(ready_) != 0 || ::pipe(done_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) ::_exit(Hold(path));
    char sign = 0;
    held_ = pid_ > 0 && ::read(ready_[0], &sign, 1) == 1;
  }
  ~ReadOnlyLocker() {
    if (pid_ > 0) {
      if (::write(done_[1], "d", 1) != 1) ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    for (int fd : {ready_[0], ready_[1], done_[0], done_[1]}) ::close(fd);
  }
  bool held() const { return held_; }

 private:
  int Hold(const std::string& path) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return 1;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return 2;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return 3;
    struct flock range {};
    range.l_type = F_RDLCK;
    range.l_whence = SEEK_SET;
    range.l_len = 1;
    for (off_t byte : {0, 2}) {  // the resize byte, the opens' byte
      range.l_start = byte;
      if (::fcntl(fd, F_OFD_SETLK, &range) != 0) return 4;
    }
    range.l_start = off_t{1} << 40;  // every record's lock
    range.l_len = off_t{1} << 32;
    if (::fcntl(fd, F_OFD_SETLK, &range) != 0) return 5;
    if (::write(ready_[1], "r", 1) != 1) return 6;
    char end = 0;
    return ::read(done_[0], &end, 1) == 1 ? 0 : 7;
  }

  int ready_[2] = {-1, -1};
  int done_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool held_ = false;
};

class ReadOnlyUserTest : public testing::TestWithParam<int16_t> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  }
  TempDir dir_;
};

TEST_P(ReadOnlyUserTest, CannotBlockOrDelayTheOwner) {
  const std::string path = dir_.File("people.dat");
  ASSERT_EQ(CreateTestFile(path, GetParam()), RM_OK);
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ReadOnlyLocker locker(path);
  ASSERT_TRUE(locker.held());

  const auto began = Clock::now();
  OpenFile owner;
  ASSERT_EQ(owner.Open(path), RM_OK);
  for (int32_t id = 1; id <= 3; ++id) {
    TestRecord record = MakeRecord(id, 1);
    ASSERT_EQ(owner.Insert(&record), RM_OK);
  }
  // The owner's record locks: taken at once and seen by the owner's other
  // opens, and the holder changes the records it locked.
  OpenFile other;
  ASSERT_EQ(other.Open(path), RM_OK);
  TestRecord found;
  ASSERT_EQ(owner.GetById(1, &found, RM_LOCK_MULTIPLE_NOWAIT), RM_OK)
      << "a reader's read lock kept the owner from locking a record";
  ASSERT_EQ(owner.GetById(3, &found, RM_LOCK_MULTIPLE_WAIT), RM_OK);
  EXPECT_EQ(other.GetById(3, &found, RM_LOCK_SINGLE_NOWAIT), RM_RECORD_LOCKED);
  ASSERT_EQ(other.GetById(3, &found), RM_OK);
  EXPECT_EQ(other.Delete(), RM_RECORD_LOCKED);
  ASSERT_EQ(owner.GetById(1, &found), RM_OK);
  TestRecord changed = MakeRecord(1, 2);
  EXPECT_EQ(owner.Update(&changed), RM_OK);
  ASSERT_EQ(owner.GetById(2, &found, RM_LOCK_MULTIPLE_NOWAIT), RM_OK);
  EXPECT_EQ(owner.Delete(), RM_OK) << "a reader's read lock counted as a record lock";
  EXPECT_EQ(other.GetById(1, &found, RM_LOCK_SINGLE_NOWAIT), RM_RECORD_LOCKED);
  EXPECT_EQ(owner.Close(), RM_OK);
  EXPECT_EQ(other.GetById(1, &found, RM_LOCK_SINGLE_NOWAIT), RM_OK)
      << "a close let go of its locks";
  EXPECT_EQ(other.Close(), RM_OK);
  // A second open of the owner's beside the first, as any application's.
  OpenFile first, second;
  EXPECT_EQ(first.Open(path), RM_OK);
  EXPECT_EQ(second.Open(path), RM_OK);
  // The bound on a resize lock a reader holds is two seconds; nothing
  // here may wait longer than that (a waiting locking get would wait ten).
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(4));
}

INSTANTIATE_TEST_SUITE_P(CommitModes, ReadOnlyUserTest,
                         testing::Values(int16_t{0}, int16_t{RM_FILE_SYNC_DATA_ONLY},
                                         int16_t{RM_FILE_NOSYNC}),
                         CommitModeName);

}  // namespace
}  // namespace recfile::reliability
