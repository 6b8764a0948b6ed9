// Eight writer processes and two readers on one file at once. Shared records
// carry a tally per writer, so a lost update shows as a tally below the
// writer's own count of its successful updates.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "admin.h"
#include "commit_modes.h"
#include "file_bytes.h"
#include "processes.h"
#include "scale.h"
#include "temp_dir.h"
#include "walk.h"
#include "writer_report.h"

namespace recfile::reliability {
namespace {

// Each test seeds one file, starts copies of a driver program on it as separate processes, and
// judges the outcome from what those processes report. The reports and the final state of the file
// are read only after the processes have ended, so nothing moves during the comparison. The first
// test compares tallies, own records and the storage check with the reports. The second keeps
// opening the file from the test process itself while writers run.
constexpr int kWriters = 8;
constexpr int kReaders = 2;
// Applies to each wait in turn, not to a whole test.
constexpr int kTimeoutMs = 600000;

// Must finish before any process starts, since the checks count from these records. Both loops
// test the status, so the first refusal ends the seeding and is what the caller gets.
int16_t InsertStartingRecords(const std::string& path) {
  OpenFile file;
  int16_t status = file.Open(path);
  for (int32_t id = 1; status == RM_OK && id <= kSharedRecords; ++id) {
    TestRecord record = MakeRecord(id, 0);
    status = file.Insert(&record);
  }
  for (int32_t i = 0; status == RM_OK && i < kContestedRecords; ++i) {
    TestRecord record = MakeRecord(kContestedFirst + i, 1);
    status = file.Insert(&record);
  }
  return status;
}

// A report that is absent or does not parse becomes an error entry, which the callers turn into a
// test failure instead of taking it for a process that did nothing.
WriterReport ReadReport(const std::string& path) {
  WriterReport report;
  std::string text;
  if (!ReadFileBytes(path, &text) || !ParseWriterReport(text, &report))
    report.errors.push_back("no readable report in " + path);
  return report;
}

// Every successful update of a shared record is in its tally, and no tally
// holds more than its writer did.
void ExpectNoLostUpdate(const WalkResult& walk, const std::vector<WriterReport>& writers) {
  for (int32_t id = 1; id <= kSharedRecords; ++id) {
    auto found = walk.records.find(id);
    // Leaves only this helper, before the end iterator could be dereferenced; the caller goes on
    // with its other checks.
    ASSERT_NE(found, walk.records.end()) << "shared record " << id << " is gone";
    int64_t sum = 0;
    for (int slot = 0; slot < kWriters; ++slot) {
      auto it = writers[slot].shared_successes.find(id);
      // A writer with no entry for this record never updated it, so its tally must be exactly
      // zero.
      int64_t successes = it == writers[slot].shared_successes.end() ? 0 : it->second;
      EXPECT_EQ(found->second.tally[slot], successes) << "record " << id << " writer " << slot;
      sum += successes;
    }
    // Catches a loss in the field all writers share: if two updates both started from a total of 7
    // and both stored 8, the total would be one short of the sum, 9.
    EXPECT_EQ(found->second.tally_total, sum) << "record " << id;
  }
}

// Each writer's own records are exactly those it says it left, as it left them.
void ExpectOwnRecords(const WalkResult& walk, const std::vector<WriterReport>& writers) {
  for (int slot = 0; slot < kWriters; ++slot) {
    std::map<int32_t, uint32_t> in_file;
    for (const auto& [id, record] : walk.records) {
      if (id < OwnIdBase(slot) || id >= OwnIdBase(slot + 1)) continue;
      // The expected record is rebuilt from the id and the version found, so this proves the
      // contents fit the version. Whether it is the right version is settled by the map comparison
      // below.
      EXPECT_EQ(record, MakeRecord(id, record.version)) << Describe(record);
      in_file[id] = record.version;
    }
    // Comparing whole maps shows a missing record, an extra one and an outdated version alike.
    EXPECT_EQ(in_file, writers[slot].own_versions) << "writer " << slot;
  }
}

// Unsynced commits let the writers run thousands of operations each; synced
// ones take the path where every commit waits for the disk.
class ConcurrentTest : public testing::TestWithParam<int16_t> {};

TEST_P(ConcurrentTest, EightWritersLoseNoUpdate) {
  const int16_t flags = GetParam();
  TempDir dir;
  const std::string path = dir.RecordFile("shared.rec");
  ASSERT_EQ(CreateTestFile(path, flags), RM_OK);
  ASSERT_EQ(InsertStartingRecords(path), RM_OK);

  // The count is for each writer: 5000 here would mean 40000 operations over the eight.
  const int64_t ops = flags == RM_FILE_NOSYNC ? Scaled(5000, 1000) : Scaled(2000, 500);
  const std::string stop = dir.File("stop");
  std::vector<pid_t> readers, writers;
  for (int r = 0; r < kReaders; ++r)
    readers.push_back(Spawn({RECFILE_RELIABILITY_DRIVER, "reader", path, stop,
                             std::to_string(r + 1), dir.File("reader" + std::to_string(r))}));
  for (int slot = 0; slot < kWriters; ++slot)
    writers.push_back(Spawn({RECFILE_RELIABILITY_DRIVER, "writer", path, std::to_string(slot),
                             std::to_string(ops), std::to_string(slot + 100),
                             dir.File("writer" + std::to_string(slot))}));
  for (pid_t pid : writers) {
    ASSERT_GT(pid, 0);
    ChildEnd end = WaitFor(pid, kTimeoutMs);
    EXPECT_TRUE(end.exited_with(0)) << "writer: " << end.ToString();
  }
  // Readers are given no operation count, only this path, so the file is made after the last
  // writer has ended and before the readers are waited for.
  ASSERT_TRUE(WriteFileBytes(stop, "stop"));
  for (pid_t pid : readers) {
    ASSERT_GT(pid, 0);
    ChildEnd end = WaitFor(pid, kTimeoutMs);
    EXPECT_TRUE(end.exited_with(0)) << "reader: " << end.ToString();
  }

  std::vector<WriterReport> reports;
  int64_t total_ops = 0, conflicts = 0, duplicates = 0, walks = 0;
  for (int slot = 0; slot < kWriters; ++slot) {
    // Pushed in slot order, because the checks below index the reports by slot.
    reports.push_back(ReadReport(dir.File("writer" + std::to_string(slot))));
    total_ops += reports.back().ops;
    conflicts += reports.back().conflicts;
    duplicates += reports.back().duplicates;
    for (const auto& error : reports.back().errors)
      ADD_FAILURE() << "writer " << slot << ": " << error;
  }
  for (int r = 0; r < kReaders; ++r) {
    WriterReport report = ReadReport(dir.File("reader" + std::to_string(r)));
    walks += report.walks;
    for (const auto& error : report.errors) ADD_FAILURE() << "reader " << r << ": " << error;
  }

  WalkResult walk = WalkFile(path);
  // Stops here on a faulty walk, whose missing records would otherwise look like lost updates.
  ASSERT_TRUE(walk.clean()) << walk.Summary();
  ExpectNoLostUpdate(walk, reports);
  ExpectOwnRecords(walk, reports);
  CheckReport check;
  EXPECT_EQ(CheckFile(path, &check), RM_OK);
  EXPECT_TRUE(check.consistent) << (check.problems.empty() ? "" : check.problems.front());

  printf(
      "[ figure ] concurrent, %s commits: %d writers, %lld operations, %lld conflicts detected "
      "(69), "
      "%lld duplicate inserts refused (5), %d readers made %lld full walks, final check %s\n",
      flags == RM_FILE_NOSYNC ? "unsynced" : "synced", kWriters, static_cast<long long>(total_ops),
      static_cast<long long>(conflicts), static_cast<long long>(duplicates), kReaders,
      static_cast<long long>(walks), check.consistent ? "consistent" : "INCONSISTENT");
  EXPECT_GT(conflicts, 0) << "the writers never met: the test proved nothing about conflicts";
}

// Opening a file that other processes are busy changing must see a record
// file every time, however fast their commits come.
TEST(ConcurrentOpenTest, OpensWhileOthersWriteAlwaysSucceed) {
  TempDir dir;
  const std::string path = dir.RecordFile("busy.rec");
  ASSERT_EQ(CreateTestFile(path, RM_FILE_NOSYNC), RM_OK);
  ASSERT_EQ(InsertStartingRecords(path), RM_OK);
  constexpr int kBusyWriters = 4;
  std::vector<pid_t> writers;
  for (int slot = 0; slot < kBusyWriters; ++slot)
    writers.push_back(Spawn({RECFILE_RELIABILITY_DRIVER, "writer", path, std::to_string(slot),
                             std::to_string(Scaled(60000, 12000)), std::to_string(slot + 7),
                             dir.File("writer" + std::to_string(slot))}));
  int64_t opens = 0, refused = 0;
  std::map<int, int64_t> statuses;
  // Open and read while at least one writer is still at work.
  for (bool busy = true; busy; ++opens) {
    OpenFile file;
    int16_t status = file.Open(path);
    TestRecord record{};
    // Record 1 was seeded before the writers started, so a failed read counts as a refusal just as
    // a failed open does.
    if (status == RM_OK) status = file.GetById(1, &record);
    if (status != RM_OK) {
      ++refused;
      ++statuses[status];
    }
    busy = false;
    // With WNOHANG, waitpid answers 0 only for a child still running. A finished one gives its pid
    // once and -1 afterwards, so the loop ends when no writer gives 0. The first running writer
    // found settles the question for this round.
    for (pid_t pid : writers) busy = busy || waitpid(pid, nullptr, WNOHANG) == 0;
  }
  for (pid_t pid : writers) WaitFor(pid, kTimeoutMs);
  for (int slot = 0; slot < kBusyWriters; ++slot) {
    WriterReport report = ReadReport(dir.File("writer" + std::to_string(slot)));
    // The polling above discards exit codes, so a writer that ended without a readable report is
    // noticed here.
    for (const auto& error : report.errors) ADD_FAILURE() << "writer " << slot << ": " << error;
  }
  printf("[ figure ] concurrent opens: %lld opens while %d processes wrote, %lld refused\n",
         static_cast<long long>(opens), kBusyWriters, static_cast<long long>(refused));
  // One failure for each distinct status, however many opens met it.
  for (const auto& [status, count] : statuses)
    ADD_FAILURE() << count << " opens answered " << status;
}

// Flags of 0 select synced commits, with the smaller operation count.
INSTANTIATE_TEST_SUITE_P(CommitModes, ConcurrentTest,
                         testing::Values(int16_t{RM_FILE_NOSYNC}, int16_t{0}), CommitModeName);

}  // namespace
}  // namespace recfile::reliability
