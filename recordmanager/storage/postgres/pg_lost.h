// pg_lost.h - server sessions whose connection was given up, ended before
// any later call reaches their server.
//
// A connection given up in the middle of a call (its answer later than the
// deadline, its socket failed) may have had a change on its way. The engine
// aborts its socket, so that nothing the kernel still holds for it is sent
// when the link returns; but the server may hold a statement it received
// whole, still running (waiting for a lock, for a synchronous standby) or
// about to. Such a session is remembered here, for the whole process, until
// a connection of the same target reaches its server and ends it
// (pg_terminate_backend, waiting until it has gone). From then on the file
// shows that change or not for good, so that a call made after that, on any
// open of the target, reads the final state.
#ifndef RECFILE_RECORDMANAGER_STORAGE_POSTGRES_PG_LOST_H
#define RECFILE_RECORDMANAGER_STORAGE_POSTGRES_PG_LOST_H

#include <cstdint>
#include <string>

namespace recfile {
namespace postgres {

// A server session, as a connection learns it when it is made.
struct Session {
  int32_t pid = 0;    // the server process (PQbackendPID)
  int64_t start = 0;  // when it began, microseconds since 1970 (the server's clock)
  std::string host;   // the host and port that answered (PQhost, PQport)
  std::string port;
  bool primary = false;  // the server took writes (not in recovery)
  bool known() const { return pid != 0; }
};

// Remembers `lost`, a session of a connection to `uri` (the target's; empty
// for libpq's defaults) given up with a call on its way.
void RememberLost(const std::string& uri, const Session& lost);

// Whether any session is waiting to be ended: one atomic load, for every
// call.
bool AnyLost();

}  // namespace postgres
}  // namespace recfile

#endif  // RECFILE_RECORDMANAGER_STORAGE_POSTGRES_PG_LOST_H
