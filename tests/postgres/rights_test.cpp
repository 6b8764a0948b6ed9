// rights_test.cpp - roles and their rights on server files: the grants a
// reader and a writer need, given by hand as an administrator would and by
// rm_grant_file, and the opens a reader may not make.
//
// On the tests' shared cluster (tests/postgres/pg_cluster.sh); each run
// makes roles of its own, named after its process.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "rm_test_support.h"
#include "rmadmin.h"

namespace recfile {
namespace test {
namespace {

std::string Base() { return TestClusterBase(); }

// What psql prints for `sql`, as the cluster's superuser (the owner of
// every file the tests make).
std::string Psql(const std::string& sql) {
  const char* script = std::getenv("RECFILE_PG_CLUSTER");
  if (script == nullptr) return "no cluster script";
  const std::string stem = Base() + "/rights." + std::to_string(::getpid());
  std::ofstream(stem + ".sql") << sql << "\n";
  const std::string command =
      std::string(script) + " psql " + Base() + " -At -f " + stem + ".sql > " + stem + ".out 2>&1";
  const bool ran = std::system(command.c_str()) == 0;
  std::ifstream in(stem + ".out");
  std::stringstream text;
  text << in.rdbuf();
  return ran ? text.str() : "psql failed: " + text.str();
}

std::string Port() {
  std::ifstream in(Base() + "/port");
  std::string port;
  in >> port;
  return port;
}

// `file` on the cluster, connecting as `role` over the socket.
std::string As(const std::string& role, const std::string& file) {
  return "postgresql:///postgres?host=" + Base() + "/sock&port=" + Port() + "&user=" + role +
         "&file=" + file;
}

class RightsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Base().empty()) GTEST_SKIP() << "needs the tests' cluster (RECFILE_PG_BASE)";
    // Roles are the cluster's: each test makes its own.
    static int made = 0;
    const std::string pid = std::to_string(::getpid()) + "_" + std::to_string(++made);
    reader_ = "rf_reader_" + pid;
    writer_ = "rf_writer_" + pid;
    stranger_ = "rf_stranger_" + pid;
    ASSERT_EQ(Psql("CREATE ROLE " + reader_ + " LOGIN; CREATE ROLE " + writer_ +
                   " LOGIN; CREATE ROLE " + stranger_ + " LOGIN"),
              "");
  }
  // Makes file `name` (as the owner) with two records.
  void Make(const std::string& name) {
    file_ = name + "_" + std::to_string(::getpid());
    ASSERT_EQ(CreateFile("pg:" + file_, PeopleLayout()), RM_OK);
    Caller owner;
    ASSERT_EQ(owner.Open("pg:" + file_), RM_OK);
    ASSERT_EQ(owner.Insert(Person(1, "one", 1)), RM_OK);
    ASSERT_EQ(owner.Insert(Person(2, "two", 2)), RM_OK);
    ASSERT_EQ(owner.Close(), RM_OK);
    id_ = Psql("SELECT id FROM recfile.\"$files\" WHERE name = '" + file_ + "'");
    id_.pop_back();  // the line end
  }
  // The grants a reader needs, as the server documentation writes them.
  std::string ReadGrants(const std::string& role) const { return Documented(0, role); }
  // And a writer besides.
  std::string WriteGrants(const std::string& role) const {
    return ReadGrants(role) + Documented(1, role);
  }
  // The documentation's `block`th SQL block under its "Rights" heading,
  // for `role` and this test's file, exactly as an administrator follows it.
  std::string Documented(int block, const std::string& role) const {
    std::ifstream in(RECFILE_SERVER_DOC);
    std::stringstream whole;
    whole << in.rdbuf();
    const std::string text = whole.str();
    size_t at = text.find("\n## Rights\n");
    for (int b = 0; at != std::string::npos && b <= block; ++b) {
      at = text.find("```sql\n", at);
      if (at != std::string::npos) at += 7;
    }
    if (at == std::string::npos) return "-- no SQL block " + std::to_string(block);
    std::string sql = text.substr(at, text.find("```", at) - at);
    Replace(&sql, "TO role;", "TO " + role + ";");
    Replace(&sql, "recfile.NAME", "recfile." + file_);
    Replace(&sql, "$posID", "$pos" + id_);
    Replace(&sql, "$verID", "$ver" + id_);
    return sql;
  }
  static void Replace(std::string* text, const std::string& from, const std::string& to) {
    for (size_t at = text->find(from); at != std::string::npos;
         at = text->find(from, at + to.size()))
      text->replace(at, from.size(), to);
  }
  std::string reader_, writer_, stranger_, file_, id_;
};

// Every read a reader makes, each answering what the owner's would.
void ExpectReadsWork(Caller& c) {
  EXPECT_EQ(c.Records(), 2);
  ASSERT_EQ(c.Get(RM_OP_GET_FIRST, 2), RM_OK);
  EXPECT_EQ(IdOf(c), 1);
  const int32_t first = c.Position();
  EXPECT_EQ(c.Get(RM_OP_GET_NEXT, 2), RM_OK);
  EXPECT_EQ(IdOf(c), 2);
  EXPECT_EQ(c.Get(RM_OP_GET_PREVIOUS, 2), RM_OK);
  EXPECT_EQ(c.Get(RM_OP_GET_LAST, 0), RM_OK);
  const int32_t two = 2;
  EXPECT_EQ(c.Get(RM_OP_GET_EQUAL, 2, &two, sizeof two), RM_OK);
  EXPECT_EQ(c.Get(RM_OP_GET_GREATER_OR_EQUAL, 0, &two, sizeof two), RM_OK);
  EXPECT_EQ(c.Get(RM_OP_GET_LESS, 2, &two, sizeof two), RM_OK);
  EXPECT_EQ(IdOf(c), 1);
  EXPECT_EQ(c.GetDirect(first, 2), RM_OK);
  EXPECT_EQ(IdOf(c), 1);
}

// The owner's file as it was made: both records, unchanged.
void ExpectUntouched(const std::string& file) {
  Caller owner;
  ASSERT_EQ(owner.Open("pg:" + file, RM_MODE_READONLY), RM_OK);
  EXPECT_EQ(owner.Records(), 2);
  ASSERT_EQ(owner.Get(RM_OP_GET_FIRST, 2), RM_OK);
  EXPECT_STREQ(reinterpret_cast<const char*>(owner.data.data()) + 4, "one");
  EXPECT_EQ(owner.Close(), RM_OK);
}

// The grants written out for a reader let it open the file read-only and
// read it every way, and nothing more: an open that could keep the
// owner's writers out answers 45, and so does a locking get. The writer's
// grants let it do everything an application does. A role without
// grants is refused every open.
TEST_F(RightsTest, TheDocumentedGrantsAreWhatReadersAndWritersNeed) {
  Make("granted");
  ASSERT_EQ(Psql(ReadGrants(reader_) + WriteGrants(writer_)), "");

  for (int mode : {RM_MODE_READONLY, RM_MODE_NORMAL, RM_MODE_EXCLUSIVE}) {
    SCOPED_TRACE(mode);
    Caller none;
    EXPECT_EQ(none.Open(As(stranger_, file_), static_cast<int16_t>(mode)), RM_ACCESS_DENIED);
  }
  rm_check_report report;
  EXPECT_EQ(rm_check_file(As(stranger_, file_).c_str(), &report), RM_ACCESS_DENIED);
  EXPECT_EQ(CreateFile(As(stranger_, file_), PeopleLayout()), RM_ACCESS_DENIED);

  Caller reader;
  EXPECT_EQ(reader.Open(As(reader_, file_), RM_MODE_NORMAL), RM_ACCESS_DENIED);
  EXPECT_EQ(reader.Open(As(reader_, file_), RM_MODE_EXCLUSIVE), RM_ACCESS_DENIED);
  ASSERT_EQ(reader.Open(As(reader_, file_), RM_MODE_READONLY), RM_OK);
  ExpectReadsWork(reader);
  EXPECT_EQ(reader.Get(RM_OP_GET_FIRST + RM_LOCK_SINGLE_NOWAIT, 2), RM_ACCESS_DENIED);
  EXPECT_EQ(reader.Insert(Person(3, "three", 3)), RM_OPERATION_NOT_ALLOWED);
  ASSERT_EQ(rm_check_file(As(reader_, file_).c_str(), &report), RM_OK);
  EXPECT_EQ(report.consistent, 1);
  rm_check_report_free(&report);
  char* text = nullptr;
  size_t length = 0;
  ASSERT_EQ(rm_read_description(As(reader_, file_).c_str(), &text, &length), RM_OK);
  rm_description_free(text);
  EXPECT_EQ(rm_write_description(As(reader_, file_).c_str(), "{}", 2), RM_ACCESS_DENIED);
  EXPECT_EQ(reader.Close(), RM_OK);
  ExpectUntouched(file_);

  Caller writer;
  ASSERT_EQ(writer.Open(As(writer_, file_), RM_MODE_NORMAL), RM_OK);
  ExpectReadsWork(writer);
  ASSERT_EQ(writer.Insert(Person(3, "three", 3)), RM_OK);
  ASSERT_EQ(writer.Get(RM_OP_GET_FIRST + RM_LOCK_SINGLE_NOWAIT, 2), RM_OK);
  ASSERT_EQ(writer.Update(Person(1, "changed", 1)), RM_OK);
  ASSERT_EQ(writer.Call(RM_OP_UNLOCK, 0), RM_OK);
  ASSERT_EQ(writer.Call(RM_OP_BEGIN_TRANSACTION, 0), RM_OK);
  ASSERT_EQ(writer.Insert(Person(4, "four", 4)), RM_OK);
  ASSERT_EQ(writer.Get(RM_OP_GET_LAST, 2), RM_OK);
  ASSERT_EQ(writer.Call(RM_OP_DELETE, 2), RM_OK);
  ASSERT_EQ(writer.Call(RM_OP_END_TRANSACTION, 0), RM_OK);
  EXPECT_EQ(writer.Records(), 3);
  EXPECT_EQ(writer.Close(), RM_OK);  // folds its counts, which needs DELETE on them
  ASSERT_EQ(writer.Open(As(writer_, file_), RM_MODE_EXCLUSIVE), RM_OK);
  ASSERT_EQ(writer.Get(RM_OP_GET_FIRST, 2), RM_OK);
  ASSERT_EQ(writer.Call(RM_OP_DELETE, 2), RM_OK);
  EXPECT_EQ(writer.Close(), RM_OK);
  ASSERT_EQ(rm_check_file(("pg:" + file_).c_str(), &report), RM_OK);
  EXPECT_EQ(report.consistent, 1) << (report.problem_count > 0 ? report.problems[0] : "");
  EXPECT_EQ(report.records, 2);
  rm_check_report_free(&report);
}

// Without one right of the writer's list, each needed alone, the writer's
// change answers 45 and keeps nothing: the open checks them all, and a
// right taken away from an open already made is refused by the server.
TEST_F(RightsTest, EachRightOfAWriterIsNeeded) {
  Make("each");
  const std::vector<std::string> taken = {
      "REVOKE USAGE ON SCHEMA recfile FROM ",
      "REVOKE INSERT ON recfile." + file_ + " FROM ",
      "REVOKE UPDATE ON recfile.\"$counts\" FROM ",
      "REVOKE USAGE ON SEQUENCE recfile.\"$ver" + id_ + "\" FROM ",
  };
  for (const std::string& revoke : taken) {
    SCOPED_TRACE(revoke);
    ASSERT_EQ(Psql(WriteGrants(writer_)), "");
    Caller writer;
    ASSERT_EQ(writer.Open(As(writer_, file_), RM_MODE_NORMAL), RM_OK);
    ASSERT_EQ(Psql(revoke + writer_), "");
    EXPECT_EQ(writer.Insert(Person(3, "three", 3)), RM_ACCESS_DENIED);
    EXPECT_EQ(writer.Close(), RM_OK);
    EXPECT_EQ(writer.Open(As(writer_, file_), RM_MODE_NORMAL), RM_ACCESS_DENIED);
  }
  ExpectUntouched(file_);
}

// A reader that asks for the file alone is refused, and so never keeps
// the owner's writers out, nor the owner's own exclusive open; the
// owner's exclusive open keeps the reader out as it keeps everyone out.
TEST_F(RightsTest, AReaderCannotHoldTheFileAgainstItsWriters) {
  Make("alone");
  ASSERT_EQ(Psql(ReadGrants(reader_)), "");
  Caller reader;
  EXPECT_EQ(reader.Open(As(reader_, file_), RM_MODE_EXCLUSIVE), RM_ACCESS_DENIED);
  Caller owner;
  ASSERT_EQ(owner.Open("pg:" + file_), RM_OK);
  EXPECT_EQ(owner.Insert(Person(3, "three", 3)), RM_OK);
  EXPECT_EQ(owner.Close(), RM_OK);
  ASSERT_EQ(owner.Open("pg:" + file_, RM_MODE_EXCLUSIVE), RM_OK);
  EXPECT_EQ(reader.Open(As(reader_, file_), RM_MODE_READONLY), RM_FILE_LOCKED);
  EXPECT_EQ(owner.Close(), RM_OK);
}

// rm_grant_file gives exactly the access asked for, taking the rest:
// write, then read, then none, each seen by the next open.
TEST_F(RightsTest, GrantFileSetsTheAccessOfARole) {
  Make("by_call");
  const std::string owner = "pg:" + file_;
  Caller c;
  ASSERT_EQ(rm_grant_file(owner.c_str(), writer_.c_str(), RM_ACCESS_WRITE), RM_OK);
  ASSERT_EQ(c.Open(As(writer_, file_), RM_MODE_EXCLUSIVE), RM_OK);
  EXPECT_EQ(c.Insert(Person(3, "three", 3)), RM_OK);
  EXPECT_EQ(c.Close(), RM_OK);

  ASSERT_EQ(rm_grant_file(owner.c_str(), writer_.c_str(), RM_ACCESS_READ), RM_OK);
  EXPECT_EQ(c.Open(As(writer_, file_), RM_MODE_NORMAL), RM_ACCESS_DENIED);
  ASSERT_EQ(c.Open(As(writer_, file_), RM_MODE_READONLY), RM_OK);
  EXPECT_EQ(c.Records(), 3);
  EXPECT_EQ(c.Close(), RM_OK);

  ASSERT_EQ(rm_grant_file(owner.c_str(), writer_.c_str(), RM_ACCESS_NONE), RM_OK);
  EXPECT_EQ(c.Open(As(writer_, file_), RM_MODE_READONLY), RM_ACCESS_DENIED);

  // What it refuses.
  EXPECT_EQ(rm_grant_file(owner.c_str(), "rf_no_such_role", RM_ACCESS_READ), RM_INVALID_OWNER);
  EXPECT_EQ(rm_grant_file(owner.c_str(), std::string(64, 'r').c_str(), RM_ACCESS_READ),
            RM_INVALID_OWNER);
  EXPECT_EQ(rm_grant_file("pg:rf_no_such_file", writer_.c_str(), RM_ACCESS_READ),
            RM_FILE_NOT_FOUND);
  EXPECT_EQ(rm_grant_file(owner.c_str(), writer_.c_str(), 3), RM_INVALID_OPERATION);
  EXPECT_EQ(rm_grant_file(owner.c_str(), "", RM_ACCESS_READ), RM_INVALID_OPERATION);
  EXPECT_EQ(rm_grant_file("mem:local", writer_.c_str(), RM_ACCESS_READ), RM_INVALID_OPERATION);
  // A role given rights may not pass them on.
  ASSERT_EQ(rm_grant_file(owner.c_str(), writer_.c_str(), RM_ACCESS_WRITE), RM_OK);
  EXPECT_EQ(rm_grant_file(As(writer_, file_).c_str(), reader_.c_str(), RM_ACCESS_READ),
            RM_ACCESS_DENIED);
  // A role's name is only a name.
  const std::string odd =
      "rf odd\"; DROP TABLE recfile.\"$files\"; --" + std::to_string(::getpid());
  ASSERT_EQ(
      Psql("CREATE ROLE \"" + std::string("rf odd\"\"; DROP TABLE recfile.\"\"$files\"\"; --") +
           std::to_string(::getpid()) + "\" LOGIN"),
      "");
  EXPECT_EQ(rm_grant_file(owner.c_str(), odd.c_str(), RM_ACCESS_READ), RM_OK);
  EXPECT_EQ(Psql("SELECT to_regclass('recfile.\"$files\"') IS NOT NULL"), "t\n");
}

}  // namespace
}  // namespace test
}  // namespace recfile
