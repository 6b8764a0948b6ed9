// Fills a small filesystem until inserts answer 18 ("Disk Full"), then
// proves the file is still whole: it opens, checks consistent, holds every
// acknowledged record, and deletes make room that later inserts reuse.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "admin.h"
#include "commit_modes.h"
#include "scale.h"
#include "temp_dir.h"
#include "walk.h"

namespace recfile::reliability {
namespace {

constexpr const char* kFilesystemSize = "size=3m";

// Synced files commit with a write per page; unsynced ones through a
// writable map, where a full disk must still answer 18, not a signal.
class DiskFullTest : public testing::TestWithParam<int16_t> {
 protected:
  void SetUp() override {
    mount_point_ = dir_.File("small");
    ASSERT_EQ(mkdir(mount_point_.c_str(), 0755), 0);
    if (geteuid() != 0) GTEST_SKIP() << "disk full test skipped: mounting a tmpfs needs root";
    if (mount("recfile-test", mount_point_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
              kFilesystemSize) != 0) {
      GTEST_SKIP() << "disk full test skipped: cannot mount a tmpfs here: " << strerror(errno);
    }
    mounted_ = true;
  }

  void TearDown() override {
    if (mounted_ && umount(mount_point_.c_str()) != 0) umount2(mount_point_.c_str(), MNT_DETACH);
  }

  TempDir dir_;
  std::string mount_point_;
  bool mounted_ = false;
};

// Inserts records with ids from `first` until an insert fails; answers the
// failing status and leaves the next id to try in *next.
int16_t InsertUntilFailure(OpenFile* file, int32_t first, int32_t* next) {
  int16_t status = RM_OK;
  int32_t id = first;
  for (; status == RM_OK; ++id) {
    TestRecord record = MakeRecord(id, 1);
    status = file->Insert(&record);
  }
  *next = id - 1;
  return status;
}

TEST_P(DiskFullTest, FullDiskAnswers18AndLeavesTheFileWhole) {
  const int16_t flags = GetParam();
  const std::string path = mount_point_ + "/full.rec";
  ASSERT_EQ(CreateTestFile(path, flags), RM_OK);
  OpenFile file;
  ASSERT_EQ(file.Open(path), RM_OK);
  int32_t next = 0;
  EXPECT_EQ(InsertUntilFailure(&file, 1, &next), RM_DISK_FULL);
  const int32_t reached = next - 1;

  // Still full: a further insert fails the same way and changes nothing.
  TestRecord extra = MakeRecord(next, 1);
  EXPECT_EQ(file.Insert(&extra), RM_DISK_FULL);
  int32_t counted = -1;
  EXPECT_EQ(file.Count(&counted), RM_OK);
  EXPECT_EQ(counted, reached);
  ASSERT_EQ(file.Close(), RM_OK);

  WalkResult walk = WalkFile(path);
  ASSERT_TRUE(walk.clean()) << walk.Summary();
  EXPECT_EQ(static_cast<int32_t>(walk.records.size()), reached);
  for (int32_t id = 1; id <= reached; ++id) {
    auto found = walk.records.find(id);
    ASSERT_NE(found, walk.records.end()) << "acknowledged record " << id << " is missing";
    EXPECT_EQ(found->second, MakeRecord(id, 1));
  }
  CheckReport check;
  ASSERT_EQ(CheckFile(path, &check), RM_OK);
  EXPECT_TRUE(check.consistent) << (check.problems.empty() ? "" : check.problems.front());

  // Deleting the first quarter of the records empties whole pages, which new
  // inserts take again. Every delete must work on the full disk.
  ASSERT_EQ(file.Open(path), RM_OK);
  int32_t deleted = 0, refused = 0;
  int16_t refusal = RM_OK;
  for (int32_t id = 1; id <= reached / 4; ++id) {
    TestRecord record{};
    ASSERT_EQ(file.GetById(id, &record), RM_OK);
    int16_t status = file.Delete();
    if (status == RM_OK) {
      ++deleted;
    } else {
      ++refused;
      refusal = status;
    }
  }
  EXPECT_EQ(refused, 0) << "deletes on the full disk answered " << refusal;
  int32_t after_refill = 0;
  int16_t refill = InsertUntilFailure(&file, next, &after_refill);
  EXPECT_EQ(refill, RM_DISK_FULL);
  const int32_t reinserted = after_refill - next;
  ASSERT_EQ(file.Close(), RM_OK);
  EXPECT_GE(reinserted, deleted / 2) << "free space was not reused";

  CheckReport second;
  ASSERT_EQ(CheckFile(path, &second), RM_OK);
  EXPECT_TRUE(second.consistent) << (second.problems.empty() ? "" : second.problems.front());
  printf(
      "[ figure ] disk full, %s commits: %d records reached on a %s tmpfs before status 18; check "
      "%s; "
      "%d deleted on the full disk (%d refused), %d inserted again into the freed space; "
      "check %s\n",
      flags == RM_FILE_NOSYNC ? "unsynced" : "synced", reached, kFilesystemSize + 5,
      check.consistent ? "consistent" : "INCONSISTENT", deleted, refused, reinserted,
      second.consistent ? "consistent" : "INCONSISTENT");
}

INSTANTIATE_TEST_SUITE_P(CommitModes, DiskFullTest,
                         testing::Values(int16_t{0}, int16_t{RM_FILE_NOSYNC}), CommitModeName);

}  // namespace
}  // namespace recfile::reliability
