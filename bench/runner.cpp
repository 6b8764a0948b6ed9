// runner.cpp - the order of work: per tier, per size, per repetition, each
// system in turn on a fresh file with the same data.
#include "runner.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>

#include "dataset.h"
#include "lmdb_system.h"
#include "resources.h"
#include "sqlite_system.h"
#include "stats.h"
#include "workloads.h"
#ifdef RECFILE_BENCH_HAVE_RMCALL
#include "rmcall_system.h"
#endif
#ifdef RECFILE_BENCH_HAVE_DBFILE
#include "dbfile_system.h"
#endif

namespace bench {
namespace {

void RemoveFiles(const System& s, const std::string& path) {
  for (const std::string& f : s.Files(path)) unlink(f.c_str());
}

std::string FileFor(const std::string& dir, const std::string& system, const char* what) {
  return dir + "/" + system + "-" + what + ".dat";
}

// The order of the systems in repetition r: rotated by r.
std::vector<size_t> Order(size_t count, int r) {
  std::vector<size_t> order;
  for (size_t i = 0; i < count; ++i) order.push_back((i + static_cast<size_t>(r)) % count);
  return order;
}

// Slices of about 500 synced operations: long enough that the clock reads
// around a slice cost nothing, short enough that every system meets the
// disk's slow and fast stretches.
size_t SyncedSlices(uint64_t ops) { return static_cast<size_t>(std::max<uint64_t>(1, ops / 500)); }

// Where slice j of `count` nearly equal slices of `total` items starts.
size_t SliceStart(size_t total, size_t count, size_t j) { return total * j / count; }

// `all` cut into `count` consecutive slices of nearly equal length.
template <typename T>
std::vector<std::vector<T>> Slices(const std::vector<T>& all, size_t count) {
  std::vector<std::vector<T>> slices(count);
  for (size_t j = 0; j < count; ++j) {
    slices[j].assign(
        all.begin() + static_cast<std::ptrdiff_t>(SliceStart(all.size(), count, j)),
        all.begin() + static_cast<std::ptrdiff_t>(SliceStart(all.size(), count, j + 1)));
  }
  return slices;
}

class Runner {
 public:
  Runner(const RunConfig& config, const std::vector<SystemEntry>& systems)
      : config_(config), systems_(systems) {}

  Results Run() {
    for (Durability tier : config_.tiers) {
      if (tier == Durability::kUnsynced) {
        if (WantsUnsyncedWorkloads()) {
          for (uint64_t n : config_.sizes) RunUnsynced(n);
        }
      } else {
        for (uint64_t n : config_.synced_sizes) RunSynced(tier, n);
      }
      RunDemonstrations(tier);
      if (tier == Durability::kUnsynced && Wanted("writers")) {
        for (uint64_t n : config_.writer_sizes) RunWriters(n);
      }
    }
    return std::move(results_);
  }

 private:
  void Record(Durability tier, const char* workload, uint64_t n, const std::string& system, int r,
              const Sample& s) {
    results_.Add({DurabilityName(tier), workload, n, system}, r, s.ns_per_op(), s.tally, s.ok);
  }

  static void Elapsed(std::chrono::steady_clock::time_point started) {
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    std::fprintf(stderr, " (%.1f s)", took.count());
  }

  // Runs one workload on every open system in `chunks` slices, each slice
  // on all systems before the next starts (in the repetition's order,
  // rotated per slice), and records each system's slices as one sample.
  // run_chunk(system, i, j) runs slice j on system i. A flush's latency on a
  // real disk drifts over seconds; slicing lets the drift fall on every
  // system alike instead of on whichever ran during a slow stretch.
  template <typename RunChunk>
  void RunInterleaved(Durability tier, uint64_t n, int r,
                      std::vector<std::unique_ptr<System>>& open, const char* workload,
                      size_t chunks, RunChunk run_chunk) {
    if (!Wanted(workload)) return;
    std::fprintf(stderr, " %s", workload);
    std::fflush(stderr);
    std::vector<Sample> total(open.size());
    for (size_t j = 0; j < chunks; ++j) {
      for (size_t i : Order(open.size(), r + static_cast<int>(j))) {
        if (open[i] != nullptr) Accumulate(run_chunk(*open[i], i, j), &total[i]);
      }
    }
    for (size_t i = 0; i < open.size(); ++i) {
      if (open[i] != nullptr) Record(tier, workload, n, systems_[i].name, r, total[i]);
    }
  }

  static void Accumulate(const Sample& part, Sample* total) {
    total->ops += part.ops;
    total->nanoseconds += part.nanoseconds;
    total->tally.count += part.tally.count;
    total->tally.checksum += part.tally.checksum;
    total->ok = total->ok && part.ok;
  }

  bool Wanted(const char* workload) const {
    const std::vector<std::string>& w = config_.workloads;
    return w.empty() || std::find(w.begin(), w.end(), workload) != w.end();
  }

  // Whether any workload on the loaded unsynced files is asked for (the
  // several-writers mode and the demonstration make files of their own).
  bool WantsUnsyncedWorkloads() const {
    for (const char* w : {"insert", "lookup", "walk", "runs", "update", "delete-all"}) {
      if (Wanted(w)) return true;
    }
    return false;
  }

  bool Fail(const std::string& system, const char* what) {
    results_.Problem(system + ": " + what);
    std::fprintf(stderr, "  %s: %s\n", system.c_str(), what);
    return false;
  }

  // The unsynced tier: every system loads N records, then runs every read
  // and write workload on them. Each workload runs on all systems one after
  // the other before the next workload starts, so that whatever else the
  // machine is doing at the time falls on all of them alike.
  void RunUnsynced(uint64_t n) {
    Dataset data = MakeDataset(n, 0, config_.seed + n);
    const Durability tier = Durability::kUnsynced;
    int repetitions = n >= 1000000 ? config_.large_repetitions : config_.repetitions;
    for (int r = 0; r < repetitions; ++r) {
      auto started = std::chrono::steady_clock::now();
      std::fprintf(stderr, "unsynced N=%llu repetition %d:", static_cast<unsigned long long>(n),
                   r + 1);
      std::vector<size_t> order = Order(systems_.size(), r);
      std::vector<std::unique_ptr<System>> open(systems_.size());
      for (size_t i : order) open[i] = Load(systems_[i], data, r);
      // Reads and writes that judge no flush: one slice.
      auto each = [&](const char* workload, auto run) {
        RunInterleaved(tier, n, r, open, workload, 1,
                       [&](System& s, size_t i, size_t) { return run(s, i); });
      };
      each("lookup", [&](System& s, size_t i) {
        Sample plain = LookupAll(s, data.lookups, false);
        Sample timed = LookupAll(s, data.lookups, true);
        results_.AddP99({DurabilityName(tier), "lookup", n, systems_[i].name},
                        Percentile(timed.latencies, 0.99));
        return plain;
      });
      each("walk", [&](System& s, size_t) { return WalkAll(s, n); });
      each("runs", [&](System& s, size_t) { return DuplicateRuns(s, data.runs); });
      each("update", [&](System& s, size_t) { return UpdateAll(s, data.updates); });
      each("delete-all", [&](System& s, size_t) { return DeleteRecords(s, -1); });
      for (size_t i : order) {
        if (open[i] == nullptr) continue;
        open[i]->Close();
        RemoveFiles(*open[i], FileFor(config_.work_dir, systems_[i].name, "load"));
      }
      Elapsed(started);
      std::fprintf(stderr, "\n");
    }
  }

  // Creates system e's file and inserts the records (timed), then records
  // the file's size and the resident memory the load took. Answers the
  // open system, or null when it failed.
  std::unique_ptr<System> Load(const SystemEntry& e, const Dataset& data, int r) {
    const Durability tier = Durability::kUnsynced;
    const uint64_t n = data.records.size();
    std::unique_ptr<System> s = e.make();
    std::string path = FileFor(config_.work_dir, e.name, "load");
    int64_t base = ResetPeakMemory() ? CurrentMemory() : 0;
    if (!s->Create(path, Layout::kBenchmark, tier)) return Fail(e.name, "create failed"), nullptr;
    Record(tier, "insert", n, e.name, r, InsertAll(*s, data.records));
    int64_t peak = PeakMemory() - base;
    // Measured closed, when everything is in the file proper (SQLite's WAL
    // checkpointed and removed).
    s->Close();
    double bytes = static_cast<double>(DiskBytes(s->Files(path))) / static_cast<double>(n);
    results_.AddFootprint(DurabilityName(tier), n, e.name, bytes, static_cast<double>(peak));
    if (!s->Open(path, Layout::kBenchmark, tier)) return Fail(e.name, "reopen failed"), nullptr;
    return s;
  }

  // A synced tier: a file preloaded with N records (built once per system
  // on fast storage, copied to the measured disk and flushed for each
  // repetition), then a fixed number of inserts, updates and deletions,
  // each workload interleaved across the systems in slices.
  void RunSynced(Durability tier, uint64_t n) {
    Dataset data = MakeDataset(n, config_.synced_ops, config_.seed + n);
    std::vector<std::string> templates(systems_.size());
    for (size_t i = 0; i < systems_.size(); ++i) {
      templates[i] = Preload(tier, systems_[i], data);
    }
    int repetitions = n >= 1000000 ? std::min(config_.large_repetitions, config_.synced_repetitions)
                                   : config_.synced_repetitions;
    for (int r = 0; r < repetitions; ++r) {
      auto started = std::chrono::steady_clock::now();
      std::fprintf(stderr, "%s N=%llu repetition %d:", DurabilityName(tier),
                   static_cast<unsigned long long>(n), r + 1);
      std::vector<size_t> order = Order(systems_.size(), r);
      std::vector<std::unique_ptr<System>> open(systems_.size());
      for (size_t i : order) {
        if (templates[i].empty()) continue;
        std::unique_ptr<System> s = systems_[i].make();
        std::string path = FileFor(config_.work_dir, systems_[i].name, "synced");
        RemoveFiles(*s, path);
        if (!CopyFile(templates[i], path) || !s->Open(path, Layout::kBenchmark, tier)) {
          Fail(systems_[i].name, "cannot open the preloaded copy");
          continue;
        }
        open[i] = std::move(s);
      }
      const size_t chunks = SyncedSlices(config_.synced_ops);
      const std::vector<std::vector<Customer>> inserts = Slices(data.extra, chunks);
      const std::vector<std::vector<NameUpdate>> updates = Slices(data.extra_updates, chunks);
      const size_t deletions = static_cast<size_t>(config_.synced_ops);
      RunInterleaved(tier, n, r, open, "insert", chunks,
                     [&](System& s, size_t, size_t j) { return InsertAll(s, inserts[j]); });
      RunInterleaved(tier, n, r, open, "update", chunks,
                     [&](System& s, size_t, size_t j) { return UpdateAll(s, updates[j]); });
      RunInterleaved(tier, n, r, open, "delete", chunks, [&](System& s, size_t, size_t j) {
        const size_t slice =
            SliceStart(deletions, chunks, j + 1) - SliceStart(deletions, chunks, j);
        return DeleteRecords(s, static_cast<int64_t>(slice));
      });
      for (size_t i : order) {
        if (open[i] == nullptr) continue;
        open[i]->Close();
        RemoveFiles(*open[i], FileFor(config_.work_dir, systems_[i].name, "synced"));
      }
      Elapsed(started);
      std::fprintf(stderr, "\n");
    }
    for (size_t i = 0; i < systems_.size(); ++i) {
      if (!templates[i].empty()) RemoveFiles(*systems_[i].make(), templates[i]);
    }
  }

  // Builds system e's preloaded file; answers its main file's path, or ""
  // when the system does not offer the tier or the load failed.
  std::string Preload(Durability tier, const SystemEntry& e, const Dataset& data) {
    std::unique_ptr<System> s = e.make();
    if (!s->Supports(tier)) return "";
    std::string path = FileFor(config_.stage_dir, e.name, DurabilityName(tier));
    if (!s->Create(path, Layout::kBenchmark, tier)) return Fail(e.name, "create failed"), "";
    Sample load = InsertAll(*s, data.records);
    s->Close();
    if (!load.ok) return Fail(e.name, "preload failed"), "";
    return s->Files(path).front();
  }

  // The several-writers mode: per repetition and K, each system in turn
  // creates a fresh file, K processes open it and, once all are open,
  // insert every K-th record of the N from their own start; the time is
  // from the start to the last one's exit, the tally the file's count.
  void RunWriters(uint64_t n) {
    Dataset data = MakeDataset(n, 0, config_.seed + n);
    for (int r = 0; r < config_.repetitions; ++r) {
      auto started = std::chrono::steady_clock::now();
      std::fprintf(stderr, "writers N=%llu repetition %d:", static_cast<unsigned long long>(n),
                   r + 1);
      for (int k : config_.writer_counts) {
        std::fprintf(stderr, " %d", k);
        std::fflush(stderr);
        for (size_t i : Order(systems_.size(), r + k)) {
          Sample s = Writers(systems_[i], data.records, k);
          results_.Add({kWritersTier, WritersWorkload(k), n, systems_[i].name}, r, s.ns_per_op(),
                       s.tally, s.ok);
        }
      }
      Elapsed(started);
      std::fprintf(stderr, "\n");
    }
  }

  Sample Writers(const SystemEntry& e, const std::vector<Customer>& records, int k) {
    Sample sample;
    const Durability tier = Durability::kUnsynced;
    const std::string path = FileFor(config_.work_dir, e.name, "writers");
    {
      std::unique_ptr<System> s = e.make();
      if (!s->Create(path, Layout::kBenchmark, tier)) {
        Fail(e.name, "create failed");
        sample.ok = false;
        return sample;
      }
      s->Close();
    }
    // ready: each child writes a byte once open; go: closed by the parent
    // to start them all at once.
    int ready[2], go[2];
    if (pipe(ready) != 0) {
      sample.ok = false;
      return sample;
    }
    if (pipe(go) != 0) {
      close(ready[0]);
      close(ready[1]);
      sample.ok = false;
      return sample;
    }
    std::fflush(nullptr);
    std::vector<pid_t> children;
    for (int child = 0; child < k; ++child) {
      const pid_t pid = fork();
      if (pid == 0) {
        close(ready[0]);
        close(go[1]);
        _exit(WriterChild(e, path, records, child, k, ready[1], go[0]));
      }
      if (pid > 0) children.push_back(pid);
    }
    close(ready[1]);
    close(go[0]);
    bool ok = children.size() == static_cast<size_t>(k);
    char byte;
    for (size_t got = 0; ok && got < children.size();) {
      const ssize_t r = read(ready[0], &byte, 1);
      if (r == 1) {
        ++got;
      } else if (r == 0 || errno != EINTR) {
        ok = false;  // a child ended before it was open
      }
    }
    auto t0 = std::chrono::steady_clock::now();
    close(go[1]);
    for (pid_t pid : children) {
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    std::chrono::duration<double, std::nano> took = std::chrono::steady_clock::now() - t0;
    close(ready[0]);
    std::unique_ptr<System> s = e.make();
    if (s->Open(path, Layout::kBenchmark, tier)) {
      sample.tally.count = static_cast<uint64_t>(s->Count());
      s->Close();
    }
    RemoveFiles(*s, path);
    sample.ops = records.size();
    sample.nanoseconds = took.count();
    sample.ok = ok && sample.tally.count == records.size();
    if (!sample.ok) Fail(e.name, ("writers: " + std::to_string(k) + " processes failed").c_str());
    return sample;
  }

  // One writer process: opens the file, says so, waits for the start and
  // inserts records child, child + k, ... Answers its exit status.
  static int WriterChild(const SystemEntry& e, const std::string& path,
                         const std::vector<Customer>& records, int child, int k, int ready,
                         int go) {
    std::unique_ptr<System> s = e.make();
    if (!s->Open(path, Layout::kBenchmark, Durability::kUnsynced)) {
      close(ready);
      return 1;
    }
    s->ShareWithOtherWriters();
    const char byte = 1;
    const bool told = write(ready, &byte, 1) == 1;
    // Closed at once, so that the parent sees the pipe end when a process
    // fails before it could tell.
    close(ready);
    if (!told) return 1;
    char ignored;
    while (read(go, &ignored, 1) < 0 && errno == EINTR) {
    }
    for (size_t i = static_cast<size_t>(child); i < records.size(); i += static_cast<size_t>(k)) {
      if (!s->Insert(records[i])) return 1;
    }
    s->Close();
    return 0;
  }

  // The demonstration's job on an empty file, once per repetition.
  void RunDemonstrations(Durability tier) {
    if (!Wanted("demo")) return;
    int reps = tier == Durability::kUnsynced ? config_.repetitions : config_.synced_repetitions;
    for (int r = 0; r < reps; ++r) {
      for (size_t i : Order(systems_.size(), r)) {
        const SystemEntry& e = systems_[i];
        std::unique_ptr<System> s = e.make();
        if (!s->Supports(tier)) continue;
        std::string path = FileFor(config_.work_dir, e.name, "demo");
        if (!s->Create(path, Layout::kDemonstration, tier)) {
          Fail(e.name, "create failed");
          continue;
        }
        Record(tier, "demo", 0, e.name, r, Demonstration(*s));
        s->Close();
        RemoveFiles(*s, path);
      }
    }
  }

  const RunConfig& config_;
  const std::vector<SystemEntry>& systems_;
  Results results_;
};

}  // namespace

std::vector<SystemEntry> AvailableSystems() {
  std::vector<SystemEntry> systems;
#ifdef RECFILE_BENCH_HAVE_DBFILE
  systems.push_back({"Databasefile", MakeDbfileSystem});
#endif
#ifdef RECFILE_BENCH_HAVE_RMCALL
  systems.push_back({"RMCALL", MakeRmcallSystem});
#endif
  systems.push_back({"LMDB", MakeLmdbSystem});
  systems.push_back({"LMDB writemap", MakeLmdbWritemapSystem});
  systems.push_back({"LMDB presized", MakeLmdbPresizedSystem});
  systems.push_back({"SQLite", MakeSqliteSystem});
  return systems;
}

Results RunBenchmark(const RunConfig& config, const std::vector<SystemEntry>& systems) {
  return Runner(config, systems).Run();
}

}  // namespace bench
