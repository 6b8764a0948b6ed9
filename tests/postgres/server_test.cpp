// server_test.cpp - record files on a PostgreSQL server, through RMCALL:
// what only a server file meets. The server crashing and coming back,
// TLS, names that try to be SQL, and the table a file is to other SQL
// tools. (Roles and their rights: rights_test.cpp.)
//
// The tests stop and kill their server, so they run on a cluster of their
// own (tests/postgres/pg_cluster.sh), started once for the whole program.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "rm_test_support.h"
#include "rmadmin.h"

namespace recfile {
namespace test {
namespace {

std::string Cluster() {
  const char* script = ::getenv("RECFILE_PG_CLUSTER");
  return script != nullptr ? script : "";
}

std::string g_base;  // the cluster's folder

int Sh(const std::string& command) { return std::system(command.c_str()); }

int ClusterDo(const std::string& what) { return Sh(Cluster() + " " + what + " " + g_base); }

// What psql prints for `sql`, as the cluster's superuser.
std::string Psql(const std::string& sql) {
  const std::string out = g_base + "/psql.out";
  const std::string sql_file = g_base + "/psql.sql";
  std::ofstream(sql_file) << sql << "\n";
  if (Sh(Cluster() + " psql " + g_base + " -At -f " + sql_file + " > " + out + " 2>&1") != 0)
    return "psql failed";
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Port() {
  std::ifstream in(g_base + "/port");
  std::string port;
  in >> port;
  return port;
}

class ClusterEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_FALSE(Cluster().empty()) << "RECFILE_PG_CLUSTER names the cluster script";
    std::string pattern = "/tmp/rfsrv.XXXXXX";
    ASSERT_NE(::mkdtemp(&pattern[0]), nullptr);
    g_base = pattern;
    ASSERT_EQ(ClusterDo("start"), 0);
    ::setenv("PGSERVICEFILE", (g_base + "/pg_service.conf").c_str(), 1);
    ::setenv("PGSERVICE", "recfile_test", 1);
    ::setenv("PGPASSFILE", (g_base + "/pgpass").c_str(), 1);
  }
  void TearDown() override {
    if (!g_base.empty()) ClusterDo("stop");
  }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ClusterEnvironment);

// The server comes back however a test left it.
void EnsureServerUp() {
  if (Sh(Cluster() + " psql " + g_base + " -c 'select 1' >/dev/null 2>&1") != 0) {
    ClusterDo("restart");
  }
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { EnsureServerUp(); }
  void TearDown() override {
    db_.Close();
    EnsureServerUp();
  }
  void Make(const std::string& name) {
    name_ = name;
    ASSERT_EQ(CreateFile(name_, PeopleLayout()), RM_OK);
    ASSERT_EQ(db_.Open(name_), RM_OK);
  }
  std::vector<int32_t> Ids(Caller& c) {
    std::vector<int32_t> ids;
    for (int s = c.Get(RM_OP_GET_FIRST, 2); s == RM_OK; s = c.Get(RM_OP_GET_NEXT, 2))
      ids.push_back(IdOf(c));
    return ids;
  }
  std::string name_;
  Caller db_;
};

// Every change acknowledged before the server went down is there after it
// comes back, however it went down; calls meanwhile answer a status in
// bounded time, and the same open carries on by itself afterwards.
TEST_F(ServerTest, AcknowledgedChangesSurviveACrashAndTheOpenReconnects) {
  for (const char* how : {"crash", "kill"}) {
    SCOPED_TRACE(how);
    db_.Close();
    Make(std::string("pg:crash_") + how);
    std::vector<int32_t> acknowledged;
    for (int32_t id = 1; id <= 50; ++id) {
      ASSERT_EQ(db_.Insert(Person(id % 5, "p" + std::to_string(id), id)), RM_OK);
      acknowledged.push_back(id);
    }
    ASSERT_EQ(db_.Get(RM_OP_GET_FIRST, 2), RM_OK);
    ASSERT_EQ(db_.Update(Person(99, "changed", 1)), RM_OK);

    ASSERT_EQ(ClusterDo(how), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(db_.Get(RM_OP_GET_FIRST, 2), RM_COMMUNICATION_ERROR);
    EXPECT_EQ(db_.Insert(Person(1, "lost", 1000)), RM_COMMUNICATION_ERROR);
    // Bounded by the connect timeout, not by the server: generous on a
    // loaded machine, and far from a hang.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));

    ASSERT_EQ(ClusterDo("restart"), 0);
    EXPECT_EQ(Ids(db_), acknowledged) << "the open reconnects and finds every insert";
    ASSERT_EQ(db_.Get(RM_OP_GET_FIRST, 2), RM_OK);
    EXPECT_EQ(db_.data[0], 99) << "the acknowledged update";
    EXPECT_EQ(db_.Insert(Person(1, "after", 51)), RM_OK);
    EXPECT_EQ(db_.Records(), 51);
  }
}

// The server killed while several opens insert: every insert that was
// acknowledged is there after the restart, and at most the one each open
// had in flight besides.
TEST_F(ServerTest, AcknowledgedInsertsSurviveAKillUnderLoad) {
  Make("pg:load");
  constexpr int kWriters = 4;
  std::vector<std::vector<int32_t>> acknowledged(kWriters);
  std::atomic<int> started{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([w, &acknowledged, &started] {
      Caller c;
      if (c.Open("pg:load") != RM_OK) return;
      started.fetch_add(1);
      // Bounded: the kill ends the loop long before the count does.
      for (int32_t i = 0; i < 100000; ++i) {
        const int32_t id = w * 1000000 + i;
        if (c.Insert(Person(w, "w", id)) != RM_OK) break;
        acknowledged[static_cast<size_t>(w)].push_back(id);
      }
      c.Close();
    });
  }
  while (started.load() < kWriters) ::usleep(10000);
  ::usleep(500000);
  ASSERT_EQ(ClusterDo("kill"), 0);
  for (std::thread& t : writers) t.join();
  ASSERT_EQ(ClusterDo("restart"), 0);

  // The open made before the kill works at once, on a new connection.
  size_t total = 0;
  for (const auto& ids : acknowledged) {
    total += ids.size();
    for (int32_t id : ids) {
      ASSERT_EQ(db_.Get(RM_OP_GET_EQUAL, 2, &id, sizeof id), RM_OK) << "acknowledged " << id;
    }
  }
  EXPECT_GT(total, 0u);
  const int32_t records = db_.Records();
  EXPECT_GE(records, static_cast<int32_t>(total));
  EXPECT_LE(records, static_cast<int32_t>(total) + kWriters);
}

// A statement that the server cuts off at its statement timeout answers
// 79 and keeps nothing; the open goes on once the server lets it.
TEST_F(ServerTest, AStatementTimeoutAnswersServerErrorAndKeepsNothing) {
  // The engine leaves the statement timeout to PGOPTIONS when it is set.
  ::setenv("PGOPTIONS", "-c statement_timeout=300", 1);
  Make("pg:held");
  ::unsetenv("PGOPTIONS");
  ASSERT_EQ(db_.Insert(Person(1, "one", 1)), RM_OK);
  // Another session holds the table for a while.
  const std::string hold = g_base + "/hold.sql";
  std::ofstream(hold) << "BEGIN; LOCK TABLE recfile.held IN ACCESS EXCLUSIVE MODE;"
                         " SELECT pg_sleep(5); COMMIT;\n";
  ASSERT_EQ(Sh(Cluster() + " psql " + g_base + " -f " + hold + " >/dev/null 2>&1 &"), 0);
  // Wait until the lock is held.
  for (int i = 0; i < 100; ++i) {
    if (Psql("SELECT count(*) FROM pg_locks WHERE mode = 'AccessExclusiveLock' AND relation ="
             " 'recfile.held'::regclass") == "1\n")
      break;
    ::usleep(50000);
  }
  EXPECT_EQ(db_.Insert(Person(2, "two", 2)), RM_SERVER_ERROR);
  EXPECT_EQ(db_.Get(RM_OP_GET_FIRST, 2), RM_SERVER_ERROR);
  // Once the other session ends, the same open works again.
  int status = RM_SERVER_ERROR;
  for (int i = 0; i < 200 && status != RM_OK; ++i) {
    status = db_.Get(RM_OP_GET_FIRST, 2);
    if (status != RM_OK) ::usleep(50000);
  }
  ASSERT_EQ(status, RM_OK);
  EXPECT_EQ(Ids(db_), (std::vector<int32_t>{1})) << "the cut-off insert left nothing";
}

// A change whose server session is ended while it waits answers what the
// file holds once that session has gone: 0 when it was kept (ended while
// its commit waited for a standby, which comes after the commit here), 84
// when it was not (ended while it waited for a lock); the file shows the
// same, and so it stays.
TEST_F(ServerTest, AChangeWhoseSessionIsEndedAnswersWhatTheFileHolds) {
  const std::string hold = g_base + "/hold_ended.sql";
  std::ofstream(hold) << "BEGIN; LOCK TABLE recfile.ended IN ACCESS EXCLUSIVE MODE;"
                         " SELECT pg_sleep(30); COMMIT;\n";
  for (const bool kept : {true, false}) {
    for (const int op : {RM_OP_INSERT, RM_OP_UPDATE, RM_OP_DELETE}) {
      SCOPED_TRACE(::testing::Message() << "op " << op << (kept ? ", kept" : ", not kept"));
      db_.Close();
      Make("pg:ended");
      ASSERT_EQ(db_.Insert(Person(1, "one", 1)), RM_OK);
      const int32_t one = 1;
      ASSERT_EQ(db_.Get(RM_OP_GET_EQUAL, 2, &one, sizeof one), RM_OK);
      if (kept) {
        // No standby will ever confirm: every commit waits, committed here.
        ASSERT_EQ(Psql("ALTER SYSTEM SET synchronous_standby_names = 'nobody';"
                       " SELECT pg_reload_conf();"),
                  "t\n");
        // The reload reaches a session asynchronously: the server rereads
        // its settings and then signals every session, which applies them
        // before its next statement. A new session showing the setting
        // means the server has reread it and signalled the file's session,
        // so the change below runs under it (before, it sometimes committed
        // without waiting, and the test never saw it wait).
        for (int i = 0; i < 200 && Psql("SHOW synchronous_standby_names") != "nobody\n"; ++i) {
          ::usleep(50000);
        }
        ASSERT_EQ(Psql("SHOW synchronous_standby_names"), "nobody\n");
      } else {
        ASSERT_EQ(Sh(Cluster() + " psql " + g_base + " -f " + hold + " >/dev/null 2>&1 &"), 0);
        for (int i = 0; i < 100 && Psql("SELECT count(*) FROM pg_locks WHERE mode ="
                                        " 'AccessExclusiveLock' AND relation ="
                                        " 'recfile.ended'::regclass") != "1\n";
             ++i) {
          ::usleep(50000);
        }
      }
      std::atomic<int> status{-1};
      std::thread change([&] {
        if (op == RM_OP_INSERT) status = db_.Insert(Person(2, "two", 2));
        if (op == RM_OP_UPDATE) status = db_.Update(Person(1, "uno", 1));
        if (op == RM_OP_DELETE) status = db_.Call(RM_OP_DELETE, 2);
      });
      const std::string waiting = kept ? "wait_event = 'SyncRep'" : "wait_event_type = 'Lock'";
      std::string ended;
      for (int i = 0; i < 600 && ended != "t\n"; ++i) {
        ::usleep(50000);
        ended = Psql(
            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
            " WHERE application_name = 'recfile' AND " +
            waiting);
      }
      // What held the change goes too, so that the change may look.
      if (kept) {
        Psql("ALTER SYSTEM RESET synchronous_standby_names; SELECT pg_reload_conf();");
      } else {
        Psql(
            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
            " WHERE application_name = 'psql' AND pid <> pg_backend_pid()");
      }
      change.join();
      ASSERT_EQ(ended, "t\n") << "the change never waited";
      EXPECT_EQ(status.load(), kept ? RM_OK : RM_COMMUNICATION_ERROR);
      std::vector<int32_t> ids = {1};
      if (op == RM_OP_INSERT && kept) ids = {1, 2};
      if (op == RM_OP_DELETE && kept) ids = {};
      EXPECT_EQ(Ids(db_), ids);
      if (op == RM_OP_UPDATE) {
        ASSERT_EQ(db_.Get(RM_OP_GET_EQUAL, 2, &one, sizeof one), RM_OK);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(db_.data.data()) + 4),
                  kept ? "uno" : "one");
      }
    }
  }
}

// A file's records are a table that SQL reads: a row per record, the
// position and the record's bytes.
TEST_F(ServerTest, AFileIsATableOtherToolsCanRead) {
  Make("pg:people");
  ASSERT_EQ(db_.Insert(Person(20, "bob", 7)), RM_OK);
  ASSERT_EQ(db_.Insert(Person(10, "amy", 8)), RM_OK);
  EXPECT_EQ(Psql("SELECT count(*), min(pos), max(pos) FROM recfile.people"), "2|1|2\n");
  // The name at offset 4, as a report would read it.
  EXPECT_EQ(Psql("SELECT convert_from(rtrim(substring(rec from 5 for 12), '\\x00'::bytea), 'UTF8')"
                 " FROM recfile.people ORDER BY k1"),
            "amy\nbob\n");
}

// The number of records is kept per server session: sessions that ended,
// killed or closed, leave counts that the next close gathers into one
// row; a file that has no counts (made before they were kept) gets them
// from its table at its next open; and a check sees a count that does not
// match the table.
TEST_F(ServerTest, TheRecordCountOutlivesItsSessionsAndIsChecked) {
  Make("pg:counted");
  std::string id = Psql("SELECT id FROM recfile.\"$files\" WHERE name = 'counted'");
  id.pop_back();  // the line end
  const std::string rows = "SELECT count(*) FROM recfile.\"$counts\" WHERE file = " + id;
  for (int32_t child_id = 1; child_id <= 6; ++child_id) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      Caller c;
      bool ok = c.Open(name_) == RM_OK && c.Insert(Person(1, "c", child_id)) == RM_OK &&
                c.Insert(Person(2, "c", 100 + child_id)) == RM_OK;
      if (child_id % 2 == 0) ::_exit(ok ? 0 : 1);  // killed, in effect: no close
      ok = ok && c.Get(RM_OP_GET_EQUAL, 2, &child_id, 4) == RM_OK &&
           c.Call(RM_OP_DELETE, 2) == RM_OK && c.Close() == RM_OK;
      ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(db_.Records(), 9);
  ASSERT_EQ(db_.Insert(Person(3, "mine", 50)), RM_OK);
  // The server ends a session a moment after its client went: until then
  // its count is a live session's.
  const std::string live = rows + " AND slot IN (SELECT pid FROM pg_stat_activity)";
  for (int i = 0; i < 100 && Psql(live) != "1\n"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(db_.Close(), RM_OK);
  EXPECT_EQ(Psql(rows), "1\n") << "ended sessions' counts gathered by the close";

  ASSERT_EQ(db_.Open(name_), RM_OK);
  EXPECT_EQ(db_.Records(), 10);
  db_.Close();
  Psql("DELETE FROM recfile.\"$counts\" WHERE file = " + id);
  ASSERT_EQ(db_.Open(name_), RM_OK);
  EXPECT_EQ(db_.Records(), 10) << "counted from the table at the open";
  db_.Close();

  rm_check_report report;
  ASSERT_EQ(rm_check_file(name_.c_str(), &report), RM_OK);
  EXPECT_EQ(report.consistent, 1);
  rm_check_report_free(&report);
  Psql("UPDATE recfile.\"$counts\" SET n = n + 1 WHERE file = " + id);
  ASSERT_EQ(rm_check_file(name_.c_str(), &report), RM_OK);
  EXPECT_EQ(report.consistent, 0);
  ASSERT_EQ(report.problem_count, 1u);
  EXPECT_STREQ(report.problems[0], "the file counts 11 records, its table holds 10");
  rm_check_report_free(&report);
}

// The numbers of values of keys with duplicates follow an open's own
// changes between statistics, and are counted again once another open,
// here in the same process but a session of its own, changed the file.
TEST_F(ServerTest, NumbersOfValuesFollowOwnChangesAndSeeOthers) {
  Make("pg:values");
  auto values = [](Caller& c) {
    c.length = RM_MAX_RECORD;
    std::vector<int32_t> out;
    if (c.Call(RM_OP_STAT, 0) != RM_OK) return out;
    for (int k = 0; k < 3; ++k) {
      int32_t n;
      std::memcpy(&n, c.data.data() + 16 + 16 * k + 6, 4);
      out.push_back(n);
    }
    return out;
  };
  using V = std::vector<int32_t>;
  ASSERT_EQ(db_.Insert(Person(1, "ann", 1)), RM_OK);
  EXPECT_EQ(values(db_), (V{1, 1, 1}));
  ASSERT_EQ(db_.Insert(Person(1, "bob", 2)), RM_OK);  // a group again, a new name
  ASSERT_EQ(db_.Insert(Person(2, "bob", 3)), RM_OK);
  EXPECT_EQ(values(db_), (V{2, 2, 3}));
  Caller other;
  ASSERT_EQ(other.Open(name_), RM_OK);
  ASSERT_EQ(other.Insert(Person(3, "cy", 4)), RM_OK);
  EXPECT_EQ(values(db_), (V{3, 3, 4})) << "another session's insert";
  int32_t id = 4;
  ASSERT_EQ(other.Get(RM_OP_GET_EQUAL, 2, &id, 4), RM_OK);
  ASSERT_EQ(other.Update(Person(2, "cy", 4)), RM_OK);
  EXPECT_EQ(values(db_), (V{2, 3, 4})) << "another session's update of a key";
  id = 3;
  ASSERT_EQ(db_.Get(RM_OP_GET_EQUAL, 2, &id, 4), RM_OK);
  ASSERT_EQ(db_.Update(Person(4, "dee", 3)), RM_OK);  // group 2 stays (cy), bob stays
  EXPECT_EQ(values(db_), (V{3, 4, 4}));
  id = 2;
  ASSERT_EQ(db_.Get(RM_OP_GET_EQUAL, 2, &id, 4), RM_OK);
  ASSERT_EQ(db_.Call(RM_OP_DELETE, 2), RM_OK);  // the last bob; group 1 stays (ann)
  EXPECT_EQ(values(db_), (V{3, 3, 3}));
  id = 1;
  ASSERT_EQ(db_.Get(RM_OP_GET_EQUAL, 2, &id, 4), RM_OK);
  ASSERT_EQ(db_.Call(RM_OP_DELETE, 2), RM_OK);
  EXPECT_EQ(values(db_), (V{2, 2, 2}));
  EXPECT_EQ(values(other), (V{2, 2, 2}));
}

// Each get, insert, update and delete reaches the server as one statement
// (a get's statement is its own snapshot), counted by the server itself.
TEST_F(ServerTest, EveryGetAndChangeIsOneStatement) {
  ASSERT_NE(Psql("CREATE EXTENSION IF NOT EXISTS pg_stat_statements"), "psql failed");
  Make("pg:one_statement");
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(db_.Insert(Person(i, "p" + std::to_string(i), i)), RM_OK);
  int32_t id = 2;
  const std::vector<std::pair<const char*, std::function<int16_t()>>> calls = {
      {"get equal", [&] { return db_.Get(RM_OP_GET_EQUAL, 2, &id, 4); }},
      {"get next", [&] { return db_.Get(RM_OP_GET_NEXT, 2); }},
      {"get first", [&] { return db_.Get(RM_OP_GET_FIRST, 0); }},
      {"statistics",
       [&] {
         db_.length = RM_MAX_RECORD;
         return db_.Call(RM_OP_STAT, 0);
       }},
      {"insert", [&] { return db_.Insert(Person(4, "dee", 4)); }},
      {"update", [&] { return db_.Update(Person(4, "eve", 4)); }},
      {"delete", [&] { return db_.Call(RM_OP_DELETE, 2); }},
  };
  for (const auto& [what, call] : calls) {
    Psql("SELECT pg_stat_statements_reset()");
    ASSERT_EQ(call(), RM_OK) << what;
    EXPECT_EQ(Psql("SELECT coalesce(sum(calls), 0) FROM pg_stat_statements WHERE query NOT LIKE"
                   " '%pg_stat_statements%'"),
              "1\n")
        << what;
  }
}

// Names carrying quotes, semicolons and backslashes are names: each is a
// file of its own, and nothing else on the server changes.
// A description that names fields gives the file a view of them, each
// decoded by its type, that plain SQL reads; a field outside the record
// is left out, a name that looks like SQL is only a column's name, and a
// description without fields takes the view away again.
TEST_F(ServerTest, NamedFieldsAreAViewPlainSqlReads) {
  Make("pg:fields");
  const std::string description =
      R"({"record_length": 32, "fields": [)"
      R"({"name": "Group", "offset": 0, "length": 4, "type": "integer"},)"
      R"({"name": "Name", "offset": 4, "length": 12, "type": "zstring"},)"
      R"({"name": "Score", "offset": 20, "length": 8, "type": "float"},)"
      R"({"name": "Small", "offset": 28, "length": 2, "type": "unsigned"},)"
      R"({"name": "it's; \"x", "offset": 30, "length": 2, "type": "string"},)"
      R"({"name": "Past", "offset": 30, "length": 4, "type": "integer"}]})";
  ASSERT_EQ(rm_write_description(name_.c_str(), description.data(), description.size()), RM_OK);
  for (int32_t id : {1, 2}) {
    std::vector<uint8_t> r = Person(id == 1 ? -5 : 70000, id == 1 ? "Ann" : "Bo", id);
    const double score = id == 1 ? -2.5 : 1e-310;  // a subnormal too
    const uint16_t small = id == 1 ? 65535 : 1;
    std::memcpy(r.data() + 20, &score, 8);
    std::memcpy(r.data() + 28, &small, 2);
    std::memcpy(r.data() + 30, id == 1 ? "ab" : "c ", 2);
    ASSERT_EQ(db_.Insert(r), RM_OK);
  }
  EXPECT_EQ(Psql("SELECT pos, \"Group\", \"Name\", \"Score\" = -2.5 OR \"Score\" = 1e-310,"
                 " \"Small\", \"it's; \"\"x\" FROM recfile_fields.fields ORDER BY pos"),
            "1|-5|Ann|t|65535|ab\n2|70000|Bo|t|1|c\n");
  EXPECT_EQ(Psql("SELECT count(*) FROM information_schema.columns WHERE table_schema ="
                 " 'recfile_fields' AND table_name = 'fields'"),
            "6\n");
  const std::string none = R"({"record_length": 32})";
  ASSERT_EQ(rm_write_description(name_.c_str(), none.data(), none.size()), RM_OK);
  EXPECT_EQ(Psql("SELECT to_regclass('recfile_fields.fields') IS NULL"), "t\n");
  // A create that replaces the file takes the view with it.
  ASSERT_EQ(rm_write_description(name_.c_str(), description.data(), description.size()), RM_OK);
  db_.Close();
  ASSERT_EQ(CreateFile(name_, PeopleLayout()), RM_OK);
  EXPECT_EQ(Psql("SELECT to_regclass('recfile_fields.fields') IS NULL"), "t\n");
}

// A compacted copy onto a server has the view of its fields whatever the
// source: on the same server (copied by the server itself), on another
// (here the same cluster named by a URI, which the engine takes for
// another server: record by record) and from a local file.
TEST_F(ServerTest, ACompactedCopyHasTheViewOfItsFields) {
  Make("pg:compact_from");
  const std::string description =
      R"({"record_length": 32, "fields": [{"name": "Name", "offset": 4, "length": 12,)"
      R"( "type": "zstring"}]})";
  ASSERT_EQ(rm_write_description(name_.c_str(), description.data(), description.size()), RM_OK);
  ASSERT_EQ(db_.Insert(Person(1, "Ann", 1)), RM_OK);
  db_.Close();
  TempDir dir;
  const std::string local = dir.path() + "/local.dat";
  ASSERT_EQ(rm_compact_file(name_.c_str(), local.c_str()), RM_OK);
  const std::string uri = "postgresql:///postgres?host=" + g_base + "/sock&port=" + Port() +
                          "&user=recfile&file=compact_uri";
  const std::vector<std::pair<std::string, std::string>> copies = {
      {name_, "pg:compact_same"}, {name_, uri}, {local, "pg:compact_local"}};
  for (const auto& copy : copies) {
    SCOPED_TRACE(copy.second);
    ASSERT_EQ(rm_compact_file(copy.first.c_str(), copy.second.c_str()), RM_OK);
  }
  EXPECT_EQ(
      Psql("SELECT string_agg(\"Name\", ',' ORDER BY n) FROM (SELECT 1 AS n, * FROM"
           " recfile_fields.compact_same UNION ALL SELECT 2, * FROM recfile_fields.compact_uri"
           " UNION ALL SELECT 3, * FROM recfile_fields.compact_local) v"),
      "Ann,Ann,Ann\n");
}

TEST_F(ServerTest, NamesThatLookLikeSqlAreOnlyNames) {
  Psql("CREATE TABLE public.victim (x int); INSERT INTO public.victim VALUES (1)");
  const std::vector<std::string> names = {"pg:a\"b", "pg:x\"; DROP TABLE public.victim; --",
                                          "pg:back\\slash'quote", "pg:semi;colon", "pg:$files"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    Caller c;
    if (name == "pg:$files") {
      EXPECT_EQ(CreateFile(name, PeopleLayout()), RM_INVALID_FILENAME);
      continue;
    }
    ASSERT_EQ(CreateFile(name, PeopleLayout()), RM_OK);
    ASSERT_EQ(c.Open(name), RM_OK);
    ASSERT_EQ(c.Insert(Person(1, "one", 1)), RM_OK);
    EXPECT_EQ(c.Records(), 1);
    EXPECT_EQ(c.Close(), RM_OK);
  }
  // A URI spells the same names with %XX escapes.
  const std::string uri = "postgresql:///postgres?host=" + g_base + "/sock&port=" + Port() +
                          "&user=recfile&file=x%22%3B%20DROP%20TABLE%20public.victim%3B%20--";
  Caller c;
  ASSERT_EQ(c.Open(uri), RM_OK);
  EXPECT_EQ(c.Records(), 1) << "the same file as by its pg: name";
  EXPECT_EQ(c.Close(), RM_OK);
  EXPECT_EQ(Psql("SELECT count(*) FROM public.victim"), "1\n");
  EXPECT_EQ(Psql("SELECT count(*) FROM recfile.\"$files\" WHERE name IN ('a\"b', 'semi;colon',"
                 " 'back\\slash''quote', 'x\"; DROP TABLE public.victim; --')"),
            "4\n");
}

// Over TCP the cluster accepts TLS only: these opens prove the settings of
// the URI reach libpq.
TEST_F(ServerTest, TlsSettingsPassThrough) {
  const std::string tcp = "postgresql://recfile@127.0.0.1:" + Port() + "/postgres?";
  const std::string secure = tcp + "sslmode=require&file=tls";
  ASSERT_EQ(CreateFile(secure, PeopleLayout()), RM_OK);
  ASSERT_EQ(db_.Open(secure), RM_OK);
  ASSERT_EQ(db_.Insert(Person(1, "tls", 1)), RM_OK);
  EXPECT_EQ(db_.Records(), 1);
  Caller plain;
  EXPECT_EQ(plain.Open(tcp + "sslmode=disable&file=tls"), RM_COMMUNICATION_ERROR);
}

// An exclusive open keeps every other open out, on this machine or any:
// the lock is the server's.
TEST_F(ServerTest, AnExclusiveOpenKeepsOtherOpensOut) {
  Make("pg:alone");
  db_.Close();
  ASSERT_EQ(db_.Open(name_, RM_MODE_EXCLUSIVE), RM_OK);
  Caller other;
  EXPECT_EQ(other.Open(name_), RM_FILE_LOCKED);
  EXPECT_EQ(CreateFile(name_, PeopleLayout()), RM_FILE_LOCKED);
  ASSERT_EQ(db_.Close(), RM_OK);
  EXPECT_EQ(other.Open(name_), RM_OK);
  EXPECT_EQ(other.Close(), RM_OK);
}

// A record lock is the server's: another process's locking gets and
// changes of the record answer 73 while it lives, the lock goes with a
// process killed holding it, and an open whose server restarted takes its
// locks again when it reconnects.
TEST_F(ServerTest, ARecordLockGoesWithItsProcessAndOutlivesAServerRestart) {
  Make("pg:locked");
  for (int32_t id = 1; id <= 2; ++id) ASSERT_EQ(db_.Insert(Person(id, "r", id)), RM_OK);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Caller c;
    int32_t id = 1;
    char said =
        c.Open(name_) == RM_OK && c.Get(RM_OP_GET_EQUAL + RM_LOCK_SINGLE_NOWAIT, 2, &id, 4) == RM_OK
            ? 'y'
            : 'n';
    (void)!::write(ready[1], &said, 1);
    for (;;) ::pause();
  }
  char said = 0;
  ASSERT_EQ(::read(ready[0], &said, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_EQ(said, 'y');
  int32_t id = 1;
  EXPECT_EQ(db_.Get(RM_OP_GET_EQUAL + RM_LOCK_SINGLE_NOWAIT, 2, &id, 4), RM_RECORD_LOCKED);
  ASSERT_EQ(db_.Get(RM_OP_GET_EQUAL, 2, &id, 4), RM_OK);
  EXPECT_EQ(db_.Update(Person(9, "mine", 1)), RM_RECORD_LOCKED);
  EXPECT_EQ(db_.Call(RM_OP_DELETE, 0), RM_RECORD_LOCKED);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The server lets go once it sees the connection closed: the waiting
  // form covers the moment that takes.
  ASSERT_EQ(db_.Get(RM_OP_GET_EQUAL + RM_LOCK_SINGLE_WAIT, 2, &id, 4), RM_OK);
  EXPECT_EQ(db_.Update(Person(9, "mine", 1)), RM_OK);

  ASSERT_EQ(ClusterDo("crash"), 0);
  ASSERT_EQ(ClusterDo("restart"), 0);
  ASSERT_EQ(db_.Get(RM_OP_GET_EQUAL, 2, &id, 4), RM_OK);  // reconnects, locks again
  Caller other;
  ASSERT_EQ(other.Open(name_), RM_OK);
  EXPECT_EQ(other.Get(RM_OP_GET_EQUAL + RM_LOCK_MULTIPLE_NOWAIT, 2, &id, 4), RM_RECORD_LOCKED);
  ASSERT_EQ(other.Get(RM_OP_GET_EQUAL, 2, &id, 4), RM_OK);
  EXPECT_EQ(other.Update(Person(5, "other", 1)), RM_RECORD_LOCKED);
  EXPECT_EQ(db_.Update(Person(7, "mine", 1)), RM_OK);
  ASSERT_EQ(db_.Call(RM_OP_UNLOCK, -1), RM_OK);
  EXPECT_EQ(other.Get(RM_OP_GET_EQUAL + RM_LOCK_MULTIPLE_WAIT, 2, &id, 4), RM_OK);
  EXPECT_EQ(other.Close(), RM_OK);
}

// Names the engine refuses before any connection is made.
TEST_F(ServerTest, MalformedServerNamesAreInvalid) {
  const std::string too_long = "pg:" + std::string(64, 'n');
  for (const std::string& name :
       {std::string("pg:"), too_long, std::string("postgresql://h/db"),
        std::string("postgresql://h/db?file="), std::string("postgresql://h/db?file=a%2"),
        std::string("postgres://h/db?file=a&file=b")}) {
    SCOPED_TRACE(name);
    Caller c;
    EXPECT_EQ(CreateFile(name, PeopleLayout()), RM_INVALID_FILENAME);
    EXPECT_EQ(c.Open(name), RM_INVALID_FILENAME);
  }
}

}  // namespace
}  // namespace test
}  // namespace recfile
