// A damaged file on which the storage library goes round in circles for
// ever (found by fuzzing the open of damaged files): the check must stop
// its examination, report the file not consistent, and leave no process
// behind.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "admin.h"
#include "processes.h"
#include "rmcall.h"
#include "temp_dir.h"

namespace recfile::reliability {
namespace {

TEST(CheckLimitTest, AnEndlessExaminationIsStoppedAndReported) {
  TempDir dir;
  const std::string path = dir.File("round.rec");
  std::filesystem::copy_file(RECFILE_RELIABILITY_DATA "/check_goes_round.rec", path);
  SetExaminationLimitForTesting(2);
  const auto start = std::chrono::steady_clock::now();
  ChildEnd end = RunInChild(
      [&] {
        CheckReport report;
        int16_t status = CheckFile(path, &report);
        return status == RM_OK && report.consistent ? 0 : 1;
      },
      60000);
  SetExaminationLimitForTesting(0);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(end.exited_with(1)) << end.ToString();
  EXPECT_LT(took, std::chrono::seconds(30));
}

}  // namespace
}  // namespace recfile::reliability
