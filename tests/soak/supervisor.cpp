/*
 * Runs a piece of work in a forked child and tells how it ended: by itself, by a crash, by hanging
 * or by filling its folder past a bound. Supervise runs a function that reports its calls through
 * a Progress in shared memory, while SuperviseProgram executes a program that has none. In both,
 * the child sets its own limits through LimitChild before working, and the parent polls it in
 * Watch, which has reaped it by the time it returns. The callers then turn exit codes they do not
 * accept into crashes.
 */
#include "supervisor.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace recfile::soak {
namespace {

constexpr int kPollMicros = 20000;

// Monotonic, so a change of the system's date cannot make a call look hung.
double Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The processor time `pid` has used, from /proc; 0 when it cannot be read.
double CpuSeconds(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = fopen(path, "r");
  if (f == nullptr) return 0;
  char line[1024];
  const size_t n = fread(line, 1, sizeof line - 1, f);
  fclose(f);
  line[n] = '\0';
  // The command name may hold spaces and parentheses: count from the last ')'.
  const char* p = strrchr(line, ')');
  if (p == nullptr) return 0;
  unsigned long long utime = 0, stime = 0;
  // Skips the state and ten numbers to reach user and system time, both in clock ticks: at 100
  // ticks a second, 150 + 100 gives 2.5 s.
  if (sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
    return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Runs in the child between fork and the work. The limits and the redirected output outlast execv,
// so they hold for a program too.
void LimitChild(const Limits& limits, const std::string& log_path) {
  rlimit core = {0, 0};
  setrlimit(RLIMIT_CORE, &core);
  const auto cpu = static_cast<rlim_t>(limits.total_cpu_seconds);
  // The soft limit sends SIGXCPU, which Watch reads as a hang; the hard one, 5 s later, kills a
  // child that survives the signal.
  rlimit cpu_limit = {cpu, cpu + 5};
  setrlimit(RLIMIT_CPU, &cpu_limit);
  const int fd = open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    // The copies made by dup2 do not inherit O_CLOEXEC, so they stay open across execv while `fd`
    // itself would not.
    dup2(fd, STDERR_FILENO);
    dup2(fd, STDOUT_FILENO);
    close(fd);
  }
}

// Waits for `pid`, watching the calls it makes (through `progress`, may be
// null for a program: then its whole run is one call) and its folder.
Ending Watch(pid_t pid, const Limits& limits, const Progress* progress) {
  Ending ending;
  // No real count equals this, so the first poll sets the baselines for time.
  uint64_t seen_started = ~uint64_t{0};
  double call_wall = Now(), call_cpu = 0;
  for (int poll = 0;; ++poll) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status)) {
        ending.code = WEXITSTATUS(status);
      } else {
        ending.kind = WTERMSIG(status) == SIGXCPU ? Ending::kHung : Ending::kCrashed;
        ending.code = WTERMSIG(status);
      }
      break;
    }
    const double now = Now(), cpu = CpuSeconds(pid);
    const uint64_t started = progress != nullptr ? progress->started.load() : 0;
    // A call is in flight while fewer have finished than started: started 8, finished 7. Time
    // between calls is not held against the child.
    const bool in_call = progress == nullptr || progress->finished.load() < started;
    if (started != seen_started) {
      seen_started = started;
      call_wall = now;
      call_cpu = cpu;
    }
    const bool may_wait = progress != nullptr && progress->may_wait.load() != 0;
    const double wall_limit =
        may_wait ? limits.waiting_call_wall_seconds : limits.call_wall_seconds;
    // Processor time catches a busy loop, and wall time a call that sleeps for good. Only the wall
    // limit is swapped when the call may wait, as on a lock.
    if (in_call && (cpu - call_cpu > limits.call_cpu_seconds || now - call_wall > wall_limit)) {
      ending.kind = Ending::kHung;
      ending.op_in_flight = progress != nullptr ? progress->op.load() : -1;
    }
    // Reading the folder costs more than the other checks, so it is done on every fifth poll,
    // about ten times a second.
    if (ending.kind == Ending::kExited && !limits.watched_folder.empty() && poll % 5 == 0) {
      const uint64_t written = progress != nullptr ? progress->written_bytes.load() : 0;
      // The bound rises with what the child reports: 4 MiB fixed and 16 bytes per byte, with 1 MiB
      // written, allow 20 MiB.
      const uint64_t bound = limits.fixed_bytes + limits.bytes_per_written_byte * written;
      const uint64_t bytes = FolderBytes(limits.watched_folder);
      if (bytes > bound) {
        ending.kind = Ending::kGrew;
        ending.folder_bytes = bytes;
        ending.bound_bytes = bound;
      }
    }
    if (ending.kind != Ending::kExited) {
      kill(pid, SIGKILL);
      // Blocks until the killed child is reaped, so no zombie is left and it no longer writes to
      // the folder.
      waitpid(pid, &status, 0);
      return ending;
    }
    usleep(kPollMicros);
  }
  // A last look: growth the polls missed is growth all the same.
  if (!limits.watched_folder.empty()) {
    const uint64_t written = progress != nullptr ? progress->written_bytes.load() : 0;
    const uint64_t bound = limits.fixed_bytes + limits.bytes_per_written_byte * written;
    const uint64_t bytes = FolderBytes(limits.watched_folder);
    // A crash or hang already found keeps its kind.
    if (bytes > bound && ending.kind == Ending::kExited) {
      ending.kind = Ending::kGrew;
      ending.folder_bytes = bytes;
      ending.bound_bytes = bound;
    }
  }
  return ending;
}

}  // namespace

std::string Ending::ToString() const {
  char text[160];
  switch (kind) {
    case kExited:
      snprintf(text, sizeof text, "exited %d", code);
      break;
    case kCrashed:
      snprintf(
          text, sizeof text,
          code == 99 || code == 98 ? "sanitizer report (exit %d)" : "crashed (signal or exit %d)",
          code);
      break;
    case kHung:
      snprintf(text, sizeof text, "hung (call %d in flight)", op_in_flight);
      break;
    case kGrew:
      snprintf(text, sizeof text, "grew to %llu bytes, bound %llu",
               static_cast<unsigned long long>(folder_bytes),
               static_cast<unsigned long long>(bound_bytes));
      break;
  }
  return text;
}

Ending Supervise(const std::function<int(Progress*)>& body, const std::string& log_path,
                 const Limits& limits, Progress* progress) {
  // Must come before the fork: the counts of the previous run would otherwise be taken for this
  // child's. They stay readable after the return, until the next run.
  memset(static_cast<void*>(progress), 0, sizeof *progress);
  // Empties the stdio buffers first, or the child would inherit pending output and write it a
  // second time.
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    exit(2);
  }
  if (pid == 0) {
    LimitChild(limits, log_path);
    const int code = body(progress);
    // _exit does not flush stdio, so the child does it here; it also skips the exit handlers and
    // static destructors inherited from the parent.
    fflush(nullptr);
    _exit(code);
  }
  Ending ending = Watch(pid, limits, progress);
  // The body answers 0; anything else is a failed check of its own or a
  // sanitizer's exit.
  if (ending.kind == Ending::kExited && ending.code != 0) ending.kind = Ending::kCrashed;
  return ending;
}

Ending SuperviseProgram(const std::vector<std::string>& argv, const std::string& log_path,
                        const Limits& limits, int highest_normal_exit) {
  std::vector<char*> args;
  // The pointers borrow from `argv`, which outlives the execv; execv does not write to the
  // strings.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    exit(2);
  }
  if (pid == 0) {
    LimitChild(limits, log_path);
    execv(args[0], args.data());
    // Reached only when execv fails; 127 lies above the caller's highest normal exit of 4 and so
    // counts as a crash.
    _exit(127);
  }
  Ending ending = Watch(pid, limits, nullptr);
  if (ending.kind == Ending::kExited && ending.code > highest_normal_exit)
    ending.kind = Ending::kCrashed;
  return ending;
}

Progress* NewSharedProgress() {
  // MAP_SHARED keeps the page common to parent and child after fork; ordinary memory would become
  // a private copy, and the parent would see no counts move.
  void* page =
      mmap(nullptr, sizeof(Progress), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) {
    perror("mmap");
    exit(2);
  }
  return new (page) Progress();
}

void FreeSharedProgress(Progress* progress) { munmap(progress, sizeof *progress); }

// Adds the lengths of the regular files directly in the folder; subfolders and symbolic links are
// left out. A folder that cannot be opened counts as 0, and a file that vanishes between readdir
// and fstatat is passed over.
uint64_t FolderBytes(const std::string& folder) {
  uint64_t total = 0;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return 0;
  while (dirent* entry = readdir(dir)) {
    struct stat st;
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      total += static_cast<uint64_t>(st.st_size);
  }
  closedir(dir);
  return total;
}

}  // namespace recfile::soak
