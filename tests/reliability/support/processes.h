// processes.h - running work in child processes that may crash, hang or be
// killed, and telling apart how they ended.
#ifndef RECFILE_TESTS_RELIABILITY_PROCESSES_H
#define RECFILE_TESTS_RELIABILITY_PROCESSES_H

#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace recfile::reliability {

struct ChildEnd {
  enum Kind { kExited, kSignaled, kTimedOut };
  Kind kind = kExited;
  int code = 0;  // exit code, or the signal number (0: a sanitizer's report)

  bool exited_with(int wanted) const { return kind == kExited && code == wanted; }
  std::string ToString() const;
};

// Forks; the child runs `body` and leaves without running the parent's exit
// handlers. Answers kExited with body's answer as code, kSignaled when the
// child died before answering, kTimedOut (the child killed) when it took
// longer than `timeout_ms`.
ChildEnd RunInChild(const std::function<int()>& body, int timeout_ms);

// Starts `argv` (argv[0] a path) with each (from, to) pair of `fds` made
// descriptor `to` in the child. Answers the child's pid, or -1. A program
// that a sanitizer stops is reported as kSignaled with code 0.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::pair<int, int>>& fds = {});

// Waits for `pid` up to `timeout_ms` (negative: no limit); kills it with
// SIGKILL and reaps it when the time is up.
ChildEnd WaitFor(pid_t pid, int timeout_ms);

// Kills `pid` with SIGKILL and reaps it; answers how it ended (a child that
// finished first is reported as exited).
ChildEnd KillAndReap(pid_t pid);

// Runs a program to its end, collecting its standard output and error
// together into *output. The child is killed after `timeout_ms`.
ChildEnd RunProgram(const std::vector<std::string>& argv, std::string* output, int timeout_ms);

}  // namespace recfile::reliability

#endif  // RECFILE_TESTS_RELIABILITY_PROCESSES_H
