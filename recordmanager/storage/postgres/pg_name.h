// pg_name.h - what a server file's name says: where to connect and which
// record file there.
//
//   pg:NAME                         file NAME, connecting as libpq's own
//                                   conventions say (PGHOST, PGPORT,
//                                   PGDATABASE, PGUSER, PGSERVICE and the
//                                   service file, PGPASSFILE, PGSSLMODE, ...)
//   postgresql://...?file=NAME      file NAME on the server the URI names;
//   postgres://...?file=NAME        every other URI parameter goes to libpq
//                                   as it is (sslmode, connect_timeout, ...)
//
// NAME is the table's name in the schema "recfile": 1 to 63 bytes (the
// server's identifier limit), not starting with '$' (the engine's own
// tables), %XX-escaped in a URI. Passwords belong in PGPASSFILE or the
// service file, not in the name: a name is shown in messages.
#ifndef RECFILE_RECORDMANAGER_STORAGE_POSTGRES_PG_NAME_H
#define RECFILE_RECORDMANAGER_STORAGE_POSTGRES_PG_NAME_H

#include <string>

#include "pg_conn.h"

namespace recfile {
namespace postgres {

// RM_OK, or RM_INVALID_FILENAME for a name of neither form or a NAME out
// of bounds.
int16_t ParseName(const std::string& name, Target* target, std::string* file);

}  // namespace postgres
}  // namespace recfile

#endif  // RECFILE_RECORDMANAGER_STORAGE_POSTGRES_PG_NAME_H
