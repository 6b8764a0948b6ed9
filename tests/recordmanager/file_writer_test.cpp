// file_writer_test.cpp - the writers' gate every change of a local file
// passes: exclusion among threads and processes, a dead holder's gate
// taken over, waiters served in line, the gate file beside the data file
// and nothing anywhere else, the gate reaching a writer in another mount
// namespace, gate files that are not to be trusted, a gate removed by
// hand, a user who may only read the file, and earlier builds' writers
// beside this build's.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "old_gate_protocol.h"
#include "rm_test_support.h"
#include "writer_gate.h"

namespace recfile {
namespace test {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

std::set<std::string> Entries(const std::string& folder) {
  std::set<std::string> names;
  if (DIR* dir = ::opendir(folder.c_str())) {
    while (dirent* e = ::readdir(dir)) names.insert(e->d_name);
    ::closedir(dir);
  }
  return names;
}

// Runs `child` in a forked process and answers its exit code.
template <typename Child>
int InChild(Child child) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(child());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

class FileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() + "/data";
    std::ofstream(path_) << "record file stand-in";
    ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
    gate_ = path_ + "-gate";
  }

  bool GateExists() const { return ::access(gate_.c_str(), F_OK) == 0; }
  // Whether `waiter`, waiting up to `bound` on another thread, takes the
  // writer that `holder` holds and lets go of a moment later.
  static bool TakenOnceFreed(LocalWriterGate& holder, LocalWriterGate& waiter, milliseconds bound) {
    bool taken = false;
    std::thread waiting([&] {
      taken = waiter.Lock(bound);
      if (taken) waiter.Unlock();
    });
    std::this_thread::sleep_for(milliseconds(20));
    holder.Unlock();
    waiting.join();
    return taken;
  }

  test::TempDir dir_;
  std::string path_;
  std::string gate_;
};

TEST_F(FileWriterTest, OneHolderAtATimeAmongOpensAndThreads) {
  LocalWriterGate a(path_, true);
  LocalWriterGate b(path_, true);
  ASSERT_TRUE(GateExists());
  ASSERT_TRUE(a.Lock(milliseconds(0)));
  EXPECT_FALSE(b.Lock(milliseconds(0)));
  bool other_thread = true;
  std::thread([&] { other_thread = b.Lock(milliseconds(20)); }).join();
  EXPECT_FALSE(other_thread);
  a.Unlock();
  std::thread([&] {
    other_thread = b.Lock(milliseconds(0));
    if (other_thread) b.Unlock();
  }).join();
  EXPECT_TRUE(other_thread);
  // A waiter gets the writer once its holder lets go within the bound.
  ASSERT_TRUE(a.Lock(milliseconds(0)));
  EXPECT_TRUE(TakenOnceFreed(a, b, milliseconds(10000)));
}

TEST_F(FileWriterTest, AHolderThatDiesLeavesTheWriterToTheNext) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    LocalWriterGate w(path_, true);
    const char taken = w.Lock(milliseconds(0)) ? 'y' : 'n';
    if (::write(ready[1], &taken, 1) != 1) ::_exit(1);
    ::pause();  // killed holding the writer
    ::_exit(0);
  }
  char taken = 0;
  ASSERT_EQ(::read(ready[0], &taken, 1), 1);
  ASSERT_EQ(taken, 'y');
  LocalWriterGate next(path_, true);
  EXPECT_FALSE(next.Lock(milliseconds(0)));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_TRUE(next.Lock(milliseconds(0)));
  next.Unlock();
  ASSERT_TRUE(next.Lock(milliseconds(0)));
  next.Unlock();
}

// Waiters wait in line: one that dies at its head, trying the writer,
// leaves the line to the next, which takes the writer once it is freed.
TEST_F(FileWriterTest, AWaiterThatDiesWaitingLeavesTheLineToTheNext) {
  LocalWriterGate holder(path_, true);
  ASSERT_TRUE(holder.Lock(milliseconds(0)));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    LocalWriterGate w(path_, true);
    if (::write(ready[1], "w", 1) != 1) ::_exit(1);
    w.Lock(milliseconds(60000));  // killed while waiting
    ::_exit(0);
  }
  char sign = 0;
  ASSERT_EQ(::read(ready[0], &sign, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  std::this_thread::sleep_for(milliseconds(100));  // at the head by now
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  LocalWriterGate next(path_, true);
  EXPECT_TRUE(TakenOnceFreed(holder, next, milliseconds(5000)));
  // Several waiters in line are all served, in some order.
  ASSERT_TRUE(holder.Lock(milliseconds(0)));
  std::vector<std::unique_ptr<LocalWriterGate>> opens;
  std::vector<std::thread> waiters;
  std::atomic<int> served{0};
  for (int i = 0; i < 4; ++i) opens.push_back(std::make_unique<LocalWriterGate>(path_, true));
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      if (!opens[i]->Lock(milliseconds(5000))) return;
      ++served;
      opens[i]->Unlock();
    });
  }
  std::this_thread::sleep_for(milliseconds(20));
  holder.Unlock();
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(served.load(), 4);
}

// The gate lives beside the data file, open to those who may write it,
// and goes with the last close; nothing is ever made in /dev/shm. The
// same through RMCALL on a record file, synced and not.
TEST_F(FileWriterTest, TheGateFileIsAllThereIsAndTheLastCloseRemovesIt) {
  const std::set<std::string> shm = Entries("/dev/shm");
  std::vector<std::string> ours = {OldBuildOpen::ObjectPath(path_)};
  {
    LocalWriterGate a(path_, true);
    struct stat st;
    ASSERT_EQ(::stat(gate_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "a 0644 file's writers: its owner";
    {
      LocalWriterGate b(path_, true);
      ASSERT_TRUE(b.Lock(milliseconds(0)));
      b.Unlock();
    }
    EXPECT_TRUE(GateExists()) << "another open still uses it";
  }
  EXPECT_FALSE(GateExists());
  LocalWriterGate reader(path_, false);  // reads only: no gate at all
  EXPECT_FALSE(GateExists());

  for (uint16_t flags : {uint16_t{0}, uint16_t{0x1000}}) {
    const std::string file = dir_.path() + "/people" + std::to_string(flags) + ".dat";
    ASSERT_EQ(CreateFile(file, PeopleLayout(flags)), RM_OK);
    ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
    ours.push_back(OldBuildOpen::ObjectPath(file));
    Caller c;
    ASSERT_EQ(c.Open(file), RM_OK);
    ASSERT_EQ(c.Insert(Person(1, "Ada", 1)), RM_OK);
    struct stat st;
    ASSERT_EQ(::stat((file + "-gate").c_str(), &st), 0) << flags;
    EXPECT_EQ(st.st_mode & 07777, 0660u) << flags;
    ASSERT_EQ(c.Close(), RM_OK);
    EXPECT_EQ(::access((file + "-gate").c_str(), F_OK), -1) << flags;
  }
  // Other programs on this machine may make objects meanwhile (servers,
  // earlier builds on their own files): none of them is ours.
  for (const std::string& name : Entries("/dev/shm")) {
    if (shm.count(name) != 0) continue;
    const bool other_file = name.rfind("recfile-gate-", 0) == 0 &&
                            std::find(ours.begin(), ours.end(), "/dev/shm/" + name) == ours.end();
    EXPECT_TRUE(other_file || name.rfind("PostgreSQL.", 0) == 0) << name;
  }
  for (const std::string& object : ours) EXPECT_NE(::access(object.c_str(), F_OK), 0) << object;
}

// A gate name another user could have planted, or that others may write,
// is refused with RM_ACCESS_DENIED and nothing written through it.
TEST_F(FileWriterTest, AGateFileNotToBeTrustedAnswersAccessDenied) {
  const std::string secret = dir_.path() + "/secret";
  std::ofstream(secret) << "keep";
  struct Case {
    const char* name;
    bool root_only;
    int (*plant)(const std::string& gate, const std::string& secret);
  };
  const Case cases[] = {
      {"a link to a file", false,
       [](const std::string& g, const std::string& s) { return ::symlink(s.c_str(), g.c_str()); }},
      {"a dangling link", false,
       [](const std::string& g, const std::string& s) {
         return ::symlink((s + "-none").c_str(), g.c_str());
       }},
      {"a folder", false,
       [](const std::string& g, const std::string&) { return ::mkdir(g.c_str(), 0700); }},
      {"a file others may write", false,
       [](const std::string& g, const std::string&) {
         std::ofstream(g) << std::string(96, '\0');
         return ::chmod(g.c_str(), 0666);
       }},
      {"a file of another user", true,
       [](const std::string& g, const std::string&) {
         std::ofstream(g) << std::string(96, '\0');
         return ::chown(g.c_str(), 65534, 65534);
       }},
  };
  for (const Case& c : cases) {
    if (c.root_only && ::geteuid() != 0) continue;
    ASSERT_EQ(c.plant(gate_, secret), 0) << c.name;
    {
      LocalWriterGate w(path_, true);
      EXPECT_EQ(w.status(), RM_ACCESS_DENIED) << c.name;
    }
    std::filesystem::remove_all(gate_);
  }
  std::ifstream in(secret);
  std::string kept;
  in >> kept;
  EXPECT_EQ(kept, "keep");
  EXPECT_FALSE(std::filesystem::exists(secret + "-none"));

  // Through the call entry: the open answers 45.
  const std::string file = dir_.path() + "/people.dat";
  ASSERT_EQ(CreateFile(file, PeopleLayout()), RM_OK);
  ASSERT_EQ(::symlink(secret.c_str(), (file + "-gate").c_str()), 0);
  Caller caller;
  EXPECT_EQ(caller.Open(file), RM_ACCESS_DENIED);
}

// An open that finds the gate file removed by hand while another open
// still uses it does not make a second gate to write past that open:
// it falls back to the bounded gate, held out while that open lasts.
TEST_F(FileWriterTest, AGateRemovedByHandKeepsEveryWaitBounded) {
  auto first = std::make_unique<LocalWriterGate>(path_, true);
  ASSERT_TRUE(first->Lock(milliseconds(0)));
  ASSERT_EQ(::unlink(gate_.c_str()), 0);
  LocalWriterGate late(path_, true);
  const auto began = Clock::now();
  EXPECT_FALSE(late.Lock(milliseconds(100)));
  EXPECT_LT(Clock::now() - began, milliseconds(2000));
  first->Unlock();
  EXPECT_FALSE(late.Lock(milliseconds(20))) << "the first open still has the file";
  first.reset();
  ASSERT_TRUE(late.Lock(milliseconds(0)));
  late.Unlock();
  // Later opens share a new gate again, and keep the fallen back one out.
  LocalWriterGate next(path_, true);
  LocalWriterGate other(path_, true);
  ASSERT_TRUE(next.Lock(milliseconds(0)));
  EXPECT_FALSE(other.Lock(milliseconds(0)));
  EXPECT_FALSE(late.Lock(milliseconds(0)));
  next.Unlock();
  ASSERT_TRUE(other.Lock(milliseconds(0)));
  other.Unlock();
}

// A file of ours that is no gate of this layout is replaced only by an
// open that has it alone; under another open, this one falls back.
TEST_F(FileWriterTest, AGateOfAnotherLayoutIsMadeAnewOnlyByAnOpenAlone) {
  auto size_of_gate = [&] {
    struct stat st;
    return ::stat(gate_.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1L;
  };
  std::ofstream(gate_) << std::string(48, 'x');
  ASSERT_EQ(::chmod(gate_.c_str(), 0600), 0);
  const int other = ::open(gate_.c_str(), O_RDWR);  // another open's hold on it
  ASSERT_GE(other, 0);
  struct flock range {};
  range.l_type = F_RDLCK;
  range.l_whence = SEEK_SET;
  range.l_len = 1;
  ASSERT_EQ(::fcntl(other, F_OFD_SETLK, &range), 0);
  {
    LocalWriterGate kept_out(path_, true);
    EXPECT_EQ(kept_out.status(), RM_OK);
    EXPECT_EQ(size_of_gate(), 48) << "replaced under another open";
  }
  ::close(other);
  LocalWriterGate alone(path_, true);
  EXPECT_EQ(size_of_gate(), 96);
  LocalWriterGate second(path_, true);
  ASSERT_TRUE(alone.Lock(milliseconds(0)));
  EXPECT_FALSE(second.Lock(milliseconds(0)));
  alone.Unlock();
}

// A writer in a mount namespace of its own with its own /dev/shm, as in a
// container sharing the volume, is held by the gate while a transaction
// of another process has the file: it answers 74 within the change's
// bound instead of waiting inside LMDB for the transaction to end.
TEST_F(FileWriterTest, AWriterInAnotherMountNamespaceAnswersLockedWithinTheBound) {
  const std::string file = dir_.path() + "/people.dat";
  ASSERT_EQ(CreateFile(file, PeopleLayout()), RM_OK);
  int go[2], answer[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(answer), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int result[2] = {-1, 0};  // the insert's status, its milliseconds
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/dev/shm", "tmpfs", 0, "size=1m") != 0) {
      result[0] = -2;  // not allowed here
    }
    char sign = 0;
    if (::read(go[0], &sign, 1) != 1) ::_exit(1);
    if (result[0] != -2) {
      Caller c;
      const auto began = Clock::now();
      result[0] = c.Open(file) == RM_OK ? c.Insert(Person(2, "Bob", 2)) : -3;
      result[1] =
          static_cast<int>(std::chrono::duration_cast<milliseconds>(Clock::now() - began).count());
    }
    if (::write(answer[1], result, sizeof result) != sizeof result) ::_exit(1);
    ::_exit(0);
  }
  Caller holder;
  ASSERT_EQ(holder.Open(file), RM_OK);
  ASSERT_EQ(Begin(), RM_OK);
  ASSERT_EQ(holder.Insert(Person(1, "Ada", 1)), RM_OK);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  // The transaction ends only once the other writer has answered (or
  // after 30 s, which the check below then calls a failure).
  int result[2] = {0, 0};
  pollfd wait_for{answer[0], POLLIN, 0};
  const bool answered = ::poll(&wait_for, 1, 30000) == 1;
  EXPECT_EQ(End(), RM_OK);
  ASSERT_EQ(::read(answer[0], result, sizeof result), static_cast<ssize_t>(sizeof result));
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (int fd : {go[0], go[1], answer[0], answer[1]}) ::close(fd);
  if (result[0] == -2) GTEST_SKIP() << "no mount namespace of its own allowed here";
  EXPECT_TRUE(answered) << "the writer waited for the transaction's end";
  EXPECT_EQ(result[0], RM_FILE_LOCKED);
  EXPECT_LT(result[1], 20000);
}

// A user who may only read the data file takes every lock a read-only
// descriptor allows on the bytes the gate uses, and plants an earlier
// build's gate object: the owner's opens still share the gate and write
// at once.
TEST_F(FileWriterTest, AUserWhoMayOnlyReadCannotBlockTheOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  const std::string file = dir_.path() + "/people.dat";
  ASSERT_EQ(CreateFile(file, PeopleLayout()), RM_OK);
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  const std::string planted = OldBuildOpen::ObjectPath(file);
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    const int fd = ::open(file.c_str(), O_RDONLY);
    if (fd < 0) ::_exit(2);
    struct flock range {};
    range.l_type = F_RDLCK;
    range.l_whence = SEEK_SET;
    range.l_start = 1;  // the writers' byte, then every presence region
    range.l_len = 1;
    if (::fcntl(fd, F_OFD_SETLK, &range) != 0) ::_exit(3);
    range.l_start = off_t{1} << 42;
    range.l_len = off_t{1} << 28;
    if (::fcntl(fd, F_OFD_SETLK, &range) != 0) ::_exit(4);
    std::ofstream(planted) << std::string(88, '\0');
    if (::write(ready[1], "r", 1) != 1) ::_exit(5);
    char end = 0;
    if (::read(done[0], &end, 1) != 1) ::_exit(6);
    ::_exit(0);
  }
  char sign = 0;
  ASSERT_EQ(::read(ready[0], &sign, 1), 1);
  {
    LocalWriterGate a(file, true);
    LocalWriterGate b(file, true);
    EXPECT_EQ(::access((file + "-gate").c_str(), F_OK), 0);
    ASSERT_TRUE(a.Lock(milliseconds(0))) << "fell back to a gate the reader holds out";
    EXPECT_FALSE(b.Lock(milliseconds(0)));
    a.Unlock();
    ASSERT_TRUE(b.Lock(milliseconds(0)));
    b.Unlock();
    // The gate file opens to no one but the owner here.
    EXPECT_EQ(InChild([&] {
                if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 1;
                return ::open((file + "-gate").c_str(), O_RDONLY) < 0 && errno == EACCES ? 0 : 2;
              }),
              0);
  }
  Caller owner;
  ASSERT_EQ(owner.Open(file), RM_OK);
  const auto began = Clock::now();
  EXPECT_EQ(owner.Insert(Person(1, "Ada", 1)), RM_OK);
  EXPECT_LT(Clock::now() - began, milliseconds(2000));
  EXPECT_EQ(owner.Close(), RM_OK);
  ASSERT_EQ(::write(done[1], "d", 1), 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::unlink(planted.c_str());
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

// Writers of an earlier build (old_gate_protocol.h) and of this one take
// turns on one file and never are inside together: with the earlier
// build's shared object there first or made after this build's opens
// (seen within the look's interval, which that writer waits out), and
// with its fallback writer, which this build's opens keep out.
TEST_F(FileWriterTest, EarlierAndThisBuildsWritersAreNeverInsideTogether) {
  struct Inside {
    std::atomic<int> now;
    std::atomic<int> most;
    std::atomic<int> entries[2];
  };
  auto* inside = static_cast<Inside*>(
      ::mmap(nullptr, sizeof(Inside), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(inside, MAP_FAILED);
  auto enter = [&](int who) {
    const int now = ++inside->now;
    int most = inside->most.load();
    while (now > most && !inside->most.compare_exchange_weak(most, now)) {
    }
    ++inside->entries[who];
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    --inside->now;
  };
  // Takes turns for `length`.
  auto run = [&](int who, auto& gate, milliseconds wait, milliseconds length) {
    const auto end = Clock::now() + length;
    while (Clock::now() < end) {
      if (!gate.Lock(wait)) continue;
      enter(who);
      gate.Unlock();
    }
  };
  struct Order {
    const char* name;
    bool old_first;
    bool old_fallback;
  };
  for (const Order order :
       {Order{"old shared first", true, false}, Order{"old shared after", false, false},
        Order{"old fallback", false, true}}) {
    inside->now = 0;
    inside->most = 0;
    inside->entries[0] = 0;
    inside->entries[1] = 0;
    int opened[2];
    ASSERT_EQ(::pipe(opened), 0);
    auto old_writer = [&] {
      OldBuildOpen old(path_, order.old_fallback);
      if (old.shared() == order.old_fallback) return 1;
      if (::write(opened[1], "o", 1) != 1) return 2;
      if (!order.old_first && !order.old_fallback) std::this_thread::sleep_for(milliseconds(200));
      run(0, old, milliseconds(order.old_fallback ? 2 : 2000), milliseconds(400));
      return 0;
    };
    auto new_writer = [&] {
      LocalWriterGate gate(path_, true);
      if (::write(opened[1], "n", 1) != 1) return 2;
      run(1, gate, milliseconds(2000), milliseconds(800));
      return 0;
    };
    char sign = 0;
    std::vector<pid_t> pids;
    auto start = [&](auto body) {
      const pid_t pid = ::fork();
      if (pid == 0) ::_exit(body());
      pids.push_back(pid);
      return ::read(opened[0], &sign, 1) == 1;
    };
    if (order.old_first) {
      ASSERT_TRUE(start(old_writer));
      ASSERT_TRUE(start(new_writer));
      ASSERT_TRUE(start(new_writer));
    } else {
      ASSERT_TRUE(start(new_writer));
      ASSERT_TRUE(start(new_writer));
      ASSERT_TRUE(start(old_writer));
    }
    for (pid_t pid : pids) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << order.name;
    }
    ::close(opened[0]);
    ::close(opened[1]);
    EXPECT_EQ(inside->most.load(), 1) << order.name;
    EXPECT_GT(inside->entries[1].load(), 0) << order.name;
    // This build's opens keep the fallback writer out for as long as they
    // last, which is longer than it tries.
    EXPECT_EQ(inside->entries[0].load() > 0, !order.old_fallback) << order.name;
    EXPECT_EQ(::access(OldBuildOpen::ObjectPath(path_).c_str(), F_OK), -1)
        << order.name << ": the earlier build's object outlived its last open";
  }
  ::munmap(inside, sizeof(Inside));
}

}  // namespace
}  // namespace test
}  // namespace recfile
