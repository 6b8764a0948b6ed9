// engine_test.cpp - the class on the real record manager, on files made with
// its create operation: filter walks, key switching, deletion loops and
// positions.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "dbfile.h"
#include "pg_test_env.h"
#include "rmcall.h"

namespace {

// The test record, 74 bytes. Keys: 0 Number, 1 SurName, 2 Small, 3 Real.
#pragma pack(push, 1)
struct Person {
  // Packing puts the fields at offsets 0, 4, 34, 64 and 66. Key positions count from 1, so the
  // segments start at 1, 35, 65 and 67; Name at offset 4 is in no key. Moving a field means
  // changing the AddSegment calls too.
  int32_t Number;
  char Name[30];
  char SurName[30];
  int16_t Small;
  double Real;
};
#pragma pack(pop)
static_assert(sizeof(Person) == 74, "test record layout");

constexpr int16_t kNumberKey = 0;
constexpr int16_t kSurNameKey = 1;
constexpr int16_t kSmallKey = 2;
constexpr int16_t kRealKey = 3;

// Fills one segment, which is a whole key by itself because RM_KEY_SEGMENTED is not set. The
// position is 1-based, and the segment's type goes into the field named extendet.
void AddSegment(Filestruct* layout, int index, int16_t position, int16_t length, char type) {
  layout->key[index].keypos = position;
  layout->key[index].keylength = length;
  layout->key[index].keyflags = RM_KEY_DUPLICATES | RM_KEY_MODIFIABLE;
  layout->key[index].extendet = type;
}

// Creates an empty file for Person records; answers the create's status.
int CreatePeopleFile(const std::string& path) {
  Filestruct layout;
  memset(&layout, 0, sizeof layout);
  layout.Recordlength = sizeof(Person);
  layout.PageSize = 4096;
  layout.Indices = 4;
  AddSegment(&layout, 0, 1, 4, RM_TYPE_INTEGER);
  AddSegment(&layout, 1, 35, 30, RM_TYPE_ZSTRING);
  AddSegment(&layout, 2, 65, 2, RM_TYPE_INTEGER);
  AddSegment(&layout, 3, 67, 8, RM_TYPE_FLOAT);
  unsigned char pos[128] = {};
  unsigned char key[256] = {};
  // The copy includes the terminating zero, so the path may have at most 255 characters to fit the
  // key buffer.
  memcpy(key, path.c_str(), path.size() + 1);
  // The create call is told only the bytes in use: a 16-byte header and four 16-byte segments, 80
  // in all.
  short length = static_cast<short>(16 + 4 * 16);
  return RMCALL(RM_OP_CREATE, pos, &layout, &length, key, RM_CREATE_REPLACE);
}

// A view into the object's own data buffer, not a copy: the next read changes what it shows, and
// writing through it prepares the record that Insert sends.
Person* Current(Databasefile& db) { return reinterpret_cast<Person*>(db.rmstr.Databuffer); }

// Returns a copy, so names collected during a walk survive the next read. It relies on a zero byte
// within SurName, which OpenWith ensures.
std::string SurName(Databasefile& db) { return Current(db)->SurName; }

struct Row {
  int32_t number;
  const char* surname;
  int16_t small;
  double real;
};

// Gives each test a new directory with an empty four-key file in it, and owns the one object that
// is open on that file. OpenWith and Reopen replace this object, so references they returned
// earlier become invalid.
class EngineTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/dbfile_engine.XXXXXX";
    // mkdtemp overwrites the X characters in place, which is why it gets the string's own storage;
    // dir_ is copied only afterwards.
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    dir_ = pattern;
    // On the tests' PostgreSQL cluster when ctest says so: the same class
    // on a server file.
    path_ = (recfile::test::TestClusterBase().empty() ? "" : "pg:") + dir_ + "/people.dat";
    ASSERT_EQ(CreatePeopleFile(path_), RM_OK);
  }
  void TearDown() override {
    // The object goes first so that it no longer uses the file when the directory is removed. The
    // error_code overload keeps a failed removal from throwing.
    db_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Opens the file on `key`, inserts `rows` in order and leaves the object
  // open on the file.
  Databasefile& OpenWith(const std::vector<Row>& rows, int16_t key = kSurNameKey) {
    db_ = std::make_unique<Databasefile>(path_.c_str(), 0, key);
    EXPECT_EQ(db_->ALLCHLOR, 1);
    for (const Row& row : rows) {
      Person* p = Current(*db_);
      // Clearing the whole record keeps bytes of an earlier one out of Name and out of the tail of
      // SurName. With strncpy limited to 29 characters, the last byte of SurName stays zero.
      memset(p, 0, sizeof *p);
      p->Number = row.number;
      strncpy(p->SurName, row.surname, sizeof p->SurName - 1);
      p->Small = row.small;
      p->Real = row.real;
      EXPECT_EQ(db_->Insert(), 1) << row.surname;
    }
    return *db_;
  }

  // Reopens the file, so the object starts as an application would find it.
  Databasefile& Reopen(int16_t key = kSurNameKey) {
    // Without this reset, make_unique would open the second object while the first was still
    // alive.
    db_.reset();
    db_ = std::make_unique<Databasefile>(path_.c_str(), 0, key);
    return *db_;
  }

  std::string dir_;
  std::string path_;
  std::unique_ptr<Databasefile> db_;
};

// Inserted out of key order, so a walk in order shows that the key is used. By Small the order is
// Adams, Baker, Smith, Miller, which differs from the order by surname.
const std::vector<Row> kAdamsBakerMillerSmith = {
    {4, "Smith", 40, 4.5}, {1, "Adams", -1, -1.5}, {3, "Miller", 32767, 2.5}, {2, "Baker", 7, 0.0}};
// The two Millers differ in Number, 2 and 3, which is how tests tell the duplicates apart.
const std::vector<Row> kAdamsMillerMillerSmith = {
    {1, "Adams", 1, 1.0}, {2, "Miller", 2, 2.0}, {3, "Miller", 3, 3.0}, {4, "Smith", 4, 4.0}};

TEST_F(EngineTest, OpeningReadsTheStatisticsAndTheFirstRecord) {
  OpenWith(kAdamsBakerMillerSmith);
  Databasefile& db = Reopen();
  EXPECT_EQ(db.reclength, 74);
  EXPECT_EQ(db.file.Indices, 4);
  EXPECT_EQ(db.file.Records, 4);
  EXPECT_EQ(db.hasRecords, 1);
  EXPECT_EQ(SurName(db), "Adams");
  // Counting must leave the current record in the buffer, hence the second look at the surname.
  EXPECT_EQ(db.RecCount(), 4);
  EXPECT_EQ(SurName(db), "Adams");
}

// "<" and "<=" start at the nearest match and walk down, while ">" and ">=" walk up. The value
// need not exist: "< Carter" begins at Baker. Running out of matches is no error, so ALLCHLOR
// stays 1.
TEST_F(EngineTest, FilterWalksVisitTheRecordsInTheRelation) {
  OpenWith(kAdamsBakerMillerSmith);
  struct Case {
    const char* op;
    const char* value;
    std::vector<std::string> walk;
  } cases[] = {
      {"< ", "Miller", {"Baker", "Adams"}},
      {"<=", "Miller", {"Miller", "Baker", "Adams"}},
      {"= ", "Miller", {"Miller"}},
      {"> ", "Miller", {"Smith"}},
      {">=", "Miller", {"Miller", "Smith"}},
      {"= ", "Carter", {}},
      {"< ", "Carter", {"Baker", "Adams"}},
      {">=", "Carter", {"Miller", "Smith"}},
      {"< ", "Adams", {}},
      {"> ", "Smith", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + c.value);
    Databasefile& db = *db_;
    std::vector<std::string> walk;
    // The first call searches and the later ones step from the current record, so both need the
    // same operator and value.
    for (int found = db.GetFirstFilter(c.op, c.value); found == 1;
         found = db.GetNextFilter(c.op, c.value)) {
      walk.push_back(SurName(db));
    }
    EXPECT_EQ(walk, c.walk);
    EXPECT_EQ(db.ALLCHLOR, 1);
  }
}

TEST_F(EngineTest, EqualityWalksOverDuplicates) {
  Databasefile& db = OpenWith(kAdamsMillerMillerSmith);
  EXPECT_EQ(db == "Miller", 1);
  EXPECT_EQ(Current(db)->Number, 2);
  EXPECT_EQ(db += "Miller", 1);
  EXPECT_EQ(Current(db)->Number, 3);
  // The step past the last Miller has already read Smith when the comparison fails, so the buffer
  // no longer holds a match.
  EXPECT_EQ(db += "Miller", 0);
  EXPECT_EQ(SurName(db), "Smith");

  // "-=" answers 0 when its step lands on another match, and 1 when the step leaves the matches
  // and a new search returns to the first: Number 2 to 3 gives 0, then 3 past Smith and back to 2
  // gives 1.
  EXPECT_EQ(db == "Miller", 1);
  EXPECT_EQ(db -= "Miller", 0);  // on the second Miller
  EXPECT_EQ(Current(db)->Number, 3);
  EXPECT_EQ(db -= "Miller", 1);  // stepped to Smith and searched again
  EXPECT_EQ(Current(db)->Number, 2);
}

// With one match, every step lands on Smith and the new search returns to Miller, so the answer is
// 1 each time. A loop waiting for 0 would not end here.
TEST_F(EngineTest, PreviousFilterOnASingleMatchSearchesAgainEveryTime) {
  Databasefile& db = OpenWith({{1, "Adams", 0, 0}, {2, "Miller", 0, 0}, {3, "Smith", 0, 0}});
  ASSERT_EQ(db == "Miller", 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(db -= "Miller", 1);
    EXPECT_EQ(SurName(db), "Miller");
  }
}

TEST_F(EngineTest, NumericKeysWalkAsNumbers) {
  Databasefile& db = OpenWith(kAdamsBakerMillerSmith, kSmallKey);
  std::vector<int16_t> smalls;
  // -1 has to come first and 32767 last; an unsigned comparison would put -1 after 32767. The
  // value is passed as int16_t to match the two-byte key.
  for (int found = db >= int16_t{-1}; found == 1; found = db.GetNextFilter(">=", int16_t{-1}))
    smalls.push_back(int16_t{Current(db)->Small});
  EXPECT_EQ(smalls, (std::vector<int16_t>{-1, 7, 40, 32767}));
  EXPECT_EQ(db > int16_t{40}, 1);
  EXPECT_EQ(Current(db)->Small, 32767);

  ASSERT_EQ(db.SetIndex(kRealKey), 1);
  std::vector<double> reals;
  for (int found = db <= 2.5; found == 1; found = db.GetNextFilter("<=", 2.5))
    reals.push_back(double{Current(db)->Real});  // a copy: the member is packed
  EXPECT_EQ(reals, (std::vector<double>{2.5, 0.0, -1.5}));

  ASSERT_EQ(db.SetIndex(kNumberKey), 1);
  // The search runs downward from the largest int32_t, so it finds the highest Number, 4.
  EXPECT_EQ(db < std::numeric_limits<int32_t>::max(), 1);
  EXPECT_EQ(Current(db)->Number, 4);
  EXPECT_EQ(db == int32_t{3}, 1);
  EXPECT_EQ(SurName(db), "Miller");
  // The step from 3 reaches Number 4, which fails the equality.
  EXPECT_EQ(db.GetNextFilter("= ", int32_t{3}), 0);
}

TEST_F(EngineTest, SetIndexKeepsTheRecordAndSwitchesTheKeyPath) {
  Databasefile& db = OpenWith(kAdamsBakerMillerSmith);
  ASSERT_EQ(db == "Baker", 1);  // Number 2
  ASSERT_EQ(db.SetIndex(kNumberKey), 1);
  EXPECT_EQ(db.GetIndex(), kNumberKey);
  EXPECT_EQ(SurName(db), "Baker");
  // The walk goes on from Baker along the new key: Number 2, then 3, then 4.
  ASSERT_EQ(db.GetNext(), 1);
  EXPECT_EQ(Current(db)->Number, 3);  // Miller
  ASSERT_EQ(db.GetNext(), 1);
  EXPECT_EQ(SurName(db), "Smith");

  ASSERT_EQ(db.SetIndex(kSurNameKey), 1);
  // Reaching the end does not lose the position on Smith, so GetPrevious still finds Miller.
  EXPECT_EQ(db.GetNext(), 0);  // Smith is last by surname
  EXPECT_EQ(db.rmstr.result, RM_END_OF_FILE);
  EXPECT_EQ(db.GetPrevious(), 1);
  EXPECT_EQ(SurName(db), "Miller");
}

TEST_F(EngineTest, PositionsLeadBackToTheirRecord) {
  Databasefile& db = OpenWith(kAdamsBakerMillerSmith);
  ASSERT_EQ(db == "Baker", 1);
  std::vector<unsigned char> record(db.rmstr.Databuffer, db.rmstr.Databuffer + 74);
  int32_t position = 0;
  ASSERT_EQ(db.GetRecno(&position), 1);
  // Fetching the position must not disturb the record or its length in the object, so the buffer
  // is compared with the copy taken before.
  EXPECT_EQ(std::vector<unsigned char>(db.rmstr.Databuffer, db.rmstr.Databuffer + 74), record);
  EXPECT_EQ(db.rmstr.Databufferlength, 74);

  ASSERT_EQ(db.GetLast(), 1);
  EXPECT_EQ(SurName(db), "Smith");
  ASSERT_EQ(db.SetRecno(position), 1);
  EXPECT_EQ(SurName(db), "Baker");
  // SetRecno restores the place on the surname key as well as the record: the step from Baker
  // gives Miller, although the object was last on Smith.
  ASSERT_EQ(db.GetNext(), 1);
  EXPECT_EQ(SurName(db), "Miller");
}

// Deletewhere answers 1 even when nothing matches, as long as the file has records. Once "< Zebra"
// has removed Adams and Smith, hasRecords is 0 and the same kind of call answers 0.
TEST_F(EngineTest, DeletionLoopsKeepTheEmptyFlagTrue) {
  Databasefile& db = OpenWith(kAdamsMillerMillerSmith);
  EXPECT_EQ(db.Deletewhere("= ", "Miller"), 1);
  EXPECT_EQ(db.RecCount(), 2);
  EXPECT_EQ(db.Deletewhere("= ", "Miller"), 1);  // nothing left to find
  EXPECT_EQ(db.Deletewhere("< ", "Zebra"), 1);
  EXPECT_EQ(db.RecCount(), 0);
  EXPECT_EQ(db.hasRecords, 0);
  EXPECT_EQ(db.Deletewhere("= ", "Adams"), 0);
  EXPECT_EQ(db.DeleteAll(), 0);
  EXPECT_EQ(db.ALLCHLOR, 1);

  // This destroys the object behind db, so only the new reference may be used from here on.
  OpenWith(kAdamsBakerMillerSmith);
  Databasefile& again = *db_;
  EXPECT_EQ(again.hasRecords, 1);
  while (again == "Baker") again.Delete();
  EXPECT_EQ(again.RecCount(), 3);
  EXPECT_EQ(again.DeleteAll(), 1);
  EXPECT_EQ(again.RecCount(), 0);
  EXPECT_EQ(again.GetFirst(), 0);
  EXPECT_EQ(again.ALLCHLOR, 1);
}

// SetIndex needs a current record, and an empty file has none. The old index stays in force, but
// the reported failure clears ALLCHLOR, after which even Insert answers 0.
TEST_F(EngineTest, KeySwitchWithoutACurrentRecordFails) {
  Databasefile& db = OpenWith({});
  testing::internal::CaptureStdout();
  EXPECT_EQ(db.SetIndex(kNumberKey), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(db.GetIndex(), kSurNameKey);
  EXPECT_EQ(db.rmstr.result, RM_INVALID_POSITIONING);
  EXPECT_NE(out.find("File:stat.cpp Line:"), std::string::npos) << out;
  EXPECT_NE(out.find(" Result:8: Invalid Positioning"), std::string::npos) << out;
  EXPECT_EQ(db.ALLCHLOR, 0);
  EXPECT_EQ(db.Insert(), 0);
}

TEST_F(EngineTest, OpeningAMissingFileIsReported) {
  // The object gets a block of its own so that its destructor also runs while the output is
  // captured.
  std::string missing = dir_ + "/missing.dat";
  testing::internal::CaptureStdout();
  { Databasefile db(missing.c_str(), 0, 0); }
  std::string out = testing::internal::GetCapturedStdout();
  // The 20 is the length of the fixed text before the path: two control characters and the 18
  // characters of "Error in Database:".
  EXPECT_EQ(out.substr(0, 20 + missing.size()), "\a\nError in Database:" + missing);
  EXPECT_NE(out.find(" Result:12: File not found"), std::string::npos) << out;
}

// A transaction over the class: an abort drops the insert, an end keeps
// it, and an end without a transaction is reported with status 38.
TEST_F(EngineTest, TransactionsKeepOrDropTheirChanges) {
  Databasefile& db = OpenWith({{1, "Adams", 1, 1.0}});
  ASSERT_EQ(db.BeginTransaction(), 1);
  // This changes only the buffer; the file gets the record at the Insert below.
  Current(db)->Number = 2;
  strcpy(Current(db)->SurName, "Baker");
  ASSERT_EQ(db.Insert(), 1);
  // The count inside the transaction includes its own insert, and it returns to 1 after the abort.
  EXPECT_EQ(db.RecCount(), 2);
  ASSERT_EQ(db.AbortTransaction(), 1);
  EXPECT_EQ(db.RecCount(), 1);
  ASSERT_EQ(db.BeginTransaction(), 1);
  ASSERT_EQ(db.Insert(), 1);
  ASSERT_EQ(db.EndTransaction(), 1);
  // A fresh object does the counting, so the kept insert is read from the file. Reopen also
  // destroys the object behind db, so the rest of the test goes through db_.
  EXPECT_EQ(Reopen().RecCount(), 2);
  testing::internal::CaptureStdout();
  EXPECT_EQ(db_->EndTransaction(), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("File:transaction.cpp Line:"), std::string::npos) << out;
  EXPECT_NE(out.find(" Result:38: End / Abort Transaction Error"), std::string::npos) << out;
  EXPECT_EQ(db_->ALLCHLOR, 0);
}

}  // namespace
