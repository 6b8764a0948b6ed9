// out_of_memory_test.cpp - every allocation a change inside a transaction
// makes, failing in turn, through RMCALL: the change answers 18 ("Disk
// Full"), keeps nothing and aborts the transaction; and so does the end of
// a transaction over two files. Its own program: it replaces operator new.
#include <unistd.h>

#include <cstdlib>
#include <new>
#include <vector>

#include "admin.h"
#include "rm_test_support.h"

// The replacements below pair malloc with free, which the compiler cannot
// tell from a mismatch once it inlines them into the library's allocators.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Allocations this thread may still make before the next one fails; -1:
// none fails.
thread_local long allocations_left = -1;

}  // namespace

void* operator new(std::size_t size) {
  if (allocations_left == 0) {
    allocations_left = -1;
    throw std::bad_alloc();
  }
  if (allocations_left > 0) --allocations_left;
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
// The non-throwing forms fail the same way, and must be ours too: what
// they hand out is given back through the deletes below.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace recfile {
namespace test {
namespace {

int Transaction(int16_t op) { return RMCALL(op, nullptr, nullptr, nullptr, nullptr, 0); }

// Runs `call` with its n-th allocation failing, for n = 0, 1, ... until it
// succeeds: every failed try must answer 18 and leave `records` records.
template <typename Call>
void FailEachAllocationOf(Caller& c, int32_t records, Call call) {
  for (long n = 0; n < 2000; ++n) {
    allocations_left = n;
    const int status = call();
    allocations_left = -1;
    if (status == RM_OK) {
      EXPECT_GT(n, 0) << "the call allocates nothing";
      return;
    }
    ASSERT_EQ(status, RM_DISK_FULL) << "allocation " << n;
    ASSERT_EQ(c.Records(), records) << "allocation " << n;
  }
  ADD_FAILURE() << "the call never succeeded";
}

// A change outside a transaction allocates nothing; inside one, joining
// it and recording the change do, and so does an end over two files.
TEST(OutOfMemoryTest, AChangeOrAnEndOutOfMemoryAnswers18AndKeepsNothing) {
  TempDir dir;
  const std::string paths[2] = {dir.File("first.dat"), dir.File("second.dat")};
  Caller files[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(CreateFile(paths[i], PeopleLayout()), RM_OK);
    ASSERT_EQ(files[i].Open(paths[i]), RM_OK);
    for (int32_t id = 0; id < 20; ++id) ASSERT_EQ(files[i].Insert(Person(id % 3, "p", id)), RM_OK);
  }
  // Records are made before the allocations start failing.
  const std::vector<uint8_t> inside = Person(1, "inside", 100), ended = Person(2, "ended", 101);
  // Changes inside a transaction, which a failure aborts. Each try waits
  // long enough for the writer's gate to look again for an earlier
  // build's gate object, which it does every 100 ms: running out of
  // memory there once left the gate held, and the next try deadlocked.
  int32_t records = 20;
  FailEachAllocationOf(files[0], records, [&] {
    const long left = allocations_left;
    allocations_left = -1;  // the transaction's begin is not under test
    ::usleep(120 * 1000);
    if (Transaction(RM_OP_BEGIN_TRANSACTION) != RM_OK) return -1;
    allocations_left = left;
    int status = files[0].Insert(inside);
    if (status == RM_OK) status = files[1].Insert(inside);
    if (status != RM_OK) {
      allocations_left = -1;
      EXPECT_EQ(Transaction(RM_OP_END_TRANSACTION), RM_NO_TRANSACTION) << "not aborted";
      EXPECT_EQ(files[1].Records(), records);
      return status;
    }
    allocations_left = -1;
    return Transaction(RM_OP_END_TRANSACTION);
  });
  ++records;
  // The end of a transaction over both files.
  FailEachAllocationOf(files[0], records, [&] {
    const long left = allocations_left;
    allocations_left = -1;
    if (Transaction(RM_OP_BEGIN_TRANSACTION) != RM_OK) return -1;
    if (files[0].Insert(ended) != RM_OK || files[1].Insert(ended) != RM_OK) return -2;
    allocations_left = left;
    const int status = Transaction(RM_OP_END_TRANSACTION);
    allocations_left = -1;
    EXPECT_EQ(files[1].Records(), status == RM_OK ? records + 1 : records);
    return status;
  });
  ++records;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(files[i].Records(), records);
    ASSERT_EQ(files[i].Close(), RM_OK);
    CheckReport report;
    ASSERT_EQ(CheckFile(paths[i], &report), RM_OK);
    EXPECT_TRUE(report.consistent) << (report.problems.empty() ? "" : report.problems[0]);
  }
}

}  // namespace
}  // namespace test
}  // namespace recfile
