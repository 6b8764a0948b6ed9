// The power-cut writer: makes a test file and changes it in a few opens,
// under the power-cut preload (power_cut_trace.h), telling on kCrashPipeFd
// about every change and every close, so that the marks in the trace say
// what each simulated cut must have kept.
#include <cstdio>

#include "drivers.h"
#include "random_changes.h"

namespace recfile::reliability {

int RunPowerCutWriter(const std::string& path, int16_t file_flags, uint32_t seed, int opens,
                      int changes) {
  int16_t status = CreateTestFile(path, file_flags);
  if (status != RM_OK) {
    fprintf(stderr, "power-cut-writer: create answered %d\n", status);
    return 4;
  }
  SendMessage(CrashMessageKind::kClosed, 0, TestRecord{});
  Random random(seed);
  LiveSet live;
  for (int round = 0; round < opens; ++round) {
    OpenFile file;
    status = file.Open(path);
    if (status != RM_OK) {
      fprintf(stderr, "power-cut-writer: open answered %d\n", status);
      return 4;
    }
    for (int i = 0; i < changes; ++i) {
      if (int failed = MakeRandomChange(&file, &live, &random)) return failed;
    }
    status = file.Close();
    if (status != RM_OK) {
      fprintf(stderr, "power-cut-writer: close answered %d\n", status);
      return 4;
    }
    SendMessage(CrashMessageKind::kClosed, 0, TestRecord{});
  }
  return 0;
}

}  // namespace recfile::reliability
