// threads_test.cpp - opens of one file used by several threads at once:
// no change is lost and every snapshot is whole.
#include <atomic>
#include <thread>
#include <vector>

#include "contract_support.h"

namespace recfile {
namespace {

using ThreadsTest = StorageContract;

// Three writers and one reader each use an open of their own. The threads only count failures; the
// main thread checks that count and the final file after all have ended.
TEST_P(ThreadsTest, WritersAndReadersOnOpensOfTheirOwn) {
  constexpr uint32_t kWriters = 3, kEach = 150;
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  auto fail = [&] { failures.fetch_add(1); };

  // Each writer inserts its own range of unique values, then bumps a
  // shared counter record by read-and-replace, retrying on RM_CONFLICT.
  uint32_t counter = 0;
  uint64_t counter_version = 0;
  // The unique value lies far above those of the writers, which end at 3149, so the counter record
  // never collides with an insert.
  Rec start = MakeRec(0xFFFFFF, 0, 0);
  start[14] = start[15] = 0;  // bytes 14..15: the count, big-endian
  ASSERT_EQ(Insert(start, &counter, &counter_version), RM_OK);
  auto writer = [&](uint32_t w) {
    std::unique_ptr<StoredFile> open;
    if (OpenTest(*engine_, name_, OpenMode::kShared, &open) != RM_OK) return fail();
    for (uint32_t i = 0; i < kEach; ++i) {
      // The ranges are 1000 to 1149, 2000 to 2149 and 3000 to 3149, so no insert may answer a
      // duplicate.
      if (Insert(MakeRec(w * 1000 + i, i % 7, 0), nullptr, nullptr, open.get()) != RM_OK) fail();
      for (;;) {
        RecordView* view = nullptr;
        Found f;
        if (open->BeginRead(&view) != RM_OK) return fail();
        const int16_t read = view->Read(counter, 1, &f);
        Rec next{};
        std::copy(f.record, f.record + kRecordLength, next.begin());
        const uint64_t version = f.version;
        open->EndRead();
        if (read != RM_OK) return fail();
        next[15] = static_cast<uint8_t>(next[15] + 1);
        // Carries into the high byte when the low one wraps from 255 to 0.
        next[14] = static_cast<uint8_t>(next[14] + (next[15] == 0 ? 1 : 0));
        const Values values(next);
        uint64_t nv = 0;
        uint32_t changed = 0;
        const int16_t s = open->Write(ChangeKind::kMayGrow, [&](Change& c) {
          return c.Replace(counter, version, next.data(), values.bytes.data(), &nv, &changed);
        });
        if (s == RM_OK) break;
        // A conflict means another writer replaced the counter after this read. The loop then
        // reads again and computes from the new count.
        if (s != RM_CONFLICT) return fail();
      }
    }
    if (open->Close() != RM_OK) fail();
  };
  auto reader = [&] {
    std::unique_ptr<StoredFile> open;
    if (OpenTest(*engine_, name_, OpenMode::kReadOnly, &open) != RM_OK) return fail();
    uint64_t last = 0;
    while (!done.load()) {
      RecordView* view = nullptr;
      if (open->BeginRead(&view) != RM_OK) return fail();
      FileStats stats;
      uint64_t walked = 0;
      Found f;
      for (uint32_t at = 0; view->ReadNext(at, 0, &f) == RM_OK; at = f.position) ++walked;
      // The count must match the walk in the same snapshot, and it may not shrink, since no thread
      // removes anything.
      if (view->Stats(&stats) != RM_OK || stats.records != walked || walked < last) fail();
      last = walked;
      open->EndRead();
    }
    if (open->Close() != RM_OK) fail();
  };
  std::vector<std::thread> threads;
  threads.emplace_back(reader);
  for (uint32_t w = 1; w <= kWriters; ++w) threads.emplace_back(writer, w);
  // Joins the writers first. The reader at index 0 runs until done is set, so joining it earlier
  // would wait forever.
  for (size_t i = 1; i < threads.size(); ++i) threads[i].join();
  done = true;
  threads[0].join();
  EXPECT_EQ(failures.load(), 0);

  RecordView* view = nullptr;
  ASSERT_EQ(file_->BeginRead(&view), RM_OK);
  FileStats stats;
  ASSERT_EQ(view->Stats(&stats), RM_OK);
  // 3 * 150 inserts and the counter record make 451.
  EXPECT_EQ(stats.records, kWriters * kEach + 1);
  Found f;
  ASSERT_EQ(view->Read(counter, 0, &f), RM_OK);
  // 450 is stored as 1 * 256 + 194, so the carry is exercised too.
  EXPECT_EQ(f.record[14] * 256 + f.record[15], kWriters * kEach) << "no update lost";
  file_->EndRead();
  CheckReport report;
  ASSERT_EQ(file_->Examine(&report), RM_OK);
  EXPECT_TRUE(report.consistent);
}

INSTANTIATE_TEST_SUITE_P(Engines, ThreadsTest, ::testing::ValuesIn(EnginesUnderTest()),
                         EngineTestName);

}  // namespace
}  // namespace recfile
