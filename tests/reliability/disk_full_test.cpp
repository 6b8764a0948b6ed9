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
#include <fstream>
#include <string>

#include "admin.h"
#include "commit_modes.h"
#include "processes.h"
#include "scale.h"
#include "temp_dir.h"
#include "walk.h"

namespace recfile::reliability {
namespace {

constexpr const char* kFilesystemSize = "size=3m";

// A small tmpfs of its own, mounted for one test (root only).
class SmallFilesystem {
 public:
  // Skips the test (answers false) where it cannot be mounted.
  bool Mount() {
    mount_point_ = dir_.File("small");
    if (mkdir(mount_point_.c_str(), 0755) != 0) return false;
    if (geteuid() != 0) {
      reason_ = "mounting a tmpfs needs root";
      return false;
    }
    if (mount("recfile-test", mount_point_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
              kFilesystemSize) != 0) {
      reason_ = std::string("cannot mount a tmpfs here: ") + strerror(errno);
      return false;
    }
    mounted_ = true;
    return true;
  }
  ~SmallFilesystem() {
    if (mounted_ && umount(mount_point_.c_str()) != 0) umount2(mount_point_.c_str(), MNT_DETACH);
  }
  const std::string& mount_point() const { return mount_point_; }
  const std::string& reason() const { return reason_; }

 private:
  TempDir dir_;
  std::string mount_point_;
  std::string reason_;
  bool mounted_ = false;
};

// Synced files commit with a write per page; unsynced ones through a
// writable map, where a full disk must still answer 18, not a signal.
class DiskFullTest : public testing::TestWithParam<int16_t> {
 protected:
  void SetUp() override {
    if (!disk_.Mount()) GTEST_SKIP() << "disk full test skipped: " << disk_.reason();
    mount_point_ = disk_.mount_point();
  }

  SmallFilesystem disk_;
  std::string mount_point_;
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
                         testing::Values(int16_t{0}, int16_t{RM_FILE_SYNC_DATA_ONLY},
                                         int16_t{RM_FILE_NOSYNC}),
                         CommitModeName);

// Takes every block left on the file system of `folder` into a file of
// its own, as another program filling the disk would. Answers false when
// it could not.
bool FillTheDisk(const std::string& folder) {
  const std::string filler = folder + "/filler";
  FILE* out = std::fopen(filler.c_str(), "wb");
  if (out == nullptr) return false;
  std::setvbuf(out, nullptr, _IONBF, 0);
  static const char kBlock[4096] = {};
  // Bounded by the file system's size: 3 MiB is 768 blocks.
  for (int i = 0; i < 4096 && std::fwrite(kBlock, 1, sizeof kBlock, out) == sizeof kBlock; ++i) {
  }
  for (int i = 0; i < 4096 && std::fwrite(kBlock, 1, 1, out) == 1; ++i) {
  }
  std::fclose(out);
  return true;
}

struct FilledDiskCase {
  int16_t flags;
  bool in_transactions;  // filled in one transaction, deletes ten to one
};

class FilledDiskTest : public testing::TestWithParam<FilledDiskCase> {
 protected:
  void SetUp() override {
    if (!disk_.Mount()) GTEST_SKIP() << "disk full test skipped: " << disk_.reason();
  }
  SmallFilesystem disk_;
};

int16_t Transaction(OpenFile* file, int16_t op) {
  int16_t length = 0;
  return file->Raw(op, nullptr, &length, nullptr, 0);
}

// A disk another program filled leaves the file only the room it kept:
// every delete must still work, in every commit mode, alone or in
// transactions.
TEST_P(FilledDiskTest, EveryDeleteWorksOnADiskAnotherProgramFilled) {
  const FilledDiskCase c = GetParam();
  const std::string path = disk_.mount_point() + "/filled.rec";
  constexpr int32_t kRecords = 2000;
  ASSERT_EQ(CreateTestFile(path, c.flags), RM_OK);
  OpenFile file;
  ASSERT_EQ(file.Open(path), RM_OK);
  // Filled in one transaction, as an import fills a file, in that case.
  if (c.in_transactions) {
    ASSERT_EQ(Transaction(&file, RM_OP_BEGIN_TRANSACTION), RM_OK);
  }
  for (int32_t id = 1; id <= kRecords; ++id) {
    TestRecord record = MakeRecord(id, 1);
    ASSERT_EQ(file.Insert(&record), RM_OK) << id;
  }
  if (c.in_transactions) {
    ASSERT_EQ(Transaction(&file, RM_OP_END_TRANSACTION), RM_OK);
  }
  ASSERT_EQ(file.Close(), RM_OK);
  ASSERT_TRUE(FillTheDisk(disk_.mount_point()));
  ASSERT_EQ(file.Open(path), RM_OK);
  int32_t refused = 0, first_refused = 0;
  int16_t refusal = RM_OK;
  for (int32_t id = 1; id <= kRecords; ++id) {
    if (c.in_transactions && id % 10 == 1) {
      ASSERT_EQ(Transaction(&file, RM_OP_BEGIN_TRANSACTION), RM_OK);
    }
    TestRecord record{};
    int16_t status = file.GetById(id, &record);
    if (status == RM_OK) status = file.Delete();
    if (c.in_transactions && id % 10 == 0) {
      const int16_t ended = Transaction(&file, RM_OP_END_TRANSACTION);
      if (status == RM_OK) status = ended;
    }
    if (status != RM_OK && refused++ == 0) {
      first_refused = id;
      refusal = status;
    }
  }
  EXPECT_EQ(refused, 0) << "deletes refused from record " << first_refused << " on, first with "
                        << refusal;
  ASSERT_EQ(file.Close(), RM_OK);
  CheckReport check;
  ASSERT_EQ(CheckFile(path, &check), RM_OK);
  EXPECT_TRUE(check.consistent) << (check.problems.empty() ? "" : check.problems.front());
}

std::string FilledDiskName(const testing::TestParamInfo<FilledDiskCase>& c) {
  return CommitModeName(testing::TestParamInfo<int16_t>(c.param.flags, c.index)) +
         (c.param.in_transactions ? "InTransactions" : "");
}

INSTANTIATE_TEST_SUITE_P(CommitModes, FilledDiskTest,
                         testing::Values(FilledDiskCase{0, false},
                                         FilledDiskCase{RM_FILE_SYNC_DATA_ONLY, false},
                                         FilledDiskCase{RM_FILE_NOSYNC, false},
                                         FilledDiskCase{0, true},
                                         FilledDiskCase{RM_FILE_SYNC_DATA_ONLY, true},
                                         FilledDiskCase{RM_FILE_NOSYNC, true}),
                         FilledDiskName);

#ifdef RECFILE_TOOL
// `recfile import` into a file on a disk too small for its records: the
// import, one transaction, answers 18 and leaves the file as it was.
TEST_P(DiskFullTest, AnImportIntoAFullDiskAnswers18) {
  const int16_t flags = GetParam();
  TempDir inputs;
  const std::string description = inputs.File("description.json");
  const std::string records = inputs.File("records.jsonl");
  {
    const char* mode = flags == RM_FILE_NOSYNC           ? "\"nosync\""
                       : flags == RM_FILE_SYNC_DATA_ONLY ? "\"sync_data_only\""
                                                         : "";
    std::ofstream out(description);
    out << "{\"record_length\": 64, \"page_size\": 4096, \"file_flags\": [" << mode << "],"
        << " \"keys\": [{\"segments\": [{\"position\": 1, \"length\": 4,"
        << " \"type\": \"integer\"}]}, {\"segments\": [{\"position\": 5, \"length\": 60,"
        << " \"type\": \"zstring\", \"flags\": [\"duplicates\"]}]}],"
        << " \"fields\": [{\"name\": \"Id\", \"offset\": 0, \"length\": 4, \"type\": \"integer\"},"
        << " {\"name\": \"Name\", \"offset\": 4, \"length\": 60, \"type\": \"zstring\"}]}\n";
    std::ofstream lines(records);
    // About 12 MB of records and keys for a 3 MiB file system.
    for (int id = 0; id < 60000; ++id) {
      lines << "{\"Id\": " << id << ", \"Name\": \"name of record " << id << "\"}\n";
    }
  }
  const std::string path = mount_point_ + "/imported.rec";
  std::string output;
  ASSERT_TRUE(
      RunProgram({RECFILE_TOOL, "create", path, description}, &output, 30000).exited_with(0))
      << output;
  const ChildEnd end = RunProgram({RECFILE_TOOL, "import", path, records}, &output, 60000);
  EXPECT_TRUE(end.exited_with(1)) << end.ToString() << "\n" << output;
  EXPECT_NE(output.find("status 18"), std::string::npos) << output;
  CheckReport check;
  ASSERT_EQ(CheckFile(path, &check), RM_OK);
  EXPECT_TRUE(check.consistent);
  EXPECT_EQ(check.records, 0);
}
#endif

}  // namespace
}  // namespace recfile::reliability
