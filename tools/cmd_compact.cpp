// cmd_compact.cpp - `recfile compact FILE NEW [--salvage]`: a compacted
// copy of a sound file, or the readable records of a damaged one.
#include <string>

#include "commands.h"
#include "failure.h"
#include "rmadmin.h"
#include "rmcall.h"
#include "salvage.h"

namespace recfile::tools {
namespace {

int CopyCompacted(const CompactOptions& options) {
  const int status = rm_compact_file(options.file.c_str(), options.destination.c_str());
  if (status != RM_OK) {
    return FailWith(ExitCodeForOpen(status), "cannot compact " + options.file + " into " +
                                                 options.destination + ": " +
                                                 OpenStatusText(options.file, status));
  }
  return kExitOk;
}

}  // namespace

int RunCompact(const CompactOptions& options) {
  if (options.salvage) return Salvage(options.file, options.destination, false);
  // A compacted copy of a damaged file is as damaged as the file: it is
  // made only of a file the check finds sound.
  CheckFindings found;
  const int checked = ExamineFile(options.file, false, &found);
  if (checked == kExitDamaged) {
    return FailWith(kExitDamaged,
                    "not compacting " + options.file + ": check finds " +
                        std::to_string(found.problems) +
                        (found.problems == 1 ? " problem" : " problems") + " (recfile check " +
                        options.file + " lists them); recfile compact --salvage " + options.file +
                        " " + options.destination + " copies every record that can still be read");
  }
  if (checked != kExitOk) return checked;
  return CopyCompacted(options);
}

}  // namespace recfile::tools
