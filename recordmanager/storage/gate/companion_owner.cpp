// companion_owner.cpp - who may own a file kept beside a record file.
#include "companion_owner.h"

#include <unistd.h>

#include "env.h"

namespace recfile {

namespace {

// The group a file carries tells who made it, unless the folder gave it:
// a set-group-ID folder that everyone may write hands its group to anyone.
bool GroupShowsMembership(const struct stat& companion, const std::string& folder) {
  struct stat st;
  if (Env::Default().Stat(folder.c_str(), &st) != 0) return false;
  const bool handed_out =
      (st.st_mode & S_ISGID) != 0 && st.st_gid == companion.st_gid && (st.st_mode & S_IWOTH) != 0;
  return !handed_out;
}

}  // namespace

bool TrustedCompanion(const struct stat& companion, const struct stat& data,
                      const std::string& folder) {
  const uid_t owner = companion.st_uid;
  if (owner == ::geteuid() || owner == data.st_uid || owner == 0) return true;
  if ((data.st_mode & S_IWOTH) != 0) return true;
  return (data.st_mode & S_IWGRP) != 0 && companion.st_gid == data.st_gid &&
         GroupShowsMembership(companion, folder);
}

}  // namespace recfile
