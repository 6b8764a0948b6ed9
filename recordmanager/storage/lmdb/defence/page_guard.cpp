// page_guard.cpp - the signal handlers, their installing and putting back,
// the stall clocks and the assertion callback behind Guarded()
// (page_guard.h).
#include "page_guard.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

namespace recfile {
namespace lmdb {

thread_local FaultGuard t_fault_guard __attribute__((tls_model("initial-exec")));

namespace {

constexpr int kTickSignal = SIGURG;

// What the library knows of one signal's disposition.
struct Slot {
  int signal;
  void (*handler)(int, siginfo_t*, void*);
  // The disposition found when ours went in; what every signal that is
  // not ours is passed on to. A handler that asked to be reset after one
  // signal (SA_RESETHAND) is reset here when it has had it.
  struct sigaction before;
  bool installed;  // ours went in and was not put back since
};

void OnFault(int signal, siginfo_t* info, void* context);
void OnTick(int signal, siginfo_t* info, void* context);

Slot g_slots[] = {
    {SIGSEGV, OnFault, {}, false}, {SIGBUS, OnFault, {}, false}, {kTickSignal, OnTick, {}, false}};

Slot& SlotOf(int signal) {
  for (Slot& slot : g_slots) {
    if (slot.signal == signal) return slot;
  }
  return g_slots[0];  // not reached: ours are installed for these only
}

bool HasHandler(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 ||
         (action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN);
}

bool IsOurs(const Slot& slot, const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == slot.handler;
}

// Passes on a signal that no guarded call caught, as the kernel would have
// delivered it without our handler.
void PassOn(int signal, siginfo_t* info, void* context) {
  struct sigaction& before = SlotOf(signal).before;
  if (!HasHandler(before)) {
    const bool sent = info == nullptr || info->si_code <= 0;  // kill(), raise(), sigqueue()
    // Ignored, or ignored by default: nothing. (A fault cannot be ignored:
    // the kernel ends the process, as below.)
    if (sent && before.sa_handler == SIG_IGN) return;
    if (signal == kTickSignal) return;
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

[[noreturn]] void JumpOut(FaultGuard& guard, bool stalled) {
  sigjmp_buf* const jump = guard.jump;
  guard.jump = nullptr;
  guard.stalled = stalled;
  siglongjmp(*jump, 1);
}

void OnFault(int signal, siginfo_t* info, void* context) {
  FaultGuard& guard = t_fault_guard;
  // Only a fault of this thread's own guarded call is caught: a signal
  // sent from outside (si_code <= 0) is the sender's business.
  if (guard.jump != nullptr && info != nullptr && info->si_code > 0) JumpOut(guard, false);
  PassOn(signal, info, context);
}

std::atomic<int> g_stall_limit_ms{kStallSeconds * 1000};

// Arms the clock for one tick, a quarter of the limit from now.
void Arm(timer_t clock) {
  const long tick_ms = std::max(1, g_stall_limit_ms.load(std::memory_order_relaxed) / kTicksToStop);
  itimerspec when{};
  when.it_value.tv_sec = tick_ms / 1000;
  when.it_value.tv_nsec = tick_ms % 1000 * 1000000;
  timer_settime(clock, 0, &when, nullptr);
}

bool IsTick(const siginfo_t* info, const FaultGuard& guard) {
  return info != nullptr && info->si_code == SI_TIMER && info->si_value.sival_ptr == &guard;
}

void OnTick(int signal, siginfo_t* info, void* context) {
  FaultGuard& guard = t_fault_guard;
  if (!IsTick(info, guard)) {
    PassOn(signal, info, context);
    return;
  }
  if (guard.jump == nullptr) {
    // Between calls: the clock stays stopped until the next call.
    guard.ticking.store(false, std::memory_order_relaxed);
    return;
  }
  const uint32_t call = guard.calls.load(std::memory_order_relaxed);
  if (call != guard.seen_call) {
    guard.seen_call = call;  // the first tick this call sees
    guard.seen_ticks = 0;
  } else if (++guard.seen_ticks >= kTicksToStop) {
    guard.ticking.store(false, std::memory_order_relaxed);
    JumpOut(guard, true);
  }
  const int saved = errno;  // the interrupted code's
  Arm(guard.clock);
  errno = saved;
}

void OnAssertion(MDB_env*, const char*) {
  FaultGuard& guard = t_fault_guard;
  if (guard.jump != nullptr) JumpOut(guard, false);
  // Outside a guarded call LMDB prints the assertion and aborts, as it
  // does without this callback.
}

// The clocks made, by thread; the count of GuardUses. Never destroyed:
// threads may end after the process's static objects are gone.
struct Clock {
  FaultGuard* guard;
  timer_t clock;
};
struct Uses {
  std::mutex mutex;
  int count = 0;
  std::vector<Clock> clocks;
};
Uses& TheUses() {
  static Uses* const uses = new Uses;
  return *uses;
}

void DeleteClock(FaultGuard& guard) {
  timer_delete(guard.clock);
  guard.has_clock = false;
  guard.ticking.store(false, std::memory_order_relaxed);
}

// Deletes the thread's clock as it ends.
struct ClockOwner {
  bool owns = false;
  ~ClockOwner() {
    if (!owns) return;
    Uses& uses = TheUses();
    std::lock_guard<std::mutex> hold(uses.mutex);
    FaultGuard& guard = t_fault_guard;
    if (!guard.has_clock) return;  // deleted by the last GuardUse
    DeleteClock(guard);
    uses.clocks.erase(std::remove_if(uses.clocks.begin(), uses.clocks.end(),
                                     [&](const Clock& c) { return c.guard == &guard; }),
                      uses.clocks.end());
  }
};
thread_local ClockOwner t_clock_owner;

bool MakeClock(FaultGuard& guard) {
  Uses& uses = TheUses();
  std::lock_guard<std::mutex> hold(uses.mutex);
  sigevent event{};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = kTickSignal;
  event.sigev_value.sival_ptr = &guard;
  event._sigev_un._tid = static_cast<pid_t>(::syscall(SYS_gettid));
  if (timer_create(CLOCK_THREAD_CPUTIME_ID, &event, &guard.clock) != 0) return false;
  uses.clocks.push_back(Clock{&guard, guard.clock});
  guard.has_clock = true;
  t_clock_owner.owns = true;
  return true;
}

// A fork keeps only the forking thread, and no timers. The lock is held
// across the fork so that the child does not inherit it held by a thread
// that is not there.
void BeforeFork() { TheUses().mutex.lock(); }
void AfterForkInParent() { TheUses().mutex.unlock(); }
void AfterForkInChild() {
  Uses& uses = TheUses();
  uses.clocks.clear();
  t_fault_guard.has_clock = false;
  t_fault_guard.ticking.store(false, std::memory_order_relaxed);
  uses.mutex.unlock();
}

void Install() {
  static std::once_flag once;
  std::call_once(once, [] { pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild); });
  struct sigaction ours {};
  // SA_NODEFER: the handler runs with the interrupted code's mask, which
  // is thus the mask after the jump back. SA_ONSTACK: on the thread's
  // alternate stack where it has one (a fault may come from stack
  // exhaustion, which is passed on). SA_RESTART: a tick that comes
  // between calls does not cut short the application's system calls.
  ours.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK | SA_RESTART;
  sigemptyset(&ours.sa_mask);
  for (Slot& slot : g_slots) {
    struct sigaction now {};
    if (sigaction(slot.signal, nullptr, &now) != 0 || IsOurs(slot, now)) continue;
    // Left beneath the application's handler, which passes signals on to it.
    if (slot.installed && HasHandler(now)) continue;
    // The disposition before is read first, so that it is in place should
    // a signal come while ours goes in, and again as ours replaces it, so
    // that one installed meanwhile by another thread is the one passed on
    // to. If ours cannot be installed the guard is not there for that signal.
    slot.before = now;
    ours.sa_sigaction = slot.handler;
    slot.installed = sigaction(slot.signal, &ours, &slot.before) == 0;
  }
}

void PutBack() {
  for (Slot& slot : g_slots) {
    struct sigaction now {};
    if (!slot.installed || sigaction(slot.signal, nullptr, &now) != 0 || !IsOurs(slot, now)) {
      continue;  // the application's own is in place, ours beneath it
    }
    struct sigaction replaced {};
    if (sigaction(slot.signal, &slot.before, &replaced) != 0) continue;
    if (!IsOurs(slot, replaced)) {
      // Another thread's went in between the look and the change: it stays.
      sigaction(slot.signal, &replaced, nullptr);
      continue;
    }
    slot.installed = false;
  }
}

}  // namespace

GuardUse::GuardUse() {
  Uses& uses = TheUses();
  std::lock_guard<std::mutex> hold(uses.mutex);
  if (uses.count++ == 0) Install();
}

// No guarded call runs any more: the clocks go (a tick still pending is
// dropped with SIGURG's disposition put back), then the handlers.
GuardUse::~GuardUse() {
  Uses& uses = TheUses();
  std::lock_guard<std::mutex> hold(uses.mutex);
  if (--uses.count != 0) return;
  for (const Clock& clock : uses.clocks) DeleteClock(*clock.guard);
  uses.clocks.clear();
  PutBack();
}

void StartStallClock() {
  FaultGuard& guard = t_fault_guard;
  if (!guard.has_clock && !MakeClock(guard)) return;
  guard.seen_call = guard.calls.load(std::memory_order_relaxed);
  guard.seen_ticks = 0;
  // Before the clock is armed: its tick may come at once.
  guard.ticking.store(true, std::memory_order_relaxed);
  Arm(guard.clock);
}

void SetStallLimitForTest(int milliseconds) {
  g_stall_limit_ms.store(milliseconds, std::memory_order_relaxed);
}

bool QueueStallTickForTest() {
  siginfo_t info{};
  info.si_signo = kTickSignal;
  info.si_code = SI_TIMER;
  info.si_value.sival_ptr = &t_fault_guard;
  return ::syscall(SYS_rt_tgsigqueueinfo, ::getpid(), ::syscall(SYS_gettid), kTickSignal, &info) ==
         0;
}

void GuardAssertions(MDB_env* env) { mdb_env_set_assert(env, OnAssertion); }

}  // namespace lmdb
}  // namespace recfile
