// Swaps two whole pages of a sound file - sound-looking pages, each in the
// other's place - and walks every damaged copy along its unique key in a
// child. Each step is a fresh search from the last value delivered, so a
// page of lower keys met on the way can send the walk back, and without a
// check it would go round for ever, every step quick. A walk must only move
// forward: each record delivered lies beyond the last one, or the call
// answers a status.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "commit_modes.h"
#include "file_bytes.h"
#include "processes.h"
#include "sample_file.h"
#include "temp_dir.h"

namespace recfile::reliability {
namespace {

constexpr size_t kPage = 4096;
constexpr int kChildTimeoutMs = 20000;
// Enough pairs to meet every kind of page (branch, leaf, free list, meta's
// neighbours) in each place, few enough for a quick run.
constexpr size_t kMostPairs = 1000;

enum WalkEnd : int { kInOrder = 0, kBackwards = 1, kNoOpen = 2 };

// Walks key 0 (the record's unique id) from `first` with `next`, checking
// that every id delivered lies beyond the one before it in the walk's
// direction. Any status ends the walk: damage may be answered, never
// hidden by a step that goes back.
WalkEnd WalkOneWay(OpenFile& file, int16_t first, int16_t next) {
  const bool forward = first == RM_OP_GET_FIRST;
  TestRecord record{};
  int16_t status = file.Step(first, kKeyId, &record);
  int32_t last = record.id;
  while (status == RM_OK) {
    status = file.Step(next, kKeyId, &record);
    if (status != RM_OK) break;
    if (forward ? record.id <= last : record.id >= last) return kBackwards;
    last = record.id;
  }
  return kInOrder;
}

int WalkBothWays(const std::string& path) {
  OpenFile file;
  if (file.Open(path) != RM_OK) return kNoOpen;
  if (WalkOneWay(file, RM_OP_GET_FIRST, RM_OP_GET_NEXT) != kInOrder) return kBackwards;
  return WalkOneWay(file, RM_OP_GET_LAST, RM_OP_GET_PREVIOUS);
}

std::string Swapped(const std::string& bytes, size_t a, size_t b) {
  std::string out = bytes;
  out.replace(a * kPage, kPage, bytes, b * kPage, kPage);
  out.replace(b * kPage, kPage, bytes, a * kPage, kPage);
  return out;
}

class PageSwapTest : public testing::TestWithParam<int16_t> {};

TEST_P(PageSwapTest, AWalkNeverGoesBack) {
  TempDir dir;
  const std::string sound_path = dir.File("sound.rec");
  std::map<int32_t, TestRecord> live;
  ASSERT_EQ(BuildSampleFile(sound_path, 600, &live, GetParam()), RM_OK);
  std::string sound;
  ASSERT_TRUE(ReadFileBytes(sound_path, &sound));
  const size_t pages = sound.size() / kPage;
  ASSERT_GE(pages, 8u);

  // The two meta pages stay: LMDB refuses a file whose meta is elsewhere.
  std::vector<std::pair<size_t, size_t>> pairs;
  for (size_t a = 2; a < pages; ++a)
    for (size_t b = a + 1; b < pages; ++b) pairs.emplace_back(a, b);
  const size_t stride = std::max<size_t>(1, pairs.size() / kMostPairs);

  const std::string path = dir.File("swapped.rec");
  std::vector<std::string> backwards;
  std::vector<std::string> crashed;
  for (size_t i = 0; i < pairs.size(); i += stride) {
    const auto [a, b] = pairs[i];
    ASSERT_TRUE(WriteFileBytes(path, Swapped(sound, a, b)));
    std::remove((path + "-lock").c_str());
    const ChildEnd end = RunInChild([&] { return WalkBothWays(path); }, kChildTimeoutMs);
    const std::string what = "pages " + std::to_string(a) + " and " + std::to_string(b);
    if (end.exited_with(kBackwards)) backwards.push_back(what);
    if (end.kind != ChildEnd::kExited) crashed.push_back(what + ": " + end.ToString());
  }
  EXPECT_TRUE(backwards.empty()) << backwards.size() << " walks went back, the first with "
                                 << backwards.front();
  EXPECT_TRUE(crashed.empty()) << crashed.size() << " walks ended the process, the first with "
                               << crashed.front();
}

INSTANTIATE_TEST_SUITE_P(CommitModes, PageSwapTest, testing::Values(0, RM_FILE_NOSYNC),
                         CommitModeName);

}  // namespace
}  // namespace recfile::reliability
