// threads_test.cpp - RMCALL from several threads, each on its own open of
// one file, while the file's map has to grow under them.
#include <thread>

#include "admin.h"
#include "lmdb_storage.h"
#include "rm_test_support.h"

namespace recfile {
namespace test {
namespace {

TEST(ThreadsTest, ThreadsOnTheirOwnOpensShareOneFile) {
  SetInitialMapSizeForTesting(512 * 1024);
  TempDir dir;
  const std::string path = dir.File("threads.dat");
  LayoutHeader h;
  h.record_length = 1024;
  h.indices = 2;
  h.file_flags = RM_FILE_NOSYNC;
  ASSERT_EQ(CreateFile(path, BuildLayout(h, {{1, 4, 0, RM_TYPE_INTEGER},
                                             {5, 4, RM_KEY_DUPLICATES, RM_TYPE_INTEGER}})),
            RM_OK);
  constexpr int kThreads = 4;
  constexpr int32_t kEach = 400;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Caller c;
      if (c.Open(path) != RM_OK) {
        ++failures[t];
        return;
      }
      std::vector<uint8_t> record(1024, static_cast<uint8_t>(t));
      for (int32_t i = 0; i < kEach; ++i) {
        const int32_t id = t * 100000 + i;
        std::memcpy(record.data(), &id, 4);
        std::memcpy(record.data() + 4, &t, 4);
        if (c.Insert(record) != RM_OK) ++failures[t];
        // Walk back over this thread's own records on key 1.
        if (i % 50 == 49) {
          int32_t seen = 0;
          for (int s = c.Get(RM_OP_GET_EQUAL, 1, &t, 4); s == RM_OK; s = c.Get(RM_OP_GET_NEXT, 1)) {
            int32_t owner;
            std::memcpy(&owner, c.data.data() + 4, 4);
            if (owner != t) break;
            ++seen;
          }
          if (seen != i + 1) ++failures[t];
        }
      }
      if (c.Close() != RM_OK) ++failures[t];
    });
  }
  // Meanwhile opens come and go on this thread.
  for (int i = 0; i < 50; ++i) {
    Caller c;
    ASSERT_EQ(c.Open(path, RM_MODE_READONLY), RM_OK);
    EXPECT_GE(c.Records(), 0);
    ASSERT_EQ(c.Close(), RM_OK);
  }
  for (std::thread& t : threads) t.join();
  SetInitialMapSizeForTesting(0);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  CheckReport report;
  ASSERT_EQ(CheckFile(path, &report), RM_OK);
  EXPECT_TRUE(report.consistent);
  EXPECT_EQ(report.records, kThreads * kEach);
}

}  // namespace
}  // namespace test
}  // namespace recfile
