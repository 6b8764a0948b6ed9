// salvage.cpp - copying what can be read of a damaged file.
#include "salvage.h"

#include "failure.h"
#include "rmadmin.h"
#include "rmcall.h"

namespace recfile::tools {
namespace {

std::string Records(int64_t count) {
  return std::to_string(count) + (count == 1 ? " record" : " records");
}

}  // namespace

int Salvage(const std::string& file, const std::string& destination, bool replace) {
  const Outcome folder = NotAFolder(file);
  if (!folder.ok()) return Fail(folder);
  rm_copy_report report{};
  const unsigned flags = RM_COPY_SALVAGE | (replace ? RM_COPY_REPLACE : 0u);
  const int status = rm_copy_file(file.c_str(), destination.c_str(), flags, &report);
  if (status != RM_OK) {
    // A scratch copy in memory is no name the user gave.
    const bool scratch = destination.rfind("mem:", 0) == 0;
    return FailWith(ExitCodeForOpen(status), "cannot salvage " + file +
                                                 (scratch ? "" : " into " + destination) + ": " +
                                                 OpenStatusText(file, status));
  }
  if (report.complete == 0) {
    Warn(file + ": damaged storage ends the walk through its records after " +
         Records(report.records + report.skipped) +
         "; the records stored past that point could not be reached");
  }
  if (report.skipped > 0) {
    Warn(file + ": skipped " + std::to_string(report.skipped) + " damaged " +
         (report.skipped == 1 ? "record" : "records") + ", kept " + Records(report.records));
  }
  return report.skipped > 0 || report.complete == 0 ? kExitDamaged : kExitOk;
}

}  // namespace recfile::tools
