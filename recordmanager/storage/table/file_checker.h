// file_checker.h - the consistency check of one record file, run on a read
// transaction: every index against the records, in order, with the record
// and distinct counts and every record's checksum.
#ifndef RECFILE_STORAGE_TABLE_FILE_CHECKER_H
#define RECFILE_STORAGE_TABLE_FILE_CHECKER_H

#include "engine.h"
#include "store.h"

namespace recfile {

// Fills *report (consistent, records, problems) from what `txn` reads of
// a file of shape `def` whose counters are kept in `counters_table`.
// Trusts nothing it reads: every length is checked before use and every
// walk is bounded by its table's entry count.
void CheckRecordFile(const FileShape& def, TableId counters_table, StorageTxn* txn,
                     CheckReport* report);

}  // namespace recfile

#endif  // RECFILE_STORAGE_TABLE_FILE_CHECKER_H
