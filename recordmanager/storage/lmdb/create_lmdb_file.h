// create_lmdb_file.h - making a new LMDB record file.
#ifndef RECFILE_STORAGE_LMDB_CREATE_LMDB_FILE_H
#define RECFILE_STORAGE_LMDB_CREATE_LMDB_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "function_ref.h"

namespace recfile {

// Creates an empty record file at `path` with `keys` keys and the record
// layer's `definition` bytes. The file is built under a temporary name
// beside it and renamed into place, so a failed create leaves nothing
// behind and a replace is atomic. With `replace` false an existing file
// answers RM_FILE_EXISTS; a file that an open (of any process) holds
// answers RM_FILE_LOCKED and stays.
int16_t CreateLmdbRecordFile(const std::string& path, const std::string& definition, size_t keys,
                             bool replace);

// CreateLmdbRecordFile, with `fill` run on the finished temporary file (by
// its name) before it is put in place: the file is published only when
// `fill` answers RM_OK, and otherwise removed, so that a file replaced
// stays as it was. The file to be replaced is locked only for the rename,
// so its opens go on while `fill` runs.
int16_t CreateLmdbRecordFile(const std::string& path, const std::string& definition, size_t keys,
                             bool replace, FunctionRef<int16_t(const std::string& temp)> fill);

}  // namespace recfile

#endif  // RECFILE_STORAGE_LMDB_CREATE_LMDB_FILE_H
