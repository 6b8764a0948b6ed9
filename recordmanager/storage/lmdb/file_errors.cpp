// file_errors.cpp - errno values of open() as statuses.
#include "file_errors.h"

#include <cerrno>

#include "rmcall.h"

namespace recfile {

int16_t OpenErrorStatus(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return RM_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
      return RM_ACCESS_DENIED;
    case ENAMETOOLONG:
    case ELOOP:
      return RM_INVALID_FILENAME;
    case EISDIR:
      return RM_NOT_A_RECORD_FILE;
    case EMFILE:  // this process's descriptors are used up
    case ENFILE:  // the system's
      return RM_MAX_OPEN_FILES;
    default:
      return RM_IO_ERROR;
  }
}

}  // namespace recfile
