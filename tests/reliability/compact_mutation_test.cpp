// Compacts damaged copies of a small valid file, each in a child process.
// Whatever the damage, rm_compact_file must answer a status: never end the
// process or hang, never leave a temporary file behind, never publish the
// copy's name unless it answered RM_OK; and a copy it publishes must be
// sound, hold only records that were stored, and be no larger than those
// records can fill.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "commit_modes.h"
#include "file_bytes.h"
#include "mutate.h"
#include "processes.h"
#include "rmadmin.h"
#include "sample_file.h"
#include "scale.h"
#include "temp_dir.h"
#include "walk.h"

namespace recfile::reliability {
namespace {

constexpr int kChildTimeoutMs = 20000;
constexpr int32_t kSampleRecords = 120;

// The room a compacted copy may take: a multiple of its records' bytes
// (each record is stored once and its value again on each of three keys)
// plus the pages every file has whatever it holds. The sample's 120
// records (7,680 bytes) compact to 65,536 bytes in either mode; 90,000
// such records on three keys take 21.4 MB, 3.7 times their bytes
// (bench/compact_time.cpp). A damaged source once made the copy grow to
// gigabytes.
constexpr int64_t kRoomPerRecordByte = 8;
constexpr int64_t kFixedRoom = 64 << 10;

enum Outcome : int {
  kCompacted = 0,  // answered RM_OK
  kAnswered = 1,   // answered another status
  kCrashed = 2,
  kHung = 3,
  kOutcomes = 4
};

const char* const kOutcomeNames[kOutcomes] = {"compacted", "status answered", "crashed", "hung"};

// The children may write this much before a write fails, so that a copy
// that grows without bound fails the test instead of filling the disk.
constexpr rlim_t kChildFileLimit = rlim_t{64} << 20;

int64_t SizeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Removes the files in `dir` whose names begin with `prefix`; answers how
// many there were and sets *largest to the largest one's size.
int RemoveLeftovers(const std::string& dir, const std::string& prefix, int64_t* largest) {
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().rfind(prefix, 0) != 0) continue;
    ++found;
    *largest = std::max(*largest, SizeOf(entry.path().string()));
    std::filesystem::remove(entry.path());
  }
  return found;
}

int Compact(const std::string& source, const std::string& destination) {
  ::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{kChildFileLimit, kChildFileLimit};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 255;
  return rm_compact_file(source.c_str(), destination.c_str());
}

class CompactDamageTest : public testing::TestWithParam<int16_t> {
 protected:
  void SetUp() override {
    original_path_ = dir_.File("original.rec");
    ASSERT_EQ(BuildSampleFile(original_path_, kSampleRecords, &stored_, GetParam()), RM_OK);
    ASSERT_TRUE(ReadFileBytes(original_path_, &original_));
  }

  // The copy at `path`, walked in a child: empty when it is sound and
  // holds only stored records, else what is wrong with it.
  std::string FaultInCopy(const std::string& path, size_t* records) {
    std::string fault;
    const ChildEnd end = RunInChild(
        [&] {
          const WalkResult walk = WalkFile(path, RM_MODE_READONLY);
          if (!walk.clean()) return 1;
          for (const auto& [id, record] : walk.records) {
            const auto kept = stored_.find(id);
            if (kept == stored_.end() || kept->second != record) return 2;
          }
          return 10 + static_cast<int>(walk.records.size() % 100);
        },
        kChildTimeoutMs);
    if (end.kind != ChildEnd::kExited || end.code < 10) {
      return end.exited_with(2) ? "holds a record that was never stored"
                                : "is not sound: " + end.ToString();
    }
    // The walk of a sound copy is cheap: walk it again here for the count.
    *records = WalkFile(path, RM_MODE_READONLY).records.size();
    return fault;
  }

  TempDir dir_;
  std::string original_path_;
  std::string original_;
  std::map<int32_t, TestRecord> stored_;
};

TEST_P(CompactDamageTest, AnswersAStatusAndLeavesNothingBehind) {
  const int64_t mutations = Scaled(1000, 200);
  Random random(MutationSeed());
  const std::string path = dir_.File("damaged.rec");
  const std::string copy = dir_.File("new.rec");
  int64_t counts[kOutcomes] = {}, leftovers = 0, published = 0, largest = 0, shown = 0;
  int64_t largest_left = 0, unsound = 0;
  std::map<int, int64_t> statuses;
  for (int64_t i = 0; i < mutations; ++i) {
    const Mutation m = Mutate(original_, &random);
    ASSERT_TRUE(WriteFileBytes(path, m.bytes));
    const ChildEnd end = RunInChild([&] { return Compact(path, copy); }, kChildTimeoutMs);
    const Outcome outcome = end.kind == ChildEnd::kSignaled   ? kCrashed
                            : end.kind == ChildEnd::kTimedOut ? kHung
                            : end.code == RM_OK               ? kCompacted
                                                              : kAnswered;
    ++counts[outcome];
    if (outcome == kAnswered) {
      ++statuses[end.code];
      // Damage answers 2, or 30 when it leaves nothing that reads as a
      // record file.
      EXPECT_TRUE(end.code == RM_IO_ERROR || end.code == RM_NOT_A_RECORD_FILE)
          << m.what << ": compact answered " << end.code;
    }
    if ((outcome == kCrashed || outcome == kHung) && shown++ < 20)
      printf("[ %-8s ] %s (mutation %lld)\n", kOutcomeNames[outcome], m.what.c_str(),
             static_cast<long long>(i));
    EXPECT_TRUE(outcome == kCompacted || outcome == kAnswered)
        << m.what << ": compact " << kOutcomeNames[outcome] << " (" << end.ToString() << ")";
    const int64_t size = SizeOf(copy);
    largest = std::max(largest, size);
    if (outcome == kCompacted) {
      size_t records = 0;
      const std::string fault = FaultInCopy(copy, &records);
      if (!fault.empty()) ++unsound;
      EXPECT_EQ(fault, "") << m.what << ": the compacted copy " << fault;
      EXPECT_LE(size, kRoomPerRecordByte * static_cast<int64_t>(records * sizeof(TestRecord)) +
                          kFixedRoom)
          << m.what << ": a copy of " << records << " records";
    } else if (size >= 0) {
      ++published;
      ADD_FAILURE() << m.what << ": a failed compact (" << end.ToString() << ") left a file of "
                    << size << " bytes under the copy's name";
    }
    std::filesystem::remove(copy);
    std::filesystem::remove(copy + "-lock");
    const int left = RemoveLeftovers(dir_.path(), "new.rec", &largest_left);
    leftovers += left;
    EXPECT_EQ(left, 0) << m.what << ": compact left temporary files";
  }
  const char* mode = GetParam() == 0 ? "synced" : "0x1000";
  printf("[ figure ] compact of damaged copies (%s): %lld copies:", mode,
         static_cast<long long>(mutations));
  for (int o = 0; o < kOutcomes; ++o)
    printf(" %s %lld,", kOutcomeNames[o], static_cast<long long>(counts[o]));
  printf(" unsound copies %lld, temporary files left %lld, failed copies published %lld\n",
         static_cast<long long>(unsound), static_cast<long long>(leftovers),
         static_cast<long long>(published));
  printf("[ figure ] compact of damaged copies (%s): statuses answered:", mode);
  for (const auto& [status, count] : statuses)
    printf(" %d (%lld times)", status, static_cast<long long>(count));
  printf(
      "\n[ figure ] compact of damaged copies (%s): source %zu bytes (%zu record bytes), "
      "largest copy %lld bytes, largest file left %lld bytes\n",
      mode, original_.size(), stored_.size() * sizeof(TestRecord), static_cast<long long>(largest),
      static_cast<long long>(largest_left));
}

INSTANTIATE_TEST_SUITE_P(CommitModes, CompactDamageTest, testing::Values(0, RM_FILE_NOSYNC),
                         CommitModeName);

}  // namespace
}  // namespace recfile::reliability
