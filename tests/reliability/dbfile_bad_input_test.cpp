// The class library on the real record manager, fed what an application
// should not pass: names too long for the name buffers, operator strings it
// does not know, string values too long for the key buffer, and calls the
// record manager refuses. Every failure must be reported once, with its
// status, and leave an object that refuses further work - never an overrun.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "dbfile.h"
#include "sample_file.h"
#include "temp_dir.h"

namespace recfile::reliability {
namespace {

class Output {
 public:
  Output() {
    fflush(stdout);
    testing::internal::CaptureStdout();
  }
  std::string Text() {
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }
};

// The status in the last report of `text`, or -1 when it holds none.
int ReportedStatus(const std::string& text) {
  size_t at = text.rfind("Result:");
  return at == std::string::npos ? -1 : atoi(text.c_str() + at + 7);
}

class DbfileBadInputTest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("db.rec");
    ASSERT_EQ(BuildSampleFile(path_, 40, &live_), RM_OK);
  }

  TempDir dir_;
  std::string path_;
  std::map<int32_t, TestRecord> live_;
};

TEST_F(DbfileBadInputTest, NamesOfEveryLengthAreRefusedOrOpened) {
  struct NameCase {
    size_t length;
    int status;  // the open's report; 0 for none
  };
  // A name of 99 characters fits the name buffers; from 100 on it does not.
  const NameCase cases[] = {{1, RM_FILE_NOT_FOUND},     {99, RM_FILE_NOT_FOUND},
                            {100, RM_INVALID_FILENAME}, {255, RM_INVALID_FILENAME},
                            {256, RM_INVALID_FILENAME}, {5000, RM_INVALID_FILENAME}};
  for (const NameCase& c : cases) {
    SCOPED_TRACE("name of " + std::to_string(c.length) + " characters");
    // A path into the test's directory where it is long enough, else a
    // short name that exists nowhere.
    std::string name = dir_.path() + "/";
    if (c.length > name.size())
      name.resize(c.length, 'n');
    else
      name = std::string(c.length, 'n');
    Output output;
    {
      Databasefile db(name.c_str(), 0, 0);
      EXPECT_EQ(db.Fileopen, 0);
      EXPECT_EQ(db.GetFirst(), 0);
      EXPECT_EQ(db.Insert(), 0);
      EXPECT_EQ(db.RecCount(), 0);
    }
    std::string text = output.Text();
    EXPECT_EQ(ReportedStatus(text), c.status) << text;
    EXPECT_LT(text.size(), 400u) << "the report should show at most the first 99 characters";
  }
}

TEST_F(DbfileBadInputTest, AFileWithA99CharacterNameOpens) {
  std::string name = dir_.path() + "/";
  name.resize(99, 'r');
  std::map<int32_t, TestRecord> live;
  ASSERT_EQ(BuildSampleFile(name, 3, &live), RM_OK);
  Output output;
  Databasefile db(name.c_str(), 0, 0);
  EXPECT_EQ(db.Fileopen, 1);
  EXPECT_EQ(db.RecCount(), 3);
  EXPECT_EQ(output.Text(), "");
}

TEST_F(DbfileBadInputTest, UnknownOperatorStringsAreReportedAs99) {
  const std::string unknown[] = {"", "!", "!=", "\x80\xff", " <"};
  for (const std::string& op : unknown) {
    SCOPED_TRACE("operator \"" + op + "\"");
    Output output;
    Databasefile db(path_.c_str(), 0, 0);
    EXPECT_EQ(db.Find(op.c_str(), int32_t{3}), 0);
    EXPECT_EQ(db.ALLCHLOR, 0);
    EXPECT_EQ(db.GetFirst(), 0);
    EXPECT_EQ(ReportedStatus(output.Text()), 99);
  }
  // Operators that begin with a known character work whatever follows.
  const std::string known[] = {"=<", std::string(1000, '<'), ">\xff"};
  for (const std::string& op : known) {
    SCOPED_TRACE("operator \"" + op.substr(0, 8) + "\"");
    Output output;
    Databasefile db(path_.c_str(), 0, 0);
    EXPECT_EQ(db.Find(op.c_str(), int32_t{3}), 1);
    EXPECT_EQ(db.ALLCHLOR, 1);
    EXPECT_EQ(output.Text(), "");
  }
}

TEST_F(DbfileBadInputTest, StringValuesTooLongForTheKeyBufferAreRefused) {
  for (size_t length : {size_t{255}, size_t{256}, size_t{10000}}) {
    SCOPED_TRACE("value of " + std::to_string(length) + " characters");
    const std::string value(length, 'n');
    Output output;
    Databasefile db(path_.c_str(), 0, kKeyName);
    unsigned char key_before[sizeof db.rmstr.Keybuffer];
    memcpy(key_before, db.rmstr.Keybuffer, sizeof key_before);
    for (const char* op : {"< ", "<=", "= ", "> ", ">="}) db.Find(op, value.c_str());
    std::string text = output.Text();
    if (length < 256) {
      EXPECT_EQ(db.ALLCHLOR, 1) << text;
    } else {
      EXPECT_EQ(ReportedStatus(text), 21) << text;
      EXPECT_EQ(db.ALLCHLOR, 0);
      EXPECT_EQ(memcmp(key_before, db.rmstr.Keybuffer, sizeof key_before), 0);
    }
  }
}

// Calls the record manager refuses are reported with its status and make
// the object refuse further work; its destructor still closes the file.
TEST_F(DbfileBadInputTest, RefusedCallsAreReportedWithTheirStatus) {
  struct RefusedCall {
    const char* what;
    int status;
    std::function<int(Databasefile*)> call;
  };
  const RefusedCall calls[] = {
      {"insert of an existing id", RM_DUPLICATE_KEY, [](Databasefile* db) { return db->Insert(); }},
      {"position that holds no record", RM_INVALID_RECORD_ADDRESS,
       [](Databasefile* db) { return db->SetRecno(987654); }},
      {"key number the file does not have", RM_INVALID_KEY_NUMBER,
       [](Databasefile* db) { return db->SetIndex(9); }},
      {"step on another key than the current record's", RM_DIFFERENT_KEY_NUMBER,
       [](Databasefile* db) {
         db->rmstr.Keynumber = 1;
         return db->GetNext();
       }},
      {"update of a key that is not modifiable", RM_MODIFIABLE_KEY_ERROR,
       [](Databasefile* db) {
         int32_t id = 777777;
         memcpy(db->rmstr.Databuffer, &id, sizeof id);
         return db->Update();
       }},
  };
  for (const RefusedCall& c : calls) {
    SCOPED_TRACE(c.what);
    Output output;
    {
      Databasefile db(path_.c_str(), 0, kKeyId);
      ASSERT_EQ(db.ALLCHLOR, 1);
      EXPECT_EQ(c.call(&db), 0);
      EXPECT_EQ(db.ALLCHLOR, 0);
      EXPECT_EQ(db.GetFirst(), 0);
    }
    std::string text = output.Text();
    EXPECT_EQ(ReportedStatus(text), c.status) << text;
    EXPECT_EQ(text.find("Result:", text.find("Result:") + 1), std::string::npos)
        << "reported more than once: " << text;
  }
  // The file is whole after all that.
  Databasefile db(path_.c_str(), 0, 0);
  EXPECT_EQ(db.RecCount(), static_cast<int32_t>(live_.size()));
}

}  // namespace
}  // namespace recfile::reliability
