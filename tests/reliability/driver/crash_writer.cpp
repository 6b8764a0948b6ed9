// The crash writer: changes a file as fast as it can and tells its parent
// about every change, so that the parent can kill it at any moment and know
// exactly which changes the file must hold.
#include <cstdio>

#include "drivers.h"
#include "random_changes.h"

namespace recfile::reliability {

int RunCrashWriter(const std::string& path, uint32_t seed) {
  OpenFile file;
  int16_t status = file.Open(path);
  if (status != RM_OK) {
    fprintf(stderr, "crash-writer: open answered %d\n", status);
    return 4;
  }
  LiveSet live;
  if (int failed = LoadLiveSet(&file, &live)) return failed;
  SendMessage(CrashMessageKind::kReady, 0, TestRecord{});

  Random random(seed);
  for (;;) {
    if (int failed = MakeRandomChange(&file, &live, &random)) return failed;
  }
}

}  // namespace recfile::reliability
