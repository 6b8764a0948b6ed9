// main.cpp - the benchmark program: recfile (through the Databasefile class
// and through RMCALL) against raw LMDB and SQLite, in one run.
#include <lmdb.h>
#include <sqlite3.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "report.h"
#include "runner.h"

namespace {

// The text starts two characters past the colon, so "model name : X 5" gives "X 5". The first
// matching line decides, since the other processors repeat it. Where the file cannot be opened,
// the first getline fails and the fallback is answered.
std::string CpuModel() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    if (line.rfind("model name", 0) == 0) {
      size_t colon = line.find(':');
      if (colon != std::string::npos) return line.substr(colon + 2);
    }
  }
  return "unknown CPU";
}

// The LMDB version comes from the header's macros, fixed when this was compiled, while
// sqlite3_libversion() asks the library in use at run time.
std::string Environment() {
  return CpuModel() + ", " + std::to_string(std::thread::hardware_concurrency()) +
         " threads, LMDB " + std::to_string(MDB_VERSION_MAJOR) + "." +
         std::to_string(MDB_VERSION_MINOR) + "." + std::to_string(MDB_VERSION_PATCH) + ", SQLite " +
         sqlite3_libversion();
}

// Appends to out in the order given and keeps duplicates. At an unknown name it answers false with
// the names before it already appended, so the caller must drop the result; main then ends with 2.
bool ParseTiers(const std::vector<std::string>& names, std::vector<bench::Durability>* out) {
  for (const std::string& name : names) {
    if (name == "unsynced") {
      out->push_back(bench::Durability::kUnsynced);
    } else if (name == "synced") {
      out->push_back(bench::Durability::kSynced);
    } else if (name == "one-flush") {
      out->push_back(bench::Durability::kOneFlush);
    } else {
      std::fprintf(stderr, "unknown tier %s (unsynced, synced, one-flush)\n", name.c_str());
      return false;
    }
  }
  return true;
}

// A fixed program name stands in for argv[0], so the path it was started by stays out of the
// report.
std::string CommandLine(int argc, char** argv) {
  std::string text = "recfile_bench";
  for (int i = 1; i < argc; ++i) text += std::string(" ") + argv[i];
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"recfile benchmark: Databasefile and RMCALL against raw LMDB and SQLite"};
  bench::RunConfig config;
  // Set before the option is registered: CLI11 replaces the list when --sizes is given and leaves
  // it alone otherwise.
  config.sizes = {1000, 10000, 100000, 1000000};
  bool with_1e7 = false, smoke = false;
  std::vector<uint64_t> synced_sizes;
  // 0 means not given. The fallback is another option's value, so it can be settled only after
  // parsing.
  int synced_repetitions = 0;
  std::vector<std::string> tiers = {"unsynced", "synced", "one-flush"};
  std::vector<std::string> only;
  std::string out_dir = "results", command;
  config.work_dir = "bench-work";
  app.add_option("--sizes", config.sizes, "run sizes N of the unsynced tier")->delimiter(',');
  app.add_flag("--with-1e7", with_1e7, "add N = 1e7 to the unsynced tier");
  app.add_option("--repetitions", config.repetitions, "repetitions of each measurement")
      ->check(CLI::PositiveNumber);
  int large_repetitions = 0;
  app.add_option("--large-repetitions", large_repetitions,
                 "repetitions where N >= 1e6 (default --repetitions)");
  app.add_option("--synced-sizes", synced_sizes,
                 "preloaded N of the synced tiers (default --sizes)")
      ->delimiter(',');
  app.add_option("--synced-repetitions", synced_repetitions, "repetitions in the synced tiers");
  app.add_option("--synced-ops", config.synced_ops, "timed operations per synced workload");
  app.add_option("--writer-sizes", config.writer_sizes,
                 "N of the several-writers mode (default 1e4 and 1e5)")
      ->delimiter(',');
  app.add_option("--writers", config.writer_counts, "processes of the several-writers mode")
      ->delimiter(',');
  app.add_option("--tiers", tiers, "unsynced, synced, one-flush")->delimiter(',');
  app.add_option("--systems", only,
                 "only these systems (Databasefile, RMCALL, LMDB, LMDB writemap, LMDB presized, "
                 "SQLite)")
      ->delimiter(',');
  app.add_option("--workloads", config.workloads,
                 "only these: insert, lookup, walk, runs, update, delete-all, delete, demo, "
                 "writers")
      ->delimiter(',');
  app.add_flag("--smoke", smoke, "a quick check at N = 1e3 (timings not judged)");
  app.add_option("--work-dir", config.work_dir, "directory for the measured files (a real disk)");
  app.add_option("--stage-dir", config.stage_dir,
                 "fast directory for preloading (default /dev/shm)");
  app.add_option("--out", out_dir, "directory for the tables and plots");
  app.add_option("--command", command, "the command line to show in the report");
  // The macro returns from main by itself on a parse error or --help, so what follows sees parsed
  // options.
  CLI11_PARSE(app, argc, argv);

  // Runs after parsing, so it overrides sizes and repetitions given on the command line, and
  // before the fallbacks below, so that they take up its values.
  if (smoke) {
    config.sizes = {1000};
    config.repetitions = 1;
    synced_sizes = {1000};
    synced_repetitions = 1;
    config.synced_ops = 200;
    config.writer_sizes = {1000};
  }
  if (config.writer_sizes.empty()) config.writer_sizes = {10000, 100000};
  if (with_1e7) config.sizes.push_back(10000000);
  // With --repetitions 5 alone, large sizes get 5 as well; adding --large-repetitions 2 gives them
  // 2.
  config.large_repetitions = large_repetitions > 0 ? large_repetitions : config.repetitions;
  config.synced_sizes = synced_sizes.empty() ? config.sizes : synced_sizes;
  config.synced_repetitions = synced_repetitions > 0 ? synced_repetitions : config.repetitions;
  // Checked before any directory is made, so a mistyped tier leaves nothing on disk.
  if (!ParseTiers(tiers, &config.tiers)) return 2;
  // Without --stage-dir and with a writable /dev/shm, the process number in the name keeps two
  // runs at once apart. Otherwise this is the given directory, or empty, and then preloading falls
  // back to the work directory below.
  std::string stage_root = config.stage_dir.empty() && access("/dev/shm", W_OK) == 0
                               ? "/dev/shm/recfile-bench-" + std::to_string(getpid())
                               : config.stage_dir;
  config.stage_dir = stage_root.empty() ? config.work_dir : stage_root;
  // With error codes these calls report failure instead of throwing, and a directory that already
  // exists is no error.
  std::error_code made_work, made_stage;
  std::filesystem::create_directories(config.work_dir, made_work);
  std::filesystem::create_directories(config.stage_dir, made_stage);
  if (made_work || made_stage) {
    std::fprintf(stderr, "cannot make %s or %s\n", config.work_dir.c_str(),
                 config.stage_dir.c_str());
    return 2;
  }

  std::vector<bench::SystemEntry> systems;
  // Keeps the order of AvailableSystems(), whatever the order of the names in --systems.
  for (const bench::SystemEntry& e : bench::AvailableSystems()) {
    if (only.empty() || std::find(only.begin(), only.end(), e.name) != only.end())
      systems.push_back(e);
  }
  bench::Results results = bench::RunBenchmark(config, systems);
  // Takes away the directory named above, recognised by its prefix. rmdir removes nothing but an
  // empty directory, so leftover files keep it in place.
  if (stage_root.rfind("/dev/shm/recfile-bench-", 0) == 0) rmdir(stage_root.c_str());

  bench::ReportInfo info;
  for (const bench::SystemEntry& e : systems) info.systems.push_back(e.name);
  info.command = command.empty() ? CommandLine(argc, argv) : command;
  info.environment = Environment();
  if (!bench::WriteReport(results, info, out_dir)) {
    std::fprintf(stderr, "cannot write the report to %s\n", out_dir.c_str());
    return 1;
  }
  // The tables go to standard output and the problems to standard error, so redirected output
  // holds the report alone. A problem still makes the exit status 1, after the report is written.
  std::printf("%s", bench::MarkdownReport(results, info).c_str());
  for (const std::string& p : results.problems()) std::fprintf(stderr, "problem: %s\n", p.c_str());
  return results.problems().empty() ? 0 : 1;
}
