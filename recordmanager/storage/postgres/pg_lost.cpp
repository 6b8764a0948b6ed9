// pg_lost.cpp - the lost sessions of the process, and their ending by the
// next connection that reaches their server.
#include "pg_lost.h"

#include <atomic>
#include <mutex>
#include <utility>
#include <vector>

#include "pg_conn.h"

namespace recfile {
namespace postgres {

namespace {

// Ends the session if it is still there, waiting up to 10 s for it to go:
// a row with true once it has gone, false when it still runs; no row when
// it had already ended (or the process is another session's now, which
// began later and is left alone).
const std::string kEndSession =
    "SELECT pg_terminate_backend(a.pid, 10000) FROM pg_stat_get_activity($1::int4) a"
    " WHERE (extract(epoch FROM a.backend_start) * 1000000)::int8 = $2::int8";

// A process that keeps losing its server remembers the latest sessions:
// the oldest beyond these have long been ended by the server's keepalives.
constexpr size_t kMostRemembered = 256;

struct Lost {
  std::string uri;
  Session session;
};

std::mutex lost_mutex;
std::vector<Lost> lost_sessions;  // guarded by lost_mutex
std::atomic<size_t> lost_count{0};

std::vector<Session> TakeLost(const std::string& uri) {
  std::lock_guard<std::mutex> hold(lost_mutex);
  std::vector<Session> taken;
  std::vector<Lost> left;
  for (Lost& l : lost_sessions) {
    if (l.uri == uri) {
      taken.push_back(std::move(l.session));
    } else {
      left.push_back(std::move(l));
    }
  }
  lost_sessions.swap(left);
  lost_count.store(lost_sessions.size(), std::memory_order_relaxed);
  return taken;
}

void Remember(const std::string& uri, const Session& session) {
  std::lock_guard<std::mutex> hold(lost_mutex);
  if (lost_sessions.size() >= kMostRemembered) lost_sessions.erase(lost_sessions.begin());
  lost_sessions.push_back(Lost{uri, session});
  lost_count.store(lost_sessions.size(), std::memory_order_relaxed);
}

}  // namespace

void RememberLost(const std::string& uri, const Session& lost) { Remember(uri, lost); }

bool AnyLost() { return lost_count.load(std::memory_order_relaxed) > 0; }

int16_t Conn::SettleLost() {
  std::vector<Session> mine = TakeLost(uri_);
  if (mine.empty()) return RM_OK;
  // Ending a session is no part of a transaction, but a statement refused
  // inside one would undo it: inside a transaction the sessions wait for
  // the next call outside one. The answers still due come first, as they
  // tell whether one is open.
  bool idle = conn_ != nullptr;
  for (; idle && later_ > 0; --later_) idle = DrainToSync();
  if (conn_ != nullptr && !idle) Broken();
  idle = idle && PQtransactionStatus(conn_) == PQTRANS_IDLE;
  int16_t status = conn_ != nullptr ? RM_OK : RM_COMMUNICATION_ERROR;
  for (const Session& s : mine) {
    const bool here = s.host == session_.host && s.port == session_.port;
    if (status != RM_OK || !idle || (!here && !session_.primary)) {
      // Not now, or not here: a standby's is no news of the server the
      // session was on, which may still be the primary.
      Remember(uri_, s);
      continue;
    }
    // Another host taking the target's writes means the session's server
    // no longer does: its session can change nothing this target reads.
    if (!here) continue;
    Result r;
    status = Run1(Query{"", &kEndSession, {Int4(s.pid), Int8(s.start)}}, &r);
    if (status == RM_OK && r.rows() == 1 && !r.GetBool(0, 0)) status = RM_COMMUNICATION_ERROR;
    if (status != RM_OK) Remember(uri_, s);
  }
  return status == RM_OK ? RM_OK : RM_COMMUNICATION_ERROR;
}

}  // namespace postgres
}  // namespace recfile
