// cmd_compact.cpp - `recfile compact FILE NEW`: a compacted copy.
#include "commands.h"
#include "failure.h"
#include "rmadmin.h"
#include "rmcall.h"

namespace recfile::tools {

int RunCompact(const std::string& file, const std::string& destination) {
  const int status = rm_compact_file(file.c_str(), destination.c_str());
  if (status != RM_OK) {
    return Fail("cannot compact " + file + " into " + destination + ": " +
                OpenStatusText(file, status));
  }
  return kExitOk;
}

}  // namespace recfile::tools
