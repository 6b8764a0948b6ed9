// failure.cpp - failure reports.
#include "failure.h"

#include <unistd.h>

#include <cstdio>

#include "link_info.h"
#include "rmcall.h"

namespace recfile::tools {

std::string StatusText(int status) {
  return "status " + std::to_string(status) + " (" + rm_status_message(status) + ")";
}

std::string OpenStatusText(const std::string& path, int status) {
  // A failure on a link is the server file's: say which, or why the link
  // itself was refused.
  const LinkInfo link = LookAtLink(path);
  // The link is looked at first: with a refusal or a target the answer is given here, and the lock
  // file test below is reached only when there is neither.
  if (link.refusal != nullptr) {
    return StatusText(status) + ": the link " + path + " " + link.refusal;
  }
  if (!link.target.empty()) {
    return StatusText(status) + " (" + path + " stands for the server file " + link.target + ")";
  }
  const std::string lock = path + "-lock";
  // The lock file is named only when the data file can be read while the lock file exists and
  // cannot be written. For "a.dat" that is "a.dat-lock".
  if (status == RM_ACCESS_DENIED && ::access(path.c_str(), R_OK) == 0 &&
      ::access(lock.c_str(), F_OK) == 0 && ::access(lock.c_str(), W_OK) != 0) {
    return StatusText(status) + ": the lock file " + lock +
           " cannot be written (every open, a read-only one too, registers there)";
  }
  return StatusText(status);
}

// Answering the exit code lets a caller report and finish in one return statement.
int Fail(const std::string& what) {
  std::fprintf(stderr, "recfile: %s\n", what.c_str());
  return kExitFailure;
}

int FailStatus(const std::string& what, int status) {
  return Fail(what + ": " + StatusText(status));
}

void Warn(const std::string& what) { std::fprintf(stderr, "recfile: %s\n", what.c_str()); }

}  // namespace recfile::tools
