// record_lock_test.cpp - locking gets, unlock, what another open's gets
// and changes of a locked record answer, and how the locks meet earlier
// builds' locks in the data file.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "rm_test_support.h"

namespace recfile {
namespace test {

namespace {

// Two opens of one file within one process: locks belong to an open, so `mine_` and `other_` shut
// each other out although they share a process. Records 1 to 3 are there at the start.
class RecordLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("locks.dat");
    ASSERT_EQ(CreateFile(path_, PeopleLayout()), RM_OK);
    ASSERT_EQ(mine_.Open(path_), RM_OK);
    ASSERT_EQ(other_.Open(path_), RM_OK);
    for (int32_t id = 1; id <= 3; ++id) ASSERT_EQ(mine_.Insert(Person(id, "r", id)), RM_OK);
  }
  void TearDown() override {
    // Ends a transaction that a failed ASSERT may have left open, before the files close; its
    // answer does not matter.
    Abort();
    mine_.Close();
    other_.Close();
  }
  // A get of record `id` along the unique key 2, with `bias` (a lock form
  // or 0).
  static int GetId(Caller& c, int32_t id, int bias) {
    // A lock form is a number added to the operation code, so one call both reads and locks.
    return c.Get(static_cast<int16_t>(RM_OP_GET_EQUAL + bias), 2, &id, sizeof id);
  }
  // Lets go of one lock of several, named by the record's position in the data buffer; this
  // overwrites the first 4 bytes of the record there. The tests pass key number -1 to let go of
  // all.
  static int UnlockAt(Caller& c, int32_t position) {
    std::memcpy(c.data.data(), &position, 4);
    c.length = 4;
    return c.Call(RM_OP_UNLOCK, 0);
  }

  TempDir dir_;
  std::string path_;
  Caller mine_, other_;
};

TEST_F(RecordLockTest, ALockedRecordRefusesOtherOpensLocksAndChangesUntilUnlocked) {
  ASSERT_EQ(GetId(mine_, 1, RM_LOCK_SINGLE_NOWAIT), RM_OK);
  EXPECT_EQ(IdOf(mine_), 1);
  EXPECT_EQ(GetId(other_, 1, RM_LOCK_SINGLE_NOWAIT), RM_RECORD_LOCKED);
  EXPECT_EQ(GetId(other_, 1, RM_LOCK_MULTIPLE_NOWAIT), RM_RECORD_LOCKED);
  // Also makes record 1 the current one of `other_`, which the update and delete below act on.
  ASSERT_EQ(GetId(other_, 1, 0), RM_OK);  // a plain get reads it
  EXPECT_EQ(other_.Update(Person(9, "x", 1)), RM_RECORD_LOCKED);
  EXPECT_EQ(other_.Call(RM_OP_DELETE, 0), RM_RECORD_LOCKED);
  EXPECT_EQ(mine_.Update(Person(7, "mine", 1)), RM_OK);  // the holder changes it
  ASSERT_EQ(mine_.Call(RM_OP_UNLOCK, -1), RM_OK);
  // The holder has changed the record since `other_` last read it, so it is read again before the
  // update.
  ASSERT_EQ(GetId(other_, 1, 0), RM_OK);
  EXPECT_EQ(other_.Update(Person(9, "x", 1)), RM_OK);
}

TEST_F(RecordLockTest, ASingleLockMovesOnAndMultipleLocksAccumulate) {
  ASSERT_EQ(GetId(mine_, 1, RM_LOCK_SINGLE_WAIT), RM_OK);
  ASSERT_EQ(GetId(mine_, 2, RM_LOCK_SINGLE_WAIT), RM_OK);  // lets go of 1
  EXPECT_EQ(GetId(other_, 1, RM_LOCK_SINGLE_NOWAIT), RM_OK);
  EXPECT_EQ(GetId(other_, 2, RM_LOCK_SINGLE_NOWAIT), RM_RECORD_LOCKED);
  // Nobody holds record 3, so the refusal comes from mixing kinds: `mine_` still has its single
  // lock on 2.
  EXPECT_EQ(GetId(mine_, 3, RM_LOCK_MULTIPLE_NOWAIT), RM_INCOMPATIBLE_LOCK);
  // Both opens start the second half without locks, as a single lock left over would refuse the
  // multiple ones.
  ASSERT_EQ(mine_.Call(RM_OP_UNLOCK, -1), RM_OK);
  ASSERT_EQ(other_.Call(RM_OP_UNLOCK, -1), RM_OK);

  ASSERT_EQ(GetId(mine_, 1, RM_LOCK_MULTIPLE_NOWAIT), RM_OK);
  // Taken before the next get, which moves the current record on to 2.
  const int32_t first = mine_.Position();
  ASSERT_EQ(GetId(mine_, 2, RM_LOCK_MULTIPLE_NOWAIT), RM_OK);
  EXPECT_EQ(GetId(mine_, 3, RM_LOCK_SINGLE_NOWAIT), RM_INCOMPATIBLE_LOCK);
  EXPECT_EQ(GetId(other_, 1, RM_LOCK_SINGLE_NOWAIT), RM_RECORD_LOCKED);
  EXPECT_EQ(GetId(other_, 2, RM_LOCK_SINGLE_NOWAIT), RM_RECORD_LOCKED);
  ASSERT_EQ(UnlockAt(mine_, first), RM_OK);
  EXPECT_EQ(GetId(other_, 1, RM_LOCK_SINGLE_NOWAIT), RM_OK);
  EXPECT_EQ(GetId(other_, 2, RM_LOCK_SINGLE_NOWAIT), RM_RECORD_LOCKED);
}

TEST_F(RecordLockTest, EndAbortAndCloseLetGoOfLocks) {
  // 1 ends the transaction with End, 0 with Abort; locks must go either way.
  for (int end : {1, 0}) {
    ASSERT_EQ(Begin(), RM_OK);
    ASSERT_EQ(GetId(mine_, 1, RM_LOCK_MULTIPLE_NOWAIT), RM_OK);
    ASSERT_EQ(GetId(mine_, 2, RM_LOCK_MULTIPLE_NOWAIT), RM_OK);
    EXPECT_EQ(GetId(other_, 1, RM_LOCK_SINGLE_NOWAIT), RM_RECORD_LOCKED);
    ASSERT_EQ(end ? End() : Abort(), RM_OK);
    // Multiple locks let `other_` hold 1 and 2 together, so both are shown to be free.
    EXPECT_EQ(GetId(other_, 1, RM_LOCK_MULTIPLE_NOWAIT), RM_OK) << end;
    EXPECT_EQ(GetId(other_, 2, RM_LOCK_MULTIPLE_NOWAIT), RM_OK) << end;
    // Without this the second round's gets by `mine_` would find the records locked.
    ASSERT_EQ(other_.Call(RM_OP_UNLOCK, -1), RM_OK);
  }
  Caller third;
  ASSERT_EQ(third.Open(path_), RM_OK);
  ASSERT_EQ(GetId(third, 3, RM_LOCK_SINGLE_NOWAIT), RM_OK);
  third.Close();
  EXPECT_EQ(GetId(other_, 3, RM_LOCK_SINGLE_NOWAIT), RM_OK);
}

TEST_F(RecordLockTest, AWaitingLockGetsTheRecordOnceItIsUnlocked) {
  ASSERT_EQ(GetId(mine_, 1, RM_LOCK_SINGLE_NOWAIT), RM_OK);
  // -1 stands for no answer yet.
  std::atomic<int> answer{-1};
  std::thread waiter([&] { answer = GetId(other_, 1, RM_LOCK_SINGLE_WAIT); });
  // Time for the waiter to reach its get and block there; an early answer would show in the next
  // check.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(answer.load(), -1);
  ASSERT_EQ(mine_.Call(RM_OP_UNLOCK, -1), RM_OK);
  // After the join the main thread may read the buffers of `other_`, which the waiter was filling
  // until then.
  waiter.join();
  EXPECT_EQ(answer.load(), RM_OK);
  EXPECT_EQ(IdOf(other_), 1);
}

// Earlier builds lock a record by a write lock on byte 2^40 + position of
// the data file alone. This build sees theirs, takes its own there too,
// and still locks a record on whose byte someone holds a read lock (which
// anyone who may read the file can take): in the gate file alone then,
// where its other opens see it.
TEST_F(RecordLockTest, LocksMeetEarlierBuildsLocksInTheDataFile) {
  if (!TempDir::EnginePrefix().empty()) GTEST_SKIP() << "the local engine's files only";
  ASSERT_EQ(GetId(mine_, 1, 0), RM_OK);
  const off_t byte = (off_t{1} << 40) + mine_.Position();
  const int earlier = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(earlier, 0);
  auto lock = [&](short type, int request) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = byte;
    range.l_len = 1;
    const int rc = ::fcntl(earlier, request, &range);
    return request == F_OFD_GETLK && rc == 0 ? range.l_type : rc;
  };
  ASSERT_EQ(lock(F_WRLCK, F_OFD_SETLK), 0);
  EXPECT_EQ(GetId(other_, 1, RM_LOCK_SINGLE_NOWAIT), RM_RECORD_LOCKED);
  ASSERT_EQ(GetId(other_, 1, 0), RM_OK);
  EXPECT_EQ(other_.Update(Person(9, "x", 1)), RM_RECORD_LOCKED);
  ASSERT_EQ(lock(F_UNLCK, F_OFD_SETLK), 0);

  ASSERT_EQ(GetId(mine_, 1, RM_LOCK_SINGLE_NOWAIT), RM_OK);
  EXPECT_EQ(lock(F_RDLCK, F_OFD_GETLK), F_WRLCK) << "an earlier build's update would not see it";
  EXPECT_EQ(lock(F_WRLCK, F_OFD_SETLK), -1);
  ASSERT_EQ(mine_.Call(RM_OP_UNLOCK, -1), RM_OK);
  EXPECT_EQ(lock(F_RDLCK, F_OFD_GETLK), F_UNLCK);

  ASSERT_EQ(lock(F_RDLCK, F_OFD_SETLK), 0);
  ASSERT_EQ(GetId(mine_, 1, RM_LOCK_SINGLE_NOWAIT), RM_OK);
  EXPECT_EQ(GetId(other_, 1, RM_LOCK_SINGLE_NOWAIT), RM_RECORD_LOCKED);
  ASSERT_EQ(GetId(other_, 1, 0), RM_OK);
  EXPECT_EQ(other_.Update(Person(9, "x", 1)), RM_RECORD_LOCKED);
  EXPECT_EQ(mine_.Update(Person(7, "mine", 1)), RM_OK);
  ASSERT_EQ(mine_.Call(RM_OP_UNLOCK, -1), RM_OK);
  EXPECT_EQ(GetId(other_, 1, RM_LOCK_SINGLE_NOWAIT), RM_OK);
  ::close(earlier);
}

// The gate file removed by hand while an open holds a record lock in it:
// a later open makes a new one, and the two opens still meet on the data
// file's byte.
TEST_F(RecordLockTest, OpensOfTwoGateFilesMeetOnTheDataFile) {
  if (!TempDir::EnginePrefix().empty()) GTEST_SKIP() << "the local engine's files only";
  ASSERT_EQ(GetId(mine_, 1, RM_LOCK_SINGLE_NOWAIT), RM_OK);
  const std::string gate = path_ + "-gate";
  ASSERT_EQ(::unlink(gate.c_str()), 0);
  Caller late;
  ASSERT_EQ(late.Open(path_), RM_OK);
  EXPECT_EQ(GetId(late, 1, RM_LOCK_SINGLE_NOWAIT), RM_RECORD_LOCKED);
  EXPECT_EQ(::access(gate.c_str(), F_OK), 0) << "the late open made no gate file of its own";
  ASSERT_EQ(GetId(late, 1, 0), RM_OK);
  EXPECT_EQ(late.Update(Person(9, "x", 1)), RM_RECORD_LOCKED);
  ASSERT_EQ(mine_.Call(RM_OP_UNLOCK, -1), RM_OK);
  ASSERT_EQ(GetId(late, 1, RM_LOCK_SINGLE_NOWAIT), RM_OK);
  EXPECT_EQ(GetId(mine_, 1, RM_LOCK_SINGLE_NOWAIT), RM_RECORD_LOCKED);
  ASSERT_EQ(GetId(mine_, 1, 0), RM_OK);
  EXPECT_EQ(mine_.Update(Person(7, "mine", 1)), RM_RECORD_LOCKED);
  late.Close();
}

}  // namespace
}  // namespace test
}  // namespace recfile
