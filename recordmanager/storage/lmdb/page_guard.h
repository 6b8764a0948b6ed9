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
// What kPageFault leaves behind: LMDB stopped in the middle of its work.
// A read transaction may still be reset or aborted (that touches only its
// reader slot); a write transaction may not be aborted (LMDB may have
// linked cursors on the stack it jumped out of into the transaction, and
// aborting frees them): LmdbStorage abandons it instead (writer_lock.cpp).
// Either way the environment is not used for further work: the file
// answers RM_IO_ERROR until it is closed.
#ifndef RECFILE_STORAGE_LMDB_PAGE_GUARD_H
#define RECFILE_STORAGE_LMDB_PAGE_GUARD_H

#include <lmdb.h>
#include <setjmp.h>

namespace recfile {
namespace lmdb {

// What a guarded LMDB call answers when it faulted; outside LMDB's own
// codes (MDB_KEYEXIST -30799 to MDB_LAST_ERRCODE).
constexpr int kPageFault = -30600;

// The guarded call running on this thread, if any. Set only by Guarded().
struct FaultGuard {
  sigjmp_buf* jump = nullptr;
};
// Initial-exec: the handler reads it without calling into the dynamic
// loader, which may allocate.
extern thread_local FaultGuard t_fault_guard __attribute__((tls_model("initial-exec")));

// Installs the signal handlers, once per process; every later call does
// nothing. Called before an environment is made.
void InstallFaultHandlers();

// Makes a failed LMDB assertion in `env` end the guarded call instead of
// the process (outside a guarded call LMDB aborts as before).
void GuardAssertions(MDB_env* env);

// Runs `call` (a lambda around one LMDB call, answering its int) under the
// guard. Answers what the call answered, or kPageFault.
template <typename Call>
__attribute__((noinline)) int Guarded(const Call& call) {
  FaultGuard& guard = t_fault_guard;
  sigjmp_buf* const outer = guard.jump;
  sigjmp_buf jump;
  // The signal mask is not saved: the handlers run with the mask of the
  // code they interrupt (SA_NODEFER, no mask of their own), so the mask
  // after the jump is the mask before the call.
  if (sigsetjmp(jump, 0) != 0) {
    guard.jump = outer;
    return kPageFault;
  }
  guard.jump = &jump;
  const int rc = call();
  guard.jump = outer;
  return rc;
}

}  // namespace lmdb
}  // namespace recfile

#endif  // RECFILE_STORAGE_LMDB_PAGE_GUARD_H
