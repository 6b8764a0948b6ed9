// The library as a guest in an application's process: faults outside any
// call reach the application's handler, installed before the first open or
// after it, or the default action; faults on damaged pages inside calls
// never reach it; and using a sound file leaves the process with the
// threads, timers and signal dispositions it had. Each test runs in a child
// of its own, whose first open is its own.
#include <dirent.h>
#include <gtest/gtest.h>
#include <setjmp.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "processes.h"
#include "temp_dir.h"
#include "test_records.h"
#include "walk.h"

namespace recfile::reliability {
namespace {

constexpr int kChildTimeoutMs = 20000;

sigjmp_buf g_back;
volatile sig_atomic_t g_seen = 0;    // the signal the application's handler took
volatile sig_atomic_t g_passed = 0;  // signals it passed on, as not its own
volatile sig_atomic_t g_own = 0;     // whether a fault of its own is expected
struct sigaction g_replaced[NSIG];   // what its sigaction() replaced

void ApplicationHandler(int signal, siginfo_t*, void*) {
  g_seen = signal;
  siglongjmp(g_back, 1);
}

// An application handler that passes on what it does not expect, as
// chained handlers do.
void ChainingHandler(int signal, siginfo_t* info, void* context) {
  if (g_own) {
    g_seen = signal;
    siglongjmp(g_back, 1);
  }
  ++g_passed;
  const struct sigaction& next = g_replaced[signal];
  if ((next.sa_flags & SA_SIGINFO) != 0) {
    next.sa_sigaction(signal, info, context);
  } else if (next.sa_handler != SIG_DFL && next.sa_handler != SIG_IGN) {
    next.sa_handler(signal);
  } else {
    std::signal(signal, SIG_DFL);  // the fault comes again, with the default action
  }
}

bool Install(void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction own {};
  own.sa_sigaction = handler;
  own.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&own.sa_mask);
  return sigaction(SIGSEGV, &own, &g_replaced[SIGSEGV]) == 0 &&
         sigaction(SIGBUS, &own, &g_replaced[SIGBUS]) == 0;
}

bool HandlerIs(int signal, void (*handler)(int, siginfo_t*, void*)) {
  struct sigaction now {};
  return sigaction(signal, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) != 0 &&
         now.sa_sigaction == handler;
}

// Reads memory that may not be read: a page that may not be touched
// (SIGSEGV) or a page of a file past its end (SIGBUS).
void Fault(int signal) {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (signal == SIGBUS) {
    FILE* empty = tmpfile();
    page = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fileno(empty), 0);
  }
  const int value = *static_cast<volatile int*>(page);
  (void)value;
}

// A fault outside any call, caught by the application's handler: answers
// the signal it saw, 0 when none did.
int FaultOutsideACall(int signal) {
  g_seen = 0;
  g_own = 1;
  if (sigsetjmp(g_back, 1) == 0) Fault(signal);
  g_own = 0;
  return g_seen;
}

// A damaged file, and a sound one that each child makes itself: the test
// process does not use the library, so that each child starts as an
// application that never did.
class DamagedFileTest : public testing::Test {
 protected:
  DamagedFileTest() {
    std::filesystem::copy_file(RECFILE_RELIABILITY_DATA "/page_fault_on_walk.rec", damaged_);
  }
  bool MakeSound() { return CreateTestFile(sound_, 0) == RM_OK; }
  TempDir dir_;
  const std::string damaged_ = dir_.File("damaged.rec");
  const std::string sound_ = dir_.File("sound.rec");
};

TEST_F(DamagedFileTest, HandlerInstalledBeforeTheFirstOpen) {
  ChildEnd end = RunInChild(
      [&] {
        if (!Install(ApplicationHandler)) return 10;
        if (FaultOutsideACall(SIGSEGV) != SIGSEGV) return 11;
        // The first open installs the guard; the walk faults inside LMDB.
        g_seen = 0;
        if (WalkFile(damaged_, RM_MODE_READONLY).status != RM_IO_ERROR) return 12;
        if (g_seen != 0) return 13;  // a fault inside a call reached the application
        if (FaultOutsideACall(SIGSEGV) != SIGSEGV) return 14;
        if (FaultOutsideACall(SIGBUS) != SIGBUS) return 15;
        // While a file is open, too.
        OpenFile file;
        if (!MakeSound() || file.Open(sound_) != RM_OK) return 16;
        if (FaultOutsideACall(SIGSEGV) != SIGSEGV || FaultOutsideACall(SIGBUS) != SIGBUS) return 17;
        return 0;
      },
      kChildTimeoutMs);
  EXPECT_TRUE(end.exited_with(0)) << end.ToString();
}

// Installed once the guard's handlers are in place, and passing on what it
// does not handle: the guard keeps working beneath it, the last close
// leaves it in place, and a later open installs nothing over it.
TEST_F(DamagedFileTest, ChainedHandlerInstalledWhileAFileIsOpen) {
  ChildEnd end = RunInChild(
      [&] {
        OpenFile file;
        if (!MakeSound() || file.Open(sound_) != RM_OK) return 10;
        if (!Install(ChainingHandler)) return 11;
        if (FaultOutsideACall(SIGSEGV) != SIGSEGV || FaultOutsideACall(SIGBUS) != SIGBUS) return 12;
        for (int round = 0; round < 2; ++round) {
          g_passed = 0;
          if (WalkFile(damaged_, RM_MODE_READONLY).status != RM_IO_ERROR) return 13;
          if (g_passed == 0) return 14;  // the fault went round the application's handler
          if (file.Close() != RM_OK) return 15;
          if (!HandlerIs(SIGSEGV, ChainingHandler) || !HandlerIs(SIGBUS, ChainingHandler))
            return 16;
          if (FaultOutsideACall(SIGSEGV) != SIGSEGV) return 17;
          if (file.Open(sound_) != RM_OK) return 18;
        }
        return 0;
      },
      kChildTimeoutMs);
  EXPECT_TRUE(end.exited_with(0)) << end.ToString();
}

// Installed after the last close put the dispositions back: the next open
// puts the guard over it and passes it every fault outside a call, and its
// close leaves the application's handler as it was.
TEST_F(DamagedFileTest, HandlerInstalledAfterTheLastClose) {
  ChildEnd end = RunInChild(
      [&] {
        if (!MakeSound() || !WalkFile(sound_).clean()) return 10;
        if (!Install(ApplicationHandler)) return 11;
        OpenFile file;
        if (file.Open(sound_) != RM_OK) return 12;
        if (HandlerIs(SIGSEGV, ApplicationHandler)) return 13;  // the guard is over it
        g_seen = 0;
        if (WalkFile(damaged_, RM_MODE_READONLY).status != RM_IO_ERROR) return 14;
        if (g_seen != 0) return 15;
        if (FaultOutsideACall(SIGSEGV) != SIGSEGV || FaultOutsideACall(SIGBUS) != SIGBUS) return 16;
        if (file.Close() != RM_OK) return 17;
        if (!HandlerIs(SIGSEGV, ApplicationHandler) || !HandlerIs(SIGBUS, ApplicationHandler))
          return 18;
        return FaultOutsideACall(SIGSEGV) == SIGSEGV ? 0 : 19;
      },
      kChildTimeoutMs);
  EXPECT_TRUE(end.exited_with(0)) << end.ToString();
}

// Without a handler of the application's, a fault outside any call ends
// the process with that signal, whether a file is open, closed again, or
// the fault is a signal sent to the process. (Under AddressSanitizer its
// own handler was there first: it reports the fault and stops the child.)
TEST_F(DamagedFileTest, DefaultActionOutsideCalls) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr bool kSanitizerHandler = true;
#else
  constexpr bool kSanitizerHandler = false;
#endif
  struct Case {
    int signal;
    bool file_open;
    bool sent;
  };
  for (const Case c :
       {Case{SIGSEGV, true, false}, Case{SIGBUS, true, false}, Case{SIGSEGV, false, false},
        Case{SIGBUS, false, false}, Case{SIGSEGV, true, true}}) {
    ChildEnd end = RunInChild(
        [&] {
          const struct rlimit no_core {};
          setrlimit(RLIMIT_CORE, &no_core);
          // A damaged file met first: the guard has been in use.
          if (WalkFile(damaged_, RM_MODE_READONLY).status != RM_IO_ERROR) return 10;
          OpenFile file;
          if (!MakeSound() || file.Open(sound_) != RM_OK) return 11;
          if (!c.file_open && file.Close() != RM_OK) return 12;
          if (c.sent) {
            kill(getpid(), c.signal);
          } else {
            Fault(c.signal);
          }
          return 13;
        },
        kChildTimeoutMs);
    EXPECT_TRUE(end.kind == ChildEnd::kSignaled && end.code == (kSanitizerHandler ? 0 : c.signal))
        << "signal " << c.signal << (c.file_open ? ", file open" : ", file closed")
        << (c.sent ? ", sent" : "") << ": " << end.ToString();
  }
}

// What the library could leave behind in the process.
struct ProcessState {
  int threads = 0;
  std::string timers;  // the process's timers as the kernel lists them
  struct sigaction actions[3] = {};

  static ProcessState Now() {
    ProcessState state;
    if (DIR* tasks = opendir("/proc/self/task")) {
      while (const dirent* entry = readdir(tasks)) state.threads += entry->d_name[0] != '.';
      closedir(tasks);
    }
    std::ifstream timers("/proc/self/timers");
    std::ostringstream text;
    text << timers.rdbuf();
    state.timers = text.str();
    int i = 0;
    for (int signal : {SIGSEGV, SIGBUS, SIGURG}) sigaction(signal, nullptr, &state.actions[i++]);
    return state;
  }
  // Empty when the same; else what differs.
  std::string Differences(const ProcessState& before) const {
    std::string differ;
    if (threads != before.threads) differ += "threads; ";
    if (timers != before.timers) differ += "timers: " + timers + "; ";
    // The C library adds SA_RESTORER to every disposition it sets, the
    // default one put back included; the kernel's first has none.
    constexpr int kRestorer = 0x04000000;
    for (int i = 0; i < 3; ++i) {
      if (actions[i].sa_sigaction != before.actions[i].sa_sigaction ||
          (actions[i].sa_flags & ~kRestorer) != (before.actions[i].sa_flags & ~kRestorer)) {
        differ += "disposition " + std::to_string(i) + "; ";
      }
    }
    return differ;
  }
};

// Open, insert, get and close of a sound file, in both kinds of map, with
// the application's own handler in place or none: nothing of the library
// stays - no thread, no timer, no disposition changed.
TEST_F(DamagedFileTest, SoundFileLeavesTheProcessAsItFoundIt) {
  for (const int flags : {0, RM_FILE_NOSYNC}) {
    for (const bool own_handler : {false, true}) {
      const std::string path = dir_.File("fresh.rec");
      ChildEnd end = RunInChild(
          [&] {
            if (own_handler && !Install(ApplicationHandler)) return 10;
            const ProcessState before = ProcessState::Now();
            if (CreateTestFile(path, static_cast<int16_t>(flags)) != RM_OK) return 11;
            OpenFile file;
            if (file.Open(path) != RM_OK) return 12;
            TestRecord record = MakeRecord(1, 1);
            if (file.Insert(&record) != RM_OK) return 13;
            if (file.GetById(1, &record) != RM_OK || record != MakeRecord(1, 1)) return 14;
            if (file.Close() != RM_OK) return 15;
            const std::string differ = ProcessState::Now().Differences(before);
            if (!differ.empty()) {
              std::fprintf(stderr, "left behind: %s\n", differ.c_str());
              return 16;
            }
            return 0;
          },
          kChildTimeoutMs);
      EXPECT_TRUE(end.exited_with(0))
          << "flags " << flags << (own_handler ? ", own handler" : "") << ": " << end.ToString();
    }
  }
}

}  // namespace
}  // namespace recfile::reliability
