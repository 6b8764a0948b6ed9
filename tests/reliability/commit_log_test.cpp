// commit_log_test.cpp - the commit log's file (commit_log.h): what a scan
// finds after a record or a header was cut short or damaged, that records
// of an earlier checkpoint never come back, and that commits made at once
// share flushes.
#include "commit_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "env.h"
#include "file_bytes.h"
#include "rmcall.h"
#include "temp_dir.h"

namespace recfile::reliability {
namespace {

using lmdb::CommitLog;

Bytes BytesOf(const std::string& s) {
  return Bytes{reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string Payload(uint64_t txn) { return "writes of " + std::to_string(txn); }

void FlipByte(const std::string& path, uint64_t at) {
  std::string bytes;
  ASSERT_TRUE(ReadFileBytes(path, &bytes));
  ASSERT_LT(at, bytes.size());
  bytes[at] = static_cast<char>(bytes[at] ^ 0x40);
  ASSERT_TRUE(WriteFileBytes(path, bytes));
}

class CommitLogTest : public testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.File("data");
    const int fd = ::open(data_.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }

  // A log at checkpoint 5 with the records of commits 6, 7 and 8, durable.
  void WriteThree() {
    CommitLog log;
    ASSERT_EQ(log.Open(data_), RM_OK);
    CommitLog::Contents found;
    ASSERT_EQ(log.Scan(&found), RM_OK);
    ASSERT_EQ(log.Restart(5, BytesOf("meta of 5")), RM_OK);
    uint64_t end = 0;
    for (uint64_t txn = 6; txn <= 8; ++txn)
      ASSERT_EQ(log.Append(txn, BytesOf(Payload(txn)), &end), RM_OK);
    ASSERT_EQ(log.WaitDurable(end), RM_OK);
  }

  // The ids of the records a fresh open's scan finds, and its checkpoint.
  std::vector<uint64_t> Found(uint64_t* checkpoint = nullptr) {
    CommitLog log;
    EXPECT_EQ(log.Open(data_), RM_OK);
    CommitLog::Contents found;
    EXPECT_EQ(log.Scan(&found), RM_OK);
    std::vector<uint64_t> ids;
    for (const CommitLog::Record& r : found.records) {
      EXPECT_EQ(r.writes, Payload(r.txn));
      ids.push_back(r.txn);
    }
    if (checkpoint != nullptr) *checkpoint = found.checkpoint;
    return ids;
  }

  std::string LogPath() const { return data_ + "-log"; }

  TempDir dir_;
  std::string data_;
};

TEST_F(CommitLogTest, RecordsComeBackInOrderWithTheCheckpointAndItsImage) {
  WriteThree();
  CommitLog log;
  ASSERT_EQ(log.Open(data_), RM_OK);
  CommitLog::Contents found;
  ASSERT_EQ(log.Scan(&found), RM_OK);
  EXPECT_EQ(found.checkpoint, 5u);
  EXPECT_EQ(found.image, "meta of 5");
  ASSERT_EQ(found.records.size(), 3u);
  // The next append follows the last record found.
  uint64_t end = 0;
  EXPECT_EQ(log.Append(8, BytesOf("again"), &end), RM_INVALID_OPERATION);
  ASSERT_EQ(log.Append(9, BytesOf(Payload(9)), &end), RM_OK);
  ASSERT_EQ(log.WaitDurable(end), RM_OK);
  log.Close();
  EXPECT_EQ(Found(), (std::vector<uint64_t>{6, 7, 8, 9}));
}

TEST_F(CommitLogTest, NothingIsAppendedWithoutACheckpoint) {
  CommitLog log;
  ASSERT_EQ(log.Open(data_), RM_OK);
  CommitLog::Contents found;
  ASSERT_EQ(log.Scan(&found), RM_OK);
  EXPECT_EQ(found.checkpoint, 0u);
  EXPECT_TRUE(found.records.empty());
  uint64_t end = 0;
  EXPECT_EQ(log.Append(1, BytesOf("x"), &end), RM_IO_ERROR);
  std::string image(CommitLog::kMaxImage + 1, 'm');
  EXPECT_EQ(log.Restart(1, BytesOf(image)), RM_IO_ERROR);
}

// Damage to the last record, or to any byte a record's checksum covers,
// ends the scan just before that record: the records before it stand.
TEST_F(CommitLogTest, TheScanStopsAtTheFirstRecordNotSound) {
  const uint64_t first = CommitLog::kRecordsStart;
  const uint64_t record = CommitLog::kRecordFields + Payload(6).size();
  struct Case {
    const char* what;
    std::function<void(const std::string&)> damage;
    std::vector<uint64_t> left;
  };
  const std::vector<Case> cases = {
      {"last record cut short",
       [&](const std::string& p) {
         ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(first + 3 * record - 1)), 0);
       },
       {6, 7}},
      {"last record's fields only",
       [&](const std::string& p) {
         ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(first + 2 * record + 10)), 0);
       },
       {6, 7}},
      {"payload of the second flipped",
       [&](const std::string& p) { FlipByte(p, first + record + CommitLog::kRecordFields + 2); },
       {6}},
      {"id of the first flipped", [&](const std::string& p) { FlipByte(p, first + 16); }, {}},
      {"checkpoint of the third flipped",
       [&](const std::string& p) { FlipByte(p, first + 2 * record + 8); },
       {6, 7}},
      {"length of the second made huge",
       [&](const std::string& p) { FlipByte(p, first + record + 3); },
       {6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RemoveTree(LogPath());
    WriteThree();
    c.damage(LogPath());
    EXPECT_EQ(Found(), c.left);
  }
}

// A header is written into the slot not in force: a header cut short
// leaves the one before it, with its records.
TEST_F(CommitLogTest, ATornHeaderLeavesThePreviousCheckpoint) {
  WriteThree();
  {
    CommitLog log;
    ASSERT_EQ(log.Open(data_), RM_OK);
    CommitLog::Contents found;
    ASSERT_EQ(log.Scan(&found), RM_OK);
    ASSERT_EQ(log.Restart(8, BytesOf("meta of 8")), RM_OK);
  }
  uint64_t checkpoint = 0;
  EXPECT_TRUE(Found(&checkpoint).empty());
  EXPECT_EQ(checkpoint, 8u);
  // The new header went to slot 1 (the first went to slot 0).
  FlipByte(LogPath(), CommitLog::kSlotBytes + 30);
  EXPECT_EQ(Found(&checkpoint), (std::vector<uint64_t>{6, 7, 8}));
  EXPECT_EQ(checkpoint, 5u);
}

// Records are written over from the start after a checkpoint; what is left
// of the earlier ones never joins the new ones, even with the ids they
// would have had next.
TEST_F(CommitLogTest, RecordsOfAnEarlierCheckpointStayVoid) {
  WriteThree();
  {
    CommitLog log;
    ASSERT_EQ(log.Open(data_), RM_OK);
    CommitLog::Contents found;
    ASSERT_EQ(log.Scan(&found), RM_OK);
    // Checkpoint 5 again is refused; checkpoint 6 makes the old record of 7
    // the next id in line, but under another checkpoint.
    EXPECT_EQ(log.Restart(5, BytesOf("m")), RM_INVALID_OPERATION);
    ASSERT_EQ(log.Restart(6, BytesOf("meta of 6")), RM_OK);
  }
  uint64_t checkpoint = 0;
  EXPECT_TRUE(Found(&checkpoint).empty());
  EXPECT_EQ(checkpoint, 6u);
}

TEST_F(CommitLogTest, ALinkInPlaceOfTheLogIsRefused) {
  const std::string target = dir_.File("elsewhere");
  ASSERT_EQ(::symlink(target.c_str(), LogPath().c_str()), 0);
  CommitLog log;
  EXPECT_EQ(log.Open(data_), RM_ACCESS_DENIED);
  EXPECT_NE(::access(target.c_str(), F_OK), 0);
}

// An Env whose flushes take a while, as a disk's do, so that commits made
// by several threads at once find a flush under way.
class SlowFlushEnv : public Env {
 public:
  int Fdatasync(int fd) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return Env::Fdatasync(fd);
  }
};

TEST_F(CommitLogTest, CommitsMadeAtOnceShareFlushes) {
  SlowFlushEnv slow;
  ScopedEnvForTesting use(&slow);
  CommitLog log;
  ASSERT_EQ(log.Open(data_), RM_OK);
  CommitLog::Contents found;
  ASSERT_EQ(log.Scan(&found), RM_OK);
  ASSERT_EQ(log.Restart(1, BytesOf("meta of 1")), RM_OK);
  const uint64_t before = log.flushes();
  constexpr int kThreads = 8;
  constexpr int kCommits = 20;
  std::mutex writer;  // the file's writer lock: appends in the order of ids
  uint64_t next = 2;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCommits; ++i) {
        uint64_t end = 0;
        {
          std::lock_guard<std::mutex> hold(writer);
          ASSERT_EQ(log.Append(next, BytesOf(Payload(next)), &end), RM_OK);
          ++next;
        }
        ASSERT_EQ(log.WaitDurable(end), RM_OK);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const uint64_t flushes = log.flushes() - before;
  std::printf("[ figure ] %d commits by %d threads: %llu flushes\n", kThreads * kCommits, kThreads,
              static_cast<unsigned long long>(flushes));
  EXPECT_LT(flushes, uint64_t{kThreads * kCommits / 2});
  log.Close();
  EXPECT_EQ(Found().size(), size_t{kThreads * kCommits});
}

}  // namespace
}  // namespace recfile::reliability
