// file_checker.h - the consistency check of one record file, run on a read
// transaction: every index against the records, in order, with the record
// and distinct counts and every record's checksum.
#ifndef RECFILE_RECORDMANAGER_FILE_CHECKER_H
#define RECFILE_RECORDMANAGER_FILE_CHECKER_H

#include "admin.h"
#include "file_definition.h"
#include "storage.h"

namespace recfile {

// Fills *report (consistent, records, problems) from what `txn` reads of
// a file with definition `def` whose counters are kept in `counters_table`.
// Trusts nothing it reads: every length is checked before use and every
// walk is bounded by its table's entry count.
void CheckRecordFile(const FileDefinition& def, TableId counters_table, StorageTxn* txn,
                     CheckReport* report);

}  // namespace recfile

#endif  // RECFILE_RECORDMANAGER_FILE_CHECKER_H
