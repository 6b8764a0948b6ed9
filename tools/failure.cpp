// failure.cpp - failure reports.
#include "failure.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "link_info.h"
#include "quiet.h"
#include "rmcall.h"
#include "shown_names.h"

namespace recfile::tools {

std::string StatusText(int status) {
  return "status " + std::to_string(status) + " (" + rm_status_message(status) + ")";
}

// Picks the first explanation that fits: a refused link, a followed link, then an unwritable lock
// file, else the bare status. The path is looked at here, after the open has failed, so the text
// reflects what is there now.
std::string OpenStatusText(const std::string& path, int status) {
  // A failure on a link is the server file's: say which, or why the link
  // itself was refused.
  const LinkInfo link = LookAtLink(path);
  if (link.refusal != nullptr) {
    return StatusText(status) + ": the link " + path + " " + link.refusal;
  }
  if (!link.target.empty()) {
    return StatusText(status) + " (" + path + " stands for the server file " + link.target + ")";
  }
  const std::string lock = path + "-lock";
  // The lock file is blamed only when the data file is readable and the lock file exists but
  // refuses writing; any other denial gets the bare status.
  if (status == RM_ACCESS_DENIED && ::access(path.c_str(), R_OK) == 0 &&
      ::access(lock.c_str(), F_OK) == 0 && ::access(lock.c_str(), W_OK) != 0) {
    return StatusText(status) + ": the lock file " + lock +
           " cannot be written (every open, a read-only one too, registers there)";
  }
  return StatusText(status);
}

int ExitCodeForOpen(int status) {
  switch (status) {
    case RM_FILE_NOT_FOUND:
    case RM_NOT_A_RECORD_FILE:
    case RM_ACCESS_DENIED:
    case RM_INVALID_FILENAME:
      return kExitCannotOpen;
    default:
      return kExitFailure;
  }
}

Outcome OpenFailure(const std::string& path, int status) {
  return Outcome::Error("cannot open " + path + ": " + OpenStatusText(path, status),
                        ExitCodeForOpen(status));
}

// stat follows symbolic links, so one that leads to a directory is refused too. A path stat cannot
// reach, such as a missing file, passes, leaving the open or create that follows to report it.
Outcome NotAFolder(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return Outcome::Error(path + " is a directory, not a record file", kExitCannotOpen);
  }
  return Outcome::Ok();
}

int FailWith(int exit_code, const std::string& what) {
  std::fprintf(stderr, "recfile: %s\n", ShownText(what).c_str());
  return exit_code;
}

int Fail(const std::string& what) { return FailWith(kExitFailure, what); }

// Keeps the outcome's own code: an OpenFailure for a missing file still ends in 3, where the
// string overload would answer 1.
int Fail(const Outcome& failed) { return FailWith(failed.exit_code(), failed.message()); }

int FailStatus(const std::string& what, int status) {
  return Fail(what + ": " + StatusText(status));
}

void Warn(const std::string& what) {
  std::fprintf(stderr, "recfile: %s\n", ShownText(what).c_str());
}

void Inform(const std::string& what) {
  if (!Quiet()) Warn(what);
}

}  // namespace recfile::tools
