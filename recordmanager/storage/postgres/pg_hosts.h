// pg_hosts.h - which of a target's hosts a connection tries first.
//
// A name may list several servers (a URI's host1:port1,host2:port2, a
// service file's or PGHOST's host=a,b), of which libpq takes the first that
// answers as target_session_attrs asks. Tried in the order written, every
// reconnect after the first host's machine was lost would wait its connect
// timeout there first. So the engine remembers, for the whole process, the
// host of each target that answered last and tries it first, and leaves
// out for a while a host whose connection went silent (no answer, no
// acknowledgement from its machine within the deadlines) as long as
// another host is left to try. A connection to a host clears what was
// known against it.
#ifndef RECFILE_RECORDMANAGER_STORAGE_POSTGRES_PG_HOSTS_H
#define RECFILE_RECORDMANAGER_STORAGE_POSTGRES_PG_HOSTS_H

#include <libpq-fe.h>

#include <string>

namespace recfile {
namespace postgres {

// How long a host whose connection went silent is left out.
constexpr int kSilentHostMs = 15000;

// libpq's lists, comma-separated, in the order to try them.
struct HostLists {
  std::string host, hostaddr, port;
};

// The lists to connect to target `uri` with (empty: as the name says them,
// or nothing is known yet). Only for a target that lists several hosts.
bool OrderHosts(const std::string& uri, HostLists* out);

// Learns from `conn`, just made for `uri`, the hosts the target lists and
// the one that answered.
void HostAnswered(const std::string& uri, PGconn* conn);

// The connection to `host`:`port` went silent.
void HostSilent(const std::string& host, const std::string& port);

}  // namespace postgres
}  // namespace recfile

#endif  // RECFILE_RECORDMANAGER_STORAGE_POSTGRES_PG_HOSTS_H
