// page_guard.cpp - the signal handlers and the assertion callback behind
// Guarded() (page_guard.h).
#include "page_guard.h"

#include <pthread.h>
#include <signal.h>

#include <mutex>

namespace recfile {
namespace lmdb {

thread_local FaultGuard t_fault_guard __attribute__((tls_model("initial-exec")));

namespace {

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
  // Only a fault of this thread's own guarded call is caught: a signal
  // sent from outside is the sender's business.
  if (guard.jump != nullptr && info != nullptr && info->si_code > 0) {
    sigjmp_buf* const jump = guard.jump;
    guard.jump = nullptr;
    siglongjmp(*jump, 1);
  }
  PassOn(signal, info, context);
}

void OnAssertion(MDB_env*, const char*) {
  FaultGuard& guard = t_fault_guard;
  if (guard.jump != nullptr) {
    sigjmp_buf* const jump = guard.jump;
    guard.jump = nullptr;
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

}  // namespace

void InstallFaultHandlers() {
  static std::once_flag once;
  std::call_once(once, Install);
}

void GuardAssertions(MDB_env* env) { mdb_env_set_assert(env, OnAssertion); }

}  // namespace lmdb
}  // namespace recfile
