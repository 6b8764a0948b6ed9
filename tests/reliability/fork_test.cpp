// A process that forks while it has a file open: the child inherits the
// parent's position blocks but not its right to use them. A call on them
// from the child answers a status instead of crashing or damaging the
// parent's file, and the parent carries on as if nothing happened.
#include <gtest/gtest.h>

#include "processes.h"
#include "sample_file.h"
#include "temp_dir.h"
#include "walk.h"

namespace recfile::reliability {
namespace {

TEST(ForkTest, ACallFromAForkedChildOnTheParentsOpenAnswersAStatus) {
  TempDir dir;
  const std::string path = dir.File("forked.rec");
  std::map<int32_t, TestRecord> live;
  ASSERT_EQ(BuildSampleFile(path, 30, &live), RM_OK);
  OpenFile file;
  ASSERT_EQ(file.Open(path), RM_OK);
  TestRecord record{};
  ASSERT_EQ(file.Step(RM_OP_GET_FIRST, kKeyId, &record), RM_OK);

  ChildEnd end = RunInChild(
      [&] {
        TestRecord in_child{};
        int16_t read = file.Step(RM_OP_GET_NEXT, kKeyId, &in_child);
        TestRecord insert = MakeRecord(999999, 1);
        int16_t wrote = file.Insert(&insert);
        // The parent's opens do not exist in the child: "File not Open".
        if (read != RM_FILE_NOT_OPEN) return 10 + read;
        return wrote == RM_FILE_NOT_OPEN ? 0 : 100 + wrote;
      },
      20000);
  EXPECT_TRUE(end.exited_with(0)) << "the child's calls (10 + the read's status, 100 + the "
                                  << "insert's): " << end.ToString();

  TestRecord next{};
  EXPECT_EQ(file.Step(RM_OP_GET_NEXT, kKeyId, &next), RM_OK);
  TestRecord added = MakeRecord(888888, 1);
  EXPECT_EQ(file.Insert(&added), RM_OK);
  ASSERT_EQ(file.Close(), RM_OK);
  WalkResult walk = WalkFile(path);
  ASSERT_TRUE(walk.clean()) << walk.Summary();
  EXPECT_EQ(walk.records.size(), live.size() + 1);
  EXPECT_EQ(walk.records.count(999999), 0u);
}

}  // namespace
}  // namespace recfile::reliability
