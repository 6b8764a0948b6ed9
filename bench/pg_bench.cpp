// pg_bench.cpp - recfile_pg_bench: a record file on a PostgreSQL server
// through RMCALL, side by side with a hand-written libpq program doing the
// same work with prepared statements, one statement per call, on a table
// of the same shape. Prints ns per call and the statements the server ran
// per call (pg_stat_statements, when the server has it loaded).
//
//   recfile_pg_bench [N [PLOT [FIGURES]]]
//       N records (default 10000); then 1, 2, 4 and 8 processes inserting
//       N records in all into one file, synced and not, through RMCALL and
//       through the hand-written program, with the processor time each
//       insert took in the writers and, when the server runs on this
//       machine and its processes can be read, in the server's sessions.
//       PLOT receives the data of
//       bench/pg_bench.gp; FIGURES one line "name value" per figure, which
//       bench/pg_compare.sh gathers over runs.
//
// The server is the one libpq's environment names (PGHOST, PGSERVICE, ...);
// bench/pg_bench.sh starts a private one and runs this on it.
#include <libpq-fe.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dbfile.h"
#include "rmcall.h"

namespace {

// Times the same operations through RMCALL on a pg: file and through Raw's prepared statements on
// the table bench_raw, then prints both with their ratio. The workloads in main share one open
// file and one Raw and must run in order: the inserts fill what the lookups, the walk and the
// updates read, and the deletes empty it again. StatementCount watches the server over a
// connection of its own. Afterwards three more measurements run on files they create themselves:
// raw calls on a three-key file, the same through Databasefile, and several processes inserting at
// once. A failed operation ends the program through Fail.
constexpr int kRecordLength = 64;

using Clock = std::chrono::steady_clock;

// The statements the server ran since the last call, or -1 when unknown.
class StatementCount {
 public:
  // The result of CREATE EXTENSION is not looked at; whether the reset works decides ok_. Without
  // it the benchmark still runs, only without statement counts.
  StatementCount() {
    conn_ = PQconnectdb("");
    if (PQstatus(conn_) != CONNECTION_OK) return;
    Exec("CREATE EXTENSION IF NOT EXISTS pg_stat_statements");
    ok_ = Exec("SELECT pg_stat_statements_reset()");
  }
  // libpq hands back a connection object even when connecting failed, and that one must be
  // finished too.
  ~StatementCount() { PQfinish(conn_); }
  void Reset() {
    if (ok_) Exec("SELECT pg_stat_statements_reset()");
  }
  // Reads the sum and resets it, so consecutive calls give separate counts. The filter leaves out
  // the statements that mention pg_stat_statements, which are this class's own; other work on the
  // server in the meantime is counted.
  long Since() {
    if (!ok_) return -1;
    PGresult* r = PQexec(conn_,
                         "SELECT coalesce(sum(calls), 0) FROM pg_stat_statements WHERE query NOT "
                         "LIKE '%pg_stat_statements%'");
    long n = PQresultStatus(r) == PGRES_TUPLES_OK ? std::atol(PQgetvalue(r, 0, 0)) : -1;
    PQclear(r);
    Reset();
    return n;
  }

 private:
  bool Exec(const char* sql) {
    PGresult* r = PQexec(conn_, sql);
    // Two statuses mean success: CREATE EXTENSION gives no rows, while the SELECT of the reset
    // function gives one.
    const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK;
    PQclear(r);
    return ok;
  }
  PGconn* conn_ = nullptr;
  bool ok_ = false;
};

struct Row {
  const char* what;
  const char* id;  // its name in FIGURES
  double recfile_ns = 0, libpq_ns = 0;
  double recfile_statements = -1, libpq_statements = -1;
};

// ns spent on op(from) ... op(to - 1).
double Time(int from, int to, const std::function<void(int)>& op) {
  const auto start = Clock::now();
  for (int i = from; i < to; ++i) op(i);
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}
double Time(int n, const std::function<void(int)>& op) { return Time(0, n, op) / n; }

// std::exit does not run the destructors of main's locals, so the connections are closed by the
// end of the process and not by PQfinish.
void Fail(const char* what) {
  std::fprintf(stderr, "recfile_pg_bench: %s\n", what);
  std::exit(1);
}

// Bytes 0 to 3 hold id in the machine's own byte order and bytes 4 to 33 the text, cut to 29
// characters and a zero. Bytes 34 to 63 stay zero.
void MakeRecord(int32_t id, uint8_t* record) {
  std::memset(record, 0, kRecordLength);
  std::memcpy(record, &id, 4);
  std::snprintf(reinterpret_cast<char*>(record) + 4, 30, "customer %d", id);
}

// The key as recfile encodes a signed integer: big-endian, sign bit flipped.
std::string Key(int32_t id) {
  // The flip makes plain byte order agree with signed order: -1 becomes 7F FF FF FF, 0 becomes 80
  // 00 00 00 and 1 becomes 80 00 00 01. bytea compares byte by byte, so ORDER BY k walks the
  // numbers upwards.
  const uint32_t u = static_cast<uint32_t>(id) ^ 0x80000000u;
  const char b[4] = {static_cast<char>(u >> 24), static_cast<char>(u >> 16),
                     static_cast<char>(u >> 8), static_cast<char>(u)};
  return std::string(b, 4);
}

// The buffers one file needs from open to close; callers fill data or key and then use Call. Call
// sets length back to the full buffer each time, because RMCALL gets a pointer to it and a value
// left by one call must not limit the next.
struct Rm {
  uint8_t pos[RM_POSBLOCK_SIZE] = {0};
  uint8_t data[RM_MAX_RECORD] = {0};
  uint8_t key[RM_KEYBUF_SIZE] = {0};
  int16_t length = RM_MAX_RECORD;
  int Call(int op, int k) {
    length = RM_MAX_RECORD;
    return RMCALL(static_cast<int16_t>(op), pos, data, &length, key, static_cast<int16_t>(k));
  }
};

// The hand-written program: one prepared statement per call, binary
// parameters, on `table` (made afresh unless `make` is false), its commits
// synced or not.
class Raw {
 public:
  explicit Raw(const std::string& table, bool synced = true, bool make = true) {
    conn_ = PQconnectdb("");
    if (PQstatus(conn_) != CONNECTION_OK) Fail("cannot connect");
    if (!synced) Exec("SET synchronous_commit TO off");
    if (make) {
      Exec("DROP TABLE IF EXISTS " + table);
      Exec("CREATE TABLE " + table +
           " (pos int4 PRIMARY KEY, k bytea NOT NULL UNIQUE, rec bytea NOT NULL)");
    }
    Prepare("ins", "INSERT INTO " + table + " VALUES ($1::int4, $2::bytea, $3::bytea)");
    Prepare("get", "SELECT pos, rec FROM " + table + " WHERE k = $1::bytea");
    Prepare("next", "SELECT k, rec FROM " + table + " WHERE k > $1::bytea ORDER BY k LIMIT 1");
    Prepare("upd", "UPDATE " + table + " SET rec = $2::bytea WHERE k = $1::bytea");
    Prepare("del", "DELETE FROM " + table + " WHERE k = $1::bytea");
    Prepare("count", "SELECT count(*) FROM " + table);
  }
  ~Raw() { PQfinish(conn_); }
  Raw(const Raw&) = delete;
  Raw& operator=(const Raw&) = delete;
  // Runs a prepared statement with binary parameters; the rows it found.
  int Run(const char* name, std::vector<std::string> params, std::string* first = nullptr) {
    const char* values[3] = {nullptr, nullptr, nullptr};
    int lengths[3] = {0, 0, 0}, formats[3] = {0, 0, 0};
    for (size_t i = 0; i < params.size(); ++i) {
      values[i] = params[i].data();
      lengths[i] = static_cast<int>(params[i].size());
      formats[i] = 1;
    }
    PGresult* r =
        PQexecPrepared(conn_, name, static_cast<int>(params.size()), values, lengths, formats, 1);
    const ExecStatusType s = PQresultStatus(r);
    if (s != PGRES_TUPLES_OK && s != PGRES_COMMAND_OK) Fail(PQresultErrorMessage(r));
    const int rows = PQntuples(r);
    if (first != nullptr && rows > 0) first->assign(PQgetvalue(r, 0, 0), PQgetlength(r, 0, 0));
    PQclear(r);
    return rows;
  }

 private:
  void Exec(const std::string& sql) { PQclear(PQexec(conn_, sql.c_str())); }
  void Prepare(const char* name, const std::string& sql) {
    PQclear(PQprepare(conn_, name, sql.c_str(), 0, nullptr));
  }
  PGconn* conn_;
};

// int4 in binary form travels big-endian: 258 becomes 00 00 01 02. Unlike Key, this leaves the
// sign bit alone.
std::string Int4(int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  const char b[4] = {static_cast<char>(u >> 24), static_cast<char>(u >> 16),
                     static_cast<char>(u >> 8), static_cast<char>(u)};
  return std::string(b, 4);
}

// Creates `name`: 64-byte records, one unique modifiable integer key.
void CreateBenchFile(const char* name, uint16_t file_flags) {
  RM_FILELAYOUT layout;
  std::memset(&layout, 0, sizeof layout);
  layout.file.Recordlength = kRecordLength;
  layout.file.Indices = 1;
  layout.file.fileflags = file_flags;
  // Positions count from 1, so this is byte 0, where MakeRecord puts the id.
  layout.key[0].keypos = 1;
  layout.key[0].keylength = 4;
  layout.key[0].keyflags = RM_KEY_MODIFIABLE;
  layout.key[0].extendet = RM_TYPE_INTEGER;
  Rm rm;
  std::strcpy(reinterpret_cast<char*>(rm.key), name);
  std::memcpy(rm.data, &layout, sizeof layout);
  // The length grows by 16 per key: 32 here, 64 for the three keys of CreateCustomerServerFile.
  // RMCALL is called directly because Rm::Call would pass RM_MAX_RECORD instead.
  int16_t length = static_cast<int16_t>(16 + 16);
  if (RMCALL(RM_OP_CREATE, rm.pos, rm.data, &length, rm.key, RM_CREATE_REPLACE) != RM_OK)
    Fail("cannot create a bench file");
}

// A customer file as the demonstration's: three keys that take
// duplicates (number, name, surname). Answers the ns per insert and the
// ns per record of deleting them all as Databasefile::DeleteAll does:
// the count, the first record on the surname key, its delete.
void CreateCustomerServerFile(const char* name) {
  RM_FILELAYOUT layout;
  std::memset(&layout, 0, sizeof layout);
  layout.file.Recordlength = kRecordLength;
  layout.file.Indices = 3;
  // Counted from 1, these are bytes 0, 4 and 34, where MakeCustomer writes number, name and
  // surname. The lengths 4 + 30 + 30 fill the 64-byte record exactly.
  const int16_t positions[3] = {1, 5, 35}, lengths[3] = {4, 30, 30};
  for (int k = 0; k < 3; ++k) {
    layout.key[k].keypos = positions[k];
    layout.key[k].keylength = lengths[k];
    layout.key[k].keyflags = RM_KEY_DUPLICATES | RM_KEY_MODIFIABLE;
    layout.key[k].extendet = k == 0 ? RM_TYPE_INTEGER : RM_TYPE_ZSTRING;
  }
  Rm rm;
  std::strcpy(reinterpret_cast<char*>(rm.key), name);
  std::memcpy(rm.data, &layout, sizeof layout);
  int16_t length = static_cast<int16_t>(16 + 3 * 16);
  if (RMCALL(RM_OP_CREATE, rm.pos, rm.data, &length, rm.key, RM_CREATE_REPLACE) != RM_OK)
    Fail("cannot create a customer file");
}

// The demonstration's kind of record: number, name of 50, surname of 500.
void MakeCustomer(int32_t i, uint8_t* record) {
  std::memset(record, 0, kRecordLength);
  std::memcpy(record, &i, 4);
  // The remainders make the duplicates: with 10000 records each name falls on 200 of them and each
  // surname on 20.
  std::snprintf(reinterpret_cast<char*>(record) + 4, 30, "name %d", i % 50);
  std::snprintf(reinterpret_cast<char*>(record) + 34, 30, "surname %d", i % 500);
}

// Works on a newly created file. Each round of the second loop deletes one record, so the n rounds
// take away exactly what the n inserts put in, and GET_FIRST finds a record in each of them.
void DeleteAllCost(int n, double* insert_ns, double* delete_ns) {
  const char* name = "pg:bench_customer";
  CreateCustomerServerFile(name);
  Rm rm;
  std::strcpy(reinterpret_cast<char*>(rm.key), name);
  if (rm.Call(RM_OP_OPEN, RM_MODE_NORMAL) != RM_OK) Fail("cannot open pg:bench_customer");
  *insert_ns = Time(n, [&](int i) {
    MakeCustomer(i, rm.data);
    if (rm.Call(RM_OP_INSERT, 0) != RM_OK) Fail("insert");
  });
  *delete_ns = Time(n, [&](int) {
    if (rm.Call(RM_OP_STAT, 0) != RM_OK) Fail("stat");
    if (rm.Call(RM_OP_GET_FIRST, 2) != RM_OK) Fail("get first");
    if (rm.Call(RM_OP_DELETE, 2) != RM_OK) Fail("delete");
  });
  rm.Call(RM_OP_CLOSE, 0);
}

// The same file through the class, as an application uses it: ns per
// insert, find by number, step along the surname key, update of a found
// record's name, and per record of DeleteAll.
struct ClassCosts {
  double insert = 0, find = 0, step = 0, update = 0, delete_all = 0;
};

// The steps share one open Databasefile and lean on each other: the finds, the updates and the
// walk need the n inserted records, so DeleteAll has to come last.
ClassCosts ClassCost(int n) {
  const char* name = "pg:bench_class";
  CreateCustomerServerFile(name);
  Databasefile db(name, 0, 2);
  if (db.Fileopen != 1) Fail("cannot open pg:bench_class through Databasefile");
  ClassCosts c;
  c.insert = Time(n, [&](int i) {
    MakeCustomer(i, reinterpret_cast<uint8_t*>(db.rmstr.Databuffer));
    if (db.Insert() != 1) Fail("class insert");
  });
  if (db.SetIndex(0) != 1) Fail("set index");
  c.find = Time(n, [&](int i) {
    // The numbers inserted run from 0 to n - 1 and the remainder stays in that range, so each find
    // must succeed. For n = 10000 it jumps 0, 7, 14 and so on, and meets each number once because
    // 7 does not divide 10000.
    if (db.Find("= ", static_cast<int32_t>((i * 7) % n)) != 1) Fail("class find");
  });
  c.update = Time(n, [&](int i) {
    if (db.Find("= ", static_cast<int32_t>(i)) != 1) Fail("class find for update");
    // Writes only the name field, bytes 4 to 33, so the name key gets a new value while number and
    // surname keep theirs.
    std::snprintf(reinterpret_cast<char*>(db.rmstr.Databuffer) + 4, 30, "renamed %d", i % 50);
    if (db.Update() != 1) Fail("class update");
  });
  if (db.SetIndex(2) != 1) Fail("set index");
  c.step = Time(n, [&](int i) {
    // One GetFirst and n - 1 steps visit n records, so a correct walk never runs off the end.
    if ((i == 0 ? db.GetFirst() : ++db) != 1) Fail("class step");
  });
  // DeleteAll is a single call for the whole file, so it is timed by hand and divided by n instead
  // of going through Time.
  const auto start = Clock::now();
  if (db.DeleteAll() != 1) Fail("class delete all");
  c.delete_all = std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
  return c;
}

// Processor time (user and system) of the server's sessions that have
// ended, read from the server's main process (which collects its ended
// children's times) when the server runs on this machine and /proc shows
// it; else unknown. Other sessions that end meanwhile (autovacuum's
// workers) count as well.
class ServerCpu {
 public:
  ServerCpu() {
    PGconn* conn = PQconnectdb("");
    if (PQstatus(conn) == CONNECTION_OK) {
      PGresult* r = PQexec(conn, "SELECT pg_backend_pid()");
      if (PQresultStatus(r) == PGRES_TUPLES_OK) {
        const std::string session = PQgetvalue(r, 0, 0);
        // Fields after the command's name: state, parent, ...
        std::vector<std::string> f = Fields(session);
        if (Comm(session) == "postgres" && f.size() > 1 && Comm(f[1]) == "postgres") server_ = f[1];
      }
      PQclear(r);
    }
    PQfinish(conn);
  }
  bool Known() const { return !server_.empty(); }
  // Seconds of the ended sessions so far (cutime + cstime), or -1.
  double Seconds() const {
    if (!Known()) return -1;
    const std::vector<std::string> f = Fields(server_);
    if (f.size() < 15) return -1;
    return (std::atof(f[13].c_str()) + std::atof(f[14].c_str())) /
           static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

 private:
  static std::string Comm(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/comm");
    std::string comm;
    std::getline(in, comm);
    return comm;
  }
  static std::vector<std::string> Fields(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string line;
    std::getline(in, line);
    std::vector<std::string> out;
    const size_t end = line.rfind(')');  // the name may hold blanks
    if (end == std::string::npos) return out;
    size_t at = end + 2;
    while (at < line.size()) {
      const size_t next = line.find(' ', at);
      out.push_back(line.substr(at, next == std::string::npos ? std::string::npos : next - at));
      if (next == std::string::npos) break;
      at = next + 1;
    }
    return out;
  }
  std::string server_;
};

// Client sessions of the server other than the asking one.
int Sessions(PGconn* conn) {
  PGresult* r = PQexec(conn,
                       "SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend'"
                       " AND pid <> pg_backend_pid()");
  const int n = PQresultStatus(r) == PGRES_TUPLES_OK ? std::atoi(PQgetvalue(r, 0, 0)) : -1;
  PQclear(r);
  return n;
}

double ChildrenCpu() {
  rusage u;
  ::getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// What a run of writers measured: inserts per second, and microseconds of
// processor time per insert in the writers and in the server (-1 when
// unknown).
struct Rate {
  double per_second = 0, client_us = -1, server_us = -1;
};

// Inserts per second from `writers` processes, `total` in all. Each
// process runs `work` (its number, its share of the records, and a call
// it makes once connected and ready); the clock starts when every one is
// ready and stops when the last has ended (its close included). `work`
// answers whether it succeeded. The processor time counted is from before
// the processes start to when their server sessions have ended, setting
// up and closing included.
Rate WriterRate(int writers, int total,
                const std::function<bool(int, int, const std::function<void()>&)>& work) {
  static const ServerCpu server;
  PGconn* watch = PQconnectdb("");
  const int sessions_before = Sessions(watch);
  const double client_before = ChildrenCpu(), server_before = server.Seconds();
  const int each = total / writers;
  int ready[2], go[2];
  if (::pipe(ready) != 0 || ::pipe(go) != 0) Fail("pipe");
  std::vector<pid_t> children;
  for (int w = 0; w < writers; ++w) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      const auto wait_for_go = [&] {
        const char c = 'r';
        if (::write(ready[1], &c, 1) != 1) ::_exit(1);
        char g;
        while (::read(go[0], &g, 1) > 0) {
        }
      };
      ::_exit(work(w, each, wait_for_go) ? 0 : 1);
    }
    children.push_back(child);
  }
  ::close(ready[1]);
  ::close(go[0]);
  for (int w = 0; w < writers; ++w) {
    char c;
    if (::read(ready[0], &c, 1) != 1) break;  // a writer that failed to connect
  }
  const auto start = Clock::now();
  ::close(go[1]);  // every writer's read ends: go
  bool failed = false;
  for (pid_t child : children) {
    int status = 0;
    ::waitpid(child, &status, 0);
    failed = failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
  }
  ::close(ready[0]);
  if (failed) Fail("a writer failed");
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  Rate rate;
  const double inserts = writers * each;
  rate.per_second = inserts / seconds;
  rate.client_us = (ChildrenCpu() - client_before) * 1e6 / inserts;
  // A session ends a moment after its connection closes (up to 5 s), and
  // the server's main process takes in its times a moment after that.
  for (int i = 0; i < 500 && Sessions(watch) > sessions_before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (server.Known()) rate.server_us = (server.Seconds() - server_before) * 1e6 / inserts;
  PQfinish(watch);
  return rate;
}

// Inserts per second into one file through RMCALL.
Rate InsertRate(int writers, int total, uint16_t file_flags) {
  const char* name = "pg:bench_writers";
  CreateBenchFile(name, file_flags);
  return WriterRate(writers, total, [&](int w, int each, const std::function<void()>& ready) {
    Rm rm;
    std::strcpy(reinterpret_cast<char*>(rm.key), name);
    if (rm.Call(RM_OP_OPEN, RM_MODE_NORMAL) != RM_OK) return false;
    ready();
    for (int i = 0; i < each; ++i) {
      MakeRecord(w * each + i + 1, rm.data);
      if (rm.Call(RM_OP_INSERT, 0) != RM_OK) return false;
    }
    return rm.Call(RM_OP_CLOSE, 0) == RM_OK;
  });
}

// The same through the hand-written program, into one table.
Rate RawInsertRate(int writers, int total, bool synced) {
  const std::string table = "bench_raw_writers";
  { Raw make(table); }
  return WriterRate(writers, total, [&](int w, int each, const std::function<void()>& ready) {
    Raw raw(table, synced, false);
    ready();
    uint8_t record[kRecordLength];
    for (int i = 0; i < each; ++i) {
      const int32_t id = w * each + i + 1;
      MakeRecord(id, record);
      raw.Run("ins",
              {Int4(id), Key(id), std::string(reinterpret_cast<char*>(record), kRecordLength)});
    }
    return true;
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(10, std::atoi(argv[1])) : 10000;
  StatementCount count;
  std::vector<int32_t> order(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) order[static_cast<size_t>(i)] = i + 1;
  std::shuffle(order.begin(), order.end(), std::mt19937(42));

  // The record file: 64 bytes, one unique modifiable integer key at 1.
  RM_FILELAYOUT layout;
  std::memset(&layout, 0, sizeof layout);
  layout.file.Recordlength = kRecordLength;
  layout.file.Indices = 1;
  layout.key[0].keypos = 1;
  layout.key[0].keylength = 4;
  layout.key[0].keyflags = RM_KEY_MODIFIABLE;
  layout.key[0].extendet = RM_TYPE_INTEGER;
  Rm rm;
  const char* name = "pg:bench_rm";
  std::strcpy(reinterpret_cast<char*>(rm.key), name);
  std::memcpy(rm.data, &layout, sizeof layout);
  int16_t length = static_cast<int16_t>(16 + 16);
  if (RMCALL(RM_OP_CREATE, rm.pos, rm.data, &length, rm.key, RM_CREATE_REPLACE) != RM_OK)
    Fail("cannot create pg:bench_rm");
  std::strcpy(reinterpret_cast<char*>(rm.key), name);
  if (rm.Call(RM_OP_OPEN, RM_MODE_NORMAL) != RM_OK) Fail("cannot open pg:bench_rm");
  Raw raw("bench_raw");

  std::vector<Row> rows;
  auto measure_times = [&](const char* what, const char* id, int times,
                           const std::function<void(int)>& rec,
                           const std::function<void(int)>& lib) {
    // In turns, a block of calls each, so that what the machine does
    // meanwhile (other loads, the disk's flushes) falls on both alike.
    constexpr int kBlock = 500;
    Row row{what, id};
    double rec_ns = 0, lib_ns = 0;
    long rec_statements = 0, lib_statements = 0;
    count.Reset();
    for (int from = 0; from < times; from += kBlock) {
      const int to = std::min(times, from + kBlock);
      rec_ns += Time(from, to, rec);
      rec_statements += count.Since();
      lib_ns += Time(from, to, lib);
      lib_statements += count.Since();
    }
    row.recfile_ns = rec_ns / times;
    row.libpq_ns = lib_ns / times;
    // Since() answers -1 where the server counts no statements.
    row.recfile_statements = rec_statements < 0 ? -1 : static_cast<double>(rec_statements) / times;
    row.libpq_statements = lib_statements < 0 ? -1 : static_cast<double>(lib_statements) / times;
    rows.push_back(row);
  };
  auto measure = [&](const char* what, const char* id, const std::function<void(int)>& rec,
                     const std::function<void(int)>& lib) { measure_times(what, id, n, rec, lib); };
  // An insert of order[i], then an update of order[i] after the lookup
  // that makes it current, as an application does.
  auto insert_rm = [&](Rm& file, int i) {
    MakeRecord(order[static_cast<size_t>(i)], file.data);
    if (file.Call(RM_OP_INSERT, 0) != RM_OK) Fail("insert");
  };
  auto insert_raw = [&](Raw& table, int i) {
    uint8_t record[kRecordLength];
    MakeRecord(order[static_cast<size_t>(i)], record);
    table.Run("ins", {Int4(i + 1), Key(order[static_cast<size_t>(i)]),
                      std::string(reinterpret_cast<char*>(record), kRecordLength)});
  };
  auto update_rm = [&](Rm& file, int i) {
    std::memcpy(file.key, &order[static_cast<size_t>(i)], 4);
    if (file.Call(RM_OP_GET_EQUAL, 0) != RM_OK) Fail("get for update");
    file.data[40] = static_cast<uint8_t>(i);
    if (file.Call(RM_OP_UPDATE, 0) != RM_OK) Fail("update");
  };
  auto update_raw = [&](Raw& table, int i) {
    uint8_t record[kRecordLength];
    MakeRecord(order[static_cast<size_t>(i)], record);
    record[40] = static_cast<uint8_t>(i);
    table.Run("get", {Key(order[static_cast<size_t>(i)])});
    table.Run("upd", {Key(order[static_cast<size_t>(i)]),
                      std::string(reinterpret_cast<char*>(record), kRecordLength)});
  };

  measure(
      "insert", "insert", [&](int i) { insert_rm(rm, i); }, [&](int i) { insert_raw(raw, i); });
  measure(
      "point lookup", "lookup",
      [&](int i) {
        std::memcpy(rm.key, &order[static_cast<size_t>((i * 7) % n)], 4);
        if (rm.Call(RM_OP_GET_EQUAL, 0) != RM_OK) Fail("get equal");
      },
      [&](int i) {
        if (raw.Run("get", {Key(order[static_cast<size_t>((i * 7) % n)])}) != 1) Fail("get");
      });
  // What Databasefile::RecCount asks, and DeleteAll before each delete;
  // the hand-written program counts the table. Timed 1,000 times, since a
  // count of the table grows with it.
  measure_times(
      "record count (statistics), 1,000 calls", "stats", std::min(n, 1000),
      [&](int) {
        if (rm.Call(RM_OP_STAT, 0) != RM_OK) Fail("stat");
      },
      [&](int) {
        if (raw.Run("count", {}) != 1) Fail("count");
      });
  std::string place = Key(0);
  measure(
      "walk step", "walk",
      [&](int i) {
        if (rm.Call(i == 0 ? RM_OP_GET_FIRST : RM_OP_GET_NEXT, 0) != RM_OK) Fail("walk");
      },
      [&](int) {
        std::string k;
        if (raw.Run("next", {place}, &k) != 1) Fail("next");
        place = k;
      });
  measure(
      "update (after a lookup)", "update", [&](int i) { update_rm(rm, i); },
      [&](int i) { update_raw(raw, i); });
  measure(
      "delete from the front (get first + delete)", "delete",
      [&](int) {
        if (rm.Call(RM_OP_GET_FIRST, 0) != RM_OK) Fail("get first");
        if (rm.Call(RM_OP_DELETE, 0) != RM_OK) Fail("delete");
      },
      [&](int) {
        // The first key (every key is greater than no bytes), then its delete.
        std::string k;
        raw.Run("next", {std::string()}, &k);
        raw.Run("del", {k});
      });
  rm.Call(RM_OP_CLOSE, 0);

  // Unsynced (file flag 0x1000; the hand-written program's commits
  // without synchronous_commit): what the server does per change, without
  // the wait for the log's flush that dominates a synced change.
  const char* nosync_name = "pg:bench_rm_nosync";
  CreateBenchFile(nosync_name, RM_FILE_NOSYNC);
  Rm rm_nosync;
  std::strcpy(reinterpret_cast<char*>(rm_nosync.key), nosync_name);
  if (rm_nosync.Call(RM_OP_OPEN, RM_MODE_NORMAL) != RM_OK) Fail("cannot open pg:bench_rm_nosync");
  {
    Raw raw_nosync("bench_raw_nosync", false);
    measure(
        "insert, unsynced", "insert_nosync", [&](int i) { insert_rm(rm_nosync, i); },
        [&](int i) { insert_raw(raw_nosync, i); });
    measure(
        "update (after a lookup), unsynced", "update_nosync",
        [&](int i) { update_rm(rm_nosync, i); }, [&](int i) { update_raw(raw_nosync, i); });
  }
  rm_nosync.Call(RM_OP_CLOSE, 0);

  std::printf("N = %d records, ns per operation (statements the server ran per operation)\n", n);
  std::printf(
      "| operation | recfile on PostgreSQL | hand-written libpq | ratio |\n|---|---|---|---|\n");
  for (const Row& r : rows) {
    std::printf("| %s | %.0f (%.2f) | %.0f (%.2f) | %.2f |\n", r.what, r.recfile_ns,
                r.recfile_statements, r.libpq_ns, r.libpq_statements, r.recfile_ns / r.libpq_ns);
  }
  // For the plot (bench/pg_bench.gp): one line per operation, its name
  // quoted, then microseconds per operation of both programs.
  if (argc > 2) {
    std::FILE* data = std::fopen(argv[2], "w");
    if (data == nullptr) Fail("cannot write the data file");
    for (const Row& r : rows) {
      std::fprintf(data, "\"%s\" %.1f %.1f\n", r.what, r.recfile_ns / 1000, r.libpq_ns / 1000);
    }
    std::fclose(data);
  }

  double insert_ns = 0, delete_ns = 0;
  DeleteAllCost(n, &insert_ns, &delete_ns);
  std::printf(
      "\nA file of three keys with duplicates, %d records: ns per insert, and per record of "
      "deleting them all as Databasefile::DeleteAll does (count, get first, delete)\n",
      n);
  std::printf("| insert | delete of every record | ratio |\n|---|---|---|\n");
  std::printf("| %.0f | %.0f | %.2f |\n", insert_ns, delete_ns, delete_ns / insert_ns);

  const ClassCosts c = ClassCost(n);
  std::printf("\nThe same kind of file through Databasefile, %d records, ns per operation\n", n);
  std::printf(
      "| insert | find by number | step along the surname | find and update | DeleteAll, per "
      "record (x an insert) |\n|---|---|---|---|---|\n");
  std::printf("| %.0f | %.0f | %.0f | %.0f | %.0f (%.2fx) |\n", c.insert, c.find, c.step, c.update,
              c.delete_all, c.delete_all / c.insert);

  // Each process its own open and connection (recfile) or its own
  // connection (the hand-written program), into one file or table; the
  // share of one process's rate in brackets. Several rounds, each taking
  // every measure in turn, and the median of each: a machine with other
  // loads moves single rates by more than the difference looked for.
  constexpr int kRounds = 5;
  constexpr int kCounts = 4;
  const int counts[kCounts] = {1, 2, 4, 8};
  const char* ids[4] = {"recfile_synced", "libpq_synced", "recfile_nosync", "libpq_nosync"};
  std::vector<Rate> taken[kCounts][4];
  for (int round = 0; round < kRounds; ++round) {
    for (int w = 0; w < kCounts; ++w) {
      taken[w][0].push_back(InsertRate(counts[w], n, 0));
      taken[w][1].push_back(RawInsertRate(counts[w], n, true));
      taken[w][2].push_back(InsertRate(counts[w], n, RM_FILE_NOSYNC));
      taken[w][3].push_back(RawInsertRate(counts[w], n, false));
    }
  }
  auto median = [](const std::vector<Rate>& runs, double Rate::*field) {
    std::vector<double> v;
    for (const Rate& r : runs) v.push_back(r.*field);
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 == 1 ? v[m] : (v[m - 1] + v[m]) / 2;
  };
  std::vector<std::pair<std::string, double>> rates;
  double rate[kCounts][4], client[kCounts][4], server[kCounts][4];
  for (int w = 0; w < kCounts; ++w) {
    for (int i = 0; i < 4; ++i) {
      rate[w][i] = median(taken[w][i], &Rate::per_second);
      client[w][i] = median(taken[w][i], &Rate::client_us);
      server[w][i] = median(taken[w][i], &Rate::server_us);
    }
  }
  std::printf(
      "\nInserts per second into one file, %d records in all, median of %d rounds (x one "
      "writer's)\n",
      n, kRounds);
  std::printf(
      "| writers | recfile synced | libpq synced | recfile nosync | libpq nosync "
      "|\n|---|---|---|---|---|\n");
  for (int w = 0; w < kCounts; ++w) {
    std::printf("| %d |", counts[w]);
    const std::string prefix = "writers" + std::to_string(counts[w]) + ".";
    for (int i = 0; i < 4; ++i) {
      std::printf(" %.0f (%.2fx) |", rate[w][i], rate[w][i] / rate[0][i]);
      rates.emplace_back(prefix + ids[i], rate[w][i]);
      if (w > 0) rates.emplace_back(prefix + ids[i] + ".scaling", rate[w][i] / rate[0][i]);
      rates.emplace_back(prefix + ids[i] + ".client_us", client[w][i]);
      rates.emplace_back(prefix + ids[i] + ".server_us", server[w][i]);
    }
    std::printf("\n");
  }
  // Where the writers share the machine's processors, their rate is bound
  // by the processor time an insert takes, not by its latency: these show
  // it (setting up and closing included; "-" where the server's processes
  // cannot be read).
  std::printf(
      "\nProcessor time per insert, us, median of the same rounds: in the writers + in the "
      "server's sessions\n");
  std::printf(
      "| writers | recfile synced | libpq synced | recfile nosync | libpq nosync "
      "|\n|---|---|---|---|---|\n");
  for (int w = 0; w < kCounts; ++w) {
    std::printf("| %d |", counts[w]);
    for (int i = 0; i < 4; ++i) {
      if (server[w][i] < 0) {
        std::printf(" %.1f + - |", client[w][i]);
      } else {
        std::printf(" %.1f + %.1f |", client[w][i], server[w][i]);
      }
    }
    std::printf("\n");
  }
  // The share of its own scaling recfile reaches with 8 writers.
  const int last = kCounts - 1;
  const double synced_share = (rate[last][0] / rate[0][0]) / (rate[last][1] / rate[0][1]);
  const double nosync_share = (rate[last][2] / rate[0][2]) / (rate[last][3] / rate[0][3]);
  std::printf("recfile's scaling over the hand-written program's: synced %.2f, nosync %.2f\n",
              synced_share, nosync_share);

  if (argc > 3) {
    std::FILE* figures = std::fopen(argv[3], "w");
    if (figures == nullptr) Fail("cannot write the figures file");
    for (const Row& r : rows) {
      std::fprintf(figures, "%s.recfile_ns %.0f\n%s.libpq_ns %.0f\n%s.ratio %.3f\n", r.id,
                   r.recfile_ns, r.id, r.libpq_ns, r.id, r.recfile_ns / r.libpq_ns);
    }
    for (const auto& [id, value] : rates) std::fprintf(figures, "%s %.3f\n", id.c_str(), value);
    std::fprintf(figures, "writers8.synced_share %.3f\nwriters8.nosync_share %.3f\n", synced_share,
                 nosync_share);
    std::fclose(figures);
  }
  return 0;
}
