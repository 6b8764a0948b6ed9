// page_guard.cpp - the signal handlers, the assertion callback and the
// watchdog behind Guarded() (page_guard.h).
#include "page_guard.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace recfile {
namespace lmdb {

thread_local FaultGuard t_fault_guard __attribute__((tls_model("initial-exec")));
std::atomic<uint32_t> g_watch{1};

namespace {

// The watchdog's signal carries this mark in its value's high half and
// the number of the call it stops in the low half.
constexpr uint64_t kStallMark = 0x5354414c;
static_assert(sizeof(void*) == sizeof(uint64_t), "the mark and the call share a pointer's bits");

uint64_t StallValue(const siginfo_t* info) {
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(info->si_value.sival_ptr));
}

bool IsStallSignal(const siginfo_t* info) {
  return info != nullptr && info->si_code == SI_QUEUE && info->si_pid == ::getpid() &&
         StallValue(info) >> 32 == kStallMark;
}

// Whether a stall signal is meant for the guarded call now running.
bool StopsThisCall(const siginfo_t* info, const FaultGuard& guard) {
  return static_cast<uint32_t>(StallValue(info)) == guard.calls.load(std::memory_order_relaxed);
}

// The handlers that were installed before ours, by signal. Written once,
// before ours are installed; a handler that asked to be reset after one
// signal (SA_RESETHAND) is reset here when it has had it.
struct sigaction g_before_segv;
struct sigaction g_before_bus;

struct sigaction& Before(int signal) {
  return signal == SIGBUS ? g_before_bus : g_before_segv;
}

// Passes a signal that no guarded call caught on, as the kernel would have
// delivered it without our handler.
void PassOn(int signal, siginfo_t* info, void* context) {
  struct sigaction& before = Before(signal);
  const bool sent = info == nullptr || info->si_code <= 0;  // kill(), raise(), sigqueue()
  if ((before.sa_flags & SA_SIGINFO) == 0 &&
      (before.sa_handler == SIG_DFL || before.sa_handler == SIG_IGN)) {
    if (sent && before.sa_handler == SIG_IGN) return;
    // The default action: with it in place a fault happens again when
    // this handler returns, and a sent signal is sent again.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    sigaction(signal, &fallback, nullptr);
    if (sent) raise(signal);
    return;
  }
  const struct sigaction handler = before;
  if ((before.sa_flags & SA_RESETHAND) != 0) {
    before.sa_handler = SIG_DFL;
    before.sa_flags &= ~SA_SIGINFO;
  }
  // The handler runs with the mask it asked for.
  sigset_t mask = handler.sa_mask;
  if ((handler.sa_flags & SA_NODEFER) == 0) sigaddset(&mask, signal);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &mask, &old);
  if ((handler.sa_flags & SA_SIGINFO) != 0) {
    handler.sa_sigaction(signal, info, context);
  } else {
    handler.sa_handler(signal);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void OnFault(int signal, siginfo_t* info, void* context) {
  FaultGuard& guard = t_fault_guard;
  // Only a fault of this thread's own guarded call is caught, or the
  // watchdog's word that the call has run too long: a signal sent from
  // outside is the sender's business.
  const bool stall = IsStallSignal(info);
  if (stall && !StopsThisCall(info, guard)) return;  // its call ended meanwhile
  if (guard.jump != nullptr && info != nullptr && (info->si_code > 0 || stall)) {
    sigjmp_buf* const jump = guard.jump;
    guard.jump = nullptr;
    guard.stalled = stall;
    siglongjmp(*jump, 1);
  }
  if (stall) return;  // the call it was meant for ended meanwhile
  PassOn(signal, info, context);
}

void OnAssertion(MDB_env*, const char*) {
  FaultGuard& guard = t_fault_guard;
  if (guard.jump != nullptr) {
    sigjmp_buf* const jump = guard.jump;
    guard.jump = nullptr;
    guard.stalled = false;
    siglongjmp(*jump, 1);
  }
  // Outside a guarded call LMDB prints the assertion and aborts, as it
  // does without this callback.
}

void Install() {
  struct sigaction ours {};
  ours.sa_sigaction = OnFault;
  // SA_NODEFER: the handler runs with the interrupted code's mask, which
  // is thus the mask after the jump back. SA_ONSTACK: on the thread's
  // alternate stack where it has one (a fault may come from stack
  // exhaustion, which is passed on).
  ours.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  sigemptyset(&ours.sa_mask);
  // The handler before is read first, so that it is in place should a
  // signal come while ours goes in, and again as ours replaces it, so that
  // one installed meanwhile by another thread is the one passed on to. If
  // ours cannot be installed the guard is simply not there for that signal.
  for (int signal : {SIGSEGV, SIGBUS}) {
    struct sigaction& before = Before(signal);
    if (sigaction(signal, nullptr, &before) == 0) sigaction(signal, &ours, &before);
  }
}

// The threads the watchdog looks at. Never destroyed: threads may end
// after the process's static objects are gone.
struct Watched {
  pthread_t thread;
  clockid_t clock;  // the thread's processor time
  FaultGuard* guard;
  uint32_t calls_seen = 0;
  int64_t cpu_at_seen = -1;  // ns, when the call was first seen; -1: none
  bool sent = false;
};
struct Watch {
  std::mutex mutex;
  std::vector<Watched> threads;
  bool running = false;
};
Watch& TheWatch() {
  static Watch* const watch = new Watch;
  return *watch;
}
std::atomic<int> g_stall_limit_ms{kStallSeconds * 1000};

int64_t CpuNanos(clockid_t clock) {
  timespec t{};
  if (clock_gettime(clock, &t) != 0) return -1;
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// One look at every thread: a guarded call seen again with more than the
// limit of processor time since it was first seen is sent the signal.
void Look(Watch& watch) {
  const int64_t limit = int64_t{g_stall_limit_ms.load(std::memory_order_relaxed)} * 1000000;
  std::lock_guard<std::mutex> hold(watch.mutex);
  for (Watched& w : watch.threads) {
    if (!w.guard->inside.load(std::memory_order_relaxed)) {
      w.cpu_at_seen = -1;
      continue;
    }
    const uint32_t calls = w.guard->calls.load(std::memory_order_relaxed);
    const int64_t cpu = CpuNanos(w.clock);
    if (cpu < 0) continue;
    if (w.cpu_at_seen < 0 || calls != w.calls_seen) {
      w.calls_seen = calls;
      w.cpu_at_seen = cpu;
      w.sent = false;
      continue;
    }
    if (!w.sent && cpu - w.cpu_at_seen >= limit) w.sent = SendStallSignal(w.thread, calls);
  }
}

[[noreturn]] void* RunWatchdog(void*) {
  Watch& watch = TheWatch();
  for (;;) {
    const int every = std::clamp(g_stall_limit_ms.load(std::memory_order_relaxed) / 4, 10, 1000);
    std::this_thread::sleep_for(std::chrono::milliseconds(every));
    Look(watch);
  }
}

// A fork keeps only the forking thread, and no watchdog: the child starts
// a watch of its own. The lock is held across the fork so that the child
// does not inherit it held by a thread that is not there.
void BeforeFork() { TheWatch().mutex.lock(); }
void AfterForkInParent() { TheWatch().mutex.unlock(); }
void AfterForkInChild() {
  Watch& watch = TheWatch();
  watch.threads.clear();
  watch.running = false;
  g_watch.fetch_add(1, std::memory_order_relaxed);
  watch.mutex.unlock();
}

// Starts the watchdog, with every signal blocked: signals for the process
// go to the application's threads, never to it.
void StartWatchdog(Watch& watch) {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild); });
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  // A plain detached thread, which owns nothing on the heap: it runs as
  // long as the process. Where none can be had, calls go unwatched.
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) == 0) {
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    watch.running = pthread_create(&thread, &attributes, RunWatchdog, nullptr) == 0;
    pthread_attr_destroy(&attributes);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Takes the thread out of the watch as it ends.
struct Leaving {
  bool watched = false;
  ~Leaving() {
    if (!watched) return;
    Watch& watch = TheWatch();
    std::lock_guard<std::mutex> hold(watch.mutex);
    const pthread_t self = pthread_self();
    watch.threads.erase(
        std::remove_if(watch.threads.begin(), watch.threads.end(),
                       [&](const Watched& w) { return pthread_equal(w.thread, self); }),
        watch.threads.end());
  }
};
thread_local Leaving t_leaving;

}  // namespace

void WatchThisThread() {
  FaultGuard& guard = t_fault_guard;
  Watch& watch = TheWatch();
  std::lock_guard<std::mutex> hold(watch.mutex);
  guard.watched = g_watch.load(std::memory_order_relaxed);
  clockid_t clock;
  if (pthread_getcpuclockid(pthread_self(), &clock) != 0) return;
  watch.threads.push_back(Watched{pthread_self(), clock, &guard});
  t_leaving.watched = true;
  if (!watch.running) StartWatchdog(watch);
}

bool SendStallSignal(pthread_t thread, uint32_t call) {
  sigval value{};
  value.sival_ptr = reinterpret_cast<void*>(static_cast<uintptr_t>(kStallMark << 32 | call));
  return pthread_sigqueue(thread, SIGSEGV, value) == 0;
}

void SetStallLimitForTest(int milliseconds) {
  g_stall_limit_ms.store(milliseconds, std::memory_order_relaxed);
}

void InstallFaultHandlers() {
  static std::once_flag once;
  std::call_once(once, Install);
}

void GuardAssertions(MDB_env* env) { mdb_env_set_assert(env, OnAssertion); }

}  // namespace lmdb
}  // namespace recfile
