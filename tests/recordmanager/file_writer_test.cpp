// file_writer_test.cpp - the gate every change of a local file passes:
// exclusion among threads and processes, a dead holder's gate taken over,
// waiters served in line (also after one died waiting), a foreign object
// under the gate's name made anew,
// the fallback gate and the shared one keeping each other out, and the
// shared object gone after the last close.
#include "file_writer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "rm_test_support.h"

namespace recfile {
namespace {

using std::chrono::milliseconds;

class FileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.path() + "/data";
    std::ofstream(path_) << "record file stand-in";
    struct stat st;
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    char name[96];
    std::snprintf(name, sizeof name, "/dev/shm/recfile-gate-%llx-%llx",
                  static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    gate_ = name;
  }
  void TearDown() override { ::unlink(gate_.c_str()); }

  bool GateExists() const { return ::access(gate_.c_str(), F_OK) == 0; }
  // Whether `waiter`, waiting up to `bound` on another thread, takes the
  // writer that `holder` holds and lets go of a moment later.
  static bool TakenOnceFreed(FileWriter& holder, FileWriter& waiter, milliseconds bound) {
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
  // Puts an object no opener accepts where the gate would be.
  void SpoilGate() const {
    ::unlink(gate_.c_str());
    std::ofstream(gate_) << "not a gate";
  }

  test::TempDir dir_;
  std::string path_;
  std::string gate_;
};

TEST_F(FileWriterTest, OneHolderAtATimeAmongOpensAndThreads) {
  FileWriter a(path_, true);
  FileWriter b(path_, true);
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
    FileWriter w(path_, true);
    const char taken = w.Lock(milliseconds(0)) ? 'y' : 'n';
    if (::write(ready[1], &taken, 1) != 1) ::_exit(1);
    ::pause();  // killed holding the writer
    ::_exit(0);
  }
  char taken = 0;
  ASSERT_EQ(::read(ready[0], &taken, 1), 1);
  ASSERT_EQ(taken, 'y');
  FileWriter next(path_, true);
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
  FileWriter holder(path_, true);
  ASSERT_TRUE(holder.Lock(milliseconds(0)));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    FileWriter w(path_, true);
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
  FileWriter next(path_, true);
  EXPECT_TRUE(TakenOnceFreed(holder, next, milliseconds(5000)));
  // Several waiters in line are all served, in some order.
  ASSERT_TRUE(holder.Lock(milliseconds(0)));
  std::vector<std::unique_ptr<FileWriter>> opens;
  std::vector<std::thread> waiters;
  std::atomic<int> served{0};
  for (int i = 0; i < 4; ++i) opens.push_back(std::make_unique<FileWriter>(path_, true));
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

TEST_F(FileWriterTest, TheFallbackGateAndTheSharedOneKeepEachOtherOut) {
  {
    auto shared = std::make_unique<FileWriter>(path_, true);
    SpoilGate();
    FileWriter fallback(path_, true);  // cannot use the spoilt object
    // The shared gate's open keeps the fallback writer out, held or not.
    ASSERT_TRUE(shared->Lock(milliseconds(0)));
    EXPECT_FALSE(fallback.Lock(milliseconds(0)));
    shared->Unlock();
    EXPECT_FALSE(fallback.Lock(milliseconds(20)));
    shared.reset();
    ASSERT_TRUE(fallback.Lock(milliseconds(0)));
    fallback.Unlock();
  }
  // An open that finds a fallback writer at work falls back itself. (The
  // spoilt object is one others may write: not one to remove and make anew.)
  SpoilGate();
  ASSERT_EQ(::chmod(gate_.c_str(), 0666), 0);
  auto fallback = std::make_unique<FileWriter>(path_, true);
  ASSERT_TRUE(fallback->Lock(milliseconds(0)));
  ::unlink(gate_.c_str());
  FileWriter late(path_, true);
  EXPECT_FALSE(late.Lock(milliseconds(0)));
  fallback->Unlock();
  ASSERT_TRUE(late.Lock(milliseconds(0)));
  late.Unlock();
}

// An object of ours that is no gate of this layout (an older build's, or
// one left for a file that had this inode) is removed and made anew by an
// open that has the file alone, and left alone while another open has it.
TEST_F(FileWriterTest, AForeignObjectIsMadeAnewOnlyByAnOpenAlone) {
  auto size_of_gate = [&] {
    struct stat st;
    return ::stat(gate_.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1L;
  };
  const int other = ::open(path_.c_str(), O_RDWR);  // another open's read lock
  ASSERT_GE(other, 0);
  struct flock range {};
  range.l_type = F_RDLCK;
  range.l_whence = SEEK_SET;
  range.l_start = 1;
  range.l_len = 1;
  ASSERT_EQ(::fcntl(other, F_OFD_SETLK, &range), 0);
  {
    std::ofstream(gate_) << std::string(48, 'x');  // the size of an older layout
    FileWriter kept_out(path_, true);
    EXPECT_EQ(size_of_gate(), 48) << "removed under another open";
    // Fallen back: the other open's read lock keeps it from writing.
    EXPECT_FALSE(kept_out.Lock(milliseconds(0)));
  }
  ::close(other);
  {
    FileWriter alone(path_, true);
    EXPECT_GT(size_of_gate(), 48);
    FileWriter second(path_, true);  // shares the new gate
    ASSERT_TRUE(alone.Lock(milliseconds(0)));
    EXPECT_FALSE(second.Lock(milliseconds(0)));
    alone.Unlock();
    ASSERT_TRUE(second.Lock(milliseconds(0)));
    second.Unlock();
  }
  EXPECT_FALSE(GateExists());
}

// The object's name can be guessed: one that others may write, where the
// data file does not let them, is never shared (the open falls back).
TEST_F(FileWriterTest, AnObjectOthersMayWriteIsNeverShared) {
  ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
  FileWriter first(path_, true);
  ASSERT_TRUE(GateExists());
  ASSERT_EQ(::chmod(gate_.c_str(), 0666), 0);
  FileWriter second(path_, true);
  // Sharing the gate, `second` would take the free writer; fallen back, it
  // is kept out while `first` has the file open.
  EXPECT_FALSE(second.Lock(milliseconds(0)));
}

TEST_F(FileWriterTest, TheLastCloseRemovesTheSharedObject) {
  {
    FileWriter a(path_, true);
    {
      FileWriter b(path_, true);
      ASSERT_TRUE(b.Lock(milliseconds(0)));
      b.Unlock();
    }
    EXPECT_TRUE(GateExists()) << "another open still uses it";
    FileWriter c(path_, true);
    ASSERT_TRUE(c.Lock(milliseconds(0)));
    c.Unlock();
  }
  EXPECT_FALSE(GateExists());
  FileWriter reader(path_, false);  // reads only: no gate at all
  EXPECT_FALSE(GateExists());
}

}  // namespace
}  // namespace recfile
