// object_test.cpp - opening, closing, the operation cycle and statistics.
#include <functional>

#include "rmcall.h"
#include "test_support.h"

namespace {

using Operation = std::function<int(Databasefile&)>;

// The name is more than a label: NeedsRecords looks it up to decide what the empty-file test
// expects.
struct NamedOperation {
  const char* name;
  Operation run;
};

// Every operation that may reach the record manager.
std::vector<NamedOperation> AllOperations() {
  // The lambdas that need an address capture these by value and are mutable, so each writes to its
  // own copy. A capture by reference would dangle once this function has returned.
  int32_t count = 0;
  int16_t length = 0;
  return {
      {"GetFirst", [](Databasefile& d) { return d.GetFirst(); }},
      {"GetLast", [](Databasefile& d) { return d.GetLast(); }},
      {"GetNext", [](Databasefile& d) { return d.GetNext(); }},
      {"GetPrevious", [](Databasefile& d) { return d.GetPrevious(); }},
      {"++", [](Databasefile& d) { return ++d; }},
      {"--", [](Databasefile& d) { return --d; }},
      {"Insert", [](Databasefile& d) { return d.Insert(); }},
      {"Update", [](Databasefile& d) { return d.Update(); }},
      {"Stat", [](Databasefile& d) { return d.Stat(); }},
      {"Reclength", [length](Databasefile& d) mutable { return d.Reclength(&length); }},
      {"RecCount(&)", [count](Databasefile& d) mutable { return d.RecCount(&count); }},
      {"RecCount()", [](Databasefile& d) { return static_cast<int>(d.RecCount()); }},
      {"Find", [](Databasefile& d) { return d.Find("= ", "Smith"); }},
      {"Find bad operator", [](Databasefile& d) { return d.Find("!", "Smith"); }},
      {"GetNextFilter", [](Databasefile& d) { return d.GetNextFilter("= ", int32_t{1}); }},
      {"GetPreviousFilter", [](Databasefile& d) { return d.GetPreviousFilter("> ", 1.0); }},
      {"==", [](Databasefile& d) { return d == int16_t{3}; }},
      {"Delete", [](Databasefile& d) { return d.Delete(); }},
      {"DeleteAll", [](Databasefile& d) { return d.DeleteAll(); }},
      {"Deletewhere", [](Databasefile& d) { return d.Deletewhere("= ", "Smith"); }},
      {"GetRecno", [count](Databasefile& d) mutable { return d.GetRecno(&count); }},
      {"SetRecno", [](Databasefile& d) { return d.SetRecno(7); }},
      {"SetIndex", [](Databasefile& d) { return d.SetIndex(0); }},
      {"BeginTransaction", [](Databasefile& d) { return d.BeginTransaction(); }},
      {"EndTransaction", [](Databasefile& d) { return d.EndTransaction(); }},
      {"AbortTransaction", [](Databasefile& d) { return d.AbortTransaction(); }},
  };
}

// The names must be spelled as in AllOperations. One that is not listed counts as needing no
// records, and the empty-file test then demands that it calls.
bool NeedsRecords(const std::string& name) {
  static const std::vector<std::string> needing = {"GetFirst",
                                                   "GetLast",
                                                   "GetNext",
                                                   "GetPrevious",
                                                   "++",
                                                   "--",
                                                   "Update",
                                                   "Find",
                                                   "Find bad operator",
                                                   "GetNextFilter",
                                                   "GetPreviousFilter",
                                                   "==",
                                                   "Delete",
                                                   "DeleteAll",
                                                   "Deletewhere"};
  for (const auto& n : needing)
    if (n == name) return true;
  return false;
}

using ObjectTest = FakeTest;

TEST_F(ObjectTest, OpenOnAFileWithRecordsReadsStatisticsAndStepsToTheFirstRecord) {
  // The replies are used in call order: the open, three statistics calls, then the get of the
  // first record. Another call in the constructor would shift the rest of the script.
  fake::Answer(fake::Status(0));
  for (int i = 0; i < 3; ++i) fake::Answer(fake::Statistics(64, 3));
  fake::Answer(fake::Record(CustomerRecord(1, "Ann", "Adams"), "Adams"));
  Databasefile db("cust.dat", 1, 2);

  ASSERT_EQ(fake::Ops(), (std::vector<int>{0, 15, 15, 15, 12}));
  const fake::Call& open = fake::Calls()[0];
  EXPECT_EQ(open.key_number, -1);
  EXPECT_EQ(open.data_length, 4096);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(open.key.data())), "cust.dat");
  // "cust.dat" is 8 characters and a NUL, 9 bytes; the other 247 of the key buffer must be zero.
  EXPECT_EQ(std::vector<uint8_t>(open.key.begin() + 9, open.key.end()),
            std::vector<uint8_t>(256 - 9, 0));
  for (size_t i = 1; i < 5; ++i) EXPECT_EQ(fake::Calls()[i].pos_block, open.pos_block);
  EXPECT_EQ(fake::Calls()[3].data_length, 4096);  // RecCount sets the full length
  EXPECT_EQ(fake::Calls()[4].key_number, 2);
  EXPECT_EQ(db.Fileopen, 1);
  EXPECT_EQ(db.ALLCHLOR, 1);
  EXPECT_EQ(db.hasRecords, 1);
  EXPECT_EQ(db.reclength, 64);
  EXPECT_EQ(db.file.Records, 3);
  EXPECT_EQ(db.GetIndex(), 2);
  EXPECT_EQ(db.rmstr.Databufferlength, 64);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(db.rmstr.Databuffer + 34)), "Adams");
  EXPECT_STREQ(db.Databasename, "cust.dat");
  EXPECT_STREQ(db.rmstr.Databasefilename, "cust.dat");
  EXPECT_EQ(db.rmstr.Recordpointer, db.rmstr.Databuffer);
}

TEST_F(ObjectTest, OpenOnAnEmptyFileRefusesGetsButInserts) {
  auto db = Open(0);
  EXPECT_EQ(db->hasRecords, 0);
  EXPECT_EQ(db->rmstr.Databufferlength, 4096);
  // With hasRecords 0 these answer 0 before any call is made. The insert below sets hasRecords to
  // 1, after which GetFirst gets through to an unscripted status 0.
  EXPECT_EQ(db->GetFirst(), 0);
  EXPECT_EQ(db->GetNext(), 0);
  EXPECT_EQ(db->Update(), 0);
  EXPECT_TRUE(fake::Calls().empty());

  EXPECT_EQ(db->Insert(), 1);
  EXPECT_EQ(fake::Ops(), std::vector<int>{2});
  EXPECT_EQ(fake::Calls()[0].data_length, 4096);
  EXPECT_EQ(db->hasRecords, 1);
  EXPECT_EQ(db->GetFirst(), 1);
}

TEST_F(ObjectTest, FailedOpenLeavesAnObjectThatNeverCallsAgain) {
  struct Case {
    int status;
    // Empty for status 9, which is not reported even here, though the object is as unusable as
    // after the others.
    std::string report;
  } cases[] = {
      {12, ExpectedReport("cust.dat", "dbfile.cpp", 12, "File not found")},
      {20, ExpectedReport("cust.dat", "dbfile.cpp", 20, "Record Manager inactive")},
      {9, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    fake::Reset();
    fake::Answer(fake::Status(c.status));
    CapturedOutput out;
    {
      // The inner block ends the object's life before the checks below, so a report or a close
      // from the destructor would show up in them.
      Databasefile db("cust.dat", 0, 2);
      EXPECT_EQ(db.Fileopen, 0);
      EXPECT_EQ(db.ALLCHLOR, 0);
      EXPECT_EQ(db.GetIndex(), 2);
      for (const NamedOperation& op : AllOperations()) EXPECT_EQ(op.run(db), 0) << op.name;
    }
    EXPECT_EQ(WithoutLines(out.Text()), c.report);
    EXPECT_EQ(fake::Ops(), std::vector<int>{0});  // no close either
  }
}

TEST_F(ObjectTest, NamesThatDoNotFitAreRefusedWithoutACall) {
  // 99 characters is the longest name accepted. A name of 100 is refused with status 11 before any
  // call, and Databasename keeps its first 99 characters, which is why shown is fits for it. A
  // null name is refused alike and shown as empty.
  const std::string fits(99, 'n');
  const std::string too_long(100, 'n');

  fake::Answer(fake::Status(12));
  CapturedOutput out;
  { Databasefile db(fits.c_str(), 0, 0); }
  EXPECT_EQ(WithoutLines(out.Text()), ExpectedReport(fits, "dbfile.cpp", 12, "File not found"));
  ASSERT_EQ(fake::Ops(), std::vector<int>{0});
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(fake::Calls()[0].key.data())), fits);

  fake::Reset();
  for (const char* name : {too_long.c_str(), static_cast<const char*>(nullptr)}) {
    CapturedOutput refused;
    Databasefile db(name, 0, 0);
    std::string shown = name ? fits : "";
    EXPECT_EQ(WithoutLines(refused.Text()),
              ExpectedReport(shown, "dbfile.cpp", 11, "Invalid Filename"));
    EXPECT_EQ(db.ALLCHLOR, 0);
    EXPECT_EQ(db.Fileopen, 0);
    EXPECT_EQ(std::string(db.Databasename), shown);
  }
  EXPECT_TRUE(fake::Calls().empty());
}

TEST_F(ObjectTest, PlainOperationsSaveTheBlockAndCallWithTheirCode) {
  struct Case {
    const char* name;
    Operation run;
    int op;
  } cases[] = {
      {"GetFirst", [](Databasefile& d) { return d.GetFirst(); }, RM_OP_GET_FIRST},
      {"GetLast", [](Databasefile& d) { return d.GetLast(); }, RM_OP_GET_LAST},
      {"GetNext", [](Databasefile& d) { return d.GetNext(); }, RM_OP_GET_NEXT},
      {"GetPrevious", [](Databasefile& d) { return d.GetPrevious(); }, RM_OP_GET_PREVIOUS},
      {"++", [](Databasefile& d) { return ++d; }, RM_OP_GET_NEXT},
      {"--", [](Databasefile& d) { return --d; }, RM_OP_GET_PREVIOUS},
      {"Insert", [](Databasefile& d) { return d.Insert(); }, RM_OP_INSERT},
      {"Update", [](Databasefile& d) { return d.Update(); }, RM_OP_UPDATE},
      {"BeginTransaction", [](Databasefile& d) { return d.BeginTransaction(); },
       RM_OP_BEGIN_TRANSACTION},
      {"EndTransaction", [](Databasefile& d) { return d.EndTransaction(); }, RM_OP_END_TRANSACTION},
      {"AbortTransaction", [](Databasefile& d) { return d.AbortTransaction(); },
       RM_OP_ABORT_TRANSACTION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    auto db = Open(5, 1);
    db->rmstr.Databufferlength = 64;
    // This snapshot is taken before the call and compared with savermstr after it: the operation
    // must copy the whole block aside first, and only then change rmstr.
    std::vector<uint8_t> before = Bytes(db->rmstr);
    fake::Answer(fake::Record(CustomerRecord(9, "Bob", "Baker"), "Baker"));
    EXPECT_EQ(c.run(*db), 1);
    ASSERT_EQ(fake::Ops(), std::vector<int>{c.op});
    EXPECT_EQ(fake::Calls()[0].key_number, 1);
    EXPECT_EQ(fake::Calls()[0].data_length, 64);
    EXPECT_EQ(fake::Calls()[0].pos_block, db->rmstr.posblock);
    EXPECT_EQ(fake::Calls()[0].data,
              std::vector<uint8_t>(db->savermstr.Databuffer, db->savermstr.Databuffer + 4096));
    EXPECT_EQ(Bytes(db->savermstr), before);
    EXPECT_EQ(db->rmstr.OPCode, c.op);
    // The reply's key lands in rmstr, while savermstr still holds the state before the call.
    EXPECT_STREQ(reinterpret_cast<const char*>(db->rmstr.Keybuffer), "Baker");
  }
}

TEST_F(ObjectTest, EndOfFileIsQuietAndTheObjectStaysUsable) {
  auto db = Open(1);
  // Status 9 ends a walk without being a failure: the get answers 0, but nothing is printed and
  // ALLCHLOR stays 1, so the next operation still calls. That one is unscripted and answers 1.
  fake::Answer(fake::Status(9));
  CapturedOutput out;
  EXPECT_EQ(db->GetNext(), 0);
  EXPECT_EQ(db->rmstr.result, 9);
  EXPECT_EQ(db->ALLCHLOR, 1);
  EXPECT_EQ(db->GetPrevious(), 1);
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(fake::Ops(), (std::vector<int>{6, 7}));
}

TEST_F(ObjectTest, AfterAReportedFailureNothingCallsButTheDestructorCloses) {
  auto db = Open(3);
  Break(*db);
  // A reported failure has to leave every later operation without effect: each answers 0, makes no
  // call and does not touch a byte of rmstr.
  std::vector<uint8_t> before = Bytes(db->rmstr);
  for (const NamedOperation& op : AllOperations()) EXPECT_EQ(op.run(*db), 0) << op.name;
  EXPECT_TRUE(fake::Calls().empty());
  EXPECT_EQ(Bytes(db->rmstr), before);
  // The file is still open after a failure in mid-use, so the destructor closes it, unlike after a
  // failed open.
  db.reset();
  EXPECT_EQ(fake::Ops(), std::vector<int>{RM_OP_CLOSE});
}

TEST_F(ObjectTest, OnAnEmptyFileOnlyOperationsThatNeedNoRecordsCall) {
  for (const NamedOperation& op : AllOperations()) {
    SCOPED_TRACE(op.name);
    fake::Reset();
    // Each operation needs an object of its own. Insert sets hasRecords to 1, and on a shared
    // object the operations after it would then be let through.
    auto db = Open(0);
    std::vector<uint8_t> before = Bytes(db->rmstr);
    CapturedOutput out;
    op.run(*db);
    out.Text();
    if (NeedsRecords(op.name)) {
      EXPECT_TRUE(fake::Calls().empty());
      EXPECT_EQ(Bytes(db->rmstr), before);
    } else {
      EXPECT_FALSE(fake::Calls().empty());
    }
  }
}

TEST_F(ObjectTest, DestructorClosesAndReportsAFailingClose) {
  auto db = Open(0);
  fake::Answer(fake::Status(17));
  CapturedOutput out;
  db.reset();
  EXPECT_EQ(fake::Ops(), std::vector<int>{RM_OP_CLOSE});
  EXPECT_EQ(WithoutLines(out.Text()), ExpectedReport("cust.dat", "dbfile.cpp", 17, "Close Error"));
}

// The statistics operations, with a current record and a previous status
// of 9 that must survive them.
struct StatisticsCase {
  const char* name;
  std::function<int(Databasefile&, int32_t*, int16_t*)> run;
  // True for the two RecCount forms, which send the full 4096 bytes as data length; the others
  // send the length already in the block.
  bool sets_full_length;
};

std::vector<StatisticsCase> StatisticsOperations() {
  return {
      {"Stat", [](Databasefile& d, int32_t*, int16_t*) { return d.Stat(); }, false},
      {"Reclength", [](Databasefile& d, int32_t*, int16_t* l) { return d.Reclength(l); }, false},
      {"RecCount(&)", [](Databasefile& d, int32_t* n, int16_t*) { return d.RecCount(n); }, true},
      {"RecCount()",
       [](Databasefile& d, int32_t* n, int16_t*) {
         // This form returns the count itself, and 0 on failure. The wrapper turns that into the 1
         // or 0 of the others and leaves *n alone on 0, so the check for -5 holds for it too.
         int32_t count = d.RecCount();
         if (count != 0) *n = count;
         return count != 0 ? 1 : 0;
       },
       true},
  };
}

TEST_F(ObjectTest, StatisticsRestoreTheWholeCallBlock) {
  for (const StatisticsCase& c : StatisticsOperations()) {
    for (int status : {0, 22}) {
      SCOPED_TRACE(std::string(c.name) + " status " + std::to_string(status));
      fake::Reset();
      auto db = Open(3);
      // Leaves 9 as the last status, so that the comparison of the whole block also shows whether
      // the result field is put back.
      fake::Answer(fake::Status(9));
      db->GetNext();
      fake::ClearCalls();
      db->rmstr.Databufferlength = 64;
      // These operations set the length to 4096 themselves. Starting from that value keeps the
      // whole-block comparison independent of whether 64 would be put back.
      if (c.sets_full_length) db->rmstr.Databufferlength = 4096;
      std::vector<uint8_t> before = Bytes(db->rmstr);

      fake::Reply stats = fake::Statistics(70, 12, status);
      // The reply overwrites the length, the key and the position block. If it left them as they
      // are, a missing restore of these parts would go unseen.
      stats.data_length = 400;
      stats.key = {'x', 'y'};
      stats.pos = {0xEE, 0xEE};
      fake::Answer(stats);
      // Marks that no scripted answer has: still being -5 after status 22 proves that a failing
      // call delivers nothing.
      int32_t count = -5;
      int16_t length = -5;
      CapturedOutput out;
      int answer = c.run(*db, &count, &length);

      ASSERT_EQ(fake::Ops(), std::vector<int>{RM_OP_STAT});
      EXPECT_EQ(fake::Calls()[0].data_length, c.sets_full_length ? 4096 : 64);
      EXPECT_EQ(Bytes(db->rmstr), before);
      EXPECT_EQ(db->file.Recordlength, 70);  // copied whatever the status
      EXPECT_EQ(db->file.Records, 12);
      if (status == 0) {
        EXPECT_EQ(answer, 1);
        EXPECT_EQ(out.Text(), "");
        EXPECT_EQ(db->ALLCHLOR, 1);
        if (std::string(c.name) == "Reclength") {
          EXPECT_EQ(length, 70);
        }
        if (c.sets_full_length) {
          EXPECT_EQ(count, 12);
        }
      } else {
        EXPECT_EQ(answer, 0);
        EXPECT_EQ(WithoutLines(out.Text()),
                  ExpectedReport("cust.dat", "stat.cpp", 22, "Databuffer length"));
        EXPECT_EQ(db->ALLCHLOR, 0);
        EXPECT_EQ(count, -5);
        EXPECT_EQ(length, -5);
      }
    }
  }
}

TEST_F(ObjectTest, AFailingStatisticsCallDuringOpenIsReportedAndUndone) {
  fake::Answer(fake::Status(0));
  // The reply carries a length of 64 and 3 records along with the failing status. Neither may show
  // in the object: reclength and hasRecords stay 0, and the constructor makes no further call.
  fake::Answer(fake::Statistics(64, 3, 22));
  CapturedOutput out;
  Databasefile db("cust.dat", 0, 2);
  EXPECT_EQ(WithoutLines(out.Text()),
            ExpectedReport("cust.dat", "stat.cpp", 22, "Databuffer length"));
  EXPECT_EQ(fake::Ops(), (std::vector<int>{0, 15}));
  EXPECT_EQ(db.reclength, 0);
  EXPECT_EQ(db.hasRecords, 0);
  // A failing statistics call during the open does not switch the object off, in contrast to the
  // same status on a later Stat, which leaves ALLCHLOR at 0.
  EXPECT_EQ(db.ALLCHLOR, 1);
  EXPECT_EQ(db.Insert(), 1);
  EXPECT_EQ(db.hasRecords, 1);
}

TEST_F(ObjectTest, SmallHelpersMakeNoCall) {
  auto db = Open(1);
  EXPECT_EQ(db->DoDataExchange('r'), 1);
  const unsigned char bytes[] = {1, 2, 255, 0, 7};
  int32_t sum = -1;
  db->bytesumme(&sum, bytes, 5);
  // 1 + 2 + 255 + 0 + 7 = 265, so bytes count as unsigned; a signed 255 would add -1 and give 9.
  EXPECT_EQ(sum, 265);
  // A length of 0 must store 0 and not leave the 265 from before.
  db->bytesumme(&sum, bytes, 0);
  EXPECT_EQ(sum, 0);
  EXPECT_TRUE(fake::Calls().empty());
}

}  // namespace
