// pg_rights.h - the rights a role needs on a server file: what an open
// checks before it takes the file's open lock, and what a grant gives.
#ifndef RECFILE_RECORDMANAGER_STORAGE_POSTGRES_PG_RIGHTS_H
#define RECFILE_RECORDMANAGER_STORAGE_POSTGRES_PG_RIGHTS_H

#include <cstdint>
#include <string>
#include <vector>

#include "engine.h"
#include "pg_sql.h"

namespace recfile {
namespace postgres {

// The rights a role needs on a file (FileAccess, engine.h), which the open
// checks and a grant gives, both from one list (pg_rights.cpp):
//   read   USAGE on the schema recfile; SELECT on recfile."$files",
//          recfile."$counts" and the file's table; SELECT on its
//          sequences (which a compaction on the server copies)
//   write  besides: INSERT, UPDATE, DELETE on the table and on
//          recfile."$counts" (each session counts its own changes
//          there); USAGE on the sequences (each insert and update draws
//          from them)
// Storing a description, making and replacing files remain the owner's
// (they change the catalog and the view of fields, which other files
// share).
// The open lock of a file for an open in `mode`, taken only when the
// server says the role holds every right the open needs: those to read
// for a read-only open, to read and to write for the others (each keeps
// an exclusive open out, and an exclusive one keeps every other open
// out, so none of them is a reader's). $1 the file's id, $2 its table, $3
// and $4 its sequences of positions and of versions (FileRelations, as
// text). Answers NULL when the role lacks a right, else whether the lock
// was taken; and whether the role holds the rights to write.
const std::string& OpenLockSql(OpenMode mode);

// Whether the role named $1 (text) exists: one bool.
extern const std::string kRoleExists;

// Whether the connecting role may give every right of the list on the
// file (it owns them, or holds them with the grant option): one bool. $1,
// $2 and $3 name the file's table and sequences (FileRelations, as text).
extern const std::string kMayGrant;

// The statements that give `role` (quoted) exactly `access` to the file
// of `names`: they take its rights on the file's own table and sequences
// first, and give the shared ones (the schema, the catalog, the counts)
// without ever taking them, since the role may need them for other files.
std::vector<std::string> GrantSql(const FileRelations& names, const std::string& role,
                                  FileAccess access);

}  // namespace postgres
}  // namespace recfile

#endif  // RECFILE_RECORDMANAGER_STORAGE_POSTGRES_PG_RIGHTS_H
