// pg_fields.h - the view of a server file's named fields.
//
// When the description stored with a file names fields (as `recfile
// describe` prints it: {"fields": [{"name", "offset", "length", "type"}]}),
// the engine keeps the view recfile_fields.NAME beside the table: its
// position `pos` (unless a field has that name) and one column per field,
// decoded from the record's bytes by the field's type, so that reports read
// a file with plain SQL. The server parses the description; the engine
// checks every field (a known type of a length it allows, inside the
// record) and leaves out the others; names are quoted identifiers, and
// offsets and lengths are integers it checked, so nothing of the
// description is ever SQL. Text fields must hold UTF-8 (the database's
// encoding), as the utility's export needs too.
#ifndef RECFILE_RECORDMANAGER_STORAGE_POSTGRES_PG_FIELDS_H
#define RECFILE_RECORDMANAGER_STORAGE_POSTGRES_PG_FIELDS_H

#include <string>

#include "pg_conn.h"
#include "pg_sql.h"

namespace recfile {
namespace postgres {

// Makes the view of `description`'s fields for the file `sql` names (of
// records `record_length` bytes), replacing the one before; drops it when
// the description names no usable field or is no JSON. Inside a
// transaction (`in_transaction`) it runs behind a savepoint of its own, so
// that a view the server refuses leaves the transaction as it was. The
// view is a convenience: the status is RM_OK or that of the statement the
// server refused, and the description is kept either way.
int16_t RefreshFieldsView(Conn& conn, const FileSql& sql, uint16_t record_length,
                          const std::string& description, bool in_transaction);

}  // namespace postgres
}  // namespace recfile

#endif  // RECFILE_RECORDMANAGER_STORAGE_POSTGRES_PG_FIELDS_H
