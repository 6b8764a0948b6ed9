// sync_folder.h - making a new name in a folder durable.
//
// A file made under a temporary name and renamed (or linked) into place
// exists after a crash only once the folder holding it is flushed too.
// Every place that publishes a file that way calls this.
#ifndef RECFILE_RECORDMANAGER_OS_SYNC_FOLDER_H
#define RECFILE_RECORDMANAGER_OS_SYNC_FOLDER_H

#include <fcntl.h>

#include <string>

#include "env.h"

namespace recfile {

// The folder that holds `path`: "." for a bare name, "/" for a name at
// the root.
inline std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Flushes the folder that holds `path`; false when it cannot be opened or
// flushed.
inline bool SyncFolderOf(const std::string& path) {
  Env& env = Env::Default();
  const int fd = env.Open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = env.Fsync(fd) == 0;
  env.Close(fd);
  return synced;
}

}  // namespace recfile

#endif  // RECFILE_RECORDMANAGER_OS_SYNC_FOLDER_H
