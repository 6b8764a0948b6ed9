// report_test.cpp - the error report: quiet statuses, the exact text, the
// message table's bounds and replacement in a derived class.
#include <functional>

#include "rmcall.h"
#include "test_support.h"

namespace {

using ReportTest = FakeTest;

// Sets the status by hand and calls the report directly, so no record manager call is involved.
// Only status 0 answers 1. Statuses 4 and 9 answer 0 but print nothing and leave ALLCHLOR at 1, so
// the object stays usable.
TEST_F(ReportTest, OrdinaryStatusesAreQuiet) {
  auto db = Open(1);
  struct Case {
    uint16_t status;
    int answer;
  } cases[] = {{0, 1}, {4, 0}, {9, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    db->rmstr.result = c.status;
    CapturedOutput out;
    EXPECT_EQ(db->error("x.cpp", 1), c.answer);
    EXPECT_EQ(out.Text(), "");
    EXPECT_EQ(db->ALLCHLOR, 1);
  }
}

TEST_F(ReportTest, FailuresPrintTheirMessageAndMakeTheObjectUnusable) {
  // The rows cover both sides of the table's end: 87 has the last entry, and 88 falls back to
  // "Unknown Status". 99 has its own text although it lies past the table, and 65535, the largest
  // uint16_t, must print as 65535 and not as -1.
  struct Case {
    uint16_t status;
    const char* message;
  } cases[] = {
      {1, "Invalid Operation"},
      {5, "Duplicate Key Value"},
      {37, "Transaction Control File I/O Error"},
      {87, "Illegal Get Operation Code"},
      {88, "Unknown Status"},
      {99, "Invalid Operator"},
      {65535, "Unknown Status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    fake::Reset();
    auto db = Open(1);
    fake::Answer(fake::Status(c.status));
    CapturedOutput out;
    EXPECT_EQ(db->Insert(), 0);
    EXPECT_EQ(WithoutLines(out.Text()),
              ExpectedReport("cust.dat", "modify.cpp", c.status, c.message));
    EXPECT_EQ(db->ALLCHLOR, 0);
    // Once ALLCHLOR is 0, a second Insert answers 0 without reaching the record manager, which is
    // why the call list below still holds a single insert.
    EXPECT_EQ(db->Insert(), 0);
    EXPECT_EQ(fake::Ops(), std::vector<int>{RM_OP_INSERT});
  }
}

TEST_F(ReportTest, TheMessageTableHoldsEveryStatusUpTo87) {
  EXPECT_STREQ(errorarray[0], "");
  EXPECT_STREQ(errorarray[20], "Record Manager inactive");
  EXPECT_STREQ(errorarray[58], "File already exist");
  EXPECT_STREQ(errorarray[87], "Illegal Get Operation Code");
  // 88 rows of 40 bytes cover statuses 0 to 87, which leaves each message at most 39 characters
  // and its NUL.
  EXPECT_EQ(sizeof errorarray, 88u * 40u);
}

TEST_F(ReportTest, LongReportsArePrintedWholeAndPercentSignsLiterally) {
  // If the name were ever used as a printf format, these sequences would be interpreted instead of
  // printed.
  const std::string long_name = std::string(89, 'd') + "%s%n%d.dat";  // 99 characters
  fake::Answer(fake::Status(0));
  for (int i = 0; i < 3; ++i) fake::Answer(fake::Statistics(64, 0));
  Databasefile db(long_name.c_str(), 0, 0);
  fake::Answer(fake::Status(37));
  CapturedOutput out;
  db.Insert();
  std::string expected =
      ExpectedReport(long_name, "modify.cpp", 37, "Transaction Control File I/O Error");
  // Keeps the case meaningful: a report cut at 100 characters could not equal the expected text.
  EXPECT_GT(expected.size(), 100u);
  EXPECT_EQ(WithoutLines(out.Text()), expected);
}

// A report starts with a bell and a newline but ends without one, so the second report's bell
// lands on the last line of the first.
TEST_F(ReportTest, TwoReportsInARowShareALine) {
  auto db = Open(1);
  fake::Answer(fake::Status(5));
  fake::Answer(fake::Status(17));
  CapturedOutput out;
  db->Insert();
  // Destroying the object still closes the file after the failed insert, and that close draws the
  // queued status 17.
  db.reset();
  EXPECT_EQ(WithoutLines(out.Text()),
            ExpectedReport("cust.dat", "modify.cpp", 5, "Duplicate Key Value") +
                ExpectedReport("cust.dat", "dbfile.cpp", 17, "Close Error"));
}

// A derived report that records where it was called from and then prints
// the library's report.
class RecordingFile : public Databasefile {
 public:
  using Databasefile::Databasefile;
  // Forwarding to the base keeps the printed text and the returned answer those of the library, so
  // recording does not alter the outcome under test.
  int error(const char* file_name, int16_t line) override {
    sites.push_back(std::string(file_name));
    lines.push_back(line);
    return Databasefile::error(file_name, line);
  }
  std::vector<std::string> sites;
  std::vector<int> lines;
};

TEST_F(ReportTest, EveryOperationReportsThroughTheVirtualReportWithItsModule) {
  struct Case {
    const char* operation;
    std::function<int(Databasefile&)> run;
    const char* module;
  } cases[] = {
      {"GetFirst", [](Databasefile& d) { return d.GetFirst(); }, "get.cpp"},
      {"GetPrevious", [](Databasefile& d) { return d.GetPrevious(); }, "get.cpp"},
      {"Insert", [](Databasefile& d) { return d.Insert(); }, "modify.cpp"},
      {"Update", [](Databasefile& d) { return d.Update(); }, "modify.cpp"},
      {"Delete", [](Databasefile& d) { return d.Delete(); }, "modify.cpp"},
      {"Find", [](Databasefile& d) { return d.Find(">=", 2.5); }, "find.cpp"},
      {"Stat", [](Databasefile& d) { return d.Stat(); }, "stat.cpp"},
      {"SetRecno", [](Databasefile& d) { return d.SetRecno(3); }, "stat.cpp"},
      {"GetRecno",
       [](Databasefile& d) {
         int32_t n = 0;
         return d.GetRecno(&n);
       },
       "stat.cpp"},
      {"EndTransaction", [](Databasefile& d) { return d.EndTransaction(); }, "transaction.cpp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.operation);
    fake::Reset();
    fake::Answer(fake::Status(0));
    for (int i = 0; i < 3; ++i) fake::Answer(fake::Statistics(64, 2));
    fake::Answer(fake::Status(0));
    RecordingFile db("cust.dat", 0, 0);
    db.sites.clear();  // the constructor's calls use the library's own report
    db.lines.clear();
    fake::Answer(fake::Status(2));
    CapturedOutput out;
    EXPECT_EQ(c.run(db), 0);
    std::string text = out.Text();
    // Must stop the test here, because the checks below index the first element.
    ASSERT_EQ(db.sites.size(), 1u);
    EXPECT_EQ(db.sites[0], c.module);
    // The expected line number comes from the recorded argument, so the printed line must be the
    // very one passed to error().
    EXPECT_NE(text.find("File:" + std::string(c.module) + " Line:" + std::to_string(db.lines[0]) +
                        " Result:2: I/O Error"),
              std::string::npos)
        << text;
  }
}

// While the base constructor runs, the derived part does not exist yet and a virtual call resolves
// to Databasefile::error. The report is therefore printed but sites stays empty.
TEST_F(ReportTest, TheConstructorsReportIsAlwaysTheLibrarysOwn) {
  fake::Answer(fake::Status(20));
  CapturedOutput out;
  RecordingFile db("cust.dat", 0, 0);
  EXPECT_EQ(WithoutLines(out.Text()),
            ExpectedReport("cust.dat", "dbfile.cpp", 20, "Record Manager inactive"));
  EXPECT_TRUE(db.sites.empty());
}

}  // namespace
