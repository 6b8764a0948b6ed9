// The damaged-file defences where the process's surroundings take away
// what they lean on: no /proc (a container or chroot that does not mount
// it) and process_vm_readv refused (a seccomp sandbox). A damaged value
// that points past the end of the file must still answer a status, never
// end the process with SIGBUS.
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include "processes.h"
#include "rmcall.h"
#include "temp_dir.h"
#include "walk.h"

namespace recfile::reliability {
namespace {

constexpr int kChildTimeoutMs = 120000;
constexpr int kCannotHideProc = 77;

// Both damaged files the fuzzers and the random damage found: an index
// entry whose value lies past the end of the file (reached by a walk), and
// a value of the file's own marker that does (reached by the look before
// the open). Answers 0 when each answers its status, else what went wrong.
int DamagedFilesAnswerStatuses() {
  TempDir dir;
  const std::string index = dir.File("index.rec");
  const std::string meta = dir.File("meta.rec");
  std::filesystem::copy_file(RECFILE_RELIABILITY_DATA "/index_value_outside_file.rec", index);
  std::filesystem::copy_file(RECFILE_FUZZ_REGRESSIONS "/fuzz_open_file/meta_value_outside_file",
                             meta);
  const WalkResult walk = WalkFile(index, RM_MODE_READONLY);
  if (walk.status != RM_IO_ERROR || walk.failed_call.find("key 2") == std::string::npos) {
    std::fprintf(stderr, "the damaged index: %s\n", walk.Summary().c_str());
    return 1;
  }
  const WalkResult look = WalkFile(meta, RM_MODE_READONLY);
  if (look.status != RM_NOT_A_RECORD_FILE && look.status != RM_IO_ERROR) {
    std::fprintf(stderr, "the damaged marker: %s\n", look.Summary().c_str());
    return 2;
  }
  return 0;
}

TEST(EnvironmentTest, WithoutProcDamagedValuesAnswerAStatus) {
  const ChildEnd end = RunInChild(
      [] {
        // A mount namespace of the child's own, with /proc taken away.
        if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
          return kCannotHideProc;
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
          return kCannotHideProc;
        }
        if (::umount2("/proc", MNT_DETACH) != 0 &&
            ::mount("none", "/proc", "tmpfs", 0, "size=16k") != 0) {
          return kCannotHideProc;
        }
        if (::access("/proc/self/maps", R_OK) == 0) return kCannotHideProc;
        return DamagedFilesAnswerStatuses();
      },
      kChildTimeoutMs);
  if (end.exited_with(kCannotHideProc)) {
    GTEST_SKIP() << "cannot make a mount namespace without /proc here (needs root or user "
                    "namespaces)";
  }
  EXPECT_TRUE(end.exited_with(0)) << end.ToString();
}

// Run by the next test in a process of its own, with the preload in force.
TEST(EnvironmentTest, DISABLED_DamagedFilesUnderTheRefusingPreload) {
  char byte = 0;
  iovec local{&byte, 1}, remote{&byte, 1};
  ASSERT_EQ(::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0), -1)
      << "the preload is not in force";
  const ChildEnd end = RunInChild(DamagedFilesAnswerStatuses, kChildTimeoutMs);
  EXPECT_TRUE(end.exited_with(0)) << end.ToString();
}

TEST(EnvironmentTest, WithProcessVmReadvRefusedDamagedValuesAnswerAStatus) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const char* asan = ::getenv("ASAN_OPTIONS");
  const std::string asan_before = asan != nullptr ? asan : "";
  // A sanitizer's runtime wants to be loaded first; the preload is a plain
  // C library that needs nothing of it.
  const std::string asan_now =
      asan_before + (asan_before.empty() ? "" : ":") + "verify_asan_link_order=0";
  ::setenv("ASAN_OPTIONS", asan_now.c_str(), 1);
  ::setenv("LD_PRELOAD", RECFILE_REFUSE_VM_READV, 1);
  std::string output;
  const ChildEnd end =
      RunProgram({self, "--gtest_also_run_disabled_tests",
                  "--gtest_filter=EnvironmentTest.DISABLED_DamagedFilesUnderTheRefusingPreload"},
                 &output, kChildTimeoutMs);
  ::unsetenv("LD_PRELOAD");
  if (asan != nullptr) {
    ::setenv("ASAN_OPTIONS", asan_before.c_str(), 1);
  } else {
    ::unsetenv("ASAN_OPTIONS");
  }
  EXPECT_TRUE(end.exited_with(0)) << end.ToString() << "\n" << output;
}

}  // namespace
}  // namespace recfile::reliability
