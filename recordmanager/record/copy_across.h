// copy_across.h - copying a record file onto another engine.
#ifndef RECFILE_RECORD_COPY_ACROSS_H
#define RECFILE_RECORD_COPY_ACROSS_H

#include <cstdint>
#include <string>

#include "session.h"

namespace recfile {

// Makes `destination` (a name of any engine; RM_FILE_EXISTS when it
// exists) a copy of the file `source` has open: its layout, its records
// and its description, from one snapshot, written in one change. Records
// get new positions, 1 up in the order of their old ones, and new
// versions; among equal values a key's duplicates come in that order too,
// which is their own order unless updates moved them. When the copy
// fails, the destination is left empty.
int16_t CopyAcross(Session& source, const std::string& destination);

}  // namespace recfile

#endif  // RECFILE_RECORD_COPY_ACROSS_H
