// pg_make.h - making a record file's tables on the server.
#ifndef RECFILE_RECORDMANAGER_STORAGE_POSTGRES_PG_MAKE_H
#define RECFILE_RECORDMANAGER_STORAGE_POSTGRES_PG_MAKE_H

#include <string>

#include "pg_conn.h"
#include "pg_sql.h"

namespace recfile {
namespace postgres {

// Inside a transaction the caller began on `conn`: makes the catalog when
// there is none, then file `file` (replacing one of that name when
// `replace` says so and no open holds it), and fills *sql for it.
// RM_FILE_EXISTS, RM_FILE_LOCKED, RM_ACCESS_DENIED, RM_INVALID_FILENAME,
// or the status of a failed statement. The caller commits or rolls back.
int16_t MakeFile(Conn& conn, const std::string& file, const std::string& definition,
                 const FileShape& shape, bool replace, FileSql* sql);

// Outside a transaction, at the open of the file `sql` describes: gives a
// file made before the number of records was kept (pg_sql.h, "$counts")
// its count, made from its table, and the catalog the counts' table.
// `counts_table` says whether that table is there (kCountsExist, which
// the open asks with its settings). RM_OK when the file has its count.
int16_t KeepCounts(Conn& conn, const FileSql& sql, bool counts_table);

// Runs statements on `conn`, one batch: the first failure's status.
int16_t RunAll(Conn& conn, const std::vector<std::string>& statements);

}  // namespace postgres
}  // namespace recfile

#endif  // RECFILE_RECORDMANAGER_STORAGE_POSTGRES_PG_MAKE_H
