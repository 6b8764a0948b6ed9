// pg_conn.cpp - a connection in pipeline mode: batches, binary values,
// deadlines, and the translation of the server's errors.
#include "pg_conn.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "pg_hosts.h"

namespace recfile {
namespace postgres {

namespace {

// How long a call waits for the server's answer before it gives the
// connection up. Longer than the statement timeout the engine asks for,
// so that a slow statement answers the server's own error first.
constexpr int kAnswerDeadlineMs = 30000;
constexpr char kConnectTimeout[] = "5";  // seconds, libpq's connect_timeout
// A server's machine that is lost (down, cut off) answers nothing, not even
// TCP's acknowledgements, which a server that is merely slow still gives:
// data unacknowledged for 10 s, or an idle wait whose keepalive probes (5 s
// of silence, then 3 probes 2 s apart) go unanswered, end the connection,
// so that a call waiting for a lost primary turns to its standby in about
// 10 s rather than after the answer deadline.
constexpr char kUserTimeoutMs[] = "10000";
constexpr char kKeepaliveIdle[] = "5";
constexpr char kKeepaliveInterval[] = "2";
constexpr char kKeepaliveCount[] = "3";
// The keepalives make the server notice a client machine that died or
// lost its network within about a minute (30 s idle, then 3 probes 10 s
// apart) and so let go of its session's exclusive open and record locks;
// the system's default waits two hours. They apply to TCP connections.
constexpr char kOptions[] =
    "-c statement_timeout=20000 -c tcp_keepalives_idle=30 -c tcp_keepalives_interval=10"
    " -c tcp_keepalives_count=3";

// The session the connection got: when it began (which tells it from a later
// one given the same process id) and whether the server takes writes.
const std::string kIdentify =
    "SELECT (extract(epoch FROM backend_start) * 1000000)::int8, pg_is_in_recovery()"
    " FROM pg_stat_get_activity(pg_backend_pid())";

uint64_t BigEndian(const char* p, int length) {
  uint64_t v = 0;
  for (int i = 0; i < length; ++i) v = v << 8 | static_cast<uint8_t>(p[i]);
  return v;
}

Param FromBigEndian(uint64_t v, int length) {
  Param p;
  p.bytes.resize(static_cast<size_t>(length));
  for (int i = length - 1; i >= 0; --i, v >>= 8)
    p.bytes[static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
  return p;
}

bool Unset(const char* variable) {
  const char* v = std::getenv(variable);
  return v == nullptr || *v == '\0';
}

}  // namespace

Param Int4(int32_t v) { return FromBigEndian(static_cast<uint32_t>(v), 4); }
Param Int8(int64_t v) { return FromBigEndian(static_cast<uint64_t>(v), 8); }
Param Blob(Bytes b) {
  Param p;
  if (b.size > 0 && b.data != nullptr)
    p.bytes.assign(reinterpret_cast<const char*>(b.data), b.size);
  return p;
}
Param Blob(const std::string& s) { return Param{s}; }
Param Bool(bool v) { return Param{std::string(1, v ? '\1' : '\0')}; }

bool Result::IsNull(int row, int column) const {
  return !result_ || PQgetisnull(result_.get(), row, column) != 0;
}

Bytes Result::Get(int row, int column) const {
  if (IsNull(row, column)) return Bytes{};
  return Bytes{reinterpret_cast<const uint8_t*>(PQgetvalue(result_.get(), row, column)),
               static_cast<size_t>(PQgetlength(result_.get(), row, column))};
}

int64_t Result::GetInt(int row, int column) const {
  if (IsNull(row, column)) return 0;
  const int length = PQgetlength(result_.get(), row, column);
  const uint64_t v = BigEndian(PQgetvalue(result_.get(), row, column), length);
  if (length == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
  return static_cast<int64_t>(v);
}

bool Result::GetBool(int row, int column) const {
  return !IsNull(row, column) && PQgetlength(result_.get(), row, column) == 1 &&
         PQgetvalue(result_.get(), row, column)[0] != 0;
}

int16_t StatusOfSqlState(const std::string& s) {
  if (s == "23505") return RM_DUPLICATE_KEY;
  if (s == "42501") return RM_ACCESS_DENIED;
  if (s == "42P01" || s == "3F000") return RM_FILE_NOT_FOUND;
  if (s == "42P07") return RM_FILE_EXISTS;
  if (s == "2200H" || s == "53100") return RM_DISK_FULL;
  if (s == "25006") return RM_OPERATION_NOT_ALLOWED;
  if (s == "40P01") return RM_DEADLOCK;
  if (s == "55P03") return RM_FILE_LOCKED;  // a lock wait past lock_timeout
  if (s.compare(0, 2, "08") == 0 || s == "57P01" || s == "57P02" || s == "57P03") {
    return RM_COMMUNICATION_ERROR;
  }
  return RM_SERVER_ERROR;
}

int16_t Conn::Connect(const Target& target) {
  Close();
  // Our defaults first: what the caller's URI or environment says wins.
  std::vector<const char*> keys, values;
  keys.push_back("application_name");
  values.push_back("recfile");
  if (Unset("PGCONNECT_TIMEOUT")) {
    keys.push_back("connect_timeout");
    values.push_back(kConnectTimeout);
  }
  if (Unset("PGOPTIONS")) {
    keys.push_back("options");
    values.push_back(kOptions);
  }
  const std::pair<const char*, const char*> tcp[] = {{"keepalives", "1"},
                                                     {"keepalives_idle", kKeepaliveIdle},
                                                     {"keepalives_interval", kKeepaliveInterval},
                                                     {"keepalives_count", kKeepaliveCount},
                                                     {"tcp_user_timeout", kUserTimeoutMs}};
  for (const auto& [key, value] : tcp) {
    keys.push_back(key);
    values.push_back(value);
  }
  if (!target.uri.empty()) {
    keys.push_back("dbname");
    values.push_back(target.uri.c_str());
  }
  // After the name, whose lists they reorder (pg_hosts.h).
  HostLists order;
  if (OrderHosts(target.uri, &order)) {
    const std::pair<const char*, const std::string*> lists[] = {
        {"host", &order.host}, {"hostaddr", &order.hostaddr}, {"port", &order.port}};
    for (const auto& [key, value] : lists) {
      if (value->empty()) continue;
      keys.push_back(key);
      values.push_back(value->c_str());
    }
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 1);
  if (conn == nullptr) return RM_COMMUNICATION_ERROR;
  if (PQstatus(conn) != CONNECTION_OK) {
    // The server's text may name the role or the host; the status alone
    // goes back, so that nothing of the credentials is ever shown.
    const bool refused = PQconnectionNeedsPassword(conn) != 0;
    PQfinish(conn);
    return refused ? RM_ACCESS_DENIED : RM_COMMUNICATION_ERROR;
  }
  // The server's notices ("... does not exist, skipping") are no concern
  // of the application's: libpq would print them on its standard error.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  if (PQenterPipelineMode(conn) != 1) {
    PQfinish(conn);
    return RM_COMMUNICATION_ERROR;
  }
  HostAnswered(target.uri, conn);
  conn_ = conn;
  plain_ = PQsslInUse(conn) == 0 && PQgssEncInUse(conn) == 0;
  prepared_.clear();
  later_ = 0;
  lost_ = false;
  silent_ = false;
  uri_ = target.uri;
  session_ = Session{};
  // Nothing runs on the new connection before the sessions lost on its
  // server have ended.
  settling_ = true;
  int16_t status = Identify();
  if (status == RM_OK) status = SettleLost();
  settling_ = false;
  if (status != RM_OK) Close();
  return status;
}

int16_t Conn::Identify() {
  Result r;
  if (int16_t s = Run1(Query{"", &kIdentify, {}}, &r); s != RM_OK) return s;
  if (r.rows() != 1) return RM_COMMUNICATION_ERROR;
  Session session;
  session.pid = PQbackendPID(conn_);
  session.start = r.GetInt(0, 0);
  session.primary = !r.GetBool(0, 1);
  const char* host = PQhost(conn_);
  const char* port = PQport(conn_);
  session.host = host != nullptr ? host : "";
  session.port = port != nullptr ? port : "";
  session_ = session;
  return RM_OK;
}

void Conn::Close() {
  if (conn_ != nullptr) PQfinish(conn_);
  conn_ = nullptr;
  session_ = Session{};
  prepared_.clear();
  later_ = 0;
}

void Conn::Abandon() {
  // The socket is the parent's too: this process's copy is closed, the
  // rest is left to the process's end.
  if (conn_ != nullptr && PQsocket(conn_) >= 0) ::close(PQsocket(conn_));
  conn_ = nullptr;
  session_ = Session{};
  prepared_.clear();
  later_ = 0;
}

void Conn::Broken() {
  if (conn_ != nullptr) {
    // PQfinish alone closes the socket gracefully: the kernel would go on
    // sending what it holds (the statements of the call given up) until
    // the link returns, and the server would run them then.
    const int fd = PQsocket(conn_);
    if (fd >= 0) {
      const linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    if (session_.known()) RememberLost(uri_, session_);
    if (silent_ && session_.known()) HostSilent(session_.host, session_.port);
  }
  silent_ = false;
  Close();
}

void Conn::NoteSilence(short revents) {
  if ((revents & POLLERR) == 0) return;
  // What TCP answers for a peer that stopped acknowledging (the user
  // timeout, unanswered keepalives) or that the network lost the way to;
  // a server that ended the connection answers a reset or its end. Taking
  // the error leaves the socket closed, which libpq then reads.
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(PQsocket(conn_), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return;
  if (error == ETIMEDOUT || error == EHOSTUNREACH || error == ENETUNREACH) silent_ = true;
}

bool Conn::Alive() {
  if (conn_ == nullptr) return false;
  // Between calls nothing is due but answers to what SendLater sent and
  // the server's messages (a server going down says so before it closes
  // the connection); PQconsumeInput reads those, and fails once it meets
  // the closed connection. A few reads see a message and the close after
  // it; anything still arriving then is an answer still on its way.
  for (int reads = 0; reads < 4; ++reads) {
    pollfd fd{PQsocket(conn_), POLLIN, 0};
    if (::poll(&fd, 1, 0) <= 0) break;
    NoteSilence(fd.revents);
    if (PQconsumeInput(conn_) != 1) {
      Broken();
      return false;
    }
  }
  if (PQstatus(conn_) != CONNECTION_OK) {
    Broken();
    return false;
  }
  return true;
}

std::string Conn::QuoteIdentifier(const std::string& name) {
  if (conn_ == nullptr) return std::string();
  char* quoted = PQescapeIdentifier(conn_, name.data(), name.size());
  if (quoted == nullptr) return std::string();
  std::string out(quoted);
  PQfreemem(quoted);
  return out;
}

bool Conn::Send(Query& q) {
  std::vector<const char*> values;
  std::vector<int> lengths, formats;
  for (const Param& p : q.params) {
    values.push_back(p.bytes.data());
    lengths.push_back(static_cast<int>(p.bytes.size()));
    formats.push_back(1);
  }
  const int n = static_cast<int>(q.params.size());
  if (q.name.empty()) {
    return PQsendQueryParams(conn_, q.sql->c_str(), n, nullptr, values.data(), lengths.data(),
                             formats.data(), 1) == 1;
  }
  return PQsendQueryPrepared(conn_, q.name.c_str(), n, values.data(), lengths.data(),
                             formats.data(), 1) == 1;
}

PGresult* Conn::Next(bool* failed) {
  const auto waiting = std::chrono::steady_clock::now();
  const auto deadline = waiting + std::chrono::milliseconds(kAnswerDeadlineMs);
  // What libpq has read already is taken first: the answers to a batch
  // mostly come in one read, and a read of an empty socket is a system
  // call for nothing. On an encrypted connection a read comes before
  // every wait, for the bytes that TLS may hold decrypted where the socket
  // no longer shows them; on a plain one the first wait comes first, as
  // the answer to what was just sent is seldom there yet.
  for (bool read = !plain_;; read = true) {
    if (PQisBusy(conn_) == 0) return PQgetResult(conn_);
    if (read) {
      if (PQconsumeInput(conn_) != 1) {
        // Failing after seconds of waiting: the peer went silent (a server
        // that ends a connection does it at once).
        if (std::chrono::steady_clock::now() - waiting > std::chrono::seconds(3)) silent_ = true;
        *failed = true;
        return nullptr;
      }
      if (PQisBusy(conn_) == 0) return PQgetResult(conn_);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      silent_ = true;
      *failed = true;
      return nullptr;
    }
    pollfd fd{PQsocket(conn_), POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) {
      *failed = true;
      return nullptr;
    }
    if (ready > 0) NoteSilence(fd.revents);
  }
}

bool Conn::DrainToSync() {
  for (;;) {
    bool failed = false;
    PGresult* r = Next(&failed);
    if (failed) return false;
    if (r == nullptr) continue;  // the end of one statement's results
    const ExecStatusType kind = PQresultStatus(r);
    PQclear(r);
    if (kind == PGRES_PIPELINE_SYNC) return true;
  }
}

int16_t Conn::Run(std::vector<Query>& batch, std::vector<Result>* results) {
  results->assign(batch.size(), Result());
  lost_ = false;
  int16_t settled = RM_OK;
  if (conn_ != nullptr && !settling_ && AnyLost()) {
    // Another open of the target gave a session up: it ends before this
    // call reads or changes anything.
    settling_ = true;
    settled = SettleLost();
    settling_ = false;
    lost_ = false;  // none of this batch was sent
  }
  if (conn_ == nullptr || settled != RM_OK) {
    for (Result& r : *results) r.Fail(RM_COMMUNICATION_ERROR, "");
    return RM_COMMUNICATION_ERROR;
  }
  std::vector<bool> preparing(batch.size(), false);
  bool sent = true;
  for (size_t i = 0; i < batch.size() && sent; ++i) {
    Query& q = batch[i];
    if (!q.name.empty()) {
      auto known = prepared_.find(*q.sql);
      if (known == prepared_.end()) {
        const std::string name = "p" + std::to_string(++named_);
        known = prepared_.emplace(*q.sql, name).first;
        sent = PQsendPrepare(conn_, name.c_str(), q.sql->c_str(), 0, nullptr) == 1;
        preparing[i] = true;
      }
      q.name = known->second;
    }
    if (sent) sent = Send(q);
  }
  if (sent) sent = PQpipelineSync(conn_) == 1;
  // Answers to what SendLater sent come first.
  for (; sent && later_ > 0; --later_) sent = DrainToSync();
  if (!sent) {
    Broken();
    lost_ = true;
    for (Result& r : *results) r.Fail(RM_COMMUNICATION_ERROR, "");
    return RM_COMMUNICATION_ERROR;
  }
  int16_t first_failure = RM_OK;
  bool failed = false;
  auto take = [&](Result* into) {
    // One statement's answer: a result, then a null.
    PGresult* r = Next(&failed);
    if (failed) return;
    Result got(r);
    const ExecStatusType kind = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    if (kind == PGRES_FATAL_ERROR) {
      const char* state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
      const std::string s = state ? state : "";
      got.Fail(s.empty() ? RM_COMMUNICATION_ERROR : StatusOfSqlState(s), s);
    } else if (kind == PGRES_PIPELINE_ABORTED) {
      got.Fail(RM_SERVER_ERROR, "");
    }
    if (into != nullptr) *into = got;
    if (!got.ok() && first_failure == RM_OK) first_failure = got.status();
    if (r != nullptr) {
      bool end_failed = false;
      PGresult* end = Next(&end_failed);
      if (end_failed) failed = true;
      if (end != nullptr) PQclear(end);
    }
  };
  for (size_t i = 0; i < batch.size() && !failed; ++i) {
    if (preparing[i]) {
      Result prepare;
      take(&prepare);
      if (!prepare.ok()) {
        // The statement was skipped: its answer is why it could not be made.
        prepared_.erase(*batch[i].sql);
        if (!failed) take(nullptr);
        (*results)[i] = prepare;
        continue;
      }
    }
    if (!failed) take(&(*results)[i]);
  }
  if (!failed) {
    PGresult* r = Next(&failed);
    if (!failed && (r == nullptr || PQresultStatus(r) != PGRES_PIPELINE_SYNC)) failed = true;
    if (r != nullptr) PQclear(r);
  }
  if (failed || PQstatus(conn_) != CONNECTION_OK) {
    Broken();
    lost_ = true;
    return RM_COMMUNICATION_ERROR;
  }
  return first_failure;
}

int16_t Conn::Run1(Query query, Result* result) {
  std::vector<Query> batch;
  batch.push_back(std::move(query));
  std::vector<Result> results;
  const int16_t status = Run(batch, &results);
  *result = results.empty() ? Result() : results[0];
  if (status != RM_OK && result->ok()) result->Fail(status, "");
  return status;
}

void Conn::SendLater(const std::string& sql) { SendLater(Query{"", &sql, {}}); }

void Conn::SendLater(Query query) {
  if (conn_ == nullptr) return;
  query.name.clear();
  if (!Send(query) || PQpipelineSync(conn_) != 1) {
    Broken();
    return;
  }
  ++later_;
}

}  // namespace postgres
}  // namespace recfile
