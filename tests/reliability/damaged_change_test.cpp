// Changes damaged files page by page: a small file with deletions behind
// it, one page zeroed (or filled with noise) at a time, then every record
// deleted by key in a child, whatever each delete answers. LMDB moves nodes
// by the offsets a page states however it maps the file: with a writable
// map it copies a page into a new page of the map by them, and merges and
// splits through copies on the heap, so a damaged page it is let at makes
// it write past the page, over other pages, past the map's end or into the
// heap. Every delete must answer a status and the process must live.
//
// Where a stray write lands depends on how the process's mappings lie: a
// zeroed leaf of a writable map ended the process at once with address
// randomisation off, and most of the time not at all with it on. So the
// test runs itself again with randomisation off, as the damage was found.
#include <gtest/gtest.h>
#include <sys/personality.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "commit_modes.h"
#include "file_bytes.h"
#include "processes.h"
#include "random.h"
#include "temp_dir.h"
#include "test_records.h"

namespace recfile::reliability {
namespace {

constexpr size_t kPage = 4096;
constexpr int kChildTimeoutMs = 20000;
constexpr int kRerunTimeoutMs = 600000;
constexpr int32_t kRecords = 60;
// Set in the test's own run with address randomisation off.
constexpr char kRerunMark[] = "RECFILE_DAMAGED_CHANGE_RERUN";

int16_t Transaction(int16_t op) {
  return static_cast<int16_t>(RMCALL(op, nullptr, nullptr, nullptr, nullptr, 0));
}

// 60 records inserted in one transaction, as an import does, then every
// fourth deleted call by call: the file holds free pages and leaves with
// room, so that the deletes below merge leaves and reuse pages.
int16_t BuildFile(const std::string& path, int16_t file_flags) {
  int16_t status = CreateTestFile(path, file_flags);
  OpenFile file;
  if (status == RM_OK) status = file.Open(path);
  if (status == RM_OK) status = Transaction(RM_OP_BEGIN_TRANSACTION);
  for (int32_t id = 1; status == RM_OK && id <= kRecords; ++id) {
    TestRecord record = MakeRecord(id, 1);
    status = file.Insert(&record);
  }
  if (status == RM_OK) status = Transaction(RM_OP_END_TRANSACTION);
  for (int32_t id = 4; status == RM_OK && id <= kRecords; id += 4) {
    TestRecord record{};
    status = file.GetById(id, &record);
    if (status == RM_OK) status = file.Delete();
  }
  const int16_t closed = file.Close();
  return status != RM_OK ? status : closed;
}

// Deletes every record left by key, going on past any status as an
// application that deletes a list of keys would.
int DeleteAll(const std::string& path) {
  OpenFile file;
  if (file.Open(path) != RM_OK) return 0;
  for (int32_t id = 1; id <= kRecords; ++id) {
    if (id % 4 == 0) continue;
    TestRecord record{};
    if (file.GetById(id, &record) == RM_OK) file.Delete();
  }
  file.Close();
  return 0;
}

class DamagedChangeTest : public testing::TestWithParam<int16_t> {};

TEST_P(DamagedChangeTest, DeletesOnADamagedPageAnswerAStatus) {
  if (getenv(kRerunMark) == nullptr && (personality(0xffffffff) & ADDR_NO_RANDOMIZE) == 0) {
    const int persona = personality(0xffffffff);
    ASSERT_NE(persona, -1);
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter =
        std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    // Only the programs this process starts run with randomisation off.
    setenv(kRerunMark, "1", 1);
    personality(static_cast<unsigned long>(persona) | ADDR_NO_RANDOMIZE);
    const pid_t rerun = Spawn({"/proc/self/exe", filter});
    personality(static_cast<unsigned long>(persona));
    unsetenv(kRerunMark);
    ASSERT_GT(rerun, 0);
    const ChildEnd end = WaitFor(rerun, kRerunTimeoutMs);
    EXPECT_TRUE(end.exited_with(0))
        << "the run with address randomisation off failed: " << end.ToString();
  }

  TempDir dir;
  const std::string sound_path = dir.File("sound.rec");
  ASSERT_EQ(BuildFile(sound_path, GetParam()), RM_OK);
  std::string sound;
  ASSERT_TRUE(ReadFileBytes(sound_path, &sound));
  const size_t pages = sound.size() / kPage;
  ASSERT_GE(pages, 16u);

  const std::string path = dir.File("damaged.rec");
  std::vector<std::string> ended;
  Random random(20);
  for (const bool noise : {false, true}) {
    for (size_t page = 2; page < pages; ++page) {
      std::string bytes = sound;
      for (size_t at = page * kPage; at < (page + 1) * kPage; ++at)
        bytes[at] = noise ? static_cast<char>(random()) : '\0';
      ASSERT_TRUE(WriteFileBytes(path, bytes));
      std::remove((path + "-lock").c_str());
      const ChildEnd end = RunInChild([&] { return DeleteAll(path); }, kChildTimeoutMs);
      if (!end.exited_with(0))
        ended.push_back("page " + std::to_string(page) + (noise ? " noise: " : " zeroed: ") +
                        end.ToString());
    }
  }
  EXPECT_TRUE(ended.empty()) << ended.size() << " runs of deletes ended the process, the first "
                             << (ended.empty() ? "" : ended.front());
  printf(
      "[ figure ] damaged pages changed (%s, randomisation %s): %zu pages, each zeroed and "
      "noised, %zu runs ended the process\n",
      CommitModeName(testing::TestParamInfo<int16_t>(GetParam(), 0)).c_str(),
      (personality(0xffffffff) & ADDR_NO_RANDOMIZE) != 0 ? "off" : "on", pages, ended.size());
}

INSTANTIATE_TEST_SUITE_P(CommitModes, DamagedChangeTest,
                         testing::Values(0, RM_FILE_SYNC_DATA_ONLY, RM_FILE_NOSYNC),
                         CommitModeName);

}  // namespace
}  // namespace recfile::reliability
