// file_errors.h - the status for a failed open() of a record file.
#ifndef RECFILE_RECORDMANAGER_FILE_ERRORS_H
#define RECFILE_RECORDMANAGER_FILE_ERRORS_H

#include <cstdint>

namespace recfile {

// RM_FILE_NOT_FOUND, RM_ACCESS_DENIED, RM_INVALID_FILENAME (a name the
// system cannot resolve), RM_NOT_A_RECORD_FILE (a directory), else
// RM_IO_ERROR.
int16_t OpenErrorStatus(int err);

}  // namespace recfile

#endif  // RECFILE_RECORDMANAGER_FILE_ERRORS_H
