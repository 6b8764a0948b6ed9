// random_calls - a soak of random calls on sound and damaged record files.
//
// Each iteration creates a record file with a random layout in the chosen
// commit mode and fills it, makes a damaged copy of it (or keeps it sound:
// one in five), runs the utility's check, export and compact on the copy,
// then makes a few hundred random RMCALL calls on it; every one of these runs
// in a child process of its own, watched for a crash or a sanitizer's
// report, for a call that does not return (the guard ends one that kept the
// processor 5 s), and for files growing past what the records written could
// fill. A sound copy must still check consistent after the calls, and a
// copy that compact published must check consistent. Every finding's files,
// logs and the command that repeats it are kept in the findings folder.
//
//   random_calls [--seed N] [--mode 0|0x1000|0x2000] [--seconds S]
//                [--iterations N] [--first N] [--calls N]
//                [--findings DIR] [--tool PATH]
//
// --seconds bounds the run (default 5); --iterations, when given, too.
// --first N --iterations 1 with the same seed and mode repeats iteration N.
// Exit 0 when nothing was found, 1 when something was, 2 for bad usage.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "calls.h"
#include "damage.h"
#include "rmcall.h"
#include "rng.h"
#include "supervisor.h"

namespace recfile::soak {
namespace {

struct Options {
  uint64_t seed = 1;
  uint16_t mode = 0;
  double seconds = 5;
  uint64_t iterations = 0;  // 0: until the time is up
  uint64_t first = 0;
  int calls = 300;
  std::string findings = "soak-findings";
  std::string tool;
};

struct Totals {
  uint64_t iterations = 0, damaged = 0, fill_calls = 0, calls = 0, slow_calls = 0, tool_runs = 0;
  uint64_t crashes = 0, hangs = 0, growths = 0, wrong = 0;
  std::map<int, uint64_t> per_op, per_status;
  std::map<std::string, uint64_t> tool_exits;
};

bool ReadAll(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  *out = s.str();
  return true;
}

bool WriteAll(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

void RemoveTree(const std::string& dir) {
  std::string command = "rm -rf '" + dir + "'";
  if (system(command.c_str()) != 0) fprintf(stderr, "could not remove %s\n", dir.c_str());
}

class Soak {
 public:
  Soak(const Options& o, const std::string& work) : o_(o), work_(work) {
    progress_ = NewSharedProgress();
  }
  ~Soak() { FreeSharedProgress(progress_); }

  void Iteration(uint64_t i);
  const Totals& totals() const { return totals_; }

 private:
  Limits LimitsFor(const std::string& dir, uint64_t file_bytes) const {
    Limits limits;
    limits.watched_folder = dir;
    // The copy as it came, its lock file, a compacted copy, the map's
    // doubling: a fixed allowance, then 16 bytes of file for each byte the
    // records written could fill.
    limits.fixed_bytes = 4 * file_bytes + (uint64_t{4} << 20);
    limits.bytes_per_written_byte = 16;
    return limits;
  }
  // Accounts one supervised run; answers whether it is a finding.
  bool Judge(const Ending& e, const std::string& what, uint64_t i) {
    if (e.kind == Ending::kExited) return false;
    if (e.kind == Ending::kCrashed) ++totals_.crashes;
    if (e.kind == Ending::kHung) ++totals_.hangs;
    if (e.kind == Ending::kGrew) ++totals_.growths;
    Report(i, what + ": " + e.ToString());
    return true;
  }
  void Wrong(uint64_t i, const std::string& what) {
    ++totals_.wrong;
    Report(i, what);
  }
  void Report(uint64_t i, const std::string& what);
  // Counts the calls of a run: the fill's, or the random ones on the copy.
  void AddCounts(bool fill) {
    (fill ? totals_.fill_calls : totals_.calls) += progress_->finished.load();
    totals_.slow_calls += progress_->slow_calls.load();
    if (fill) return;
    for (int op = 0; op < kCountedOps; ++op)
      if (uint64_t n = progress_->per_op[op].load()) totals_.per_op[op] += n;
    for (int s = 0; s < kCountedStatuses; ++s)
      if (uint64_t n = progress_->per_status[s].load()) totals_.per_status[s] += n;
  }
  int Tool(const std::vector<std::string>& args, const std::string& dir, uint64_t file_bytes,
           uint64_t i, const std::string& name);

  Options o_;
  std::string work_;
  Progress* progress_;
  Totals totals_;
  std::string iteration_dir_, damage_;
  bool found_ = false;
};

void Soak::Report(uint64_t i, const std::string& what) {
  found_ = true;
  fprintf(stderr, "FINDING seed %" PRIu64 " mode 0x%x iteration %" PRIu64 ": %s (%s)\n", o_.seed,
          o_.mode, i, what.c_str(), damage_.c_str());
  char name[128];
  snprintf(name, sizeof name, "/seed%" PRIu64 "-mode%x-it%" PRIu64, o_.seed, o_.mode, i);
  const std::string to = o_.findings + name;
  mkdir(o_.findings.c_str(), 0755);
  std::string command = "rm -rf '" + to + "' && cp -a '" + iteration_dir_ + "' '" + to + "'";
  if (system(command.c_str()) != 0) fprintf(stderr, "could not keep %s\n", to.c_str());
  std::ofstream note(to + "/FINDING.txt", std::ios::app);
  note << what << "\ndamage: " << damage_ << "\nrepeat: random_calls --seed " << o_.seed
       << " --mode " << o_.mode << " --first " << i << " --iterations 1 --calls " << o_.calls
       << "\n";
}

int Soak::Tool(const std::vector<std::string>& args, const std::string& dir, uint64_t file_bytes,
               uint64_t i, const std::string& name) {
  std::vector<std::string> argv = {o_.tool, "--quiet"};
  argv.insert(argv.end(), args.begin(), args.end());
  Limits limits = LimitsFor(dir, file_bytes);
  limits.call_cpu_seconds = 60;
  limits.call_wall_seconds = 120;
  const Ending e = SuperviseProgram(argv, dir + "/../" + name + ".log", limits, 4);
  ++totals_.tool_runs;
  ++totals_.tool_exits[args[0] + " " + std::to_string(e.code)];
  if (Judge(e, "recfile " + args[0], i)) return -1;
  return e.code;
}

void Soak::Iteration(uint64_t i) {
  found_ = false;
  damage_ = "none yet";
  const std::string base = work_ + "/it" + std::to_string(i);
  iteration_dir_ = base;
  const std::string dir = base + "/files";
  mkdir(base.c_str(), 0755);
  mkdir(dir.c_str(), 0755);
  const std::string sound = dir + "/sound.rec", copy = dir + "/copy.rec",
                    shape_path = base + "/layout.bin", compacted = dir + "/compacted.rec";
  ++totals_.iterations;

  // A sound file, built in a child like every other piece of work.
  Rng build_rng(o_.seed, i, 1);
  const uint16_t mode = o_.mode;
  Ending e = Supervise(
      [&](Progress* p) {
        FILE* log = fopen((base + "/build.log").c_str(), "w");
        const int code = BuildFile(sound, shape_path, mode, &build_rng, p, log);
        if (log != nullptr) fclose(log);
        return code;
      },
      base + "/build.stderr", LimitsFor(dir, 0), progress_);
  AddCounts(true);
  if (Judge(e, "building the file", i)) return;
  Shape shape;
  std::string bytes;
  if (!ReadShape(shape_path, &shape) || !ReadAll(sound, &bytes)) return Wrong(i, "no file built");

  // The copy: damaged, or sound.
  Rng damage_rng(o_.seed, i, 2);
  const bool damaged = !damage_rng.OneIn(5);
  damage_ = damaged ? Damage(&bytes, &damage_rng) : "sound";
  if (damaged) ++totals_.damaged;
  WriteAll(base + "/damaged.rec", bytes);  // kept as it was before the calls
  WriteAll(copy, bytes);
  unlink((sound + "-lock").c_str());
  unlink(sound.c_str());

  // The utility on the copy as it came.
  Rng tool_rng(o_.seed, i, 3);
  const int check = Tool({"check", copy}, dir, bytes.size(), i, "check");
  if (check < 0) return;
  if (!damaged && check != 0) return Wrong(i, "check called a sound file damaged");
  const std::string key = std::to_string(tool_rng.Below(static_cast<uint32_t>(shape.keys.size())));
  std::vector<std::string> export_args = {"export", "--key", key, copy};
  if (tool_rng.OneIn(2)) export_args.insert(export_args.begin() + 1, "--salvage");
  if (tool_rng.OneIn(3)) export_args.insert(export_args.begin() + 1, "--raw");
  if (Tool(export_args, dir, bytes.size(), i, "export") < 0) return;
  std::vector<std::string> compact_args = {"compact", copy, compacted};
  if (tool_rng.OneIn(2)) compact_args.insert(compact_args.begin() + 1, "--salvage");
  const int compact = Tool(compact_args, dir, bytes.size(), i, "compact");
  if (compact < 0) return;
  if (!damaged && compact != 0) return Wrong(i, "compact refused a sound file");
  if (compact == 0 || compact == 4) {
    struct stat st;
    if (stat(compacted.c_str(), &st) == 0) {
      const int again = Tool({"check", compacted}, dir, bytes.size(), i, "check-compacted");
      if (again < 0) return;
      if (again != 0) return Wrong(i, "compact published a copy that does not check");
    } else if (compact == 0) {
      return Wrong(i, "compact answered 0 and left no copy");
    }
  }
  unlink(compacted.c_str());
  unlink((compacted + "-lock").c_str());

  // Random calls on the copy.
  Rng call_rng(o_.seed, i, 4);
  const int calls = o_.calls;
  e = Supervise(
      [&](Progress* p) {
        FILE* log = fopen((base + "/calls.log").c_str(), "w");
        const int code = DriveCalls(copy, shape, calls, &call_rng, p, log);
        if (log != nullptr) fclose(log);
        return code;
      },
      base + "/calls.stderr", LimitsFor(dir, bytes.size()), progress_);
  AddCounts(false);
  if (Judge(e, "random calls", i)) return;
  if (!damaged) {
    const int after = Tool({"check", copy}, dir, bytes.size(), i, "check-after");
    if (after < 0) return;
    if (after != 0) return Wrong(i, "a sound file checks damaged after the calls");
  }
  if (!found_) RemoveTree(base);
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (arg == "--seed") {
      o->seed = strtoull(value, nullptr, 0);
    } else if (arg == "--mode") {
      o->mode = static_cast<uint16_t>(strtoul(value, nullptr, 0));
    } else if (arg == "--seconds") {
      o->seconds = strtod(value, nullptr);
    } else if (arg == "--iterations") {
      o->iterations = strtoull(value, nullptr, 0);
    } else if (arg == "--first") {
      o->first = strtoull(value, nullptr, 0);
    } else if (arg == "--calls") {
      o->calls = atoi(value);
    } else if (arg == "--findings") {
      o->findings = value;
    } else if (arg == "--tool") {
      o->tool = value;
    } else {
      return false;
    }
  }
  return o->mode == 0 || o->mode == RM_FILE_NOSYNC || o->mode == RM_FILE_SYNC_DATA_ONLY;
}

// Sanitizers read their options when a process starts: so that a report
// ends a child with an exit code of its own, that no other outcome has, the
// soak starts itself again with them set.
void EnsureSanitizerExits(char** argv) {
  if (getenv("RECFILE_SOAK_STARTED") != nullptr) return;
  setenv("RECFILE_SOAK_STARTED", "1", 1);
  setenv("ASAN_OPTIONS", "exitcode=99:abort_on_error=0:detect_leaks=1", 0);
  setenv("UBSAN_OPTIONS", "halt_on_error=1:exitcode=98:print_stacktrace=1", 0);
  setenv("LSAN_OPTIONS", "exitcode=99", 0);
  execv("/proc/self/exe", argv);
}

}  // namespace
}  // namespace recfile::soak

int main(int argc, char** argv) {
  using recfile::soak::Options;
  Options o;
#ifdef RECFILE_TOOL
  o.tool = RECFILE_TOOL;
#endif
  if (!recfile::soak::ParseOptions(argc, argv, &o) || o.tool.empty()) {
    fprintf(stderr,
            "usage: random_calls [--seed N] [--mode 0|0x1000|0x2000] [--seconds S] "
            "[--iterations N] [--first N] [--calls N] [--findings DIR] [--tool PATH]\n");
    return 2;
  }
  recfile::soak::EnsureSanitizerExits(argv);
  const char* tmp = getenv("TMPDIR");
  std::string work = std::string(tmp != nullptr ? tmp : "/tmp") + "/recfile-soak-XXXXXX";
  if (mkdtemp(&work[0]) == nullptr) {
    perror("mkdtemp");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  recfile::soak::Soak soak(o, work);
  for (uint64_t i = o.first;
       elapsed() < o.seconds && (o.iterations == 0 || i < o.first + o.iterations); ++i)
    soak.Iteration(i);
  recfile::soak::RemoveTree(work);

  const auto& t = soak.totals();
  printf("[ figure ] soak seed %" PRIu64 " mode 0x%x: %.0f s, %" PRIu64 " iterations (%" PRIu64
         " damaged), %" PRIu64 " calls filling, %" PRIu64 " random calls, %" PRIu64
         " utility runs; crashes %" PRIu64 ", hangs %" PRIu64 ", growths %" PRIu64
         ", wrong answers %" PRIu64 "\n",
         o.seed, o.mode, elapsed(), t.iterations, t.damaged, t.fill_calls, t.calls, t.tool_runs,
         t.crashes, t.hangs, t.growths, t.wrong);
  printf("[ figure ] soak calls the guard ended at its limit of processor time: %" PRIu64 "\n",
         t.slow_calls);
  printf("[ figure ] soak calls by operation:");
  for (const auto& [op, n] : t.per_op) printf(" %d:%" PRIu64, op, n);
  printf("\n[ figure ] soak statuses answered:");
  for (const auto& [status, n] : t.per_status) printf(" %d:%" PRIu64, status, n);
  printf("\n[ figure ] soak utility exits:");
  for (const auto& [what, n] : t.tool_exits) printf(" [%s]:%" PRIu64, what.c_str(), n);
  printf("\n");
  return t.crashes + t.hangs + t.growths + t.wrong == 0 ? 0 : 1;
}
