// make_file.h - a new record file made from a description, with the
// description stored in it for describe and export.
#ifndef RECFILE_TOOLS_MAKE_FILE_H
#define RECFILE_TOOLS_MAKE_FILE_H

#include <string>

#include "description.h"
#include "outcome.h"

namespace recfile::tools {

// Creates `path` (replacing a file there when `replace`) and stores the
// description in it. A local file whose description could not be stored
// is removed again. Fails with a message naming `path`, and exit code 3
// for a folder or a name the record manager cannot open.
Outcome MakeRecordFile(const std::string& path, const Description& description, bool replace);

}  // namespace recfile::tools

#endif  // RECFILE_TOOLS_MAKE_FILE_H
