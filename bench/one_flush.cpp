// one_flush.cpp - what the one-flush commit (logged_env.h) gains on this
// disk: one-record commits (insert, update, delete) into a plain LMDB file
// synced as LMDB does by default (data, then meta: two flushes) and
// through the one-flush commit (one flush of the log), side by side and
// interleaved; then K threads inserting at once into one file, where the
// one-flush commit shares a flush among the commits made meanwhile.
//
//   recfile_one_flush DIR [N] [OPS] [REPETITIONS]
//
// Prints µs per operation (median, min-max of the repetitions) and, for
// the threads, commits per second.
#include <lmdb.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "logged_env.h"
#include "rmcall.h"

namespace {

using recfile::lmdb::LoggedEnv;
using Clock = std::chrono::steady_clock;

// Big-endian, so that LMDB's default bytewise order is the numeric order: 258 becomes six zero
// bytes, then 1 and 2. The shift runs from 56 for the first byte down to 0 for the last, and the
// cast keeps the low eight bits.
std::string KeyOf(uint64_t n) {
  std::string key(8, '\0');
  for (int i = 0; i < 8; ++i) key[static_cast<size_t>(i)] = static_cast<char>(n >> (56 - 8 * i));
  return key;
}

// A 64-bit number has at most 20 digits, so resize pads and never cuts: 42 becomes "42" and 98
// times v.
std::string ValueOf(uint64_t n) {
  std::string value = std::to_string(n);
  value.resize(100, 'v');
  return value;
}

// One commit of one change, either way.
class Target {
 public:
  // Virtual because the measurements destroy either kind through a pointer to Target, which must
  // close the environment behind it.
  virtual ~Target() = default;
  virtual bool Commit(const LoggedEnv::Change& change) = 0;
};

class PlainLmdb final : public Target {
 public:
  explicit PlainLmdb(const std::string& path) {
    mdb_env_create(&env_);
    // The map size is the upper limit of the file, here 1 GiB; a put that needs more pages fails.
    mdb_env_set_mapsize(env_, size_t{1} << 30);
    // MDB_NOSUBDIR makes path the data file itself, with its lock file beside it under the suffix
    // "-lock", which Remove knows. No flag relaxes syncing, so a commit waits for the disk.
    if (mdb_env_open(env_, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0644) != 0) std::abort();
    MDB_txn* txn = nullptr;
    mdb_txn_begin(env_, nullptr, 0, &txn);
    // The handle outlives this transaction because it is committed; Commit then uses it from any
    // thread without opening it again.
    mdb_dbi_open(txn, nullptr, 0, &dbi_);
    mdb_txn_commit(txn);
  }
  ~PlainLmdb() override { mdb_env_close(env_); }
  // LMDB admits one write transaction at a time, so threads calling this at once queue in
  // mdb_txn_begin and their flushes follow one another.
  bool Commit(const LoggedEnv::Change& change) override {
    MDB_txn* txn = nullptr;
    if (mdb_txn_begin(env_, nullptr, 0, &txn) != 0) return false;
    MDB_val key{change.key.size(), const_cast<char*>(change.key.data())};
    int rc = 0;
    if (change.put) {
      MDB_val value{change.value.size(), const_cast<char*>(change.value.data())};
      rc = mdb_put(txn, dbi_, &key, &value, 0);
    } else {
      // A key that is not there gives MDB_NOTFOUND, which counts as failure here.
      rc = mdb_del(txn, dbi_, &key, nullptr);
    }
    // Abort is for a transaction not yet committed; mdb_txn_commit frees it even when it fails.
    if (rc != 0) {
      mdb_txn_abort(txn);
      return false;
    }
    return mdb_txn_commit(txn) == 0;
  }

 private:
  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
};

class OneFlush final : public Target {
 public:
  explicit OneFlush(const std::string& path) {
    if (env_.Open(path) != RM_OK) std::abort();
  }
  bool Commit(const LoggedEnv::Change& change) override { return env_.Commit({change}) == RM_OK; }
  uint64_t flushes() const { return env_.log_flushes(); }

 private:
  LoggedEnv env_;
};

// The result of unlink is ignored, so files that do not exist are no obstacle.
void Remove(const std::string& path) {
  for (const char* suffix : {"", "-lock", "-log"}) ::unlink((path + suffix).c_str());
}

// A file of n records (keys 0, 2, 4, ...), made unsynced and flushed once.
void Preload(const std::string& path, uint64_t n) {
  Remove(path);
  MDB_env* env = nullptr;
  mdb_env_create(&env);
  mdb_env_set_mapsize(env, size_t{1} << 30);
  // Without syncing the load is quick; the forced mdb_env_sync below then puts it on disk before
  // the clock of a measurement starts.
  if (mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOSYNC, 0644) != 0) std::abort();
  MDB_txn* txn = nullptr;
  MDB_dbi dbi = 0;
  mdb_txn_begin(env, nullptr, 0, &txn);
  mdb_dbi_open(txn, nullptr, 0, &dbi);
  for (uint64_t i = 0; i < n; ++i) {
    const std::string k = KeyOf(2 * i);
    const std::string v = ValueOf(i);
    MDB_val key{k.size(), const_cast<char*>(k.data())};
    MDB_val value{v.size(), const_cast<char*>(v.data())};
    mdb_put(txn, dbi, &key, &value, 0);
  }
  mdb_txn_commit(txn);
  mdb_env_sync(env, 1);
  // Closed before a Target opens the same path, since LMDB must not have one file open twice in a
  // process.
  mdb_env_close(env);
}

// µs per operation of `ops` commits of `kind` on a fresh preloaded file.
double Measure(const std::string& path, bool one_flush, const std::string& kind, uint64_t n,
               uint64_t ops, uint32_t seed) {
  Preload(path, n);
  std::unique_ptr<Target> target;
  if (one_flush) {
    target = std::make_unique<OneFlush>(path);
  } else {
    target = std::make_unique<PlainLmdb>(path);
  }
  // The seed fixes the order and the inserted keys, so both ways given the same seed do the same
  // work.
  std::mt19937_64 random(seed);
  std::vector<uint64_t> existing(n);
  for (uint64_t i = 0; i < n; ++i) existing[i] = 2 * i;
  std::shuffle(existing.begin(), existing.end(), random);
  const auto start = Clock::now();
  for (uint64_t i = 0; i < ops; ++i) {
    LoggedEnv::Change change;
    if (kind == "insert") {
      // Odd keys never meet the even preloaded ones. With n = 10000 they run from 1 to 79999 while
      // the preloaded keys end at 19998, so about a quarter fall between existing records. A key
      // drawn twice is overwritten in the plain file, not refused.
      change.key = KeyOf(2 * (random() % (4 * n)) + 1);
      change.value = ValueOf(i);
    } else if (kind == "update") {
      change.key = KeyOf(existing[i % n]);
      change.value = ValueOf(i + 7);
    } else {
      // A delete run needs ops no greater than n: beyond that i % n comes round to a key already
      // deleted, and the plain commit fails.
      change.key = KeyOf(existing[i % n]);
      change.put = false;
    }
    if (!target->Commit(change)) std::abort();
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  // Closes the environment before its files are unlinked; the time was already taken, so closing
  // does not count.
  target.reset();
  Remove(path);
  return us / static_cast<double>(ops);
}

// Commits per second of `threads` threads inserting `ops` records in all.
double MeasureThreads(const std::string& path, bool one_flush, int threads, uint64_t n,
                      uint64_t ops, uint64_t* flushes) {
  Preload(path, n);
  std::unique_ptr<Target> target;
  OneFlush* logged = nullptr;
  if (one_flush) {
    auto made = std::make_unique<OneFlush>(path);
    // Target has no flushes(), so this plain pointer keeps access to it while target owns the
    // object; it is valid until target.reset().
    logged = made.get();
    target = std::move(made);
  } else {
    target = std::make_unique<PlainLmdb>(path);
  }
  // Counted from here, so that flushes made while opening are left out.
  const uint64_t before = logged != nullptr ? logged->flushes() : 0;
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    // t is copied because the loop changes it while the threads run; the rest is shared by
    // reference and lives until the join.
    workers.emplace_back([&, t] {
      // The workers deal out the numbers in turn: with 4 threads and 10 ops, thread 1 takes 1, 5
      // and 9. No number is taken twice.
      for (uint64_t i = static_cast<uint64_t>(t); i < ops; i += static_cast<uint64_t>(threads)) {
        LoggedEnv::Change change;
        // Above every preloaded key and distinct for each i: with n = 10000 the first is 20001, so
        // these inserts go in at the end of the file's key order.
        change.key = KeyOf(2 * (n + i) + 1);
        change.value = ValueOf(i);
        if (!target->Commit(change)) std::abort();
      }
    });
  }
  for (std::thread& w : workers) w.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  *flushes = logged != nullptr ? logged->flushes() - before : 0;
  target.reset();
  Remove(path);
  return static_cast<double>(ops) / seconds;
}

// Sorts its own copy, so the caller's list keeps its order. The list must not be empty; of an even
// number of values the upper middle one is shown, such as the third of four.
void Report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  printf(" %s %.0f (%.0f-%.0f)", what, v[v.size() / 2], v.front(), v.back());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: recfile_one_flush DIR [N] [OPS] [REPETITIONS]\n");
    return 2;
  }
  const std::string path = std::string(argv[1]) + "/one_flush.mdb";
  const uint64_t n = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10000;
  const uint64_t ops = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 2000;
  const int repetitions = argc > 4 ? std::atoi(argv[4]) : 3;
  printf(
      "N=%llu, %llu commits per run, %d repetitions, interleaved; us per commit, median "
      "(min-max)\n",
      static_cast<unsigned long long>(n), static_cast<unsigned long long>(ops), repetitions);
  for (const char* kind : {"insert", "update", "delete"}) {
    std::vector<double> plain, logged;
    for (int r = 0; r < repetitions; ++r) {
      // The same seed for both ways in a repetition, and a new one for the next.
      plain.push_back(Measure(path, false, kind, n, ops, 11u + static_cast<uint32_t>(r)));
      logged.push_back(Measure(path, true, kind, n, ops, 11u + static_cast<uint32_t>(r)));
    }
    printf("%-7s", kind);
    Report("LMDB synced", plain);
    Report("one-flush", logged);
    std::sort(plain.begin(), plain.end());
    std::sort(logged.begin(), logged.end());
    // A ratio of times per commit: 50 us against 100 us prints 0.50x, so below 1 the one-flush
    // commit is faster.
    printf("  one-flush/LMDB %.2fx\n", logged[logged.size() / 2] / plain[plain.size() / 2]);
  }
  printf("threads inserting at once into one file: commits per second, median (min-max)\n");
  for (int threads : {1, 2, 4, 8}) {
    std::vector<double> plain, logged;
    uint64_t flushes = 0;
    for (int r = 0; r < repetitions; ++r) {
      uint64_t none = 0;
      plain.push_back(MeasureThreads(path, false, threads, n, ops, &none));
      // Overwrites flushes on each repetition, which is why the line printed below speaks of the
      // last run. Fewer flushes than commits there means that commits shared them.
      logged.push_back(MeasureThreads(path, true, threads, n, ops, &flushes));
    }
    printf("%d thread%s", threads, threads == 1 ? " " : "s");
    Report("LMDB synced", plain);
    Report("one-flush", logged);
    printf("  (last run: %llu log flushes for %llu commits)\n",
           static_cast<unsigned long long>(flushes), static_cast<unsigned long long>(ops));
  }
  return 0;
}
