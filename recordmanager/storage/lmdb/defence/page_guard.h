// page_guard.h - LMDB calls that survive a damaged page, in a process the
// library is only a guest in.
//
// LMDB trusts the pages it reads: in a damaged file it follows a page
// number or an offset wherever it leads, and the process ends with SIGSEGV
// or SIGBUS, or LMDB stops it with abort() when one of its own assertions
// about a page fails. Every LMDB call that reads pages therefore runs
// through Guarded(): while it runs, a fault on the calling thread, or a
// failed LMDB assertion, returns from the call with kPageFault instead.
// Only C frames lie between Guarded() and the fault: the call given to it
// must be a plain LMDB call, which owns no C++ object that the jump back
// would skip.
//
// A damaged page can also send LMDB round a loop that never ends (a binary
// search over a page whose count of keys is out of range, for one). A call
// that has run on the processor for kStallSeconds (waiting for the disk or
// a lock does not count) is ended the same way and answers kPageFault. No
// LMDB call does that much work on its own. The stop comes wherever the
// loop is; should it be inside the C library's allocator, which LMDB calls,
// the allocator's lock would stay held, so the limit is long.
//
// What the guard leaves in the process
// ------------------------------------
// The handlers are in place only while the process holds a GuardUse (an
// open file holds one; so does a look into a file): the first one begun
// installs them and the last one ended puts back what it found. The rule:
//  - With no GuardUse alive the library has no handler, no timer and no
//    thread in the process: the dispositions of SIGSEGV, SIGBUS and SIGURG
//    are the ones found when the first began (but see the last point).
//  - While one is alive, the library's handlers for SIGSEGV, SIGBUS (faults)
//    and SIGURG (the stall clock, below) act only on a signal of a guarded
//    call on its own thread. Every other signal - a fault outside a guarded
//    call, on any thread, or one sent with kill - goes to the disposition
//    found before: its handler, with that handler's flags and mask; the
//    default action (a fault then ends the process with that signal, as it
//    would have without the library); nothing for a signal ignored or
//    ignored by default (SIGURG).
//  - When the last GuardUse ends, each disposition that is still the
//    library's is put back as it was found. One that the application
//    replaced meanwhile is left alone: the library's handler stays beneath
//    it, passing on every signal as above, and is not installed again over
//    it by a later GuardUse. An application handler installed while a file
//    is open thus keeps the guard working by passing on the signals it does
//    not handle to the handler its sigaction() replaced, as chained
//    handlers do; one that does not pass them on turns the guard off.
// The one thing that stays is a set of fork handlers (pthread_atfork has
// no undo), registered with the first GuardUse: they keep the guard's own
// lock sound across a fork and forget a forked child's timers, which the
// kernel does not copy. Guarded() must only be called while a GuardUse is
// alive. A thread that
// blocks SIGSEGV or SIGBUS is not guarded (the kernel ends the process on a
// blocked fault), and one that blocks SIGURG has no stall clock.
//
// Why not install the handlers on entry to each guarded call, so that none
// is in place between calls: a guarded call is on the path of every get and
// insert, several per record operation, and sigaction() is a system call.
// Measured with recfile_bench (N = 1e5, flag 0x1000, RMCALL; three rounds
// interleaved with the build before, on a loaded machine; ns per
// operation, median and range):
//                     before            kept while open   per call
//   lookup            972 (899-1021)    861 (723-979)     3864 (3638-3989)
//   walk, per step    639 (631-641)     588 (508-750)     4232 (4187-4319)
//   insert            3505 (3439-4434)  3465 (3272-4293)  16579 (16023-16869)
// Dispositions are one per process, so per-call handlers would be in place
// for other threads' faults anyway whenever one thread is inside a call:
// they would need the same passing on.
//
// The stall clock
// ---------------
// Each thread that runs a guarded call gets a processor-time timer of its
// own (timer_create with CLOCK_THREAD_CPUTIME_ID, delivering SIGURG to that
// thread), made with its first guarded call and deleted when the last
// GuardUse ends or the thread ends: no thread watches. The timer is not
// armed and disarmed by every call: two timer_settime() calls per guarded
// call took lookups to 5553 (5515-5754) ns, a walk's steps to 6192
// (6111-6490) and inserts to 24865 (23580-25063) in the same runs. Instead
// it ticks every quarter of the limit of processor time, and is started
// again by the first guarded call after a tick that found the thread
// outside one. A tick that finds the thread inside a guarded call counts
// for that call; a call that sees kTicksToStop ticks of its own, counted
// from its start or from the first tick that found it, is ended: after
// between kStallSeconds and 1.25 times that of its processor time. A tick
// is thus never aimed at a call: it counts for the call running when it
// comes, and one that comes late, after the call whose time it measured has
// ended, counts as the first tick of the call it finds, or is dropped
// between calls. A thread that leaves the library for work of its own gets
// at most one more tick (SA_RESTART: its system calls go on), and none once
// the last GuardUse has ended. SIGURG, because the kernel's own use of it
// is rare (a socket's urgent data, passed on like any other signal) and
// its default action is to ignore it: a tick still pending when the
// dispositions are put back is dropped (or goes to the application's own
// SIGURG handler, if it has one).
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
#include <setjmp.h>
#include <time.h>

#include <atomic>
#include <cstdint>

namespace recfile {
namespace lmdb {

// What a guarded LMDB call answers when it faulted; outside LMDB's own
// codes (MDB_KEYEXIST -30799 to MDB_LAST_ERRCODE).
constexpr int kPageFault = -30600;

// Processor time one guarded call may take before it is ended.
constexpr int kStallSeconds = 5;
// The stall clock's ticks a call must see to be ended, a quarter of the
// limit apart.
constexpr int kTicksToStop = 4;

// While one exists in the process, the guard's handlers are installed (see
// above); they are put back as found when the last one ends. Open files and
// anything else that makes guarded calls hold one for as long as they may.
class GuardUse {
 public:
  GuardUse();
  ~GuardUse();
  GuardUse(const GuardUse&) = delete;
  GuardUse& operator=(const GuardUse&) = delete;
};

// The guarded call running on this thread, if any, and its stall clock.
// Written by Guarded() and the handlers on the thread itself; the last
// GuardUse's end resets the clock fields of threads outside any call.
struct FaultGuard {
  sigjmp_buf* jump = nullptr;
  std::atomic<uint32_t> calls{0};  // outermost guarded calls begun
  // Whether the clock is armed or its tick not yet handled: a call finding
  // it false starts it.
  std::atomic<bool> ticking{false};
  bool has_clock = false;
  timer_t clock{};
  uint32_t seen_call = 0;  // the call the clock's ticks are counted for
  int seen_ticks = 0;
  // Whether the last call that answered kPageFault was ended by the stall
  // clock rather than by a fault.
  bool stalled = false;
};
// Initial-exec: the handler reads it without calling into the dynamic
// loader, which may allocate.
extern thread_local FaultGuard t_fault_guard __attribute__((tls_model("initial-exec")));

// Starts this thread's stall clock (making it first if need be), counting
// for the call now running. Where no clock can be had, calls go unwatched.
void StartStallClock();
// For tests: the processor time after which a call is ended, from the
// next start of a thread's clock.
void SetStallLimitForTest(int milliseconds);
// For tests: queues to this thread a tick exactly like its clock's. False
// when it could not be queued.
bool QueueStallTickForTest();

// Makes a failed LMDB assertion in `env` end the guarded call instead of
// the process (outside a guarded call LMDB aborts as before).
void GuardAssertions(MDB_env* env);

// Runs `call` (a lambda around one LMDB call, answering its int) under the
// guard. Answers what the call answered, or kPageFault.
// REQUIRES: a GuardUse alive in the process.
template <typename Call>
__attribute__((noinline)) int Guarded(const Call& call) {
  FaultGuard& guard = t_fault_guard;
  sigjmp_buf* const outer = guard.jump;
  if (outer == nullptr) {
    // Only this thread writes it: no read-modify-write needed.
    guard.calls.store(guard.calls.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (!guard.ticking.load(std::memory_order_relaxed)) StartStallClock();
  }
  sigjmp_buf jump;
  // The signal mask is not saved: the handlers run with the mask of the
  // code they interrupt (SA_NODEFER, no mask of their own), so the mask
  // after the jump is the mask before the call.
  if (sigsetjmp(jump, 0) != 0) {
    guard.jump = outer;
    return kPageFault;
  }
  guard.jump = &jump;
  // The handler reads it on this thread: the store must come before the
  // call's first instruction, even where the call is inlined.
  std::atomic_signal_fence(std::memory_order_seq_cst);
  const int rc = call();
  std::atomic_signal_fence(std::memory_order_seq_cst);
  guard.jump = outer;
  return rc;
}

}  // namespace lmdb
}  // namespace recfile

#endif  // RECFILE_STORAGE_LMDB_PAGE_GUARD_H
