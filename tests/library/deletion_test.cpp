// deletion_test.cpp - Delete, DeleteAll and Deletewhere against the scripted
// record manager: which calls they make and how hasRecords follows the count.
#include "rmcall.h"
#include "test_support.h"

namespace {

using DeletionTest = FakeTest;

// A successful Delete makes two calls, the delete and then a statistics call, and sets hasRecords
// from the count that comes back. Here the count is 0, so the flag drops.
TEST_F(DeletionTest, DeletingTheLastRecordClearsHasRecords) {
  auto db = Open(1);
  fake::Answer(fake::Status(0));
  fake::Answer(fake::Statistics(64, 0));
  EXPECT_EQ(db->Delete(), 1);
  EXPECT_EQ(fake::Ops(), (std::vector<int>{RM_OP_DELETE, RM_OP_STAT}));
  EXPECT_EQ(fake::Calls()[1].data_length, 4096);
  EXPECT_EQ(db->rmstr.Databufferlength, 4096);
  EXPECT_EQ(db->rmstr.OPCode, RM_OP_DELETE);  // the statistics call is undone
  EXPECT_EQ(db->hasRecords, 0);

  // With hasRecords at 0, reads and deletions answer 0 without calling the record manager. Insert
  // must still go through, since it is what raises the flag again; its call has no scripted reply
  // and so gets RM_OK.
  fake::ClearCalls();
  EXPECT_EQ(db->GetFirst(), 0);
  EXPECT_EQ(db->Find("= ", "Adams"), 0);
  EXPECT_EQ(db->Deletewhere("= ", "Adams"), 0);
  EXPECT_EQ(db->Delete(), 0);
  EXPECT_EQ(db->DeleteAll(), 0);
  EXPECT_TRUE(fake::Calls().empty());
  EXPECT_EQ(db->Insert(), 1);
  EXPECT_EQ(db->hasRecords, 1);
}

// Status 8 on the delete itself ends the method after one call, so no statistics reply is
// scripted.
TEST_F(DeletionTest, AFailingDeleteIsReportedAndSkipsTheCount) {
  auto db = Open(2);
  fake::Answer(fake::Status(8));
  CapturedOutput out;
  EXPECT_EQ(db->Delete(), 0);
  EXPECT_EQ(WithoutLines(out.Text()),
            ExpectedReport("cust.dat", "modify.cpp", 8, "Invalid Positioning"));
  EXPECT_EQ(fake::Ops(), std::vector<int>{RM_OP_DELETE});
  EXPECT_EQ(db->rmstr.result, 8);
  // The refused count stays 0, which takes the file for empty.
  EXPECT_EQ(db->hasRecords, 0);
}

// The answer reflects the delete alone. The scripted statistics carry a count of 1 but status 2,
// so the count is not taken: hasRecords is 0 and ALLCHLOR records the failure.
TEST_F(DeletionTest, ADeletionWhoseCountFailsStillAnswersOne) {
  auto db = Open(2);
  fake::Answer(fake::Status(0));
  fake::Answer(fake::Statistics(64, 1, 2));
  CapturedOutput out;
  EXPECT_EQ(db->Delete(), 1);
  EXPECT_EQ(WithoutLines(out.Text()), ExpectedReport("cust.dat", "stat.cpp", 2, "I/O Error"));
  EXPECT_EQ(db->hasRecords, 0);
  EXPECT_EQ(db->ALLCHLOR, 0);
}

// Each round is count (15), get first (12), delete (4) and the delete's own count (15). Two
// records take two rounds, and a last count of 0 ends the loop, which makes nine calls.
TEST_F(DeletionTest, DeleteAllCountsBeforeEveryDeletion) {
  auto db = Open(2);
  fake::Answer(fake::Statistics(64, 2));
  fake::Answer(fake::Status(0));          // GetFirst
  fake::Answer(fake::Status(0));          // Delete
  fake::Answer(fake::Statistics(64, 1));  // Delete's count
  fake::Answer(fake::Statistics(64, 1));
  fake::Answer(fake::Status(0));
  fake::Answer(fake::Status(0));
  fake::Answer(fake::Statistics(64, 0));
  fake::Answer(fake::Statistics(64, 0));
  EXPECT_EQ(db->DeleteAll(), 1);
  EXPECT_EQ(fake::Ops(), (std::vector<int>{15, 12, 4, 15, 15, 12, 4, 15, 15}));
  EXPECT_EQ(db->hasRecords, 0);
}

// The failing count ends the loop before its first read, yet the answer is 1. ALLCHLOR is what
// tells this from a file that was emptied.
TEST_F(DeletionTest, DeleteAllWhoseFirstCountFailsAnswersOneWithRecordsLeft) {
  auto db = Open(2);
  fake::Answer(fake::Statistics(64, 2, 2));
  CapturedOutput out;
  EXPECT_EQ(db->DeleteAll(), 1);
  EXPECT_EQ(WithoutLines(out.Text()), ExpectedReport("cust.dat", "stat.cpp", 2, "I/O Error"));
  EXPECT_EQ(fake::Ops(), std::vector<int>{RM_OP_STAT});
  EXPECT_EQ(db->ALLCHLOR, 0);
}

// Each round is a search (5), a delete (4) and a count (15). The scripted counts 2 and 1 keep
// hasRecords at 1, so the third search is still sent and its status 4 ends the loop.
TEST_F(DeletionTest, DeletewhereSearchesAgainBeforeEveryDeletion) {
  auto db = Open(3);
  for (int i = 0; i < 2; ++i) {
    fake::Answer(fake::Record(CustomerRecord(i, "Sam", "Smith"), "Smith"));
    fake::Answer(fake::Status(0));
    fake::Answer(fake::Statistics(64, 2 - i));
  }
  fake::Answer(fake::Status(4));
  EXPECT_EQ(db->Deletewhere("= ", "Smith"), 1);
  EXPECT_EQ(fake::Ops(), (std::vector<int>{5, 4, 15, 5, 4, 15, 5}));
  EXPECT_EQ(db->hasRecords, 1);
}

TEST_F(DeletionTest, DeletewhereAnswersOneWheneverItsSearchFails) {
  auto db = Open(3);
  fake::Answer(fake::Status(4));
  EXPECT_EQ(db->Deletewhere("= ", "Nobody"), 1);
  EXPECT_EQ(fake::Ops(), std::vector<int>{RM_OP_GET_EQUAL});

  // An unknown operator is refused with 99 before any call is made. The loop sees only a failed
  // search and answers 1, but the object is disabled, so the next Deletewhere answers 0.
  fake::ClearCalls();
  CapturedOutput out;
  EXPECT_EQ(db->Deletewhere("!", int16_t{1}), 1);
  EXPECT_EQ(WithoutLines(out.Text()),
            ExpectedReport("cust.dat", "find.cpp", 99, "Invalid Operator"));
  EXPECT_TRUE(fake::Calls().empty());
  EXPECT_EQ(db->Deletewhere("= ", 1.0), 0);  // unusable now
}

// Unlike a failed search, a failed delete makes the answer 0.
TEST_F(DeletionTest, DeletewhereAnswersZeroWhenADeleteFails) {
  auto db = Open(3);
  fake::Answer(fake::Record(CustomerRecord(1, "Sam", "Smith"), "Smith"));
  fake::Answer(fake::Status(69));
  CapturedOutput out;
  EXPECT_EQ(db->Deletewhere(">=", "Smith"), 0);
  EXPECT_EQ(WithoutLines(out.Text()), ExpectedReport("cust.dat", "modify.cpp", 69, "Conflict"));
}

}  // namespace
