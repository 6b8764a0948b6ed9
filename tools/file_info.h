// file_info.h - what the utility knows of an open record file: its
// statistics, and its description, whose layout comes from the statistics
// and whose named fields come from the description stored in the file.
#ifndef RECFILE_TOOLS_FILE_INFO_H
#define RECFILE_TOOLS_FILE_INFO_H

#include <string>

#include "description.h"
#include "layout_codec.h"
#include "outcome.h"
#include "utility_file.h"

namespace recfile::tools {

struct FileInfo {
  FileStatistics stats;
  Description description;
};

// Opens `path` into *file with `mode` and reads its info. A stored
// description that cannot be used (not readable, or for another record
// length) is passed over with a warning: the records are then shown whole.
Outcome OpenWithInfo(const std::string& path, int16_t mode, UtilityFile* file, FileInfo* out);

}  // namespace recfile::tools

#endif  // RECFILE_TOOLS_FILE_INFO_H
