#include "processes.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace recfile::reliability {

namespace {

ChildEnd FromWaitStatus(int status) {
  ChildEnd end;
  if (WIFSIGNALED(status)) {
    end.kind = ChildEnd::kSignaled;
    end.code = WTERMSIG(status);
  } else {
    end.kind = ChildEnd::kExited;
    end.code = WEXITSTATUS(status);
  }
  return end;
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
      return std::string("signal ") + strsignal(code);
    case kTimedOut:
      return "timed out";
  }
  return "?";
}

ChildEnd RunInChild(const std::function<int()>& body, int timeout_ms) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return ChildEnd{ChildEnd::kExited, 127};
  if (pid == 0) _exit(body());
  return WaitFor(pid, timeout_ms);
}

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::pair<int, int>>& fds) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (const auto& [from, to] : fds) posix_spawn_file_actions_adddup2(&actions, from, to);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

ChildEnd WaitFor(pid_t pid, int timeout_ms) {
  const int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    int status = 0;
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
