// Damages a small valid file at random - single bytes and whole 512-byte
// blocks - and opens and walks each damaged copy in a child process, then
// changes it there. Damage the record layer can see must answer a status (2
// for a record that fails its checksum); a walk that succeeds must deliver
// exactly the records that were stored; and whatever the damage, no call
// may end the process or hang, reading or writing, in either commit mode.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "admin.h"
#include "commit_modes.h"
#include "file_bytes.h"
#include "mutate.h"
#include "processes.h"
#include "random.h"
#include "sample_file.h"
#include "scale.h"
#include "temp_dir.h"
#include "walk.h"

namespace recfile::reliability {
namespace {

constexpr int kChildTimeoutMs = 20000;

enum Outcome : int {
  kClean = 0,      // walked, every record as stored
  kRefused = 1,    // open answered a status
  kDetected = 2,   // a later call answered a status
  kDisagreed = 3,  // the walk found the file disagreeing with itself
  kSilent = 4,     // walked clean but delivered other records: the fault to avoid
  kCrashed = 5,
  kHung = 6,
  kOutcomes = 7
};

const char* const kOutcomeNames[kOutcomes] = {
    "clean", "refused at open", "status during walk", "inconsistent", "SILENTLY WRONG", "crashed",
    "hung"};

Outcome Classify(const WalkResult& walk, const std::map<int32_t, TestRecord>& stored) {
  if (walk.failed_call == "open") return kRefused;
  if (walk.status != RM_OK) return kDetected;
  if (!walk.disagreement.empty()) return kDisagreed;
  return walk.records == stored ? kClean : kSilent;
}

Outcome OutcomeOf(const ChildEnd& end) {
  if (end.kind == ChildEnd::kSignaled) return kCrashed;
  if (end.kind == ChildEnd::kTimedOut) return kHung;
  return end.code >= 0 && end.code < kOutcomes ? static_cast<Outcome>(end.code) : kCrashed;
}

// Changes the damaged file the way an application would: an insert, an
// update and a delete. Any status is an answer; the point is that the
// process lives and that no call waits for a lock a failed call kept.
void ChangeFile(const std::string& path) {
  OpenFile file;
  if (file.Open(path) != RM_OK) return;
  TestRecord record = MakeRecord(100000, 3);
  file.Insert(&record);
  for (int32_t id : {2, 7}) {
    if (file.GetById(id, &record) != RM_OK) continue;
    TestRecord changed = MakeRecord(id, 4);
    file.Update(&changed);
  }
  if (file.GetById(4, &record) == RM_OK) file.Delete();
  file.Close();
}

class MutationTest : public testing::Test {
 protected:
  explicit MutationTest(int16_t file_flags = 0) : file_flags_(file_flags) {}

  void SetUp() override {
    original_path_ = dir_.File("original.rec");
    ASSERT_EQ(BuildSampleFile(original_path_, 120, &stored_, file_flags_), RM_OK);
    ASSERT_TRUE(ReadFileBytes(original_path_, &original_));
  }

  // Reports the damage in the file at `path`: answers true when the check
  // said the file is not sound, false when it called it consistent; a check
  // that dies counts as a failure of the test.
  bool CheckReportsDamage(const std::string& path, const std::string& what) {
#ifdef RECFILE_TOOL
    std::string output;
    ChildEnd end = RunProgram({RECFILE_TOOL, "check", path}, &output, kChildTimeoutMs);
#else
    ChildEnd end = RunInChild(
        [&] {
          CheckReport report;
          return CheckFile(path, &report) == RM_OK && report.consistent ? 0 : 1;
        },
        kChildTimeoutMs);
#endif
    EXPECT_EQ(end.kind, ChildEnd::kExited) << "check died on " << what << ": " << end.ToString();
    return end.kind == ChildEnd::kExited && end.code != 0;
  }

  int16_t file_flags_;
  TempDir dir_;
  std::string original_path_;
  std::string original_;
  std::map<int32_t, TestRecord> stored_;
};

class RandomDamageTest : public MutationTest, public testing::WithParamInterface<int16_t> {
 protected:
  RandomDamageTest() : MutationTest(GetParam()) {}
  // Damages, walks and (with `change`) changes 2,000 copies.
  void Run(bool change);
};

void RandomDamageTest::Run(bool change) {
  const int64_t mutations = Scaled(2000, 2000);
  Random random(MutationSeed());
  int64_t counts[kOutcomes] = {};
  int64_t unreported = 0, checked = 0, shown_crashes = 0;
  const std::string path = dir_.File("damaged.rec");
  for (int64_t i = 0; i < mutations; ++i) {
    Mutation m = Mutate(original_, &random);
    ASSERT_TRUE(WriteFileBytes(path, m.bytes));
    const ChildEnd end = RunInChild(
        [&] {
          const Outcome walked = Classify(WalkFile(path, RM_MODE_READONLY), stored_);
          if (change) ChangeFile(path);
          return static_cast<int>(walked);
        },
        kChildTimeoutMs);
    const Outcome outcome = OutcomeOf(end);
    ++counts[outcome];
    EXPECT_NE(outcome, kSilent) << m.what << ": a walk delivered changed records without a status";
    if (outcome == kHung) ADD_FAILURE() << m.what << ": the walk or the changes hung";
    if (outcome == kCrashed)
      ADD_FAILURE() << m.what << ": the walk or the changes crashed: " << end.ToString();
    // RECFILE_MUTATION_KEEP=<dir> keeps the copies that crashed or hung, to
    // study them or to make them regression inputs.
    if ((outcome == kCrashed || outcome == kHung) && getenv("RECFILE_MUTATION_KEEP") != nullptr)
      WriteFileBytes(std::string(getenv("RECFILE_MUTATION_KEEP")) + "/" + kOutcomeNames[outcome] +
                         "-" + std::to_string(i),
                     m.bytes);
    if (outcome == kCrashed && shown_crashes++ < 20)
      printf("[ crash    ] %s (mutation %lld)\n", m.what.c_str(), static_cast<long long>(i));
    if (outcome == kClean) continue;
    // The file is not sound as the walk saw it: the check must say so.
    ++checked;
    ASSERT_TRUE(WriteFileBytes(path, m.bytes));
    if (!CheckReportsDamage(path, m.what)) {
      ++unreported;
      if (outcome != kRefused && outcome != kHung)
        ADD_FAILURE() << m.what << ": walk " << kOutcomeNames[outcome] << ", check consistent";
    }
  }
  printf("[ figure ] mutations (%s): %lld damaged copies opened, walked%s in a child:",
         file_flags_ == 0 ? "synced" : "0x1000", static_cast<long long>(mutations),
         change ? " and changed" : "");
  for (int o = 0; o < kOutcomes; ++o)
    printf(" %s %lld%s", kOutcomeNames[o], static_cast<long long>(counts[o]),
           o + 1 < kOutcomes ? "," : "\n");
  printf(
      "[ figure ] mutations (%s): recfile check ran on %lld unsound copies and called %lld of "
      "them consistent\n",
      file_flags_ == 0 ? "synced" : "0x1000", static_cast<long long>(checked),
      static_cast<long long>(unreported));
}

TEST_P(RandomDamageTest, IsReportedOrHarmless) { Run(false); }

// The same damaged copies, changed after the walk: an insert, updates and
// a delete. Without a writable map LMDB edits a copy of each page it
// changes in its own memory, trusting the page's offsets; a damaged one
// made it write past that copy into the heap (3 of these 2,000 copies
// ended with "free(): corrupted unsorted chunks", and the environment of
// a faulted write could not be closed without freeing memory LMDB had
// left half-linked). With a writable map it copied a damaged list of free
// pages by the count at its head. The pages a change may touch are now
// checked before LMDB is let at them.
TEST_P(RandomDamageTest, ChangesNeverCrash) { Run(true); }

INSTANTIATE_TEST_SUITE_P(CommitModes, RandomDamageTest, testing::Values(0, RM_FILE_NOSYNC),
                         CommitModeName);

// The record checksum: damage confined to a stored record's bytes - which
// the storage library cannot see - answers status 2 when the record is read,
// and the check reports it.
TEST_F(MutationTest, DamagedRecordBytesAnswerStatus2) {
  const TestRecord& victim = stored_.begin()->second;
  std::string image(reinterpret_cast<const char*>(&victim), sizeof victim);
  std::string damaged = original_;
  int copies = 0;
  for (size_t at = damaged.find(image); at != std::string::npos; at = damaged.find(image, at + 1)) {
    damaged[at + offsetof(TestRecord, name) + 3] ^= 0x20;
    ++copies;
  }
  ASSERT_GT(copies, 0) << "the record's bytes are not stored as they are written";
  const std::string path = dir_.File("record-damaged.rec");
  ASSERT_TRUE(WriteFileBytes(path, damaged));

  OpenFile file;
  ASSERT_EQ(file.Open(path, RM_MODE_READONLY), RM_OK);
  TestRecord record{};
  EXPECT_EQ(file.GetById(victim.id, &record), RM_IO_ERROR);
  ASSERT_EQ(file.Close(), RM_OK);
  WalkResult walk = WalkFile(path, RM_MODE_READONLY);
  EXPECT_EQ(walk.status, RM_IO_ERROR) << walk.Summary();
  CheckReport report;
  int16_t status = CheckFile(path, &report);
  EXPECT_TRUE(status != RM_OK || !report.consistent) << "the check called the file consistent";
  printf(
      "[ figure ] record checksum: %d stored copies of one record damaged; reading it answers "
      "%d\n",
      copies, walk.status);
}

// A damaged index page (found by the random damage above) whose entry on
// key 2 points past the end of the file: reading it ended the process with
// SIGBUS. The walk now stops there with status 2.
TEST(DamagedPageTest, AnEntryPointingOutsideTheFileAnswersStatus2) {
  TempDir dir;
  const std::string path = dir.File("outside.rec");
  std::filesystem::copy_file(RECFILE_RELIABILITY_DATA "/index_value_outside_file.rec", path);
  WalkResult walk;
  ChildEnd end = RunInChild(
      [&] {
        walk = WalkFile(path, RM_MODE_READONLY);
        return walk.status == RM_IO_ERROR && walk.failed_call.find("key 2") != std::string::npos
                   ? 0
                   : 1;
      },
      kChildTimeoutMs);
  EXPECT_TRUE(end.exited_with(0)) << end.ToString();
}

}  // namespace
}  // namespace recfile::reliability
