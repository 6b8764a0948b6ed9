// cmd_link.cpp - `recfile link PATH SERVERNAME`: makes PATH stand for a
// server file, so that a program opening PATH works on the server's file.
#include "commands.h"
#include "failure.h"
#include "rmadmin.h"
#include "rmcall.h"
#include "utility_file.h"

namespace recfile::tools {

int RunLink(const std::string& path, const std::string& target) {
  if (!FileNameFits(path)) {
    return Fail(path + ": a file name must be shorter than " + std::to_string(RM_KEYBUF_SIZE) +
                " bytes");
  }
  const char* refusal = nullptr;
  const int status = rm_write_link(path.c_str(), target.c_str(), &refusal);
  if (status == RM_OK) return kExitOk;
  // The refused name is not repeated: it may hold a password.
  if (refusal != nullptr) return Fail("cannot link " + path + ": the link " + refusal);
  if (status == RM_FILE_EXISTS) {
    return Fail("cannot link " + path + ": it exists and is not a server link, which is all " +
                "a link may replace");
  }
  return FailStatus("cannot link " + path, status);
}

}  // namespace recfile::tools
