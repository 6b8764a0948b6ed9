// Reading a file - a read-only open, a walk, the check - leaves it exactly
// as it was, whatever its commit mode: an unsynced file set up for fast
// writes would otherwise grow to the size of its map.
#include <gtest/gtest.h>

#include "admin.h"
#include "commit_modes.h"
#include "file_bytes.h"
#include "sample_file.h"
#include "temp_dir.h"
#include "walk.h"

namespace recfile::reliability {
namespace {

class ReadOnlyTest : public testing::TestWithParam<int16_t> {};

TEST_P(ReadOnlyTest, ReadingLeavesTheFileAsItWas) {
  TempDir dir;
  const std::string path = dir.File("read.rec");
  ASSERT_EQ(CreateTestFile(path, GetParam()), RM_OK);
  std::string before;
  ASSERT_TRUE(ReadFileBytes(path, &before));

  WalkResult walk = WalkFile(path, RM_MODE_READONLY);
  EXPECT_TRUE(walk.clean()) << walk.Summary();
  CheckReport report;
  EXPECT_EQ(CheckFile(path, &report), RM_OK);
  EXPECT_TRUE(report.consistent);

  std::string after;
  ASSERT_TRUE(ReadFileBytes(path, &after));
  EXPECT_EQ(after.size(), before.size());
  EXPECT_TRUE(after == before) << "reading the file changed it";
}

INSTANTIATE_TEST_SUITE_P(CommitModes, ReadOnlyTest,
                         testing::Values(int16_t{0}, int16_t{RM_FILE_NOSYNC}), CommitModeName);

}  // namespace
}  // namespace recfile::reliability
