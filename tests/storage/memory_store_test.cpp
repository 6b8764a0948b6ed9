// memory_store_test.cpp - the in-memory ordered store: random changes and
// cursor moves against a std::map per table, snapshots that stay whole
// while commits land, and writes that run out of memory.
//
// This program replaces the global operator new (failing_new.h) so that a
// test can make the k-th allocation fail; it is its own executable for that
// reason.
#include "memory_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "failing_new.h"
#include "persistent_tree.h"

namespace recfile {
namespace {

using Table = std::map<std::string, std::string>;  // compares as unsigned bytes

std::string Str(Bytes b) {
  return b.size == 0 ? std::string() : std::string(reinterpret_cast<const char*>(b.data), b.size);
}

// Short keys over bytes that sort differently signed and unsigned, the
// empty key among them, so that prefixes and collisions are common.
std::string RandomKey(std::mt19937& rng) {
  static const char kBytes[] = {'\x00', '\x01', '\x7f', '\x80', '\xff'};
  std::string key(rng() % 4, '\0');
  for (char& c : key) c = kBytes[rng() % sizeof kBytes];
  return key;
}

std::string RandomValue(std::mt19937& rng) {
  std::string value(rng() % 17, '\0');
  for (char& c : value) c = static_cast<char>(rng());
  return value;
}

// The cursor rules of memory_store.h, on a map: a cursor on no entry
// moves as First or Last, and Next and Prev move from the key it was on.
struct ModelCursor {
  bool on = false;
  std::string key;

  // Lands on `it` (or on nothing at `end`) and answers the status.
  int16_t Land(const Table& t, Table::const_iterator it) {
    on = it != t.end();
    if (on) key = it->first;
    return on ? RM_OK : RM_KEY_NOT_FOUND;
  }
  int16_t Seek(const Table& t, const std::string& k) { return Land(t, t.lower_bound(k)); }
  int16_t First(const Table& t) { return Land(t, t.begin()); }
  int16_t Last(const Table& t) { return Land(t, t.empty() ? t.end() : std::prev(t.end())); }
  int16_t Next(const Table& t) { return on ? Land(t, t.upper_bound(key)) : First(t); }
  int16_t Prev(const Table& t) {
    if (!on) return Last(t);
    auto it = t.lower_bound(key);
    return Land(t, it == t.begin() ? t.end() : std::prev(it));
  }
};

// What a cursor handed out at its last move, to see it still reads the
// same after the change's later writes.
struct Handed {
  bool on = false;
  Bytes key, value;
  std::string key_copy, value_copy;
};

constexpr size_t kTables = 3;
const std::vector<std::string> kTableNames = {"a", "b", "c"};

// One random cursor move on `table`, checked against the model.
void MoveCursor(std::mt19937& rng, StorageTxn& txn, TableId table, const Table& model,
                ModelCursor* expected, Handed* handed) {
  StorageCursor* cursor = nullptr;
  ASSERT_EQ(txn.Cursor(table, &cursor), RM_OK);
  int16_t got = RM_OK, want = RM_OK;
  switch (rng() % 5) {
    case 0: {
      const std::string key = RandomKey(rng);
      got = cursor->Seek(BytesOf(key));
      want = expected->Seek(model, key);
      break;
    }
    case 1:
      got = cursor->First();
      want = expected->First(model);
      break;
    case 2:
      got = cursor->Last();
      want = expected->Last(model);
      break;
    case 3:
      got = cursor->Next();
      want = expected->Next(model);
      break;
    default:
      got = cursor->Prev();
      want = expected->Prev(model);
      break;
  }
  ASSERT_EQ(got, want);
  *handed = Handed{};
  if (got != RM_OK) return;
  ASSERT_EQ(Str(cursor->key()), expected->key);
  ASSERT_EQ(Str(cursor->value()), model.at(expected->key));
  *handed = Handed{true, cursor->key(), cursor->value(), expected->key, model.at(expected->key)};
}

// Every table of the snapshot, read whole both ways and counted, and the
// root table's keys, against the model.
void CheckSnapshot(StorageTxn& txn, const std::vector<Table>& model) {
  const TableId named = static_cast<TableId>(model.size() - 1);
  for (TableId t = 0; t < named; ++t) {
    uint64_t entries = 0;
    ASSERT_EQ(txn.Count(t, &entries), RM_OK);
    EXPECT_EQ(entries, model[t].size()) << "table " << t;
    StorageCursor* cursor = nullptr;
    ASSERT_EQ(txn.Cursor(t, &cursor), RM_OK);
    Table forward, backward;
    for (int16_t s = cursor->First(); s == RM_OK; s = cursor->Next()) {
      forward[Str(cursor->key())] = Str(cursor->value());
    }
    for (int16_t s = cursor->Last(); s == RM_OK; s = cursor->Prev()) {
      backward[Str(cursor->key())] = Str(cursor->value());
    }
    EXPECT_EQ(forward, model[t]) << "table " << t;
    EXPECT_EQ(backward, model[t]) << "table " << t;
  }
  for (const auto& [key, value] : model[named]) {
    Bytes got;
    ASSERT_EQ(txn.Get(kRootTable, BytesOf(key), &got), RM_OK);
    EXPECT_EQ(Str(got), value);
  }
}

// One random write, read or cursor move of a change, checked against
// the change's model of the tables.
void RandomStep(std::mt19937& rng, StorageTxn& txn, std::vector<Table>* working,
                std::vector<ModelCursor>* cursors, std::vector<Handed>* handed) {
  const TableId t = static_cast<TableId>(rng() % kTables);
  const bool root = rng() % 8 == 0;
  Table& model = (*working)[root ? kTables : t];
  const TableId id = root ? kRootTable : t;
  const std::string key = RandomKey(rng);
  const auto kind = static_cast<unsigned>(rng() % 6);
  if (kind == 0) {
    const std::string value = RandomValue(rng);
    EXPECT_EQ(txn.Put(id, BytesOf(key), BytesOf(value)), RM_OK);
    model[key] = value;
  } else if (kind == 1) {
    EXPECT_EQ(txn.Del(id, BytesOf(key)), model.erase(key) ? RM_OK : RM_KEY_NOT_FOUND);
  } else if (kind == 2) {
    Bytes value;
    const auto it = model.find(key);
    ASSERT_EQ(txn.Get(id, BytesOf(key), &value), it != model.end() ? RM_OK : RM_KEY_NOT_FOUND);
    if (it != model.end()) {
      EXPECT_EQ(Str(value), it->second);
    }
  } else if (kind == 3 && !root) {
    uint64_t entries = 0;
    ASSERT_EQ(txn.Count(t, &entries), RM_OK);
    EXPECT_EQ(entries, model.size());
  } else if (kind == 4 && !root) {
    // A put through the cursor leaves it on the entry.
    const std::string value = RandomValue(rng);
    StorageCursor* cursor = nullptr;
    ASSERT_EQ(txn.Cursor(t, &cursor), RM_OK);
    ASSERT_EQ(cursor->Put(BytesOf(key), BytesOf(value)), RM_OK);
    model[key] = value;
    (*cursors)[t] = ModelCursor{true, key};
    EXPECT_EQ(Str(cursor->key()), key);
    EXPECT_EQ(Str(cursor->value()), value);
    (*handed)[t] = Handed{};
  } else if (!root) {
    MoveCursor(rng, txn, t, model, &(*cursors)[t], &(*handed)[t]);
  }
}

// Random changes, each a write transaction of random puts, deletes, gets,
// counts and cursor moves checked against a map per table as they go,
// then kept or refused; after each, the latest commit is read whole, and
// a snapshot taken some commits ago must still read as it did.
TEST(MemoryStoreTest, RandomChangesMatchAModel) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    std::unique_ptr<Storage> store = NewMemoryStore(kTableNames);
    ASSERT_NE(store, nullptr);
    std::unique_ptr<StorageReader> latest = store->NewReader();
    std::unique_ptr<StorageReader> old = store->NewReader();
    std::vector<Table> committed(kTables + 1);  // the named tables, then the root table
    std::vector<Table> old_model = committed;
    StorageTxn* old_txn = nullptr;
    ASSERT_EQ(old->Begin(&old_txn), RM_OK);

    for (int change = 0; change < 200; ++change) {
      std::vector<Table> working = committed;
      const bool keep = rng() % 4 != 0;
      const int ops = 1 + static_cast<int>(rng() % 40);
      const int16_t written = store->Write(WriteKind::kMayGrow, [&](StorageTxn& txn) -> int16_t {
        std::vector<ModelCursor> cursors(kTables);
        std::vector<Handed> handed(kTables);
        for (int op = 0; op < ops && !testing::Test::HasFatalFailure(); ++op) {
          RandomStep(rng, txn, &working, &cursors, &handed);
          for (const Handed& h : handed) {
            if (!h.on) continue;
            EXPECT_EQ(Str(h.key), h.key_copy);
            EXPECT_EQ(Str(h.value), h.value_copy);
          }
        }
        return keep ? RM_OK : RM_CONFLICT;
      });
      ASSERT_FALSE(HasFatalFailure()) << "change " << change;
      ASSERT_EQ(written, keep ? RM_OK : RM_CONFLICT);
      if (keep) committed = working;

      StorageTxn* txn = nullptr;
      ASSERT_EQ(latest->Begin(&txn), RM_OK);
      CheckSnapshot(*txn, committed);
      // Random moves in a read transaction too.
      std::vector<ModelCursor> cursors(kTables);
      Handed handed;
      for (int move = 0; move < 20 && !HasFatalFailure(); ++move) {
        const TableId t = static_cast<TableId>(rng() % kTables);
        MoveCursor(rng, *txn, t, committed[t], &cursors[t], &handed);
      }
      latest->End();
      ASSERT_FALSE(HasFatalFailure()) << "change " << change;

      if (change % 10 == 9) {
        CheckSnapshot(*old_txn, old_model);
        old->End();
        ASSERT_EQ(old->Begin(&old_txn), RM_OK);
        old_model = committed;
      }
    }
    old->End();
  }
}

TEST(MemoryStoreTest, CallsOutsideTheInterfaceAnswerAStatus) {
  std::unique_ptr<Storage> store = NewMemoryStore({"t"});
  ASSERT_NE(store, nullptr);
  const Bytes key = BytesOf("k");
  ASSERT_EQ(store->Write(WriteKind::kMayGrow,
                         [&](StorageTxn& txn) -> int16_t {
                           EXPECT_EQ(txn.Put(0, key, key), RM_OK);
                           EXPECT_EQ(txn.Put(1, key, key), RM_IO_ERROR);  // no such table
                           EXPECT_EQ(txn.Del(1, key), RM_IO_ERROR);
                           EXPECT_EQ(txn.Del(0, BytesOf("absent")), RM_KEY_NOT_FOUND);
                           EXPECT_EQ(txn.Put(0, Bytes{nullptr, 3}, key), RM_INVALID_OPERATION);
                           return RM_OK;
                         }),
            RM_OK);
  EXPECT_EQ(store->Sync(), RM_OK);

  std::unique_ptr<StorageReader> reader = store->NewReader();
  StorageTxn* txn = nullptr;
  ASSERT_EQ(reader->Begin(&txn), RM_OK);
  Bytes value;
  uint64_t entries = 0;
  int64_t pages = -1;
  StorageCursor* cursor = nullptr;
  EXPECT_EQ(txn->Put(0, key, key), RM_OPERATION_NOT_ALLOWED);
  EXPECT_EQ(txn->Del(0, key), RM_OPERATION_NOT_ALLOWED);
  EXPECT_EQ(txn->Get(1, key, &value), RM_IO_ERROR);
  EXPECT_EQ(txn->Count(1, &entries), RM_IO_ERROR);
  EXPECT_EQ(txn->Cursor(1, &cursor), RM_IO_ERROR);
  EXPECT_EQ(txn->Count(kRootTable, &entries), RM_IO_ERROR);  // the root table: Get only
  EXPECT_EQ(txn->Cursor(kRootTable, &cursor), RM_IO_ERROR);
  EXPECT_EQ(txn->Get(kRootTable, key, &value), RM_KEY_NOT_FOUND);
  EXPECT_EQ(txn->FreePages(&pages), RM_OK);
  EXPECT_EQ(pages, 0);
  ASSERT_EQ(txn->Cursor(0, &cursor), RM_OK);
  EXPECT_EQ(cursor->Put(key, key), RM_OPERATION_NOT_ALLOWED);
  reader->End();

  EXPECT_EQ(NewMemoryStore(std::vector<std::string>(kRootTable, "t")), nullptr);
}

// A reader's snapshot, a cursor halfway through it included, keeps every
// entry while a change empties the table and commits.
TEST(MemoryStoreTest, ASnapshotKeepsItsEntriesWhileLaterCommitsLand) {
  std::unique_ptr<Storage> store = NewMemoryStore({"t"});
  ASSERT_NE(store, nullptr);
  constexpr int kEntries = 1000;
  auto key_of = [](int i) { return std::to_string(100000 + i); };
  ASSERT_EQ(store->Write(WriteKind::kMayGrow,
                         [&](StorageTxn& txn) -> int16_t {
                           for (int i = 0; i < kEntries; ++i) {
                             const std::string key = key_of(i);
                             if (txn.Put(0, BytesOf(key), BytesOf(key)) != RM_OK)
                               return RM_IO_ERROR;
                           }
                           return RM_OK;
                         }),
            RM_OK);

  std::unique_ptr<StorageReader> before = store->NewReader();
  StorageTxn* old = nullptr;
  ASSERT_EQ(before->Begin(&old), RM_OK);
  StorageCursor* cursor = nullptr;
  ASSERT_EQ(old->Cursor(0, &cursor), RM_OK);
  ASSERT_EQ(cursor->First(), RM_OK);

  ASSERT_EQ(store->Write(WriteKind::kFrees,
                         [&](StorageTxn& txn) -> int16_t {
                           for (int i = 0; i < kEntries; ++i) {
                             const std::string key = key_of(i);
                             if (txn.Del(0, BytesOf(key)) != RM_OK) return RM_IO_ERROR;
                           }
                           return txn.Put(0, BytesOf("new"), BytesOf("new"));
                         }),
            RM_OK);

  int seen = 1;
  while (cursor->Next() == RM_OK) {
    EXPECT_EQ(Str(cursor->key()), key_of(seen));
    EXPECT_EQ(Str(cursor->value()), key_of(seen));
    ++seen;
  }
  EXPECT_EQ(seen, kEntries);
  uint64_t entries = 0;
  ASSERT_EQ(old->Count(0, &entries), RM_OK);
  EXPECT_EQ(entries, uint64_t{kEntries});
  before->End();

  std::unique_ptr<StorageReader> after = store->NewReader();
  StorageTxn* txn = nullptr;
  ASSERT_EQ(after->Begin(&txn), RM_OK);
  ASSERT_EQ(txn->Count(0, &entries), RM_OK);
  EXPECT_EQ(entries, 1u);
  after->End();
}

// Readers on their own threads, while one writer commits: each snapshot
// is one whole commit (every key holds the same commit number, the count
// fits it), and a reader never goes back to an older commit.
TEST(MemoryStoreTest, ConcurrentReadersSeeWholeCommits) {
  std::unique_ptr<Storage> store = NewMemoryStore({"t"});
  ASSERT_NE(store, nullptr);
  constexpr int kKeys = 16, kCommits = 400, kReaders = 4;
  // Each reader reads at least kMinReads snapshots, and goes on while the
  // writer runs, up to kMaxReads.
  constexpr int kMinReads = 50, kMaxReads = 200000;
  auto commit = [&](int n) {
    return store->Write(WriteKind::kMayGrow, [&](StorageTxn& txn) -> int16_t {
      const std::string value = std::to_string(n);
      for (int k = 0; k < kKeys; ++k) {
        const std::string key = "k" + std::to_string(k);
        if (txn.Put(0, BytesOf(key), BytesOf(value)) != RM_OK) return RM_IO_ERROR;
      }
      // Odd commits hold one entry more.
      const int16_t marker =
          n % 2 == 1 ? txn.Put(0, BytesOf("odd"), BytesOf(value)) : txn.Del(0, BytesOf("odd"));
      return marker == RM_KEY_NOT_FOUND ? RM_OK : marker;
    });
  };
  ASSERT_EQ(commit(0), RM_OK);

  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<int> snapshots{0};
  std::atomic<int> started{0};
  auto reader = [&] {
    std::unique_ptr<StorageReader> r = store->NewReader();
    int last = 0;
    started.fetch_add(1);
    for (int read = 0; read < kMinReads || (read < kMaxReads && !done.load()); ++read) {
      StorageTxn* txn = nullptr;
      if (r->Begin(&txn) != RM_OK) {
        failures.fetch_add(1);
        return;
      }
      StorageCursor* cursor = nullptr;
      uint64_t entries = 0;
      int seen_commit = -1, keys = 0;
      bool whole = txn->Cursor(0, &cursor) == RM_OK && txn->Count(0, &entries) == RM_OK;
      for (int16_t s = whole ? cursor->First() : RM_IO_ERROR; s == RM_OK; s = cursor->Next()) {
        const int n = std::stoi(Str(cursor->value()));
        if (seen_commit == -1) seen_commit = n;
        whole = whole && n == seen_commit;
        ++keys;
      }
      r->End();
      const uint64_t expected = kKeys + (seen_commit % 2 == 1 ? 1 : 0);
      if (!whole || seen_commit < last || entries != expected || uint64_t(keys) != expected) {
        failures.fetch_add(1);
      }
      last = seen_commit;
      snapshots.fetch_add(1);
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) readers.emplace_back(reader);
  // The commits land while the readers read, even on a loaded machine.
  while (started.load() < kReaders) std::this_thread::yield();
  int committed = 0;
  for (int n = 1; n <= kCommits; ++n) committed += commit(n) == RM_OK;
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(committed, kCommits);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GE(snapshots.load(), kReaders * kMinReads);
}

// Makes each allocation of a change fail in turn: the write answers
// RM_DISK_FULL and the store reads as before, whether the change passes
// the refusal on or ignores it; once no allocation fails, the change lands.
TEST(MemoryStoreTest, RunningOutOfMemoryKeepsNothingOfTheChange) {
  std::unique_ptr<Storage> store = NewMemoryStore({"t"});
  ASSERT_NE(store, nullptr);
  Table model;
  ASSERT_EQ(store->Write(WriteKind::kMayGrow,
                         [&](StorageTxn& txn) -> int16_t {
                           for (int i = 0; i < 300; ++i) {
                             const std::string key = std::to_string(i * 7 % 300);
                             model[key] = "v" + key;
                             if (txn.Put(0, BytesOf(key), BytesOf(model[key])) != RM_OK) {
                               return RM_IO_ERROR;
                             }
                           }
                           return RM_OK;
                         }),
            RM_OK);
  const std::vector<Table> before = {model, Table()};

  for (bool passes_it_on : {true, false}) {
    SCOPED_TRACE(passes_it_on);
    int16_t status = RM_DISK_FULL;
    long fail_at = 0;
    for (; status == RM_DISK_FULL && fail_at < 10000; ++fail_at) {
      FailAllocationAfter(fail_at);
      status = store->Write(WriteKind::kMayGrow, [&](StorageTxn& txn) -> int16_t {
        int16_t first_refusal = RM_OK;
        auto note = [&](int16_t s) {
          if (first_refusal == RM_OK && s != RM_OK) first_refusal = s;
        };
        StorageCursor* cursor = nullptr;
        note(txn.Cursor(0, &cursor));
        for (int i = 0; i < 40 && first_refusal == RM_OK; ++i) {
          const std::string key = std::to_string(i * 11 % 300);
          note(i % 3 == 0 ? txn.Del(0, BytesOf(key))
                          : txn.Put(0, BytesOf(key + "x"), BytesOf(key)));
          if (i % 5 == 0 && first_refusal == RM_OK) note(cursor->Put(BytesOf(key), BytesOf("c")));
        }
        return passes_it_on ? first_refusal : RM_OK;
      });
      const long left = StopAllocationFailure();
      if (status == RM_DISK_FULL) {
        EXPECT_LT(left, 0) << "refused with no allocation failing, at " << fail_at;
        std::unique_ptr<StorageReader> reader = store->NewReader();
        StorageTxn* txn = nullptr;
        ASSERT_EQ(reader->Begin(&txn), RM_OK);
        CheckSnapshot(*txn, before);  // only table 0 and the root table exist here
        reader->End();
      }
    }
    EXPECT_EQ(status, RM_OK) << "after " << fail_at << " allocations";
    EXPECT_GT(fail_at, 40);  // each change allocates at least once per put
    // Undo the change, so that the second round starts from `before` too.
    ASSERT_EQ(store->Write(WriteKind::kFrees,
                           [&](StorageTxn& txn) -> int16_t {
                             for (int i = 0; i < 40; ++i) {
                               const std::string key = std::to_string(i * 11 % 300);
                               if (i % 3 != 0) txn.Del(0, BytesOf(key + "x"));
                               txn.Put(0, BytesOf(key), BytesOf(model[key]));
                             }
                             return RM_OK;
                           }),
              RM_OK);
  }
}

// Reads the latest commit's entry `key` of table 0: its value, or "-".
std::string Committed(Storage& store, const std::string& key) {
  std::unique_ptr<StorageReader> reader = store.NewReader();
  StorageTxn* txn = nullptr;
  if (reader == nullptr || reader->Begin(&txn) != RM_OK) return "no reader";
  Bytes value;
  const int16_t status = txn->Get(0, BytesOf(key), &value);
  const std::string got = status == RM_OK ? Str(value) : "-";
  reader->End();
  return got;
}

int16_t PutIn(HeldWrite& held, const std::string& key, const std::string& value,
              int16_t answer = RM_OK) {
  return held.Run(WriteKind::kMayGrow, [&](StorageTxn& txn) -> int16_t {
    const int16_t put = txn.Put(0, BytesOf(key), BytesOf(value));
    return put == RM_OK ? answer : put;
  });
}

// A held write keeps its writes, a refused change's included, to itself
// and its own reads until Commit; dropped, it keeps nothing. Meanwhile a
// writer on another thread waits, and the held write may end on a thread
// other than the one that began it.
TEST(MemoryStoreTest, AHeldWriteShowsItsWritesOnlyToItselfUntilCommit) {
  std::unique_ptr<Storage> store = NewMemoryStore({"t"});
  ASSERT_NE(store, nullptr);
  {
    std::unique_ptr<HeldWrite> held;
    ASSERT_EQ(store->BeginHeld(&held), RM_OK);
    ASSERT_EQ(PutIn(*held, "dropped", "1"), RM_OK);
  }
  EXPECT_EQ(Committed(*store, "dropped"), "-");

  std::unique_ptr<HeldWrite> held;
  ASSERT_EQ(store->BeginHeld(&held), RM_OK);
  ASSERT_EQ(PutIn(*held, "a", "1"), RM_OK);
  ASSERT_EQ(PutIn(*held, "b", "2", RM_DUPLICATE_KEY), RM_DUPLICATE_KEY);
  StorageTxn* own = nullptr;
  ASSERT_EQ(held->BeginRead(&own), RM_OK);
  Bytes value;
  ASSERT_EQ(own->Get(0, BytesOf("b"), &value), RM_OK);
  EXPECT_EQ(Str(value), "2");
  held->EndRead();
  EXPECT_EQ(Committed(*store, "a"), "-");

  std::atomic<bool> wrote{false};
  std::thread writer([&] {
    store->Write(WriteKind::kMayGrow,
                 [&](StorageTxn& txn) { return txn.Put(0, BytesOf("a"), BytesOf("later")); });
    wrote = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(wrote.load()) << "a writer got in beside the held write";
  std::thread([&] { EXPECT_EQ(held->Commit(), RM_OK); }).join();
  writer.join();
  EXPECT_EQ(Committed(*store, "a"), "later");
  EXPECT_EQ(Committed(*store, "b"), "2");
}

TEST(MemoryStoreTest, AHeldWriteThatRanOutOfMemoryKeepsNothing) {
  std::unique_ptr<Storage> store = NewMemoryStore({"t"});
  ASSERT_NE(store, nullptr);
  std::unique_ptr<HeldWrite> held;
  ASSERT_EQ(store->BeginHeld(&held), RM_OK);
  ASSERT_EQ(PutIn(*held, "a", "1"), RM_OK);
  FailAllocationAfter(0);
  const int16_t refused = PutIn(*held, "b", "2");
  EXPECT_LT(StopAllocationFailure(), 0);
  EXPECT_EQ(refused, RM_DISK_FULL);
  EXPECT_EQ(PutIn(*held, "c", "3"), RM_DISK_FULL);
  StorageTxn* own = nullptr;
  ASSERT_EQ(held->BeginRead(&own), RM_OK);
  Bytes value;
  EXPECT_EQ(own->Get(0, BytesOf("a"), &value), RM_DISK_FULL);
  held->EndRead();
  EXPECT_EQ(held->Commit(), RM_DISK_FULL);
  EXPECT_EQ(Committed(*store, "a"), "-");

  ASSERT_EQ(store->BeginHeld(&held), RM_OK);
  ASSERT_EQ(PutIn(*held, "a", "again"), RM_OK);
  ASSERT_EQ(held->Commit(), RM_OK);
  EXPECT_EQ(Committed(*store, "a"), "again");
}

}  // namespace
}  // namespace recfile
