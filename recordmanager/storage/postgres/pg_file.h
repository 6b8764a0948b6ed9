// pg_file.h - one open of a record file on a PostgreSQL server.
//
// Each open has a connection of its own, holding the file's open lock
// (a session advisory lock, shared or exclusive as the open is) for as
// long as it lives; so an exclusive open excludes opens from every
// machine, and a server-side crash or a dropped connection lets go of it.
//
// Round trips. A read view begins its snapshot (REPEATABLE READ) in the
// same pipeline as its first statement and ends it without waiting: the
// COMMIT is read with the next call's answer. A change that makes a
// single write (insert, replace, remove: every RMCALL change but an
// autoincrement insert) is found by running the change function once
// against a recorder, then sent as one statement in a transaction of its
// own, and the function run again to hand it the answer. A change that
// reads or writes more runs in a transaction: BEGIN with its first
// statement, each further statement, COMMIT; such changes of one file
// take turns (a transaction advisory lock), so that an autoincrement
// value is never handed out twice.
//
// Faults. A connection that breaks answers RM_COMMUNICATION_ERROR; the
// next call connects again by itself and takes the open lock again
// (RM_FILE_LOCKED when another open took it exclusively meanwhile,
// RM_SESSION_INVALID when the file was replaced or removed meanwhile).
//
// Definite answers. A change whose connection is given up on its way
// (the answer past its deadline, the socket failed) may still reach the
// server or run there, unless the engine stops it: the socket is reset,
// dropping what the kernel held for it, and the server session that got
// the change is ended (pg_terminate_backend, waited for) by the next
// connection of the target that reaches its server, before anything else
// runs there (pg_lost.h). A change sent alone then connects again at once
// and learns from the file whether it was kept (PgOpen::Recheck): RM_OK
// when it was. An answer RM_COMMUNICATION_ERROR says the change was not
// kept, or, when the server stayed out of reach (or the change was an
// insert into a file without a unique key, or one of several statements,
// or the commit of a transaction), that its outcome is unknown until the
// next call that reaches the server: that call settles it first, so that
// a read from then on shows the final state and an application that reads
// again and retries a change it does not find never makes it twice.
#ifndef RECFILE_RECORDMANAGER_STORAGE_POSTGRES_PG_FILE_H
#define RECFILE_RECORDMANAGER_STORAGE_POSTGRES_PG_FILE_H

#include <memory>
#include <string>

#include "engine.h"
#include "pg_conn.h"

namespace recfile {
namespace postgres {

// Opens `file` on `target`: RM_OK with *out set, or the status.
int16_t OpenServerFile(const Target& target, const std::string& file, OpenMode mode,
                       ShapeOf shape_of, std::unique_ptr<StoredFile>* out);

}  // namespace postgres
}  // namespace recfile

#endif  // RECFILE_RECORDMANAGER_STORAGE_POSTGRES_PG_FILE_H
