// insert_records.h - putting checked input records into a file, all or
// nothing, and reporting input that could not be checked.
#ifndef RECFILE_TOOLS_INSERT_RECORDS_H
#define RECFILE_TOOLS_INSERT_RECORDS_H

#include <string>

#include "records_io.h"
#include "utility_file.h"

namespace recfile::tools {

// Names the bad lines of `batch` (read from `input_name`) on stderr and
// answers kExitFailure: nothing was imported.
int ReportBadLines(const std::string& input_name, const ParsedBatch& batch);

// Inserts every record of `batch` into the open `records` in one
// transaction: a failed insert, or a process killed on the way, leaves the
// file as it was. A failure names the input line and answers its exit
// code; kExitOk when every record is in.
int InsertAll(UtilityFile& records, const std::string& input_name, const ParsedBatch& batch);

}  // namespace recfile::tools

#endif  // RECFILE_TOOLS_INSERT_RECORDS_H
