// transaction_test.cpp - transactions across calls (operations 19, 20,
// 21): what a transaction's own reads and everyone else's see, abort,
// refused changes inside, deadlocks, and a model of random transactions
// over two files.
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "rm_test_support.h"

namespace recfile {
namespace test {

namespace {

// The ids of a file's records, read by a new open on its own thread: what
// every open outside the calling thread's transaction sees.
std::set<int32_t> IdsSeenElsewhere(const std::string& path) {
  std::set<int32_t> ids;
  std::thread reader([&] {
    Caller c;
    if (c.Open(path) != RM_OK) return;
    for (int s = c.Get(RM_OP_GET_FIRST, 2); s == RM_OK; s = c.Get(RM_OP_GET_NEXT, 2)) {
      ids.insert(IdOf(c));
    }
    c.Close();
  });
  reader.join();
  return ids;
}

std::set<int32_t> IdsSeenBy(Caller& c) {
  std::set<int32_t> ids;
  for (int s = c.Get(RM_OP_GET_FIRST, 2); s == RM_OK; s = c.Get(RM_OP_GET_NEXT, 2)) {
    ids.insert(IdOf(c));
  }
  return ids;
}

class TransactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_path_ = dir_.File("a.dat");
    b_path_ = dir_.File("b.dat");
    ASSERT_EQ(CreateFile(a_path_, PeopleLayout()), RM_OK);
    ASSERT_EQ(CreateFile(b_path_, PeopleLayout()), RM_OK);
    ASSERT_EQ(a_.Open(a_path_), RM_OK);
    ASSERT_EQ(b_.Open(b_path_), RM_OK);
  }
  void TearDown() override {
    Abort();
    a_.Close();
    b_.Close();
  }

  TempDir dir_;
  std::string a_path_, b_path_;
  Caller a_, b_;
};

TEST_F(TransactionTest, BeginEndAndAbortAnswerTheirStatuses) {
  EXPECT_EQ(End(), RM_NO_TRANSACTION);
  EXPECT_EQ(Abort(), RM_NO_TRANSACTION);
  ASSERT_EQ(Begin(), RM_OK);
  EXPECT_EQ(Begin(), RM_TRANSACTION_ACTIVE);
  EXPECT_EQ(End(), RM_OK);  // an empty transaction
  EXPECT_EQ(End(), RM_NO_TRANSACTION);
  ASSERT_EQ(Begin(), RM_OK);
  EXPECT_EQ(Abort(), RM_OK);
  EXPECT_EQ(Abort(), RM_NO_TRANSACTION);
  // Another thread has a transaction of its own.
  ASSERT_EQ(Begin(), RM_OK);
  int other = -1;
  std::thread([&] { other = Begin() == RM_OK && End() == RM_OK ? 0 : 1; }).join();
  EXPECT_EQ(other, 0);
  EXPECT_EQ(End(), RM_OK);
}

TEST_F(TransactionTest, ChangesOnTwoFilesAreSeenByTheirThreadAloneUntilEnd) {
  ASSERT_EQ(a_.Insert(Person(1, "kept", 1)), RM_OK);
  ASSERT_EQ(Begin(), RM_OK);
  ASSERT_EQ(a_.Insert(Person(1, "new", 2)), RM_OK);
  ASSERT_EQ(b_.Insert(Person(1, "new", 3)), RM_OK);
  ASSERT_EQ(a_.Get(RM_OP_GET_EQUAL, 2, "\x01\x00\x00\x00", 4), RM_OK);
  ASSERT_EQ(a_.Update(Person(1, "changed", 1)), RM_OK);
  // A second open of the file in this thread is inside the transaction too.
  Caller again;
  ASSERT_EQ(again.Open(a_path_), RM_OK);
  EXPECT_EQ(IdsSeenBy(again), (std::set<int32_t>{1, 2}));
  EXPECT_EQ(again.Records(), 2);
  again.Close();
  EXPECT_EQ(IdsSeenBy(b_), (std::set<int32_t>{3}));
  EXPECT_EQ(IdsSeenElsewhere(a_path_), (std::set<int32_t>{1}));
  EXPECT_EQ(IdsSeenElsewhere(b_path_), (std::set<int32_t>{}));
  ASSERT_EQ(End(), RM_OK);
  EXPECT_EQ(IdsSeenElsewhere(a_path_), (std::set<int32_t>{1, 2}));
  EXPECT_EQ(IdsSeenElsewhere(b_path_), (std::set<int32_t>{3}));
  ASSERT_EQ(a_.Get(RM_OP_GET_EQUAL, 2, "\x01\x00\x00\x00", 4), RM_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(a_.data.data()) + 4), "changed");
}

TEST_F(TransactionTest, AbortLeavesNothingOnEitherFile) {
  ASSERT_EQ(a_.Insert(Person(1, "kept", 1)), RM_OK);
  ASSERT_EQ(Begin(), RM_OK);
  ASSERT_EQ(b_.Insert(Person(1, "gone", 2)), RM_OK);
  ASSERT_EQ(a_.Get(RM_OP_GET_FIRST, 2), RM_OK);
  ASSERT_EQ(a_.Call(RM_OP_DELETE, 0), RM_OK);
  EXPECT_EQ(a_.Records(), 0);
  ASSERT_EQ(Abort(), RM_OK);
  EXPECT_EQ(IdsSeenBy(a_), (std::set<int32_t>{1}));
  EXPECT_EQ(IdsSeenBy(b_), (std::set<int32_t>{}));
  EXPECT_EQ(b_.Records(), 0);
}

TEST_F(TransactionTest, ARefusedChangeLeavesTheTransactionAsItWas) {
  ASSERT_EQ(Begin(), RM_OK);
  ASSERT_EQ(a_.Insert(Person(1, "one", 1)), RM_OK);
  ASSERT_EQ(a_.Insert(Person(2, "two", 2)), RM_OK);
  EXPECT_EQ(a_.Insert(Person(3, "again", 1)), RM_DUPLICATE_KEY);  // key 2 is unique
  ASSERT_EQ(a_.Get(RM_OP_GET_EQUAL, 2, "\x02\x00\x00\x00", 4), RM_OK);
  EXPECT_EQ(a_.Update(Person(2, "clash", 1)), RM_DUPLICATE_KEY);
  ASSERT_EQ(End(), RM_OK);
  EXPECT_EQ(IdsSeenElsewhere(a_path_), (std::set<int32_t>{1, 2}));
  EXPECT_EQ(a_.Records(), 2);
}

TEST_F(TransactionTest, ATransactionOverAnotherEngineAnswersTransactionError) {
  const std::string other = TempDir::EnginePrefix().empty() ? "mem:tx-other" : dir_.path() + "/x";
  ASSERT_EQ(CreateFile(other, PeopleLayout()), RM_OK);
  Caller c;
  ASSERT_EQ(c.Open(other), RM_OK);
  ASSERT_EQ(Begin(), RM_OK);
  ASSERT_EQ(a_.Insert(Person(1, "one", 1)), RM_OK);
  EXPECT_EQ(c.Insert(Person(1, "one", 1)), RM_TRANSACTION_ERROR);
  EXPECT_EQ(End(), RM_OK);
  EXPECT_EQ(c.Records(), 0);
  EXPECT_EQ(a_.Records(), 1);
  c.Close();
}

// Two threads each hold one file and then want the other's: neither hangs,
// exactly one answers RM_DEADLOCK (within a process the circle is seen
// at once) with its transaction aborted, and the other's end keeps its
// changes.
TEST_F(TransactionTest, CrossingTransactionsAnswerDeadlock) {
  std::atomic<int> holding{0};
  int status[2] = {-1, -1};
  int ended[2] = {-1, -1};
  auto run = [&](int me) {
    Caller first, second;
    first.Open(me == 0 ? a_path_ : b_path_);
    second.Open(me == 0 ? b_path_ : a_path_);
    Begin();
    first.Insert(Person(me, "first", 10 + me));
    ++holding;
    while (holding.load() < 2) std::this_thread::yield();
    status[me] = second.Insert(Person(me, "second", 20 + me));
    ended[me] = End();
    first.Close();
    second.Close();
  };
  std::thread t0(run, 0), t1(run, 1);
  t0.join();
  t1.join();
  ASSERT_TRUE((status[0] == RM_DEADLOCK) != (status[1] == RM_DEADLOCK))
      << status[0] << " " << status[1];
  std::set<int32_t> a_ids = IdsSeenElsewhere(a_path_);
  for (int me = 0; me < 2; ++me) {
    if (status[me] == RM_DEADLOCK) {
      EXPECT_EQ(ended[me], RM_NO_TRANSACTION) << me;  // aborted already
      EXPECT_EQ(a_ids.count(me == 0 ? 10 : 21), 0u) << me;
    } else {
      EXPECT_EQ(status[me], RM_OK);
      EXPECT_EQ(ended[me], RM_OK);
      EXPECT_EQ(a_ids.count(me == 0 ? 10 : 21), 1u) << me;
    }
  }
}

// A thread that ends inside its transaction leaves nothing of it, and the
// files it held are free for the next writer at once.
TEST_F(TransactionTest, AThreadEndingInsideItsTransactionLeavesNothing) {
  std::thread([&] {
    Caller c;
    c.Open(a_path_);
    Begin();
    c.Insert(Person(1, "lost", 1));
    c.Close();
  }).join();
  EXPECT_EQ(IdsSeenElsewhere(a_path_), (std::set<int32_t>{}));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(a_.Insert(Person(2, "kept", 2)), RM_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));  // no wait
  EXPECT_EQ(IdsSeenElsewhere(a_path_), (std::set<int32_t>{2}));
}

// A change outside any transaction waits for the transaction holding the
// file and then goes on.
TEST_F(TransactionTest, AChangeOutsideWaitsForTheTransactionHoldingTheFile) {
  ASSERT_EQ(Begin(), RM_OK);
  ASSERT_EQ(a_.Insert(Person(1, "inside", 1)), RM_OK);
  std::atomic<int> outside{-1};
  std::thread writer([&] {
    Caller c;
    c.Open(a_path_);
    outside = c.Insert(Person(2, "outside", 2));
    c.Close();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(outside.load(), -1);  // still waiting
  ASSERT_EQ(End(), RM_OK);
  writer.join();
  EXPECT_EQ(outside.load(), RM_OK);
  EXPECT_EQ(IdsSeenElsewhere(a_path_), (std::set<int32_t>{1, 2}));
}

// A transaction larger than an unsynced file's first map (which starts
// small and doubles) grows the map mid-transaction, keeping what the
// transaction wrote; a refusal after that still keeps the rest, and abort
// leaves nothing.
TEST_F(TransactionTest, ATransactionOutgrowsTheMapAndKeepsItsWrites) {
  const std::string path = dir_.File("grow.dat");
  ASSERT_EQ(CreateFile(path, PeopleLayout(RM_FILE_NOSYNC)), RM_OK);
  Caller c;
  ASSERT_EQ(c.Open(path), RM_OK);
  constexpr int32_t kRecords = 6000;
  for (int keep : {0, 1}) {
    ASSERT_EQ(Begin(), RM_OK);
    for (int32_t id = 1; id <= kRecords; ++id) {
      ASSERT_EQ(c.Insert(Person(id % 17, "grow", id)), RM_OK) << id;
    }
    EXPECT_EQ(c.Insert(Person(1, "dup", 5)), RM_DUPLICATE_KEY);
    EXPECT_EQ(c.Records(), kRecords);
    ASSERT_EQ(keep ? End() : Abort(), RM_OK);
    EXPECT_EQ(static_cast<int32_t>(IdsSeenElsewhere(path).size()), keep ? kRecords : 0) << keep;
  }
  c.Close();
}

// Random begin, inserts, deletes, end and abort over two files, against a
// model of what each file holds committed and inside the transaction.
TEST_F(TransactionTest, RandomTransactionsOverTwoFilesMatchTheModel) {
  std::mt19937 random(11);
  std::set<int32_t> committed[2], pending[2];
  bool in_txn = false;
  Caller* files[2] = {&a_, &b_};
  const std::string paths[2] = {a_path_, b_path_};
  int32_t next_id = 1;
  for (int step = 0; step < 400; ++step) {
    const int f = static_cast<int>(random() % 2);
    const auto action = random() % 10;
    std::set<int32_t>& now = in_txn ? pending[f] : committed[f];
    if (action == 0 && !in_txn) {
      ASSERT_EQ(Begin(), RM_OK);
      in_txn = true;
      pending[0] = committed[0];
      pending[1] = committed[1];
    } else if (action == 1 && in_txn) {
      const bool keep = random() % 3 != 0;
      ASSERT_EQ(keep ? End() : Abort(), RM_OK);

      if (keep) {
        committed[0] = pending[0];
        committed[1] = pending[1];
      }
      in_txn = false;
    } else if (action < 7 || now.empty()) {
      const int32_t id = next_id++;
      ASSERT_EQ(files[f]->Insert(Person(id % 5, "r", id)), RM_OK);
      now.insert(id);
    } else {
      auto it = now.begin();
      std::advance(it, random() % now.size());
      ASSERT_EQ(files[f]->Get(RM_OP_GET_EQUAL, 2, &*it, 4), RM_OK) << step;
      ASSERT_EQ(files[f]->Call(RM_OP_DELETE, 0), RM_OK) << step;
      now.erase(it);
    }
    if (step % 20 == 0) {
      for (int g = 0; g < 2; ++g) {
        EXPECT_EQ(IdsSeenBy(*files[g]), in_txn ? pending[g] : committed[g]) << step;
        EXPECT_EQ(IdsSeenElsewhere(paths[g]), committed[g]) << step;
      }
    }
  }
  if (in_txn) {
    ASSERT_EQ(End(), RM_OK);
    committed[0] = pending[0];
    committed[1] = pending[1];
  }
  for (int g = 0; g < 2; ++g) {
    EXPECT_EQ(IdsSeenElsewhere(paths[g]), committed[g]);
    EXPECT_EQ(files[g]->Records(), static_cast<int32_t>(committed[g].size()));
  }
}

}  // namespace
}  // namespace test
}  // namespace recfile
