// Opens and closes a file 100,000 times and proves that the process's
// descriptor count and memory stay flat: a leak of one descriptor or a few
// bytes per open shows plainly at that count.
#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "sample_file.h"
#include "scale.h"
#include "temp_dir.h"

namespace recfile::reliability {
namespace {

int CountDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

int64_t ResidentKiB() {
  FILE* in = fopen("/proc/self/statm", "r");
  if (in == nullptr) return -1;
  long total = 0, resident = 0;
  int fields = fscanf(in, "%ld %ld", &total, &resident);
  fclose(in);
  return fields == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
}

// The memory a long run may add on top of what the warm-up settled at:
// allocator caches, nothing per open.
constexpr int64_t kAllowedGrowthKiB = 2048;

class DescriptorsTest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("cycle.rec");
    std::map<int32_t, TestRecord> live;
    ASSERT_EQ(BuildSampleFile(path_, 50, &live), RM_OK);
  }

  // One cycle: open, read the first record, close.
  bool Cycle(const std::string& path, int16_t expected_open) {
    OpenFile file;
    int16_t status = file.Open(path);
    if (status != expected_open) return false;
    if (status != RM_OK) return true;
    TestRecord record{};
    return file.Step(RM_OP_GET_FIRST, kKeyId, &record) == RM_OK && file.Close() == RM_OK;
  }

  // Runs `cycles` cycles after a warm-up and checks descriptors and memory.
  void ExpectFlat(const char* what, const std::string& path, int16_t expected_open,
                  int64_t cycles) {
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(Cycle(path, expected_open));
    const int descriptors = CountDescriptors();
    const int64_t resident = ResidentKiB();
    for (int64_t i = 0; i < cycles; ++i) ASSERT_TRUE(Cycle(path, expected_open)) << "cycle " << i;
    const int descriptors_after = CountDescriptors();
    const int64_t growth = ResidentKiB() - resident;
    printf("[ figure ] %s: %lld cycles, descriptors %d -> %d, resident memory %+lld KiB\n", what,
           static_cast<long long>(cycles), descriptors, descriptors_after,
           static_cast<long long>(growth));
    EXPECT_EQ(descriptors_after, descriptors);
    // The sanitizers keep freed memory in quarantine, so resident memory says
    // nothing there; LeakSanitizer checks for leaks in that build instead.
    if (!SanitizedBuild()) {
      EXPECT_LT(growth, kAllowedGrowthKiB);
    }
  }

  TempDir dir_;
  std::string path_;
};

TEST_F(DescriptorsTest, OpeningAndClosingStaysFlat) {
  ExpectFlat("open and close", path_, RM_OK, Scaled(100000, 20000));
}

// With a second open holding the file, each cycle shares the storage the
// first one set up instead of setting it up again.
TEST_F(DescriptorsTest, OpeningBesideAnotherOpenStaysFlat) {
  OpenFile holder;
  ASSERT_EQ(holder.Open(path_), RM_OK);
  ExpectFlat("open and close beside another open", path_, RM_OK, Scaled(20000, 5000));
}

// Refused opens take nothing with them either.
TEST_F(DescriptorsTest, RefusedOpensStayFlat) {
  const std::string foreign = dir_.File("foreign.rec");
  FILE* out = fopen(foreign.c_str(), "wb");
  ASSERT_NE(out, nullptr);
  fputs("this is not a record file, though it is long enough to look at twice", out);
  fclose(out);
  ExpectFlat("refused open of a foreign file", foreign, RM_NOT_A_RECORD_FILE, Scaled(3000, 1000));
  ExpectFlat("refused open of a missing file", dir_.File("missing.rec"), RM_FILE_NOT_FOUND,
             Scaled(20000, 5000));
}

}  // namespace
}  // namespace recfile::reliability
