/*
 * Runs work in forked or spawned children and reduces the ways they can end to a ChildEnd.
 * RunInChild forks and gets the body's answer back over a pipe; RunProgram builds on Spawn, drains
 * the output pipe until it closes, then waits. Statuses from waitpid are translated in one place,
 * where exit code 86 counts as a crash, and time limits are measured against a monotonic clock.
 * When a pipe, fork, spawn or wait itself fails, the answer is exit code 127.
 */
#include "processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

extern char** environ;

namespace recfile::reliability {

namespace {

// The exit code a sanitizer report ends a program with: ours, so that it
// differs from every code the programs choose themselves.
constexpr int kSanitizerExit = 86;

ChildEnd FromWaitStatus(int status) {
  ChildEnd end;
  // The waits here pass neither WUNTRACED nor WCONTINUED, so a child that was not signaled has
  // exited and WEXITSTATUS is valid.
  if (WIFSIGNALED(status)) {
    end.kind = ChildEnd::kSignaled;
    end.code = WTERMSIG(status);
  } else if (WEXITSTATUS(status) == kSanitizerExit) {
    end.kind = ChildEnd::kSignaled;  // a crash the sanitizer caught
    end.code = 0;
  } else {
    end.kind = ChildEnd::kExited;
    end.code = WEXITSTATUS(status);
  }
  return end;
}

// This process's environment, with the sanitizers told to end a program
// they report on with kSanitizerExit.
std::vector<std::string> ChildEnvironment() {
  std::vector<std::string> env;
  // Each string is both the prefix searched for and the entry to extend. Inherited options are
  // kept and ours comes last, where it overrides an earlier exitcode: ASAN_OPTIONS=detect_leaks=0
  // becomes ASAN_OPTIONS=detect_leaks=0:exitcode=86.
  std::string asan = "ASAN_OPTIONS=", ubsan = "UBSAN_OPTIONS=";
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (entry.rfind(asan, 0) == 0)
      asan = entry + ":";
    else if (entry.rfind(ubsan, 0) == 0)
      ubsan = entry + ":";
    else
      env.push_back(entry);
  }
  env.push_back(asan + "exitcode=" + std::to_string(kSanitizerExit));
  env.push_back(ubsan + "exitcode=" + std::to_string(kSanitizerExit));
  return env;
}

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::string ChildEnd::ToString() const {
  switch (kind) {
    case kExited:
      return "exit " + std::to_string(code);
    case kSignaled:
      return code == 0 ? std::string("stopped by a sanitizer report")
                       : std::string("signal ") + strsignal(code);
    case kTimedOut:
      return "timed out";
  }
  return "?";
}

ChildEnd RunInChild(const std::function<int()>& body, int timeout_ms) {
  // The child hands its answer over a pipe: a child that dies without
  // answering crashed, whatever its exit code says (a sanitizer's report
  // ends the process with an ordinary exit code).
  int answer_pipe[2];
  if (pipe2(answer_pipe, O_CLOEXEC) != 0) return ChildEnd{ChildEnd::kExited, 127};
  // Text still buffered at the fork would be copied into the child and could be printed twice.
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return ChildEnd{ChildEnd::kExited, 127};
  if (pid == 0) {
    close(answer_pipe[0]);
    int answer = body();
    ssize_t written = write(answer_pipe[1], &answer, sizeof answer);
    _exit(written == static_cast<ssize_t>(sizeof answer) ? 0 : 127);
  }
  // With the parent's write end closed, the read below meets end of file instead of blocking when
  // the child died without answering. Waiting before reading is fine, since one int fits in the
  // pipe and the child never blocks on it.
  close(answer_pipe[1]);
  ChildEnd end = WaitFor(pid, timeout_ms);
  int answer = 0;
  ssize_t got = read(answer_pipe[0], &answer, sizeof answer);
  close(answer_pipe[0]);
  if (end.kind == ChildEnd::kExited) {
    // The answer comes from the pipe, not the exit status, so it keeps its full range: 300 stays
    // 300, where an exit status would give 44. A body that calls exit() itself leaves no answer
    // and counts as crashed.
    if (got == static_cast<ssize_t>(sizeof answer)) return ChildEnd{ChildEnd::kExited, answer};
    return ChildEnd{ChildEnd::kSignaled, 0};
  }
  return end;
}

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::pair<int, int>>& fds) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies made by dup2 stay open across the exec, while descriptors marked close-on-exec
  // vanish. Pairs are applied in order, so a target must not be the source of a later pair.
  for (const auto& [from, to] : fds) posix_spawn_file_actions_adddup2(&actions, from, to);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // envp only points into these strings, so env has to live until posix_spawn returns.
  const std::vector<std::string> env = ChildEnvironment();
  std::vector<char*> envp;
  for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

ChildEnd WaitFor(pid_t pid, int timeout_ms) {
  const int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    int status = 0;
    // A negative limit blocks here; otherwise this polls. Asking before the deadline is checked
    // means a child that has already ended is reported properly even with a limit of 0.
    pid_t done = waitpid(pid, &status, timeout_ms < 0 ? 0 : WNOHANG);
    if (done == pid) return FromWaitStatus(status);
    if (done < 0 && errno != EINTR) return ChildEnd{ChildEnd::kExited, 127};
    if (timeout_ms >= 0 && NowMs() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return ChildEnd{ChildEnd::kTimedOut, 0};
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

ChildEnd KillAndReap(pid_t pid) {
  // Signalling a child that has ended but is not yet reaped leaves its status unchanged, so its
  // own exit code survives.
  kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return FromWaitStatus(status);
}

ChildEnd RunProgram(const std::vector<std::string>& argv, std::string* output, int timeout_ms) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return ChildEnd{ChildEnd::kExited, 127};
  pid_t pid = Spawn(argv, {{pipe_fds[1], 1}, {pipe_fds[1], 2}});
  // While the parent held this end open, the read loop would never see end of file.
  close(pipe_fds[1]);
  if (pid < 0) {
    close(pipe_fds[0]);
    return ChildEnd{ChildEnd::kExited, 127};
  }
  const int64_t deadline = NowMs() + timeout_ms;
  bool timed_out = false;
  char chunk[4096];
  for (;;) {
    int64_t left = deadline - NowMs();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd waiting{pipe_fds[0], POLLIN, 0};
    int ready = poll(&waiting, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    // A poll that ran out of time goes back to the top, where the deadline check ends the loop.
    if (ready <= 0) continue;
    ssize_t got = read(pipe_fds[0], chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    output->append(chunk, static_cast<size_t>(got));
  }
  close(pipe_fds[0]);
  if (timed_out) {
    KillAndReap(pid);
    return ChildEnd{ChildEnd::kTimedOut, 0};
  }
  return WaitFor(pid, timeout_ms);
}

}  // namespace recfile::reliability
