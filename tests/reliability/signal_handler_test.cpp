// An application's own handler for SIGSEGV and SIGBUS, installed before
// the first open, keeps getting the faults that happen outside any call,
// while the faults on damaged pages inside calls never reach it. Its own
// binary: the handler must come before the process's first open.
#include <gtest/gtest.h>
#include <setjmp.h>
#include <sys/mman.h>

#include <csignal>
#include <filesystem>

#include "processes.h"
#include "temp_dir.h"
#include "walk.h"

namespace recfile::reliability {
namespace {

sigjmp_buf g_back;
volatile sig_atomic_t g_seen = 0;

void ApplicationHandler(int signal, siginfo_t*, void*) {
  g_seen = signal;
  siglongjmp(g_back, 1);
}

// Reads a page that may not be read: answers the signal the application's
// handler saw, 0 when none did.
int FaultOutsideACall(int expected) {
  g_seen = 0;
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (expected == SIGBUS) {
    // A page of a file past its end: SIGBUS.
    FILE* empty = tmpfile();
    page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fileno(empty), 0);
  }
  if (sigsetjmp(g_back, 1) == 0) {
    const int value = *static_cast<volatile int*>(page);
    (void)value;
  }
  return g_seen;
}

TEST(SignalHandlerTest, ApplicationHandlerGetsFaultsOutsideCalls) {
  TempDir dir;
  const std::string path = dir.File("damaged.rec");
  std::filesystem::copy_file(RECFILE_RELIABILITY_DATA "/page_fault_on_walk.rec", path);
  ChildEnd end = RunInChild(
      [&] {
        struct sigaction own {};
        own.sa_sigaction = ApplicationHandler;
        own.sa_flags = SA_SIGINFO;
        sigemptyset(&own.sa_mask);
        if (sigaction(SIGSEGV, &own, nullptr) != 0 || sigaction(SIGBUS, &own, nullptr) != 0)
          return 10;
        if (FaultOutsideACall(SIGSEGV) != SIGSEGV) return 11;
        // The first open installs the guard; the walk faults inside LMDB.
        g_seen = 0;
        WalkResult walk = WalkFile(path, RM_MODE_READONLY);
        if (walk.status != RM_IO_ERROR) return 12;
        if (g_seen != 0) return 13;  // a fault inside a call reached the application
        if (FaultOutsideACall(SIGSEGV) != SIGSEGV) return 14;
        if (FaultOutsideACall(SIGBUS) != SIGBUS) return 15;
        return 0;
      },
      20000);
  EXPECT_TRUE(end.exited_with(0)) << end.ToString();
}

}  // namespace
}  // namespace recfile::reliability
