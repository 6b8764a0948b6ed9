// Tests of the recfile utility through its executable: create, import,
// export and describe round trips, all-or-nothing import, check on a file
// whose index was damaged on purpose, compact, and the exit codes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "base64.h"
#include "index_damage.h"
#include "rmcall.h"

namespace {

namespace fs = std::filesystem;

// What one run of the utility left behind: its exit code and everything it printed.
struct Result {
  // Stays -1 when the command did not end by a normal exit.
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Reads in binary so that bytes compare exactly. A file that cannot be opened gives an empty
// string, not an error.
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteText(const fs::path& path, const std::string& text) {
  // The temporary stream is closed at the end of the statement, so the text is written out before
  // a command reads the file. Existing content is replaced.
  std::ofstream(path, std::ios::binary) << text;
}

// Makes one shell word of any text. Inside single quotes only the quote itself is special, so it
// closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
std::string Quoted(const std::string& word) {
  std::string quoted = "'";
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Each test works in a new folder of its own. The helpers run the real executable through the
// shell and pass its streams through files in that folder.
class RecfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "recfile_cli_XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable buffer, and dir_ can be
    // set only afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // Runs `recfile ARGS...`, with `input` on stdin.
  Result Recfile(const std::vector<std::string>& args, const std::string& input = "") {
    // Written for each run, even without input, so a command that reads stdin finds a file there
    // and does not wait for a terminal.
    WriteText(dir_ / "stdin", input);
    std::string command = Quoted(RECFILE_EXE);
    for (const std::string& arg : args) command += " " + Quoted(arg);
    command += " <" + Quoted(Path("stdin")) + " >" + Quoted(Path("stdout")) + " 2>" +
               Quoted(Path("stderr"));
    // Waits for the command to end, so the output files are complete when they are read below.
    const int status = std::system(command.c_str());
    Result run;
    // std::system returns a wait status, not an exit code, so it has to be taken apart first.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Copied into the result because the next run overwrites the same files.
    run.out = ReadText(dir_ / "stdout");
    run.err = ReadText(dir_ / "stderr");
    return run;
  }

  // Creates `name` from a description text; fails the test if it cannot.
  std::string Create(const std::string& name, const std::string& description) {
    // The description stays beside the file as NAME.json; some tests pass it to a second create.
    WriteText(dir_ / (name + ".json"), description);
    const Result run = Recfile({"create", Path(name), Path(name + ".json")});
    // A function that returns a value cannot use ASSERT, so a failure is recorded here and the
    // test goes on.
    EXPECT_EQ(run.exit_code, 0) << run.err;
    return Path(name);
  }

  // The subcommands `recfile --help` lists.
  std::vector<std::string> Subcommands() {
    const std::string help = Recfile({"--help"}).out;
    // Starts at the heading, so indented lines above it are not taken for commands.
    std::istringstream lines(help.substr(help.find("Subcommands:")));
    std::vector<std::string> names;
    std::string line;
    // Skips the heading itself.
    std::getline(lines, line);
    // The list ends at the first line that is not indented by two spaces.
    while (std::getline(lines, line) && line.rfind("  ", 0) == 0) {
      std::istringstream words(line);
      std::string name;
      words >> name;
      names.push_back(name);
    }
    // Without this check, a changed help layout could yield an empty list, and the tests that loop
    // over it would pass without testing anything.
    EXPECT_GE(names.size(), 10u) << help;
    return names;
  }

  // The names in the test's folder, but for the files Recfile() writes.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      const std::string name = entry.path().filename().string();
      if (name != "stdin" && name != "stdout" && name != "stderr") names.push_back(name);
    }
    // A directory is listed in no particular order, so the names are sorted to make lists
    // comparable.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

// Number, Name and SurName as the customer demonstration has them, but with
// a unique key 0 so that a duplicate can make an import fail.
constexpr const char* kPeople = R"({"record_length": 64, "keys": [
  {"segments": [{"position": 1, "length": 4, "type": "integer", "flags": ["modifiable"]}]},
  {"segments": [{"position": 35, "length": 30, "type": "zstring", "flags": ["duplicates"]},
                {"position": 5, "length": 30, "type": "zstring", "flags": ["duplicates"]}]}],
 "fields": [{"name": "Number", "offset": 0, "length": 4, "type": "integer"},
            {"name": "Name", "offset": 4, "length": 30, "type": "zstring"},
            {"name": "SurName", "offset": 34, "length": 30, "type": "zstring"}]})";

// The numbers are out of order and one is negative, so an export shows that the key sorts them as
// signed integers. Two people share a SurName, which leaves their order on key 1 to Name. One line
// has an escaped letter, quotes and a comma, to test escaping in both formats.
constexpr const char* kPeopleLines =
    "{\"Number\":3,\"Name\":\"Max\",\"SurName\":\"Miller\"}\n"
    "{\"Number\":-1,\"Name\":\"Zo\\u00eb \\\"Z\\\"\",\"SurName\":\"Adams, Jr.\"}\n"
    "{\"Number\":2,\"Name\":\"John\",\"SurName\":\"Smith\"}\n"
    "{\"Number\":1,\"Name\":\"Ann\",\"SurName\":\"Miller\"}\n";

// Carries the same four records through JSON lines and CSV and back, then carries the description
// through describe and create. Each trip must end where it began.
TEST_F(RecfileTest, CreateImportExportDescribeRoundTrip) {
  const std::string file = Create("people.dat", kPeople);
  const Result imported = Recfile({"import", file}, kPeopleLines);
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
  EXPECT_EQ(imported.out, "imported 4 records into " + file + "\n");

  const Result by_number = Recfile({"export", file});
  ASSERT_EQ(by_number.exit_code, 0) << by_number.err;
  EXPECT_EQ(by_number.out,
            "{\"Number\":-1,\"Name\":\"Zo\xc3\xab \\\"Z\\\"\",\"SurName\":\"Adams, Jr.\"}\n"
            "{\"Number\":1,\"Name\":\"Ann\",\"SurName\":\"Miller\"}\n"
            "{\"Number\":2,\"Name\":\"John\",\"SurName\":\"Smith\"}\n"
            "{\"Number\":3,\"Name\":\"Max\",\"SurName\":\"Miller\"}\n");

  // Key 1 orders by SurName, then Name.
  const Result by_name = Recfile({"export", file, "--key", "1", "--format", "csv"});
  ASSERT_EQ(by_name.exit_code, 0) << by_name.err;
  EXPECT_EQ(by_name.out,
            "Number,Name,SurName\n"
            "-1,\"Zo\xc3\xab \"\"Z\"\"\",\"Adams, Jr.\"\n"
            "1,Ann,Miller\n"
            "3,Max,Miller\n"
            "2,John,Smith\n");

  // The CSV goes into a second file and comes out the same.
  const std::string copy = Create("copy.dat", kPeople);
  WriteText(dir_ / "people.csv", by_name.out);
  const Result from_csv = Recfile({"import", copy, Path("people.csv"), "--format", "csv"});
  ASSERT_EQ(from_csv.exit_code, 0) << from_csv.err;
  // The CSV was in key 1 order, but a plain export follows key 0, so the output matches the first
  // export however the lines came in.
  EXPECT_EQ(Recfile({"export", copy}).out, by_number.out);

  // describe gives the description back, every member written out.
  const Result described = Recfile({"describe", file});
  ASSERT_EQ(described.exit_code, 0) << described.err;
  // kPeople names no page size; describe writes out the one in use.
  EXPECT_NE(described.out.find("\"page_size\": 4096"), std::string::npos) << described.out;
  // Field offsets count from 0 and segment positions from 1, so SurName is at offset 34 here and
  // at position 35 in key 1.
  EXPECT_NE(
      described.out.find("{\"name\":\"SurName\",\"offset\":34,\"length\":30,\"type\":\"zstring\"}"),
      std::string::npos)
      << described.out;
  WriteText(dir_ / "again.json", described.out);
  ASSERT_EQ(Recfile({"create", Path("again.dat"), Path("again.json")}).exit_code, 0);
  // Describing a file made from a description must give that description back byte for byte.
  EXPECT_EQ(Recfile({"describe", Path("again.dat")}).out, described.out);
}

TEST_F(RecfileTest, StatShowsLayoutCountsAndDistinctValues) {
  const std::string file = Create("people.dat", kPeople);
  ASSERT_EQ(Recfile({"import", file}, kPeopleLines).exit_code, 0);
  const Result text = Recfile({"stat", file});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  EXPECT_NE(text.out.find("records         4\n"), std::string::npos) << text.out;
  // There are four distinct values although two records share a SurName, because the value of key
  // 1 is SurName and Name together.
  EXPECT_NE(text.out.find("key 1           4 distinct values\n"
                          "  segment 1     position 35, length 30, zstring, flags duplicates\n"
                          "  segment 2     position 5, length 30, zstring, flags duplicates\n"),
            std::string::npos)
      << text.out;

  const Result json = Recfile({"stat", file, "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_NE(json.out.find("\"records\": 4"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"distinct_values\": 4"), std::string::npos) << json.out;
  // Matches the indentation too, so a change in how the JSON is laid out makes this fail.
  EXPECT_NE(json.out.find("\"flags\": [\n            \"modifiable\"\n"), std::string::npos)
      << json.out;
}

// The import goes on past the first bad line to report each one, and then stores nothing, not even
// the four good lines ahead of them.
TEST_F(RecfileTest, ABadLineImportsNothingAndIsNamed) {
  const std::string file = Create("people.dat", kPeople);
  const std::string lines = std::string(kPeopleLines) +
                            "{\"Number\":9,\"Name\":\"a name much longer than thirty bytes\"}\n" +
                            "{\"Number\":\"ten\"}\n";
  const Result run = Recfile({"import", file}, lines);
  EXPECT_EQ(run.exit_code, 1);
  // The name is 36 bytes long. The field has 30, and a zstring needs one of them for its closing
  // zero, which leaves 29.
  EXPECT_NE(run.err.find("<stdin>: line 5: Name: text of 36 bytes is too long (at most 29)"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("<stdin>: line 6: Number: must be an integer"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("2 bad lines; nothing imported"), std::string::npos) << run.err;
  EXPECT_EQ(Recfile({"export", file}).out, "");
}

// Unlike a badly formed line, a duplicate key comes to light during the inserting, when earlier
// records are already in. Those must be taken back, while the record from the earlier import
// stays.
TEST_F(RecfileTest, AFailedInsertLeavesTheFileAsItWas) {
  const std::string file = Create("people.dat", kPeople);
  ASSERT_EQ(Recfile({"import", file}, "{\"Number\":100,\"Name\":\"Kept\"}\n").exit_code, 0);
  // Line 3 repeats Number 3 on the unique key 0.
  const Result run =
      Recfile({"import", file}, "{\"Number\":3}\n{\"Number\":4}\n{\"Number\":3}\n{\"Number\":5}\n");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("<stdin>: line 3: cannot insert: status 5 (Duplicate Key Value)"),
            std::string::npos)
      << run.err;
  // Numbers 3 and 4 had gone in before the third line failed; Number 5 was not reached.
  EXPECT_NE(run.err.find("the 2 records inserted before line 3 were dropped"), std::string::npos)
      << run.err;
  // The import gave no SurName, and a missing field comes back as empty text.
  EXPECT_EQ(Recfile({"export", file}).out, "{\"Number\":100,\"Name\":\"Kept\",\"SurName\":\"\"}\n");
}

// An import killed at random moments leaves the file exactly as it was, or
// (killed after its end) with the whole import.
TEST_F(RecfileTest, AKilledImportLeavesTheFileAsItWasOrWhole) {
  const std::string file = Create("people.dat", kPeople);
  ASSERT_EQ(Recfile({"import", file}, "{\"Number\":1,\"Name\":\"Kept\"}\n").exit_code, 0);
  const std::string before = Recfile({"export", file}).out;
  std::string lines;
  // Numbers 2 to 19999 are 19998 records, and the one already in the file makes 19999, the count
  // looked for below. There are so many so that the kills have a chance to land inside the import.
  for (int i = 2; i < 20000; ++i) lines += "{\"Number\":" + std::to_string(i) + "}\n";
  WriteText(dir_ / "many.jsonl", lines);
  // The delays are spread out to hit different stages, from before the program has started to
  // possibly after its end.
  for (int delay_ms : {0, 20, 60, 150, 400}) {
    SCOPED_TRACE(delay_ms);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Keeps the child's messages out of the test's output. The child leaves through _exit, so it
      // does not run the exit handlers or flush the buffers it inherited from the test process.
      if (std::freopen("/dev/null", "w", stdout) == nullptr) ::_exit(126);
      ::execl(RECFILE_EXE, RECFILE_EXE, "import", file.c_str(), Path("many.jsonl").c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::usleep(static_cast<useconds_t>(delay_ms * 1000));
    ::kill(pid, SIGKILL);
    int status = 0;
    // The killed process must be gone before the file is opened again, and its status tells below
    // whether it had finished by itself.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const Result now = Recfile({"stat", file, "--json"});
    ASSERT_EQ(now.exit_code, 0) << now.err;
    // The indexes must agree with the records in either outcome, not just the record count.
    EXPECT_EQ(Recfile({"check", file}).exit_code, 0);
    // A kill may come after the commit, while the program is still ending:
    // the import is then whole, however it ended.
    const bool whole = now.out.find("\"records\": 19999") != std::string::npos;
    // The reverse is not required: a killed import may be whole, but one that reported success
    // must be.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      EXPECT_TRUE(whole) << now.out;
    }
    // With the import in the file, `before` no longer describes it, and another round would only
    // fail on duplicate numbers.
    if (whole) break;
    EXPECT_EQ(Recfile({"export", file}).out, before);
  }
}

// Without fields, import and export use whole records as Base64 text; with fields, --raw asks for
// the same form.
TEST_F(RecfileTest, WithoutFieldsRecordsTravelAsBase64) {
  const std::string file = Create("raw.dat", R"({"record_length": 6, "keys": [
      {"segments": [{"position": 1, "length": 2, "type": "unsigned"}]}]})");
  const std::string lines = "{\"record\":\"AQBhYmNk\"}\n{\"record\":\"AgD/AP8A\"}\n";
  ASSERT_EQ(Recfile({"import", file}, lines).exit_code, 0);
  EXPECT_EQ(Recfile({"export", file}).out, lines);
  EXPECT_EQ(Recfile({"describe", file}).out.find("fields"), std::string::npos);

  // Four Base64 characters without padding stand for three bytes, half of this file's record
  // length.
  const Result wrong_size = Recfile({"import", file}, "{\"record\":\"AQBh\"}\n");
  EXPECT_EQ(wrong_size.exit_code, 1);
  EXPECT_NE(wrong_size.err.find("line 1: record: holds 3 bytes; the record has 6"),
            std::string::npos)
      << wrong_size.err;

  // --raw gives a file with fields its whole records too.
  const std::string people = Create("people.dat", kPeople);
  ASSERT_EQ(Recfile({"import", people}, "{\"Number\":1}\n").exit_code, 0);
  const Result raw = Recfile({"export", people, "--raw"});
  // The text is 4 + 82 + 2 = 88 characters, that is 22 groups of 3 bytes, less 2 for the padding:
  // the 64 bytes of the record.
  EXPECT_EQ(raw.out, "{\"record\":\"AQAA" + std::string(82, 'A') + "==\"}\n") << raw.out;
  const std::string copy = Create("copy.dat", kPeople);
  ASSERT_EQ(Recfile({"import", copy, "--raw"}, raw.out).exit_code, 0);
  EXPECT_EQ(Recfile({"export", copy}).out, "{\"Number\":1,\"Name\":\"\",\"SurName\":\"\"}\n");
}

// A file created by another program, straight through RMCALL, has no stored
// description: describe builds one from the statistics.
TEST_F(RecfileTest, DescribeWorksFromStatisticsAlone) {
  const std::string file = Path("plain.dat");
  // A 16-byte header followed by two 16-byte key segments, which start at 16 and 32. Only the low
  // byte of each number is set; the rest stays zero.
  uint8_t layout[16 + 2 * 16] = {};
  layout[0] = 12;      // record length
  layout[4] = 1;       // one key, of two segments:
  layout[16 + 0] = 5;  //   position 5, 8 bytes, float, descending
  layout[16 + 2] = 8;
  // The segmented flag says that another segment follows for the same key. The second segment does
  // not have it and so ends the key.
  layout[16 + 4] = RM_KEY_SEGMENTED | RM_KEY_DESCENDING;
  layout[16 + 10] = RM_TYPE_FLOAT;
  layout[32 + 0] = 1;  //   position 1, 4 bytes, unsigned
  layout[32 + 2] = 4;
  layout[32 + 10] = RM_TYPE_UNSIGNED;
  uint8_t position_block[RM_POSBLOCK_SIZE] = {};
  char name[RM_KEYBUF_SIZE] = {};
  // string::copy adds no closing zero. Leaving out the last byte keeps one from the initializer,
  // whatever the length of the path.
  file.copy(name, sizeof name - 1);
  short length = sizeof layout;
  ASSERT_EQ(RMCALL(RM_OP_CREATE, position_block, layout, &length, name, RM_CREATE_NO_REPLACE),
            RM_OK);

  const Result described = Recfile({"describe", file});
  ASSERT_EQ(described.exit_code, 0) << described.err;
  // The segments come out in the order of the layout, not by position, since that order decides
  // how the key sorts. The layout above sets no page size, but describe still shows the one in
  // use.
  EXPECT_EQ(described.out,
            "{\n"
            "  \"record_length\": 12,\n"
            "  \"page_size\": 4096,\n"
            "  \"keys\": [\n"
            "    {\"segments\":[{\"position\":5,\"length\":8,\"type\":\"float\","
            "\"flags\":[\"descending\"]},"
            "{\"position\":1,\"length\":4,\"type\":\"unsigned\",\"flags\":[]}]}\n"
            "  ]\n"
            "}\n");
  // Sixteen Base64 characters hold exactly the 12 bytes of a record, so there is no padding.
  ASSERT_EQ(Recfile({"import", file}, "{\"record\":\"AQAAAAAAAAAAAOA/\"}\n").exit_code, 0);
  EXPECT_EQ(Recfile({"export", file}).out, "{\"record\":\"AQAAAAAAAAAAAOA/\"}\n");
}

// Covers three refusals: a description that cannot be understood, one that the engine turns down,
// and a name already taken. None may leave a new file or change an old one.
TEST_F(RecfileTest, CreateRefusesBadDescriptionsAndExistingFiles) {
  WriteText(dir_ / "bad.json", R"({"record_length": 64, "keys": [{"segments": [
      {"position": 1, "length": 4, "type": "integr"}]}]})");
  const Result bad = Recfile({"create", Path("bad.dat"), Path("bad.json")});
  EXPECT_EQ(bad.exit_code, 1);
  // The message gives the path to the faulty member, counting from 0.
  EXPECT_NE(bad.err.find("keys[0].segments[0].type: unknown type \"integr\""), std::string::npos)
      << bad.err;
  EXPECT_FALSE(fs::exists(Path("bad.dat")));

  // The engine's own limits come back as its status.
  WriteText(dir_ / "outside.json", R"({"record_length": 8, "keys": [{"segments": [
      {"position": 7, "length": 4, "type": "integer"}]}]})");
  // Four bytes from position 7 end at position 10, beyond the record's 8. The description itself
  // is well formed, so the refusal comes from the engine.
  const Result outside = Recfile({"create", Path("outside.dat"), Path("outside.json")});
  EXPECT_EQ(outside.exit_code, 1);
  EXPECT_NE(outside.err.find("status 27 (Invalid Key Position)"), std::string::npos) << outside.err;
  EXPECT_FALSE(fs::exists(Path("outside.dat")));

  const std::string file = Create("people.dat", kPeople);
  ASSERT_EQ(Recfile({"import", file}, kPeopleLines).exit_code, 0);
  // Create() left this description beside the file.
  const Result again = Recfile({"create", file, Path("people.dat.json")});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("status 58"), std::string::npos) << again.err;
  EXPECT_NE(Recfile({"stat", file}).out.find("records         4\n"), std::string::npos)
      << "the refused create left the file alone";
  const Result replaced = Recfile({"create", file, Path("people.dat.json"), "--replace"});
  EXPECT_EQ(replaced.exit_code, 0) << replaced.err;
  // Replacing made a new file from the same description, without the four records.
  EXPECT_EQ(Recfile({"export", file}).out, "");
}

// With a dash there is no file to name, so an error must call its source stdin.
TEST_F(RecfileTest, CreateReadsTheDescriptionFromStdinForADash) {
  const Result piped = Recfile({"create", Path("piped.dat"), "-"}, kPeople);
  ASSERT_EQ(piped.exit_code, 0) << piped.err;
  ASSERT_EQ(Recfile({"import", Path("piped.dat")}, kPeopleLines).exit_code, 0);
  const Result described = Recfile({"describe", Path("piped.dat")});
  EXPECT_NE(described.out.find("\"SurName\""), std::string::npos) << described.out;

  // The JSON text breaks off after the colon, so it cannot be parsed.
  const Result bad = Recfile({"create", Path("bad.dat"), "-"}, "{\"record_length\": ");
  EXPECT_EQ(bad.exit_code, 1);
  // rfind with position 0 can match at the start only, so this tests for a prefix.
  EXPECT_EQ(bad.err.rfind("recfile: stdin: ", 0), 0u) << bad.err;
  EXPECT_FALSE(fs::exists(Path("bad.dat")));
}

// Runs commands that fail and checks code and message: 2 for a wrong command line, 3 for a file
// that cannot be opened or read. Then it checks that the version and help options succeed.
TEST_F(RecfileTest, ExitCodesSayWhatWentWrong) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    const char* err;  // part of stderr
  };
  // A valid description, so the create case below can fail only because of its target.
  WriteText(dir_ / "people.json", kPeople);
  // The check of "stdin" uses the file that Recfile() writes for each run: it exists but is not a
  // record file, which must be told apart from a missing one.
  const Case cases[] = {
      {{}, 2, "A subcommand is required"},
      {{"frobnicate"}, 2, "unknown subcommand \"frobnicate\"\n"},
      {{"stats", "x.dat"}, 2, "unknown subcommand \"stats\" (did you mean stat?)"},
      {{"-q", "expotr", "x.dat"}, 2, "(did you mean export?)"},
      {{"--bogus"}, 2, "unknown option --bogus"},
      {{"export"}, 2, "FILE is required"},
      {{"export", "x.dat", "--bogus"}, 2, "--bogus"},
      {{"export", "x.dat", "--format", "xml"}, 2, "xml"},
      {{"export", "x.dat", "--key", "-1"}, 2, ""},
      {{"stat", Path("missing.dat")}, 3, "status 12 (File not found)"},
      {{"import", Path("missing.dat")}, 3, "status 12 (File not found)"},
      {{"check", Path("missing.dat")}, 3, "status 12"},
      {{"dump", Path("missing.dat")}, 3, "status 12"},
      {{"compact", Path("missing.dat"), Path("new.dat")}, 3, "status 12"},
      {{"export", Path("missing.dat"), "--salvage"}, 3, "status 12"},
      {{"check", Path("stdin")}, 3, "status 30 (Not a Record Manager File)"},
      // A folder is said to be one, whatever the command.
      {{"create", dir_.string(), Path("people.json"), "--replace"}, 3, " is a directory"},
      {{"stat", dir_.string()}, 3, " is a directory, not a record file"},
      {{"check", dir_.string()}, 3, " is a directory"},
      {{"export", dir_.string()}, 3, " is a directory"},
      {{"import", dir_.string()}, 3, " is a directory"},
      {{"compact", dir_.string(), Path("new.dat")}, 3, " is a directory"},
      {{"load", dir_.string(), "--replace"}, 3, " is a directory"},
      {{"load", Path("new.dat"), dir_.string()}, 3, "Is a directory"},
      {{"load", Path("new.dat"), Path("missing.dump")}, 3, "No such file"},
  };
  for (const Case& c : cases) {
    const Result run = Recfile(c.args);
    // The case without arguments has no first word to show.
    EXPECT_EQ(run.exit_code, c.exit_code) << (c.args.empty() ? "" : c.args[0]) << ": " << run.err;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    // Usage errors and failures alike name the program that printed them.
    EXPECT_EQ(run.err.rfind("recfile: ", 0), 0u) << run.err;
  }
  for (const char* flag : {"--version", "-V"}) {
    const Result version = Recfile({flag});
    EXPECT_EQ(version.exit_code, 0) << flag << ": " << version.err;
    EXPECT_EQ(version.out, "recfile " RECFILE_VERSION "\n") << flag;
  }
  // Takes the commands from the help text, so a new one is covered without a change here.
  for (const std::string& command : Subcommands()) {
    const Result help = Recfile({command, "--help"});
    EXPECT_EQ(help.exit_code, 0) << command;
    EXPECT_NE(help.out.find("Usage:"), std::string::npos) << command << ": " << help.out;
  }
  const Result help = Recfile({"--help"});
  EXPECT_NE(help.out.find("  4  damaged: "), std::string::npos) << help.out;
  // Several cases name new.dat as their output but fail on their input; none may have created it.
  EXPECT_FALSE(fs::exists(Path("new.dat")));
}

// recfile link writes a link, replaces one, and nothing else; a refused
// target or link is explained without repeating a password. (Following a
// link to a server is tests/postgres/cli_server.sh.)
TEST_F(RecfileTest, LinkReplacesOnlyLinksAndExplainsRefusals) {
  const std::string link = Path("customer.dat");
  const Result made = Recfile({"link", link, "pg:customers"});
  ASSERT_EQ(made.exit_code, 0) << made.err;
  EXPECT_EQ(made.out + made.err, "");
  // The link is a small text file: a line with its kind and version, then the target. Comparing
  // the whole text shows that nothing else is written.
  EXPECT_EQ(ReadText(link), "recfile-link 1\npg:customers\n");
  ASSERT_EQ(Recfile({"link", link, "pg:orders"}).exit_code, 0);
  EXPECT_EQ(ReadText(link), "recfile-link 1\npg:orders\n");

  const std::string file = Create("people.dat", kPeople);
  const std::string before = ReadText(file);
  // The record file must survive: link replaces a file only if that file is itself a link.
  const Result over_file = Recfile({"link", file, "pg:customers"});
  EXPECT_EQ(over_file.exit_code, 1);
  EXPECT_EQ(over_file.err, "recfile: cannot link " + file +
                               ": it exists and is not a server link, which is all a link may "
                               "replace\n");
  EXPECT_EQ(ReadText(file), before);

  const Result password = Recfile({"link", link, "postgresql://app:s3cret@db/app?file=c"});
  EXPECT_EQ(password.exit_code, 1);
  EXPECT_NE(password.err.find("cannot link " + link + ": the link names a password"),
            std::string::npos)
      << password.err;
  // The message may say that there is a password but must not show it, since errors end up in logs
  // and on screens.
  EXPECT_EQ(password.err.find("s3cret"), std::string::npos) << password.err;
  // The refusal left the earlier link in place.
  EXPECT_EQ(ReadText(link), "recfile-link 1\npg:orders\n");

  // A refused link is named as the reason an open failed.
  WriteText(link, "recfile-link 1\n" + file + "\n");
  const Result stat = Recfile({"stat", link});
  EXPECT_EQ(stat.exit_code, 3);
  EXPECT_NE(stat.err.find("cannot open " + link + ": status 11 (Invalid Filename): the link " +
                          link + " names no server file"),
            std::string::npos)
      << stat.err;
}

// The LMDB table that holds index `key` of `file`: the engine names them
// "key0", "key1", ... beside "meta" and "records".
std::string IndexTable(const std::string& file, int key) {
  // ListTables reports a failure through this text.
  std::string error;
  const std::vector<std::string> tables = ListTables(file, &error);
  EXPECT_TRUE(error.empty()) << error;
  const std::string wanted = "key" + std::to_string(key);
  for (const std::string& table : tables) {
    if (table == wanted) return table;
  }
  // On failure, lists the tables that were found, so a changed naming scheme can be seen from the
  // message.
  std::string all;
  for (const std::string& table : tables) all += " " + table;
  // Records the failure without leaving the function; the empty name returned next lets the caller
  // stop the test.
  ADD_FAILURE() << "no table " << wanted << " among:" << all;
  return "";
}

// Every open, a read-only one too, registers its readers in the lock file
// beside the file: a user who may read the file but not write its lock
// file is refused with 45, and told which file stands in the way.
TEST_F(RecfileTest, AnUnwritableLockFileIsNamedWhenItRefusesAnOpen) {
  // Changing to another user takes root, and root itself would not be held back by file
  // permissions.
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to run the utility as another user";
  }
  const std::string file = Create("people.dat", kPeople);
  ASSERT_EQ(Recfile({"import", file}, kPeopleLines).exit_code, 0);  // makes the lock file
  // mkdtemp makes a folder that only its owner can enter. Others get to read and enter it, so the
  // refusal comes from the lock file and not from the folder.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  // The shell opens stderr for the redirection while still root, so the other user needs no right
  // to write in the folder.
  const std::string command = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " +
                              Quoted(RECFILE_EXE) + " stat " + Quoted(file) + " 2>" +
                              Quoted(Path("stderr"));
  const int status = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 3) << status;
  const std::string err = ReadText(dir_ / "stderr");
  EXPECT_NE(err.find("status 45"), std::string::npos) << err;
  EXPECT_NE(err.find("the lock file " + file + "-lock cannot be written"), std::string::npos)
      << err;
}

// Compacts a sound file first, then removes one index entry and compares what check, compact and a
// salvaging compact make of it. The early copy later serves as the sound reference.
TEST_F(RecfileTest, CheckCatchesADamagedIndexAndCompactCopies) {
  const std::string file = Create("people.dat", kPeople);
  ASSERT_EQ(Recfile({"import", file}, kPeopleLines).exit_code, 0);
  const Result sound = Recfile({"check", file});
  EXPECT_EQ(sound.exit_code, 0) << sound.out << sound.err;
  EXPECT_NE(sound.out.find("consistent, 4 records"), std::string::npos) << sound.out;

  const std::string copy = Path("compact.dat");
  const Result compacted = Recfile({"compact", file, copy});
  ASSERT_EQ(compacted.exit_code, 0) << compacted.err;
  // Compared by key 1 to show that the copied index holds the same order, not just the same
  // records.
  EXPECT_EQ(Recfile({"export", copy, "--key", "1"}).out,
            Recfile({"export", file, "--key", "1"}).out);
  EXPECT_EQ(Recfile({"describe", copy}).out, Recfile({"describe", file}).out);
  EXPECT_EQ(Recfile({"compact", file, copy}).exit_code, 1) << "NEW must not exist";

  std::string damage_error;
  const std::string table = IndexTable(file, 1);
  // An empty name means that IndexTable() found nothing; there is then no index to damage.
  ASSERT_FALSE(table.empty());
  // Only the index loses an entry; the record itself stays in its own table. The salvage below can
  // therefore recover all four.
  ASSERT_TRUE(DeleteFirstEntry(file, table, &damage_error)) << damage_error;
  const Result damaged = Recfile({"check", file});
  // Code 4 is kept for damage, so a script can tell it from a file that does not open, which gives
  // 3.
  EXPECT_EQ(damaged.exit_code, 4) << damaged.out << damaged.err;
  EXPECT_NE(damaged.out.find("NOT consistent"), std::string::npos) << damaged.out;
  EXPECT_EQ(Recfile({"check", copy}).exit_code, 0) << "the copy was made before the damage";

  // A compacted copy would be as damaged; salvage rebuilds the indexes from
  // the records, which the damage to an index did not touch.
  const Result refused = Recfile({"compact", file, Path("refused.dat")});
  EXPECT_EQ(refused.exit_code, 4) << refused.err;
  EXPECT_NE(refused.err.find("recfile compact --salvage"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(Path("refused.dat")));
  const Result salvaged = Recfile({"compact", file, Path("salvaged.dat"), "--salvage"});
  // No record was lost, so salvage reports full success although the source is damaged.
  EXPECT_EQ(salvaged.exit_code, 0) << salvaged.err;
  EXPECT_NE(Recfile({"check", Path("salvaged.dat")}).out.find("consistent, 4 records"),
            std::string::npos);
  // Compared with the early copy, because key 1 of the damaged file lacks an entry and its export
  // could not match.
  EXPECT_EQ(Recfile({"export", Path("salvaged.dat"), "--key", "1"}).out,
            Recfile({"export", copy, "--key", "1"}).out);
}

// Keys of every kind a dump must keep in order: unique, duplicates
// descending, duplicates without case; fields cover part of the record.
constexpr const char* kMixed = R"({"record_length": 12, "keys": [
  {"segments": [{"position": 1, "length": 2, "type": "unsigned"}]},
  {"segments": [{"position": 3, "length": 1, "type": "unsigned",
                 "flags": ["duplicates", "descending"]}]},
  {"segments": [{"position": 4, "length": 4, "type": "string",
                 "flags": ["duplicates", "nocase"]}]}],
 "fields": [{"name": "Id", "offset": 0, "length": 2, "type": "unsigned"},
            {"name": "Tag", "offset": 3, "length": 4, "type": "string"}]})";

// 256 records that hold every byte value in every byte but the unique key,
// with duplicates on keys 1 and 2, as --raw lines.
std::string MixedRecords() {
  std::string lines;
  for (int i = 0; i < 256; ++i) {
    uint8_t record[12];
    // Low byte first, then the high byte, which is 0 for all 256 records. Together they form the
    // unique key 0.
    record[0] = static_cast<uint8_t>(i);
    record[1] = static_cast<uint8_t>(i >> 8);
    // Five values over 256 records give long runs of duplicates on key 1, which sorts in
    // descending order.
    record[2] = static_cast<uint8_t>(i % 5);
    // The first three tags differ only in case, so the nocase key 2 treats them as duplicates. The
    // fourth holds a 0xff and a zero byte, which text handling could easily lose.
    const char* tags[] = {"abcd", "ABCD", "Abcd", "zz\xff\x00"};
    // Copies four bytes by count, because the last tag has a zero inside its four.
    std::memcpy(record + 3, tags[i % 4], 4);
    // 7 has no common factor with 256, so each of these bytes runs through all 256 values. Byte 7
    // is 7 for record 0, and 255 * 7 + 7 = 1792 wraps to 0 for the last.
    for (int b = 7; b < 12; ++b) record[b] = static_cast<uint8_t>(i * 7 + b);
    lines += "{\"record\":\"" + recfile::tools::Base64Encode(record, sizeof record) + "\"}\n";
  }
  return lines;
}

// Dumps a file, loads the dump and dumps again: both dumps must be identical. The exports by the
// other keys show that the order among duplicates survives as well.
TEST_F(RecfileTest, DumpAndLoadRoundTripEveryByteAndEveryKey) {
  const std::string file = Create("mixed.dat", kMixed);
  ASSERT_EQ(Recfile({"import", file, "--raw"}, MixedRecords()).exit_code, 0);
  const Result dumped = Recfile({"dump", file});
  ASSERT_EQ(dumped.exit_code, 0) << dumped.err;
  EXPECT_EQ(dumped.out.rfind("{\"recfile_dump\":1,\"description\":{\"record_length\":12,", 0), 0u)
      << dumped.out.substr(0, 200);
  // The dump ends with a record count, by which load can recognize one that was cut short.
  EXPECT_NE(dumped.out.find("\n{\"records\":256}\n"), std::string::npos);

  WriteText(dir_ / "mixed.dump", dumped.out);
  const Result loaded = Recfile({"load", Path("loaded.dat"), Path("mixed.dump")});
  ASSERT_EQ(loaded.exit_code, 0) << loaded.err;
  EXPECT_EQ(loaded.out, "loaded 256 records into " + Path("loaded.dat") + "\n");
  EXPECT_EQ(Recfile({"dump", Path("loaded.dat"), Path("again.dump")}).exit_code, 0);
  EXPECT_EQ(ReadText(dir_ / "again.dump"), dumped.out);
  EXPECT_EQ(Recfile({"check", Path("loaded.dat")}).exit_code, 0);
  // Keys 1 and 2 allow duplicates, whose order depends on the order of loading and not on the
  // values alone.
  for (const char* key : {"1", "2"}) {
    EXPECT_EQ(Recfile({"export", Path("loaded.dat"), "--key", key, "--raw"}).out,
              Recfile({"export", file, "--key", key, "--raw"}).out)
        << "key " << key;
  }
  // From stdin, quietly, over an existing file.
  const Result replaced = Recfile({"-q", "load", file, "--replace"}, dumped.out);
  EXPECT_EQ(replaced.exit_code, 0) << replaced.err;
  EXPECT_EQ(replaced.out + replaced.err, "");
  EXPECT_EQ(Recfile({"dump", file}).out, dumped.out);
  // The full list shows that load and dump left no temporary file behind, only the lock files
  // beside the two record files.
  EXPECT_EQ(Entries(),
            (std::vector<std::string>{"again.dump", "loaded.dat", "loaded.dat-lock", "mixed.dat",
                                      "mixed.dat-lock", "mixed.dat.json", "mixed.dump"}));
}

// Tries each broken dump as a new file and as a replacement. A load must either succeed completely
// or leave the folder and the old file as they were.
TEST_F(RecfileTest, ABadDumpLoadsNothingAndLeavesAReplacedFileAlone) {
  const std::string file = Create("mixed.dat", kMixed);
  ASSERT_EQ(Recfile({"import", file, "--raw"}, MixedRecords()).exit_code, 0);
  const std::string dump = Recfile({"dump", file}).out;
  // Offset of the second line, which is the first record; `third` marks the record after it. The
  // cases are put together from these pieces of a real dump.
  const size_t second = dump.find('\n') + 1;
  const size_t third = dump.find('\n', second) + 1;
  const std::string header = dump.substr(0, second);
  const std::string first_record = dump.substr(second, third - second);
  const std::string trailer_of_one = "{\"records\":1}\n";
  struct Case {
    const char* what;
    std::string stream;
    const char* err;
  };
  // Each case breaks one thing. The cut by 30 bytes takes the 16-byte trailer and the end of the
  // last record. The duplicate case counts its 2 records correctly, so only the unique key can
  // refuse it.
  const Case cases[] = {
      {"empty", "", "line 1: not a recfile dump"},
      {"no dump", "{\"record_length\": 12}\n", "line 1: not a recfile dump"},
      {"later version", "{\"recfile_dump\":2,\"description\":{}}\n{\"records\":0}\n",
       "a dump of version 2; this recfile reads version 1"},
      {"cut at a line end", dump.substr(0, third), "the dump is cut short"},
      {"cut in a line", dump.substr(0, dump.size() - 30), "the dump is cut short"},
      {"bad base64", header + "{\"record\":\"AQ*A\"}\n" + trailer_of_one, "line 2: record: "},
      {"wrong length", header + "{\"record\":\"AQBh\"}\n" + trailer_of_one,
       "line 2: record: holds 3 bytes; the record has 12"},
      {"count", header + first_record + "{\"records\":2}\n", "counts 2 records, but it holds 1"},
      {"duplicate", header + first_record + first_record + "{\"records\":2}\n",
       "line 3: cannot insert: status 5"},
  };
  const std::vector<std::string> before = Entries();
  for (const Case& c : cases) {
    const Result fresh = Recfile({"load", Path("new.dat")}, c.stream);
    EXPECT_EQ(fresh.exit_code, 1) << c.what << ": " << fresh.err;
    EXPECT_NE(fresh.err.find(c.err), std::string::npos) << c.what << ": " << fresh.err;
    const Result replacing = Recfile({"load", file, "--replace"}, c.stream);
    EXPECT_EQ(replacing.exit_code, 1) << c.what;
    // Comparing names also catches a leftover lock file or temporary file, after both attempts.
    EXPECT_EQ(Entries(), before) << c.what << ": nothing is left behind";
  }
  EXPECT_EQ(Recfile({"dump", file}).out, dump) << "the file to be replaced stayed as it was";
  // The dump itself is good here; the load is refused only because the file exists and --replace
  // was not given.
  const Result exists = Recfile({"load", file}, dump);
  EXPECT_EQ(exists.exit_code, 1);
  EXPECT_NE(exists.err.find("it exists; add --replace"), std::string::npos) << exists.err;
}

// Flips a byte of `text` wherever it stands in `path`: a record's bytes
// then fail their checksum.
void Spoil(const std::string& path, const std::string& text) {
  std::string bytes = ReadText(path);
  size_t at = bytes.find(text);
  // Makes sure that something is really changed; otherwise a test could go on with an undamaged
  // file.
  ASSERT_NE(at, std::string::npos) << text;
  // Flipping bit 0x20 turns J into j, so the text no longer matches while the file keeps its
  // length and all offsets stay valid. The search goes on after each hit to catch further copies.
  for (; at != std::string::npos; at = bytes.find(text, at + 1)) bytes[at] ^= 0x20;
  WriteText(path, bytes);
}

// Damages one record itself, not an index, so salvage has to give something up. The three others
// must come through export and compact, and the losses must be reported.
TEST_F(RecfileTest, SalvageKeepsTheRecordsADamagedFileStillHolds) {
  const std::string file = Create("people.dat", kPeople);
  ASSERT_EQ(Recfile({"import", file}, kPeopleLines).exit_code, 0);
  Spoil(file, "John");
  EXPECT_EQ(Recfile({"check", file}).exit_code, 4);
  const Result stopped = Recfile({"export", file});
  // Without --salvage the export fails instead of silently leaving a record out.
  EXPECT_EQ(stopped.exit_code, 1) << "a plain export stops at the damage";

  // All but Number 2, the damaged one, in the order of key 0.
  const std::string kept =
      "{\"Number\":-1,\"Name\":\"Zo\xc3\xab \\\"Z\\\"\",\"SurName\":\"Adams, Jr.\"}\n"
      "{\"Number\":1,\"Name\":\"Ann\",\"SurName\":\"Miller\"}\n"
      "{\"Number\":3,\"Name\":\"Max\",\"SurName\":\"Miller\"}\n";
  const Result exported = Recfile({"export", file, "--salvage"});
  // The output is usable, but the code still says 4 because a record was lost. A caller that looks
  // only at the code then learns of it.
  EXPECT_EQ(exported.exit_code, 4) << exported.err;
  EXPECT_EQ(exported.out, kept);
  EXPECT_NE(exported.err.find("skipped 1 damaged record, kept 3 records"), std::string::npos)
      << exported.err;

  const Result refused = Recfile({"compact", file, Path("new.dat")});
  EXPECT_EQ(refused.exit_code, 4) << refused.err;
  EXPECT_NE(refused.err.find("check finds 1 problem"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(Path("new.dat")));
  const Result salvaged = Recfile({"compact", file, Path("new.dat"), "--salvage"});
  EXPECT_EQ(salvaged.exit_code, 4) << salvaged.err;
  EXPECT_NE(salvaged.err.find("skipped 1 damaged record"), std::string::npos) << salvaged.err;
  // The new file is sound in itself; the loss shows only in its count, 3 instead of 4.
  const Result sound = Recfile({"check", Path("new.dat")});
  EXPECT_EQ(sound.exit_code, 0) << sound.out;
  EXPECT_NE(sound.out.find("consistent, 3 records"), std::string::npos) << sound.out;
  EXPECT_EQ(Recfile({"export", Path("new.dat")}).out, kept);
  EXPECT_EQ(Recfile({"describe", Path("new.dat")}).out, Recfile({"describe", file}).out);
}

TEST_F(RecfileTest, ImportHintsAtAMismatchedFormatAndRefusesAnEmptyCsv) {
  const std::string file = Create("people.dat", kPeople);
  WriteText(dir_ / "people.csv", "Number,Name\n1,Ann\n");
  // The format is jsonl unless stated, so the CSV text fails as JSON, and the file's ending lets
  // the message suggest the right option.
  const Result as_json = Recfile({"import", file, Path("people.csv")});
  EXPECT_EQ(as_json.exit_code, 1);
  EXPECT_NE(as_json.err.find(Path("people.csv") +
                             " ends in .csv but --format is jsonl; add --format csv"),
            std::string::npos)
      << as_json.err;
  WriteText(dir_ / "people.jsonl", kPeopleLines);
  const Result as_csv = Recfile({"import", file, Path("people.jsonl"), "--format", "csv"});
  EXPECT_EQ(as_csv.exit_code, 1);
  EXPECT_NE(as_csv.err.find("ends in .jsonl but --format is csv; add --format jsonl"),
            std::string::npos)
      << as_csv.err;

  // CSV needs a header row to match columns to fields, so input without one is an error and not an
  // import of no records.
  const Result empty = Recfile({"import", file, "--format", "csv"}, "");
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_NE(empty.err.find("no header row"), std::string::npos) << empty.err;
  // The file refused above goes in once its format is named. Its header leaves out SurName, so a
  // column for each field is not needed.
  const Result quiet = Recfile({"import", file, Path("people.csv"), "--format", "csv", "-q"});
  EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
  EXPECT_EQ(quiet.out + quiet.err, "");
}

// The manual page and the completion script name every subcommand, and
// the page renders without a warning.
TEST_F(RecfileTest, ManualPageAndCompletionKnowEverySubcommand) {
  const std::string page = ReadText(RECFILE_MAN_PAGE);
  const std::string completion = ReadText(RECFILE_COMPLETION);
  for (const std::string& command : Subcommands()) {
    // Looks for the entry as the page marks it up, since a bare name could also turn up in running
    // text.
    EXPECT_NE(page.find(".BI \"" + command + " "), std::string::npos) << command;
    EXPECT_NE(completion.find(" " + command), std::string::npos) << command;
  }
  for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS",
                              "\"EXIT STATUS\"", "FILES", "EXAMPLES", "\"SEE ALSO\""}) {
    // Section names of more than one word are quoted in the page source, hence the quotes inside
    // the list.
    EXPECT_NE(page.find(".SH " + std::string(section) + "\n"), std::string::npos) << section;
  }
  // The comparisons of names above need no groff and have already run when the test is skipped
  // here.
  if (std::system("command -v groff >/dev/null") != 0) GTEST_SKIP() << "needs groff";
  // -ww turns on all warnings and -z drops the formatted page, so stderr is all that is left to
  // look at; it must be empty.
  const std::string command =
      "groff -man -ww -z " + Quoted(RECFILE_MAN_PAGE) + " 2>" + Quoted(Path("stderr"));
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(ReadText(Path("stderr")), "");
  // bash -n parses the script without running it, which finds syntax errors only.
  EXPECT_EQ(std::system(("bash -n " + Quoted(RECFILE_COMPLETION)).c_str()), 0);
}

}  // namespace
