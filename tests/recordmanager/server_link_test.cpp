// server_link_test.cpp - which names a server link leads to and which it
// refuses, that every call taking a name follows it alike, that local
// files never pass for links, and how links are written.
//
// These need no server: a followed link is seen through the engine and
// name it resolves to. Opening the server file through a link is the
// server suites' (tests/postgres/cli_server.sh, tests/demo).
#include "server_link.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engines.h"
#include "rm_test_support.h"
#include "rmadmin.h"

namespace recfile {
namespace test {
namespace {

namespace fs = std::filesystem;

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string Link(const std::string& target) { return "recfile-link 1\n" + target + "\n"; }

enum class Leads { kServer, kLocal, kRefused };

struct Case {
  const char* what;
  std::string content;  // of the file at the name
  Leads leads;
  std::string target;  // kServer: the server name it resolves to
  const char* reason;  // kRefused: part of the refusal
};

TEST(ServerLinkTest, FollowsServerNamesAndRefusesEverythingElse) {
  TempDir dir;
  const std::string other_link = dir.path() + "/other.dat";
  WriteText(other_link, Link("pg:customers"));
  const std::string longest = "pg:" + std::string(RM_KEYBUF_SIZE - 4, 'a');  // 255 bytes
  const Case cases[] = {
      {"pg name", Link("pg:customers"), Leads::kServer, "pg:customers", nullptr},
      {"no final line end", "recfile-link 1\npg:customers", Leads::kServer, "pg:customers",
       nullptr},
      {"postgresql URI", Link("postgresql://db.example/app?file=customers&sslmode=require"),
       Leads::kServer, "postgresql://db.example/app?file=customers&sslmode=require", nullptr},
      {"user without password", Link("postgres://app@db.example:5433/app?file=customers"),
       Leads::kServer, "postgres://app@db.example:5433/app?file=customers", nullptr},
      {"longest name", Link(longest), Leads::kServer, longest, nullptr},

      {"mem name", Link("mem:customers"), Leads::kRefused, "", "names no server file"},
      {"local path", Link("/var/data/customers.dat"), Leads::kRefused, "", "names no server file"},
      {"link to a link", Link(other_link), Leads::kRefused, "", "names no server file"},
      {"no name", "recfile-link 1\n", Leads::kRefused, "", "names no server file"},
      {"magic alone", "recfile-link 1", Leads::kRefused, "", "names no server file"},
      {"name too long", Link(longest + "a"), Leads::kRefused, "", "256 bytes"},
      {"two names", Link("pg:a\npg:b"), Leads::kRefused, "", "more than one name"},
      {"NUL in name", Link(std::string("pg:a\0b", 6)), Leads::kRefused, "", "control character"},
      {"user:password@", Link("postgresql://app:secret@db/app?file=c"), Leads::kRefused, "",
       "password"},
      {"password key", Link("postgresql://db/app?file=c&password=secret"), Leads::kRefused, "",
       "password"},
      {"password key first", Link("postgres://db/app?password=secret&file=c"), Leads::kRefused, "",
       "password"},
      {"escaped password key", Link("postgresql://db/app?file=c&%70assWord=secret"),
       Leads::kRefused, "", "password"},
      {"sslpassword key", Link("postgresql://db/app?file=c&sslpassword=secret"), Leads::kRefused,
       "", "password"},
      {"later version", "recfile-link 2\npg:customers\n", Leads::kRefused, "", "version"},
      {"CR LF", "recfile-link 1\r\npg:customers\r\n", Leads::kRefused, "", "version"},
      {"longer than a link", Link("pg:customers") + std::string(600, ' '), Leads::kRefused, "",
       "longer than 512"},

      // Files that do not start "recfile-link " stay the local engine's.
      {"empty file", "", Leads::kLocal, "", nullptr},
      {"other text", "customer list\n", Leads::kLocal, "", nullptr},
      {"magic cut short", "recfile-lin", Leads::kLocal, "", nullptr},
      {"link text in a large file", Link("pg:customers") + std::string(5000, ' '), Leads::kLocal,
       "", nullptr},
  };
  const std::string path = dir.path() + "/customer.dat";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteText(path, c.content);
    Engine* engine = nullptr;
    std::string name = "untouched";
    const int16_t status = EngineForFile(path, &engine, &name);
    ServerLink link;
    const int16_t read = ReadServerLink(path, &link);
    EXPECT_EQ(read, status);
    switch (c.leads) {
      case Leads::kServer:
        ASSERT_EQ(status, RM_OK);
        EXPECT_EQ(engine, &PostgresEngine());
        EXPECT_EQ(name, c.target);
        EXPECT_TRUE(link.is_link);
        EXPECT_EQ(link.refusal, nullptr);
        break;
      case Leads::kLocal:
        ASSERT_EQ(status, RM_OK);
        EXPECT_EQ(engine, &LmdbEngine());
        EXPECT_EQ(name, path);
        EXPECT_FALSE(link.is_link);
        break;
      case Leads::kRefused:
        EXPECT_EQ(status, RM_INVALID_FILENAME);
        EXPECT_EQ(engine, nullptr);
        EXPECT_EQ(name, "untouched");
        EXPECT_TRUE(link.is_link);
        EXPECT_TRUE(link.target.empty());
        ASSERT_NE(link.refusal, nullptr);
        EXPECT_NE(std::string(link.refusal).find(c.reason), std::string::npos) << link.refusal;
        break;
    }
  }
}

// Server and memory names, missing files, folders and FIFOs are never read
// as links (a FIFO would hold the look up for ever).
TEST(ServerLinkTest, OnlyRegularFilesAreLookedAt) {
  TempDir dir;
  const std::string fifo = dir.path() + "/pipe.dat";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& name : {std::string("pg:customers"), std::string("mem:customers"),
                                  dir.path() + "/missing.dat", dir.path(), fifo}) {
    SCOPED_TRACE(name);
    ServerLink link;
    EXPECT_EQ(ReadServerLink(name, &link), RM_OK);
    EXPECT_FALSE(link.is_link);
  }
}

// The look costs a stat() only because a record file is never under the
// size a link is read at: the smallest file there is, empty, is not.
TEST(ServerLinkTest, ARecordFileIsNeverSmallEnoughToBeRead) {
  TempDir dir;
  const std::string file = dir.path() + "/small.dat";
  LayoutHeader h;
  h.record_length = RM_MIN_RECORD;
  h.page_size = 512;
  h.indices = 1;
  ASSERT_EQ(CreateFile(file, BuildLayout(h, {{1, 4, 0, RM_TYPE_INTEGER}})), RM_OK);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_GE(st.st_size, kServerLinkLookLimit) << st.st_size;
}

// A refused link answers the same through every call that takes a name,
// and a small file that is no link keeps the status it always had.
TEST(ServerLinkTest, EveryCallThatTakesANameFollowsOrRefusesAlike) {
  TempDir dir;
  const std::string refused = dir.path() + "/refused.dat";
  const std::string foreign = dir.path() + "/foreign.dat";
  WriteText(refused, Link("mem:customers"));
  WriteText(foreign, "customer list\n");
  const std::string fresh = dir.path() + "/fresh.dat";
  for (const std::string& name : {refused, foreign}) {
    SCOPED_TRACE(name);
    const int expected = name == refused ? RM_INVALID_FILENAME : RM_NOT_A_RECORD_FILE;
    Caller c;
    EXPECT_EQ(c.Open(name), expected);
    rm_check_report report{};
    EXPECT_EQ(rm_check_file(name.c_str(), &report), expected);
    EXPECT_EQ(rm_compact_file(name.c_str(), fresh.c_str()), expected);
    char* text = nullptr;
    size_t length = 0;
    EXPECT_EQ(rm_read_description(name.c_str(), &text, &length), expected);
    EXPECT_FALSE(fs::exists(fresh));
  }
  // A create through the refused link makes nothing, locally or beside it.
  EXPECT_EQ(CreateFile(refused, PeopleLayout()), RM_INVALID_FILENAME);
  EXPECT_EQ(ReadText(refused), Link("mem:customers"));
  EXPECT_FALSE(fs::exists(refused + "-lock"));
  // And a compact onto it copies nothing.
  const std::string source = dir.path() + "/source.dat";
  ASSERT_EQ(CreateFile(source, PeopleLayout()), RM_OK);
  EXPECT_EQ(rm_compact_file(source.c_str(), refused.c_str()), RM_INVALID_FILENAME);
  EXPECT_EQ(ReadText(refused), Link("mem:customers"));
}

// Writing through the public calls, as the utility does.
TEST(ServerLinkTest, WritesReplacesOnlyLinksAndRefusesBadTargets) {
  TempDir dir;
  const std::string path = dir.path() + "/customer.dat";
  char target[RM_KEYBUF_SIZE];
  const char* refusal = "unset";

  ASSERT_EQ(rm_write_link(path.c_str(), "pg:customers", &refusal), RM_OK);
  EXPECT_EQ(refusal, nullptr);
  EXPECT_EQ(ReadText(path), Link("pg:customers"));
  ASSERT_EQ(rm_read_link(path.c_str(), target, sizeof target, &refusal), RM_OK);
  EXPECT_STREQ(target, "pg:customers");

  // A link is replaced whole, a refused one too.
  WriteText(path, Link("mem:customers"));
  EXPECT_EQ(rm_read_link(path.c_str(), target, sizeof target, &refusal), RM_INVALID_FILENAME);
  EXPECT_STREQ(target, "");
  ASSERT_NE(refusal, nullptr);
  ASSERT_EQ(rm_write_link(path.c_str(), "postgresql://db/app?file=orders", nullptr), RM_OK);
  EXPECT_EQ(ReadText(path), Link("postgresql://db/app?file=orders"));

  // A target a link may not name writes nothing and leaves the old link.
  for (const char* bad : {"mem:x", "local.dat", "postgresql://u:pw@db/app?file=x", ""}) {
    SCOPED_TRACE(bad);
    refusal = nullptr;
    EXPECT_EQ(rm_write_link(path.c_str(), bad, &refusal), RM_INVALID_FILENAME);
    EXPECT_NE(refusal, nullptr);
  }
  const std::string unending(RM_KEYBUF_SIZE + 10, 'a');
  EXPECT_EQ(rm_write_link(path.c_str(), ("pg:" + unending).c_str(), &refusal), RM_INVALID_FILENAME);
  EXPECT_EQ(ReadText(path), Link("postgresql://db/app?file=orders"));

  // Anything but a link stays: a record file, other text, a folder.
  const std::string record_file = dir.path() + "/records.dat";
  ASSERT_EQ(CreateFile(record_file, PeopleLayout()), RM_OK);
  const std::string before = ReadText(record_file);
  const std::string text_file = dir.path() + "/notes.txt";
  WriteText(text_file, "customer list\n");
  for (const std::string& taken : {record_file, text_file, dir.path()}) {
    SCOPED_TRACE(taken);
    EXPECT_EQ(rm_write_link(taken.c_str(), "pg:customers", nullptr), RM_FILE_EXISTS);
  }
  EXPECT_EQ(ReadText(record_file), before);
  EXPECT_EQ(ReadText(text_file), "customer list\n");
  EXPECT_EQ(rm_write_link((dir.path() + "/no/such/folder.dat").c_str(), "pg:x", nullptr),
            RM_FILE_NOT_FOUND);

  // No temporary file is left behind by any of it.
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    left.push_back(entry.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"customer.dat", "notes.txt", "records.dat"}));

  // The reading call's own arguments.
  EXPECT_EQ(rm_read_link(path.c_str(), target, RM_KEYBUF_SIZE - 1, nullptr), RM_DATABUFFER_LENGTH);
  EXPECT_EQ(rm_read_link(path.c_str(), nullptr, 0, nullptr), RM_DATABUFFER_LENGTH);
  EXPECT_EQ(rm_read_link(nullptr, target, sizeof target, nullptr), RM_INVALID_FILENAME);
  EXPECT_EQ(rm_write_link(nullptr, "pg:x", nullptr), RM_INVALID_FILENAME);
}

}  // namespace
}  // namespace test
}  // namespace recfile
