// create_file.h - making a new record file.
#ifndef RECFILE_RECORD_CREATE_FILE_H
#define RECFILE_RECORD_CREATE_FILE_H

#include <cstdint>
#include <string>

#include "file_definition.h"

namespace recfile {

// Creates an empty record file named `name` with layout `def`, on the
// engine the name chooses (engines.h). A failed create leaves nothing
// behind and a replace is atomic. With `replace` false an existing file
// answers RM_FILE_EXISTS; a file that an open (of any process) holds
// answers RM_FILE_LOCKED and stays.
int16_t CreateRecordFile(const std::string& name, const FileDefinition& def, bool replace);

}  // namespace recfile

#endif  // RECFILE_RECORD_CREATE_FILE_H
