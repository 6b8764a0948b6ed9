// pg_conn.h - one connection to a PostgreSQL server, driven in pipeline
// mode so that a batch of statements costs one round trip.
//
// Every statement is sent with binary parameters and asks for binary
// results; values never become SQL text. A batch is one pipeline with one
// sync at its end, so statements without an explicit BEGIN before them run
// as one implicit transaction, committed at the sync. Statements given a
// name are prepared on first use on this connection, in the same batch.
//
// A connection that breaks is closed; the owner connects again on its next
// call (Connected() is false until then). No call waits for the server for
// longer than the deadline given at Connect: a server that stops answering
// answers RM_COMMUNICATION_ERROR instead of a hang.
//
// A connection given up is aborted, not closed: its socket is reset and
// whatever the kernel still held for it is dropped, so that no statement
// reaches the server once the call has answered. Its server session is
// remembered (pg_lost.h) and ended by the next connection of the target
// that reaches that server, before anything else runs there.
#ifndef RECFILE_RECORDMANAGER_STORAGE_POSTGRES_PG_CONN_H
#define RECFILE_RECORDMANAGER_STORAGE_POSTGRES_PG_CONN_H

#include <libpq-fe.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine.h"
#include "pg_lost.h"

namespace recfile {
namespace postgres {

// One parameter, sent in binary: a bytea's bytes, or an integer's bytes in
// network order (see Int4 and Int8).
struct Param {
  std::string bytes;
};
Param Int4(int32_t v);
Param Int8(int64_t v);
Param Blob(Bytes b);
Param Blob(const std::string& s);
Param Bool(bool v);

struct Query {
  std::string name;  // non-empty: prepared on first use (the connection names it)
  const std::string* sql = nullptr;
  std::vector<Param> params;
};

// What one statement answered: rows when it succeeded, else the server's
// SQLSTATE (or "" when the connection failed) and the status it maps to.
class Result {
 public:
  Result() = default;
  explicit Result(PGresult* r) : result_(r, &PQclear) {}
  bool ok() const { return status_ == RM_OK; }
  int16_t status() const { return status_; }
  const std::string& sqlstate() const { return sqlstate_; }
  int rows() const { return result_ ? PQntuples(result_.get()) : 0; }
  bool IsNull(int row, int column) const;
  Bytes Get(int row, int column) const;
  int64_t GetInt(int row, int column) const;  // an int4 or int8 column
  bool GetBool(int row, int column) const;
  // The server's tag for the statement ("COMMIT", "INSERT 0 1", ...).
  std::string CommandTag() const { return result_ ? PQcmdStatus(result_.get()) : ""; }

  void Fail(int16_t status, std::string sqlstate) {
    status_ = status;
    sqlstate_ = std::move(sqlstate);
  }

 private:
  std::shared_ptr<PGresult> result_;
  int16_t status_ = RM_OK;
  std::string sqlstate_;
};

// Maps a server's SQLSTATE to a status.
int16_t StatusOfSqlState(const std::string& sqlstate);

// Where to connect: libpq keywords and values. The engine puts the
// caller's connection URI (when there is one) in "dbname", which libpq
// expands; everything else comes from libpq's environment and files.
struct Target {
  std::string uri;  // empty: libpq's defaults (PGHOST, PGPORT, service file, ...)
  bool operator==(const Target& o) const { return uri == o.uri; }
};

class Conn {
 public:
  Conn() = default;
  ~Conn() { Close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // RM_OK, or RM_COMMUNICATION_ERROR when the server cannot be reached or
  // refuses the connection, RM_ACCESS_DENIED when it refuses the role.
  int16_t Connect(const Target& target);
  bool Connected() const { return conn_ != nullptr; }
  // The server session of the connection (known while Connected()).
  const Session& session() const { return session_; }
  // Whether the last Run gave the connection up after it had sent its
  // statements: they may or may not have run. The session that got them
  // is remembered as lost (pg_lost.h).
  bool Lost() const { return lost_; }
  // Whether the connection still stands, without a round trip: a server
  // that went away (stopped, crashed, restarted) has closed it, which the
  // socket shows. Closes a connection found dead.
  bool Alive();
  void Close();
  // In a forked child: forgets the connection without a word to the
  // server, whose session still belongs to the parent.
  void Abandon();

  // Sends the batch as one pipeline and reads every answer. `results`
  // gets one Result per query, in order. Answers RM_OK when every
  // statement succeeded, else the status of the first that failed (the
  // ones after it were not run).
  int16_t Run(std::vector<Query>& batch, std::vector<Result>* results);
  // The same for one statement.
  int16_t Run1(Query query, Result* result);
  // Sends a statement and a sync without waiting for the answer, which
  // the next Run reads and drops: for the COMMIT or ROLLBACK that ends a
  // read or a refused change, so that the end costs no round trip.
  void SendLater(const std::string& sql);
  // The same for a statement with parameters (sent unprepared).
  void SendLater(Query query);

  // Identifiers quoted for this server, or empty when the connection
  // cannot quote them.
  std::string QuoteIdentifier(const std::string& name);

 private:
  bool Send(Query& q);
  // Waits for the next result, within the deadline; null when none came.
  PGresult* Next(bool* failed);
  // Reads and drops everything up to the next pipeline sync.
  bool DrainToSync();
  // Gives the connection up: the socket is reset (SO_LINGER 0), so that
  // nothing still queued for the server is sent, and the session is
  // remembered as lost.
  void Broken();
  // Notes a socket error (poll's POLLERR in `revents`) that tells the
  // server's machine went silent.
  void NoteSilence(short revents);
  // Learns the session of the connection just made.
  int16_t Identify();
  // Ends the lost sessions of this target on the server this connection
  // reached (pg_lost.cpp); RM_COMMUNICATION_ERROR when one still runs.
  int16_t SettleLost();

  PGconn* conn_ = nullptr;
  // The statements prepared on this connection, by their text: opens of
  // several files that share a connection (a transaction's) each get
  // their own, under names the connection gives.
  std::unordered_map<std::string, std::string> prepared_;
  uint64_t named_ = 0;
  int later_ = 0;    // syncs sent by SendLater not yet read
  std::string uri_;  // the target's, for the lost sessions
  Session session_;
  bool lost_ = false;
  bool silent_ = false;    // the server went silent (pg_hosts.h): found before Broken
  bool settling_ = false;  // SettleLost runs its statements through Run
  // Neither TLS nor GSSAPI encrypts the connection: nothing read from the
  // socket can wait decrypted in libpq, so the socket alone says whether
  // an answer is there.
  bool plain_ = false;
};

}  // namespace postgres
}  // namespace recfile

#endif  // RECFILE_RECORDMANAGER_STORAGE_POSTGRES_PG_CONN_H
