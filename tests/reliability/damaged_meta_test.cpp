// Damaged meta pages and main trees, found by the random-call soak
// (tests/soak): what they make an open or a change do must stay within
// bounds, whatever status it answers.
//
// The engine sizes the room one change may need from the trees' depths the
// file states: a free-page tree stated 65,535 deep made the first insert
// grow a file of the writable-map mode to a gigabyte; one stated with 2^63
// leaves made the statistics overflow as they counted free pages. LMDB
// searches the main tree for a table's name trusting its pages: a damaged
// root sent the search round a loop that only the guard's 5 s of processor
// time ended, at every open of the file. And a file of the writable-map
// mode that ends mid-page is mapped to its length, which the kernel shows
// rounded up: the engine did not find that map, so no change was checked,
// and a leaf page naming another page's number made LMDB free that number
// and later write the page past the map, into the heap.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "commit_modes.h"
#include "file_bytes.h"
#include "lmdb_layout.h"
#include "processes.h"
#include "sample_file.h"
#include "temp_dir.h"
#include "test_records.h"

namespace recfile::reliability {
namespace {

constexpr size_t kPage = 4096;
constexpr int kChildTimeoutMs = 60000;
// The sound file is 1 MiB in the writable-map mode (its map, which doubles
// as it fills), less in the others.
constexpr uint64_t kMostBytes = uint64_t{8} << 20;

struct FieldCase {
  const char* what;
  size_t offset;  // in the meta record
  size_t width;
  uint64_t value;
};

constexpr size_t Tree(int which) {
  return offsetof(lmdb::MetaRecord, trees) + static_cast<size_t>(which) * sizeof(lmdb::TreeRecord);
}

const FieldCase kCases[] = {
    {"free-page tree 65535 deep", Tree(0) + offsetof(lmdb::TreeRecord, depth), 2, 0xFFFF},
    {"free-page tree 33 deep", Tree(0) + offsetof(lmdb::TreeRecord, depth), 2, 33},
    {"main tree 65535 deep", Tree(1) + offsetof(lmdb::TreeRecord, depth), 2, 0xFFFF},
    {"free-page tree of 2^63 leaves", Tree(0) + offsetof(lmdb::TreeRecord, leaf_pages), 8,
     (uint64_t{1} << 63) + 5},
};

uint64_t FileBytes(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

class DamagedMetaTest : public testing::TestWithParam<int16_t> {};

TEST_P(DamagedMetaTest, ChangesOfADamagedFileStayNearItsSize) {
  TempDir dir;
  const std::string sound_path = dir.File("sound.rec");
  std::map<int32_t, TestRecord> live;
  ASSERT_EQ(BuildSampleFile(sound_path, 200, &live, GetParam()), RM_OK);
  std::string sound;
  ASSERT_TRUE(ReadFileBytes(sound_path, &sound));
  const std::string path = dir.File("damaged.rec");
  for (const FieldCase& c : kCases) {
    std::string damaged = sound;
    for (size_t meta = 0; meta < 2; ++meta)
      memcpy(&damaged[meta * kPage + sizeof(lmdb::PageHeader) + c.offset], &c.value, c.width);
    ASSERT_TRUE(WriteFileBytes(path, damaged));
    std::remove((path + "-lock").c_str());
    const ChildEnd end = RunInChild(
        [&] {
          OpenFile file;
          if (file.Open(path) != RM_OK) return 0;
          for (int32_t id = 5000; id < 5040; ++id) {
            TestRecord record = MakeRecord(id, 1);
            file.Insert(&record);
          }
          TestRecord record{};
          if (file.GetById(5001, &record) == RM_OK) file.Delete();
          // The statistics count the free pages from the trees' page
          // counts: past the file's pages, there are none.
          RM_FILELAYOUT stats;
          auto length = static_cast<short>(sizeof stats);
          if (RMCALL(RM_OP_STAT, file.position_block(), &stats, &length, nullptr, 0) == RM_OK &&
              stats.file.unused != 0 && c.value > 0xFFFF)
            return 1;
          return 0;
        },
        kChildTimeoutMs);
    EXPECT_TRUE(end.exited_with(0)) << c.what << ": " << end.ToString();
    EXPECT_LE(FileBytes(path), kMostBytes) << c.what << ": the file grew from " << sound.size();
  }
}

double CpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The root of the newest commit's main tree, with a header that is no
// page's (every type flag set, no nodes): the open answers 30 at once,
// not once the guard ends LMDB's loop (an open otherwise takes
// milliseconds; the limit is half the guard's).
TEST_P(DamagedMetaTest, AnOpenOfADamagedMainTreeAnswersAtOnce) {
  TempDir dir;
  const std::string path = dir.File("damaged.rec");
  std::map<int32_t, TestRecord> live;
  ASSERT_EQ(BuildSampleFile(path, 200, &live, GetParam()), RM_OK);
  std::string bytes;
  ASSERT_TRUE(ReadFileBytes(path, &bytes));
  lmdb::MetaRecord metas[2];
  for (size_t m = 0; m < 2; ++m)
    memcpy(&metas[m], &bytes[m * kPage + sizeof(lmdb::PageHeader)], sizeof metas[m]);
  const lmdb::MetaRecord& newest = metas[0].txnid > metas[1].txnid ? metas[0] : metas[1];
  const uint64_t root = newest.trees[1].root;
  ASSERT_LT(root, bytes.size() / kPage);
  const lmdb::PageHeader damaged_header{root, 0xFFFF, 0x7FFF, 0, 0};
  memcpy(&bytes[root * kPage], &damaged_header, sizeof damaged_header);
  ASSERT_TRUE(WriteFileBytes(path, bytes));
  std::remove((path + "-lock").c_str());
  const ChildEnd end = RunInChild(
      [&] {
        const double before = CpuSeconds();
        OpenFile file;
        const int16_t status = file.Open(path);
        if (CpuSeconds() - before > 2.5) return 100;
        return static_cast<int>(status);
      },
      kChildTimeoutMs);
  EXPECT_TRUE(end.exited_with(RM_NOT_A_RECORD_FILE)) << end.ToString();
}

// Every leaf but the main tree's names another page, and the file ends
// 95 bytes into a page: the open reads only the main tree, and the insert
// must be refused (2) by the checks before LMDB is let at its leaves.
TEST_P(DamagedMetaTest, AChangeOfAFileEndingMidPageIsChecked) {
  TempDir dir;
  const std::string path = dir.File("damaged.rec");
  std::map<int32_t, TestRecord> live;
  ASSERT_EQ(BuildSampleFile(path, 200, &live, GetParam()), RM_OK);
  std::string bytes;
  ASSERT_TRUE(ReadFileBytes(path, &bytes));
  lmdb::MetaRecord metas[2];
  for (size_t m = 0; m < 2; ++m)
    memcpy(&metas[m], &bytes[m * kPage + sizeof(lmdb::PageHeader)], sizeof metas[m]);
  const lmdb::MetaRecord& newest = metas[0].txnid > metas[1].txnid ? metas[0] : metas[1];
  int renamed = 0;
  for (uint64_t pgno = 2; pgno <= newest.last_page && (pgno + 1) * kPage <= bytes.size(); ++pgno) {
    lmdb::PageHeader header;
    memcpy(&header, &bytes[pgno * kPage], sizeof header);
    if (header.pgno != pgno || header.flags != lmdb::kLeafPage || pgno == newest.trees[1].root)
      continue;
    header.pgno = pgno + 512;
    memcpy(&bytes[pgno * kPage], &header, sizeof header);
    ++renamed;
  }
  ASSERT_GT(renamed, 2);
  bytes.append(95, '\x5a');
  ASSERT_TRUE(WriteFileBytes(path, bytes));
  std::remove((path + "-lock").c_str());
  const ChildEnd end = RunInChild(
      [&] {
        OpenFile file;
        const int16_t opened = file.Open(path);
        if (opened != RM_OK) return 100 + opened;
        TestRecord record = MakeRecord(9000, 1);
        return static_cast<int>(file.Insert(&record));
      },
      kChildTimeoutMs);
  EXPECT_TRUE(end.exited_with(RM_IO_ERROR)) << end.ToString();
}

INSTANTIATE_TEST_SUITE_P(CommitModes, DamagedMetaTest, testing::Values(0, RM_FILE_NOSYNC),
                         CommitModeName);

}  // namespace
}  // namespace recfile::reliability
