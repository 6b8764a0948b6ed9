// copy_across.h - copying a record file record by record: onto another
// engine, where no engine can copy its own structures, or to salvage the
// records of a damaged file.
#ifndef RECFILE_RECORD_COPY_ACROSS_H
#define RECFILE_RECORD_COPY_ACROSS_H

#include <cstdint>
#include <string>

#include "session.h"

namespace recfile {

struct CopyOptions {
  bool replace = false;  // an existing destination is replaced
  bool salvage = false;  // records that fail their check are left out
};

struct CopyReport {
  int64_t records = 0;   // records copied
  int64_t skipped = 0;   // damaged records left out (salvage only)
  bool complete = true;  // false: the walk met damage it could not step past
};

// Makes `destination` (a name of any engine) a copy of the file `source`
// has open: its layout, its records and its description, from one
// snapshot. Records get new positions, 1 up in the order of their old
// ones, and new versions. Each key keeps its order of duplicates where the
// destination's engine takes sequences given (Change::InsertCopied: the
// local one); elsewhere, and in a salvage, duplicates come in position
// order, which is their own order unless updates moved them.
// The copy is built as one change of a file that is published only when
// it is whole (Engine::CreateFilled): when the copy fails nothing is left,
// and a replaced destination stays as it was, on every engine that can
// build a file aside (the local one).
// RM_FILE_EXISTS when `destination` exists and options.replace is false.
// With options.salvage, a record the engine finds damaged is counted in
// report->skipped and left out; a walk that cannot step past damage ends
// there, with report->complete false, and keeps what it read. Without it,
// damage answers RM_IO_ERROR and nothing is copied.
int16_t CopyAcross(Session& source, const std::string& destination, const CopyOptions& options,
                   CopyReport* report);

}  // namespace recfile

#endif  // RECFILE_RECORD_COPY_ACROSS_H
