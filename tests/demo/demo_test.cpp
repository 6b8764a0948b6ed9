// demo_test.cpp - runs the customer demonstration in a fresh directory and
// compares its whole output, carriage returns and bells included, with the
// transcript its steps produce: on a local file, and unchanged on a server
// file that a link named customer.dat stands for.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

#include "pg_test_env.h"

namespace {

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

class DemoTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/customer_demo.XXXXXX";
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Runs `command` in the test's directory; answers its exit status.
  int Run(const std::string& command) {
    return std::system(("cd " + Quoted(dir_) + " && " + command).c_str());
  }

  // Runs the demonstration and answers its standard output.
  std::string RunDemo() {
    EXPECT_EQ(Run(Quoted(CUSTOMER_DEMO) + " > demo.out"), 0);
    std::ifstream in(dir_ + "/demo.out", std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string dir_;
};

std::string Format(const char* format, long n) {
  char line[100];
  snprintf(line, sizeof line, format, n);
  return line;
}

// The lines every run prints whatever the file does, in order, around what
// the file decides: the progress of both insertions, both counts and the
// outcome of clearing.
struct Progress {
  long first_inserts = 0;   // records the first loop inserted
  long second_inserts = 0;  // records the second loop inserted
  long smiths = 0;
  long millers = 0;
  bool cleared = true;
};

std::string Transcript(const Progress& p) {
  std::string out = "Inserting Mr.Smith 1000 Times\n";
  for (long n = 999; n >= 1000 - p.first_inserts; --n)
    out += Format("Customers left to Insert %ld Records         \r", n);
  out += "\nInserting Miller now\n";
  out += "Deleting all Millers now\n";
  out += "Inserting Miller again\n";
  out += "Deleting all Smiths now\n";
  out += "Inserting Mr.Smith 1000 Times\n";
  for (long n = 999; n >= 1000 - p.second_inserts; --n)
    out += Format("Customers left to Insert %ld Records\r", n);
  out += "\n";
  for (long n = 1; n <= p.smiths; ++n) out += Format("Smith Records found %ld\r", n);
  out += "\n";
  for (long n = 1; n <= p.millers; ++n) out += Format("Miller Records found %ld\r", n);
  out += "\nDeleting all Records in the Database...please be patient\n";
  if (!p.cleared) out += "Cannot clear all Records\n";
  out += "\nAll Records cleared\n";
  return out;
}

TEST(DemoTranscriptTest, TheTranscriptFunctionFollowsTheSteps) {
  Progress none;
  none.cleared = false;
  std::string text = Transcript(none);
  EXPECT_EQ(text,
            "Inserting Mr.Smith 1000 Times\n\nInserting Miller now\nDeleting all Millers now\n"
            "Inserting Miller again\nDeleting all Smiths now\nInserting Mr.Smith 1000 Times\n\n\n"
            "\nDeleting all Records in the Database...please be patient\n"
            "Cannot clear all Records\n\nAll Records cleared\n");
}

Progress FullRun() {
  Progress full;
  full.first_inserts = 1000;
  full.second_inserts = 1000;
  full.smiths = 1000;
  full.millers = 1;
  return full;
}

TEST_F(DemoTest, RunsEndToEndOnAFreshFile) {
  ASSERT_EQ(
      Run(Quoted(RECFILE_TOOL) + " create customer.dat " + Quoted(CUSTOMER_JSON) + " > /dev/null"),
      0);
  EXPECT_EQ(RunDemo(), Transcript(FullRun()));
  EXPECT_EQ(Run(Quoted(RECFILE_TOOL) + " check customer.dat > /dev/null"), 0);
}

// The program, unchanged, on a server file: customer.dat is a link to it,
// and the utility checks the server file through the same name.
TEST_F(DemoTest, RunsUnchangedOnAServerFileThroughALink) {
  if (recfile::test::TestClusterBase().empty()) GTEST_SKIP() << "needs the tests' cluster";
  // A name of this run's own: other suites share the cluster.
  const std::string server = "pg:demo_link_" + std::to_string(::getpid());
  const std::string tool = Quoted(RECFILE_TOOL);
  ASSERT_EQ(
      Run(tool + " create --replace " + server + " " + Quoted(CUSTOMER_JSON) + " > /dev/null"), 0);
  ASSERT_EQ(Run(tool + " link customer.dat " + server), 0);
  EXPECT_EQ(RunDemo(), Transcript(FullRun()));
  EXPECT_EQ(Run(tool + " check customer.dat > check.out"), 0);
  EXPECT_EQ(Run("grep -q 'customer.dat: consistent, 0 records' check.out"), 0);
  EXPECT_EQ(Run(tool + " stat customer.dat | grep -q '^server file  *" + server + "$'"), 0);
  // Nothing local was made beside the link.
  EXPECT_NE(Run("test -e customer.dat-lock"), 0);
}

TEST_F(DemoTest, WithoutTheFileReportsTheOpenAndCannotClear) {
  std::string out = RunDemo();
  std::string report =
      "\a\nError in Database:customer.dat\nFile:dbfile.cpp Line:# Result:12: File not found";
  Progress none;
  none.cleared = false;
  EXPECT_EQ(std::regex_replace(out, std::regex("Line:[0-9]+ "), "Line:# "),
            report + Transcript(none));
  EXPECT_NE(Run("test -e customer.dat"), 0);  // the program never creates the file
}

}  // namespace
