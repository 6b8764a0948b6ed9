// cmd_grant.cpp - `recfile grant FILE ROLE read|write|none`: gives a
// server role exactly the rights to read or to write one server file, or
// takes them; a local file's rights are the file system's.
#include "commands.h"
#include "failure.h"
#include "rmadmin.h"
#include "rmcall.h"

namespace recfile::tools {

namespace {

int AccessOf(const std::string& word) {
  if (word == "read") return RM_ACCESS_READ;
  if (word == "write") return RM_ACCESS_WRITE;
  return RM_ACCESS_NONE;
}

}  // namespace

int RunGrant(const GrantOptions& options) {
  const int status =
      rm_grant_file(options.file.c_str(), options.role.c_str(), AccessOf(options.access));
  if (status == RM_OK) return kExitOk;
  const std::string what =
      "cannot give " + options.role + " " + options.access + " access to " + options.file;
  if (status == RM_INVALID_OPERATION) {
    return Fail(what +
                ": only a server file has rights of its own (a local file's are its "
                "folder's and its own, as chmod and chgrp set them)");
  }
  if (status == RM_INVALID_OWNER) return Fail(what + ": the server knows no such role");
  return FailWith(ExitCodeForOpen(status), what + ": " + StatusText(status));
}

}  // namespace recfile::tools
