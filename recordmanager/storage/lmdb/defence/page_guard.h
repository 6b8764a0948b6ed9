// page_guard.h - LMDB calls that survive a damaged page.
//
// LMDB trusts the pages it reads: in a damaged file it follows a page
// number or an offset wherever it leads, and the process ends with SIGSEGV
// or SIGBUS, or LMDB stops it with abort() when one of its own assertions
// about a page fails. Every LMDB call that reads pages therefore runs
// through Guarded(): while it runs, a fault on the calling thread, or a
// failed LMDB assertion, returns from the call with kPageFault instead.
//
// The guard is in force only inside Guarded(), and only on the thread
// running it. The handlers for SIGSEGV and SIGBUS are installed once per
// process, before the first environment is made; every signal that does
// not come from inside a guarded call (on any thread, or sent with kill)
// is passed to the handler that was installed before them, with that
// handler's flags and mask, so that an application's own handlers work as
// they did. An application that installs its own handler for either
// signal after the first open keeps the guard working by passing on the
// signals it does not handle to the handler its sigaction() replaced.
//
// Only C frames lie between Guarded() and the fault: the call given to it
// must be a plain LMDB call, which owns no C++ object that the jump back
// would skip.
//
// A damaged page can also send LMDB round a loop that never ends (a
// binary search over a page whose count of keys is out of range, for
// one). A watchdog thread, started with the first guarded call, looks
// every second at the threads inside one: a call that has run on the
// processor for kStallSeconds (waiting for the disk or a lock does not
// count) is ended the same way, by a SIGSEGV the watchdog queues to its
// thread (sigqueue's code, this process, a value of its own), and
// answers kPageFault. No LMDB call does that much work on its own. The
// stop comes wherever the loop is; should it be inside the C library's
// allocator, which LMDB calls, the allocator's lock would stay held, so
// the limit is long. A queued signal that comes after its call ended is
// dropped. An application handler installed after ours sees that signal
// first, as it sees faults, and should pass it on like them.
//
// What kPageFault leaves behind: LMDB stopped in the middle of its work.
// A read transaction may still be reset or aborted (that touches only its
// reader slot); a write transaction may not be aborted (LMDB may have
// linked cursors on the stack it jumped out of into the transaction, and
// aborting frees them): LmdbStorage abandons it instead (abandon.cpp).
// Either way the environment is not used for further work: the file
// answers RM_IO_ERROR until it is closed.
#ifndef RECFILE_STORAGE_LMDB_PAGE_GUARD_H
#define RECFILE_STORAGE_LMDB_PAGE_GUARD_H

#include <lmdb.h>
#include <pthread.h>
#include <setjmp.h>

#include <atomic>
#include <cstdint>

namespace recfile {
namespace lmdb {

// What a guarded LMDB call answers when it faulted; outside LMDB's own
// codes (MDB_KEYEXIST -30799 to MDB_LAST_ERRCODE).
constexpr int kPageFault = -30600;

// Processor time one guarded call may take before the watchdog ends it.
constexpr int kStallSeconds = 5;

// The guarded call running on this thread, if any. Set only by Guarded().
// The watchdog reads `calls` and `inside` from its own thread.
struct FaultGuard {
  sigjmp_buf* jump = nullptr;
  std::atomic<uint32_t> calls{0};  // outermost guarded calls begun
  std::atomic<bool> inside{false};
  uint32_t watched = 0;  // the watch this thread is known to (see WatchThisThread)
  // Whether the last call that answered kPageFault was ended by the
  // watchdog rather than by a fault.
  bool stalled = false;
};
// Initial-exec: the handler reads it without calling into the dynamic
// loader, which may allocate.
extern thread_local FaultGuard t_fault_guard __attribute__((tls_model("initial-exec")));

// Installs the signal handlers, once per process; every later call does
// nothing. Called before an environment is made.
void InstallFaultHandlers();

// Which watch threads are known to: it changes in a forked child, whose
// threads (and watchdog) are gone.
extern std::atomic<uint32_t> g_watch;
// Makes the watchdog look at this thread, starting it if need be.
void WatchThisThread();
// For tests: the processor time after which the watchdog ends a call.
void SetStallLimitForTest(int milliseconds);
// Queues the watchdog's stop to `thread` for its outermost guarded call
// number `call` (its FaultGuard::calls when the call was seen). The stop
// ends that call only: one that arrives after it ended is dropped, even
// when the thread is inside another guarded call by then. False when the
// signal could not be queued.
bool SendStallSignal(pthread_t thread, uint32_t call);

// Makes a failed LMDB assertion in `env` end the guarded call instead of
// the process (outside a guarded call LMDB aborts as before).
void GuardAssertions(MDB_env* env);

// Runs `call` (a lambda around one LMDB call, answering its int) under the
// guard. Answers what the call answered, or kPageFault.
template <typename Call>
__attribute__((noinline)) int Guarded(const Call& call) {
  FaultGuard& guard = t_fault_guard;
  sigjmp_buf* const outer = guard.jump;
  if (outer == nullptr) {
    if (guard.watched != g_watch.load(std::memory_order_relaxed)) WatchThisThread();
    // Only this thread writes them: no read-modify-write needed.
    guard.calls.store(guard.calls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    guard.inside.store(true, std::memory_order_relaxed);
  }
  sigjmp_buf jump;
  // The signal mask is not saved: the handlers run with the mask of the
  // code they interrupt (SA_NODEFER, no mask of their own), so the mask
  // after the jump is the mask before the call.
  if (sigsetjmp(jump, 0) != 0) {
    guard.jump = outer;
    if (outer == nullptr) guard.inside.store(false, std::memory_order_relaxed);
    return kPageFault;
  }
  guard.jump = &jump;
  // The handler reads it on this thread: the store must come before the
  // call's first instruction, even where the call is inlined.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const int rc = call();
  std::atomic_signal_fence(std::memory_order_seq_cst);
  guard.jump = outer;
  if (outer == nullptr) guard.inside.store(false, std::memory_order_relaxed);
  return rc;
}

}  // namespace lmdb
}  // namespace recfile

#endif  // RECFILE_STORAGE_LMDB_PAGE_GUARD_H
