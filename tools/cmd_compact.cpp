// cmd_compact.cpp - `recfile compact FILE NEW`: a compacted copy.
#include "admin.h"
#include "commands.h"
#include "failure.h"
#include "rmcall.h"

namespace recfile::tools {

int RunCompact(const std::string& file, const std::string& destination) {
  const int status = CompactFile(file, destination);
  if (status != RM_OK) {
    return Fail("cannot compact " + file + " into " + destination + ": " +
                OpenStatusText(file, status));
  }
  return kExitOk;
}

}  // namespace recfile::tools
