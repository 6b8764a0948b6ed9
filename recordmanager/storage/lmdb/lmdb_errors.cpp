// lmdb_errors.cpp - the one place where LMDB's error codes are judged.
#include "lmdb_errors.h"

#include <lmdb.h>

#include <cerrno>

#include "rmcall.h"

namespace recfile {

int16_t TranslateLmdbError(int rc) {
  switch (rc) {
    case MDB_SUCCESS:
      return RM_OK;
    case MDB_NOTFOUND:
      return RM_KEY_NOT_FOUND;
    case MDB_MAP_FULL:
      return kStorageMapFull;
    case MDB_MAP_RESIZED:
      return kStorageMapResized;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:   // a file size limit stops growth just as a full disk does
    case ENOMEM:  // and so does memory running out
      return RM_DISK_FULL;
    case EACCES:
    case EPERM:
    case EROFS:
      return RM_ACCESS_DENIED;
    case ENOENT:
      return RM_FILE_NOT_FOUND;
    case ENAMETOOLONG:  // the lock file's name (the file's name + "-lock")
      return RM_INVALID_FILENAME;
    case EMFILE:
    case ENFILE:
    case MDB_READERS_FULL:  // more opens read the file than it has reader slots
      return RM_MAX_OPEN_FILES;
    case MDB_INVALID:
    case MDB_VERSION_MISMATCH:
    case MDB_INCOMPATIBLE:
      return RM_NOT_A_RECORD_FILE;
    default:  // MDB_CORRUPTED, MDB_PAGE_NOTFOUND, MDB_PANIC, EIO, ...
      return RM_IO_ERROR;
  }
}

}  // namespace recfile
