// create_file.h - making a new record file.
#ifndef RECFILE_RECORDMANAGER_CREATE_FILE_H
#define RECFILE_RECORDMANAGER_CREATE_FILE_H

#include <cstdint>
#include <string>

#include "file_definition.h"

namespace recfile {

// Creates an empty record file at `path` with layout `def`. The file is
// built under a temporary name beside it and renamed into place, so a
// failed create leaves nothing behind and a replace is atomic. With
// `replace` false an existing file answers RM_FILE_EXISTS; a file that an
// open (of any process) holds answers RM_FILE_LOCKED and stays.
int16_t CreateRecordFile(const std::string& path, const FileDefinition& def, bool replace);

}  // namespace recfile

#endif  // RECFILE_RECORDMANAGER_CREATE_FILE_H
