// operations_test.cpp - every operation's main path, currency, duplicate
// order, and the statuses each operation answers, through RMCALL.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "rm_test_support.h"

namespace recfile {
namespace test {
namespace {

// Exercises the record manager on a small people file that SetUp creates and opens anew for each
// test, with db_ as the main open. Tests insert records, take a position with a get, then check
// what steps, updates and deletes do from there. The current record carries over from one call to
// the next, so the order of calls inside a test is part of what it checks, and an extra get would
// change later expectations. Some tests add a second Caller on the same path to provoke locks and
// conflicts, and others build their own files in dir_.
class OperationsTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes googletest skip the test body but still run TearDown.
  void SetUp() override {
    path_ = dir_.File("people.dat");
    ASSERT_EQ(CreateFile(path_, PeopleLayout()), RM_OK);
    ASSERT_EQ(db_.Open(path_), RM_OK);
  }
  // The status is ignored, so a test may end with db_ already closed.
  void TearDown() override { db_.Close(); }

  // Inserts the standard people: groups 10, 20, 20, 30 with ids 1..4.
  void InsertPeople() {
    // Ids follow insertion order, not group order: group 10 has id 2 and group 20 starts with id
    // 1. A walk by group thus differs from a walk by id, and reading along the wrong key shows up.
    ASSERT_EQ(db_.Insert(Person(20, "bob", 1)), RM_OK);
    ASSERT_EQ(db_.Insert(Person(10, "amy", 2)), RM_OK);
    ASSERT_EQ(db_.Insert(Person(20, "cat", 3)), RM_OK);
    ASSERT_EQ(db_.Insert(Person(30, "dan", 4)), RM_OK);
  }

  // Ids met walking key k from first to last, and from last to first.
  std::vector<int32_t> Walk(int16_t k, bool forward = true) {
    // Moves db_'s current record and overwrites its buffers, so a caller must position again
    // before it steps, updates or deletes.
    std::vector<int32_t> ids;
    int status = db_.Get(forward ? RM_OP_GET_FIRST : RM_OP_GET_LAST, k);
    while (status == RM_OK) {
      ids.push_back(IdOf(db_));
      status = db_.Get(forward ? RM_OP_GET_NEXT : RM_OP_GET_PREVIOUS, k);
    }
    // The loop stops at whatever status is not RM_OK; this check tells a proper end from a failure
    // halfway. EXPECT is used because ASSERT cannot appear in a function that returns a value.
    EXPECT_EQ(status, RM_END_OF_FILE);
    return ids;
  }

  // Members are destroyed in reverse order, so db_ goes before the directory that holds its file.
  TempDir dir_;
  std::string path_;
  Caller db_;
};

using Ids = std::vector<int32_t>;

TEST_F(OperationsTest, StepsAlongEveryKeyInBothDirections) {
  InsertPeople();
  EXPECT_EQ(Walk(0), (Ids{2, 1, 3, 4}));  // duplicates of 20 in insertion order
  // Exactly the forward order reversed, so the run of 20 is also met newest first: 3, then 1.
  EXPECT_EQ(Walk(0, false), (Ids{4, 3, 1, 2}));
  EXPECT_EQ(Walk(1), (Ids{2, 1, 3, 4}));  // amy bob cat dan
  EXPECT_EQ(Walk(2), (Ids{1, 2, 3, 4}));
}

TEST_F(OperationsTest, GetsDeliverTheRecordItsLengthAndItsKey) {
  InsertPeople();
  const int32_t group = 20;
  // Two records have group 20; an equal search lands on the first of the run, bob, and not on cat.
  ASSERT_EQ(db_.Get(RM_OP_GET_EQUAL, 0, &group, 4), RM_OK);
  EXPECT_EQ(db_.length, kRecordLength);
  EXPECT_EQ(std::vector<uint8_t>(db_.data.begin(), db_.data.begin() + kRecordLength),
            Person(20, "bob", 1));
  ASSERT_EQ(db_.Get(RM_OP_GET_FIRST, 1), RM_OK);
  // The key buffer receives the key's bytes from the record, all 12.
  std::vector<uint8_t> name(12, 0);
  std::memcpy(name.data(), "amy", 3);
  EXPECT_EQ(std::vector<uint8_t>(db_.key.begin(), db_.key.begin() + 12), name);
}

TEST_F(OperationsTest, SearchesFindTheRightRecordForEachRelation) {
  InsertPeople();
  struct Case {
    int16_t op;
    int32_t value;
    int status;
    // Compared only when the search succeeds; the 0 in the failing rows is a filler.
    int32_t id;
  };
  // Along key 0 the ids stand as 10:2, 20:1, 20:3, 30:4. Searches upward land on the first record
  // of a run and searches downward on the last, so for 20 greater-or-equal gives id 1 but
  // less-or-equal gives id 3. The strict forms skip the whole run: greater gives 4 and less gives
  // 2.
  const Case cases[] = {
      {RM_OP_GET_EQUAL, 20, RM_OK, 1},
      {RM_OP_GET_EQUAL, 15, RM_KEY_NOT_FOUND, 0},
      {RM_OP_GET_GREATER, 20, RM_OK, 4},
      {RM_OP_GET_GREATER, 5, RM_OK, 2},
      {RM_OP_GET_GREATER, 30, RM_KEY_NOT_FOUND, 0},
      {RM_OP_GET_GREATER_OR_EQUAL, 20, RM_OK, 1},
      {RM_OP_GET_GREATER_OR_EQUAL, 11, RM_OK, 1},
      {RM_OP_GET_GREATER_OR_EQUAL, 31, RM_KEY_NOT_FOUND, 0},
      {RM_OP_GET_LESS, 20, RM_OK, 2},
      {RM_OP_GET_LESS, 10, RM_KEY_NOT_FOUND, 0},
      {RM_OP_GET_LESS, 99, RM_OK, 4},
      {RM_OP_GET_LESS_OR_EQUAL, 20, RM_OK, 3},
      {RM_OP_GET_LESS_OR_EQUAL, 25, RM_OK, 3},
      {RM_OP_GET_LESS_OR_EQUAL, 9, RM_KEY_NOT_FOUND, 0},
  };
  for (const Case& c : cases) {
    const int status = db_.Get(c.op, 0, &c.value, 4);
    EXPECT_EQ(status, c.status) << "op " << c.op << " value " << c.value;
    if (status == RM_OK) {
      EXPECT_EQ(IdOf(db_), c.id) << "op " << c.op << " value " << c.value;
    }
  }
}

TEST_F(OperationsTest, AFailedGetChangesNothing) {
  InsertPeople();
  const int32_t group = 20;
  ASSERT_EQ(db_.Get(RM_OP_GET_EQUAL, 0, &group, 4), RM_OK);
  const Caller before = db_;
  const int32_t missing = 15;
  // The search value is put in the buffer by hand and sent with Call, so key_before holds exactly
  // what the failing get was given.
  std::memcpy(db_.key.data(), &missing, 4);
  const auto key_before = db_.key;
  ASSERT_EQ(db_.Call(RM_OP_GET_EQUAL, 0), RM_KEY_NOT_FOUND);
  EXPECT_EQ(db_.data, before.data);
  EXPECT_EQ(db_.length, before.length);
  EXPECT_EQ(db_.key, key_before);
  ASSERT_EQ(db_.Get(RM_OP_GET_NEXT, 0), RM_OK);  // still stepping from id 1
  EXPECT_EQ(IdOf(db_), 3);
  ASSERT_EQ(db_.Get(RM_OP_GET_LAST, 0), RM_OK);
  const auto data_at_end = db_.data;
  // A successful get would store kRecordLength here, so an odd value shows whether the failed step
  // touched it.
  db_.length = 1234;
  ASSERT_EQ(db_.Call(RM_OP_GET_NEXT, 0), RM_END_OF_FILE);
  EXPECT_EQ(db_.data, data_at_end);
  EXPECT_EQ(db_.length, 1234);
  // Running off the end leaves dan, the last record, current. The step back therefore gives cat,
  // id 3, and not dan again.
  ASSERT_EQ(db_.Get(RM_OP_GET_PREVIOUS, 0), RM_OK);
  EXPECT_EQ(IdOf(db_), 3);
}

TEST_F(OperationsTest, StepsNeedACurrentRecordOnTheSameKey) {
  // No get has been made on this open yet, so there is nothing to step from.
  EXPECT_EQ(db_.Get(RM_OP_GET_NEXT, 0), RM_INVALID_POSITIONING);
  EXPECT_EQ(db_.Get(RM_OP_GET_FIRST, 0), RM_END_OF_FILE);  // empty file
  InsertPeople();
  EXPECT_EQ(db_.Get(RM_OP_GET_FIRST, 1), RM_OK);
  EXPECT_EQ(db_.Get(RM_OP_GET_NEXT, 0), RM_DIFFERENT_KEY_NUMBER);
  EXPECT_EQ(db_.Get(RM_OP_GET_PREVIOUS, 2), RM_DIFFERENT_KEY_NUMBER);
  // The two refused steps left amy current on key 1, so the next name is bob, id 1.
  EXPECT_EQ(db_.Get(RM_OP_GET_NEXT, 1), RM_OK);
  EXPECT_EQ(IdOf(db_), 1);
}

TEST_F(OperationsTest, InsertMakesTheNewRecordCurrentAndFillsTheKeyBuffer) {
  InsertPeople();
  db_.length = 4096;
  // The key number 0 makes the new record current on key 0, which the steps below depend on.
  ASSERT_EQ(db_.Insert(Person(20, "eve", 5), 0), RM_OK);
  EXPECT_EQ(db_.length, RM_MAX_RECORD);  // unchanged
  int32_t key;
  std::memcpy(&key, db_.key.data(), 4);
  EXPECT_EQ(key, 20);
  ASSERT_EQ(db_.Get(RM_OP_GET_PREVIOUS, 0), RM_OK);  // the newest duplicate is last in its run
  EXPECT_EQ(IdOf(db_), 3);
  // Group order is now 2, 1, 3, 5, 4. From cat the first step returns to eve, id 5, and the second
  // leaves the run for dan, id 4.
  ASSERT_EQ(db_.Get(RM_OP_GET_NEXT, 0), RM_OK);
  ASSERT_EQ(db_.Get(RM_OP_GET_NEXT, 0), RM_OK);
  EXPECT_EQ(IdOf(db_), 4);
}

TEST_F(OperationsTest, UpdateMovesAChangedKeyToTheEndOfItsNewRun) {
  InsertPeople();
  // Gives group 30 two records, 4 then 5, so that bob arriving third proves he joins the end of
  // the run and not its start.
  ASSERT_EQ(db_.Insert(Person(30, "eve", 5)), RM_OK);
  const int32_t group = 20;
  ASSERT_EQ(db_.Get(RM_OP_GET_EQUAL, 0, &group, 4), RM_OK);  // bob, id 1
  ASSERT_EQ(db_.Update(Person(30, "bob", 1)), RM_OK);
  EXPECT_EQ(Walk(0), (Ids{2, 3, 4, 5, 1}));
  EXPECT_EQ(Walk(1), (Ids{2, 1, 3, 4, 5}));  // its other keys keep their places
  // The updated record stays current at its new place.
  ASSERT_EQ(db_.Get(RM_OP_GET_EQUAL, 0, &group, 4), RM_OK);  // cat, id 3
  // Writing back the same group must not move cat within the order, so the next record is still
  // dan, id 4.
  ASSERT_EQ(db_.Update(Person(20, "cat", 3)), RM_OK);        // no key change
  ASSERT_EQ(db_.Get(RM_OP_GET_NEXT, 0), RM_OK);
  EXPECT_EQ(IdOf(db_), 4);
  // Dan moves from group 30 to 5, in front of everyone. The next step goes to amy, id 2, which it
  // could not do from dan's old place near the end.
  ASSERT_EQ(db_.Update(Person(5, "dan", 4)), RM_OK);
  EXPECT_EQ(db_.Get(RM_OP_GET_NEXT, 0), RM_OK);
  EXPECT_EQ(IdOf(db_), 2);
}

TEST_F(OperationsTest, AfterDeleteStepsContinueFromWhereTheRecordStood) {
  InsertPeople();
  const int32_t group = 20;
  ASSERT_EQ(db_.Get(RM_OP_GET_EQUAL, 0, &group, 4), RM_OK);  // id 1
  ASSERT_EQ(db_.Call(RM_OP_DELETE, 0), RM_OK);
  // The gap left by bob still serves as a place to step from, but there is no record in it to
  // delete, update or ask the position of.
  EXPECT_EQ(db_.Call(RM_OP_DELETE, 0), RM_INVALID_POSITIONING);
  EXPECT_EQ(db_.Update(Person(20, "bob", 1)), RM_INVALID_POSITIONING);
  EXPECT_EQ(db_.Position(), -1);
  // Copying the Caller lets both directions be tried from the same gap: back to amy, id 2, and on
  // to cat, id 3.
  Caller copy = db_;
  ASSERT_EQ(copy.Get(RM_OP_GET_PREVIOUS, 0), RM_OK);
  EXPECT_EQ(IdOf(copy), 2);
  ASSERT_EQ(db_.Get(RM_OP_GET_NEXT, 0), RM_OK);  // the copy's block names the same open
  EXPECT_EQ(IdOf(db_), 3);
  EXPECT_EQ(Walk(0), (Ids{2, 3, 4}));
  EXPECT_EQ(db_.Records(), 3);
}

TEST_F(OperationsTest, PositionsAreStableAndLeadBackOnAnyKey) {
  InsertPeople();
  const int32_t id = 3;
  ASSERT_EQ(db_.Get(RM_OP_GET_EQUAL, 2, &id, 4), RM_OK);
  const int32_t position = db_.Position();
  ASSERT_GE(position, 1);
  // First by group is amy, id 2, so the record whose position was noted is not the one deleted.
  ASSERT_EQ(db_.Get(RM_OP_GET_FIRST, 0), RM_OK);
  ASSERT_EQ(db_.Call(RM_OP_DELETE, 0), RM_OK);  // another record goes
  // Reads by position and takes up key 1 as the current key, although the position was noted while
  // on key 2.
  ASSERT_EQ(db_.GetDirect(position, 1), RM_OK);
  EXPECT_EQ(IdOf(db_), 3);
  EXPECT_EQ(db_.Position(), position);
  ASSERT_EQ(db_.Get(RM_OP_GET_NEXT, 1), RM_OK);  // current on key 1 now: cat, then dan
  EXPECT_EQ(IdOf(db_), 4);
  EXPECT_EQ(db_.GetDirect(0, 0), RM_INVALID_RECORD_ADDRESS);
  EXPECT_EQ(db_.GetDirect(-7, 0), RM_INVALID_RECORD_ADDRESS);
  EXPECT_EQ(db_.GetDirect(position + 100, 0), RM_INVALID_RECORD_ADDRESS);
  // Positions are never reused, so a deleted record's position stays empty.
  ASSERT_EQ(db_.GetDirect(position, 0), RM_OK);
  ASSERT_EQ(db_.Call(RM_OP_DELETE, 0), RM_OK);
  // An insert right after the delete is the moment at which a freed position could be handed out
  // again.
  ASSERT_EQ(db_.Insert(Person(40, "new", 9)), RM_OK);
  EXPECT_NE(db_.Position(), position);
  EXPECT_EQ(db_.GetDirect(position, 0), RM_INVALID_RECORD_ADDRESS);
}

TEST_F(OperationsTest, StatisticsFillTheLayoutAndChangeNoCurrency) {
  InsertPeople();
  ASSERT_EQ(db_.Get(RM_OP_GET_FIRST, 0), RM_OK);
  // The answer needs 16 bytes for the file and 16 for each of the three keys, 64 in all; 63 is one
  // short.
  db_.length = 63;
  EXPECT_EQ(db_.Call(RM_OP_STAT, 0), RM_DATABUFFER_LENGTH);
  db_.length = 64;
  ASSERT_EQ(db_.Call(RM_OP_STAT, 0), RM_OK);
  EXPECT_EQ(db_.length, 16 + 16 * 3);
  // Fields are copied out with memcpy because some, such as the 4-byte count at 6, do not lie on a
  // multiple of their size.
  auto i16 = [&](size_t at) {
    int16_t v;
    std::memcpy(&v, db_.data.data() + at, 2);
    return v;
  };
  auto i32 = [&](size_t at) {
    int32_t v;
    std::memcpy(&v, db_.data.data() + at, 4);
    return v;
  };
  // The file part holds the record length at 0, the number of keys at 4 and the number of records
  // at 6. The part for key k starts at 16 + 16 * k, so at 16, 32 and 48, with its distinct count 6
  // bytes in.
  EXPECT_EQ(i16(0), kRecordLength);
  EXPECT_EQ(i16(2), 4096);
  EXPECT_EQ(i16(4), 3);
  EXPECT_EQ(i32(6), 4);
  EXPECT_EQ(i16(16 + 0), 1);  // keypos, 1-based
  EXPECT_EQ(i16(16 + 2), 4);  // keylength
  EXPECT_EQ(i32(16 + 6), 3);  // distinct groups: 10, 20, 30
  EXPECT_EQ(i16(32 + 0), 5);
  EXPECT_EQ(i32(32 + 6), 4);  // four names
  EXPECT_EQ(db_.data[32 + 10], RM_TYPE_ZSTRING);
  EXPECT_EQ(i32(48 + 6), 4);
  // Amy was current before the statistics calls, so reaching bob, id 1, shows they moved nothing.
  ASSERT_EQ(db_.Get(RM_OP_GET_NEXT, 0), RM_OK);
  EXPECT_EQ(IdOf(db_), 1);
  // Distinct counts follow updates and deletes.
  ASSERT_EQ(db_.Update(Person(10, "bob", 1)), RM_OK);
  // Call sends length as it stands, so it is set again before each statistics call.
  db_.length = 64;
  ASSERT_EQ(db_.Call(RM_OP_STAT, 0), RM_OK);
  EXPECT_EQ(i32(16 + 6), 3);
  // Dan is the only record in group 30. Deleting him lowers both the record count, 4 to 3, and the
  // distinct groups, 3 to 2.
  ASSERT_EQ(db_.Get(RM_OP_GET_LAST, 0), RM_OK);
  ASSERT_EQ(db_.Call(RM_OP_DELETE, 0), RM_OK);
  db_.length = 64;
  ASSERT_EQ(db_.Call(RM_OP_STAT, 0), RM_OK);
  EXPECT_EQ(i32(6), 3);
  EXPECT_EQ(i32(16 + 6), 2);
}

TEST_F(OperationsTest, StatisticsCountThePagesDeletesFreed) {
  const std::string path = dir_.File("unsynced.dat");
  ASSERT_EQ(CreateFile(path, PeopleLayout(RM_FILE_NOSYNC)), RM_OK);
  Caller c;
  ASSERT_EQ(c.Open(path), RM_OK);
  // Reads the count of unused pages, a 2-byte field at 14 in the file part of the statistics.
  auto unused = [&] {
    c.length = 64;
    EXPECT_EQ(c.Call(RM_OP_STAT, 0), RM_OK);
    int16_t v;
    std::memcpy(&v, c.data.data() + 14, 2);
    return v;
  };
  for (int32_t i = 0; i < 2000; ++i)
    ASSERT_EQ(c.Insert(Person(i, "n" + std::to_string(i), i)), RM_OK);
  const int16_t before = unused();
  // Removes groups 0 to 1899 in order and leaves 1900 to 1999. Each turn needs its own get,
  // because a delete leaves no current record to delete next.
  for (int i = 0; i < 1900; ++i) {
    ASSERT_EQ(c.Get(RM_OP_GET_FIRST, 0), RM_OK);
    ASSERT_EQ(c.Call(RM_OP_DELETE, 0), RM_OK);
  }
  // Only a rise of more than 10 is asked for, so the test does not depend on how many records or
  // keys share a page.
  EXPECT_GT(unused(), before + 10);
  ASSERT_EQ(c.Close(), RM_OK);
}

TEST_F(OperationsTest, UniqueAndUnmodifiableKeysRefuseChanges) {
  const std::string path = dir_.File("strict.dat");
  LayoutHeader h;
  h.record_length = 8;
  h.indices = 2;
  // Positions are 1-based: key 0 is bytes 1 to 4 and allows no duplicates, key 1 is bytes 5 to 8
  // and allows them. Neither has a flag that lets its value change.
  ASSERT_EQ(CreateFile(path, BuildLayout(h, {{1, 4, 0, RM_TYPE_INTEGER},
                                             {5, 4, RM_KEY_DUPLICATES, RM_TYPE_INTEGER}})),
            RM_OK);
  Caller c;
  ASSERT_EQ(c.Open(path), RM_OK);
  // Two little-endian integers: 1 for key 0 and 7 for key 1.
  const std::vector<uint8_t> one = {1, 0, 0, 0, 7, 0, 0, 0};
  ASSERT_EQ(c.Insert(one), RM_OK);
  EXPECT_EQ(c.Insert(one), RM_DUPLICATE_KEY);
  EXPECT_EQ(c.Records(), 1);
  ASSERT_EQ(c.Get(RM_OP_GET_FIRST, 0), RM_OK);
  // First key 0 changes from 1 to 2, then key 1 from 7 to 8; both are refused, even though key 1
  // allows duplicates. An update that leaves both keys alone passes, and the refusals keep the
  // record current for it.
  EXPECT_EQ(c.Update({2, 0, 0, 0, 7, 0, 0, 0}), RM_MODIFIABLE_KEY_ERROR);
  EXPECT_EQ(c.Update({1, 0, 0, 0, 8, 0, 0, 0}), RM_MODIFIABLE_KEY_ERROR);
  EXPECT_EQ(c.Update({1, 0, 0, 0, 7, 0, 0, 0}), RM_OK);
  ASSERT_EQ(c.Close(), RM_OK);
}

TEST_F(OperationsTest, AutoincrementFillsInTheNextValue) {
  const std::string path = dir_.File("auto.dat");
  LayoutHeader h;
  h.record_length = 8;
  ASSERT_EQ(CreateFile(path, BuildLayout(h, {{1, 2, 0, RM_TYPE_AUTOINC}})), RM_OK);
  Caller c;
  ASSERT_EQ(c.Open(path), RM_OK);
  auto value = [&] {
    int16_t v;
    std::memcpy(&v, c.data.data(), 2);
    return v;
  };
  // A zero in the key field asks for the next value; any other value is stored as given.
  ASSERT_EQ(c.Insert(std::vector<uint8_t>(8, 0)), RM_OK);
  EXPECT_EQ(value(), 1);  // written back into the data buffer
  // A value given by the caller moves the sequence on: after 50 the next zero becomes 51, not 2.
  ASSERT_EQ(c.Insert({50, 0, 0, 0, 0, 0, 0, 0}), RM_OK);
  ASSERT_EQ(c.Insert(std::vector<uint8_t>(8, 0)), RM_OK);
  EXPECT_EQ(value(), 51);
  EXPECT_EQ(c.Insert({50, 0, 0, 0, 0, 0, 0, 0}), RM_DUPLICATE_KEY);
  // The largest value a signed 2-byte key can hold, so the following request for a next value has
  // nowhere to go.
  ASSERT_EQ(c.Insert({0xFF, 0x7F, 0, 0, 0, 0, 0, 0}), RM_OK);  // 32767
  EXPECT_EQ(c.Insert(std::vector<uint8_t>(8, 0)), RM_AUTOINCREMENT_ERROR);
  EXPECT_EQ(value(), 0);  // nothing written back on failure
  // The stored values are 1, 50, 51 and 32767; the two refused inserts added nothing.
  EXPECT_EQ(c.Records(), 4);
  ASSERT_EQ(c.Close(), RM_OK);
}

TEST_F(OperationsTest, ArgumentsAreCheckedBeforeAnythingChanges) {
  InsertPeople();
  ASSERT_EQ(db_.Get(RM_OP_GET_FIRST, 0), RM_OK);
  // RMCALL is called directly, so that one argument at a time can be made wrong while the others
  // stay valid.
  int16_t length = RM_MAX_RECORD;
  uint8_t* pos = db_.pos.data();
  uint8_t* data = db_.data.data();
  uint8_t* key = db_.key.data();
  EXPECT_EQ(RMCALL(99, pos, data, &length, key, 0), RM_INVALID_OPERATION);
  EXPECT_EQ(RMCALL(-3, pos, data, &length, key, 0), RM_INVALID_OPERATION);
  // The file has keys 0 to 2, so 3 is the first number past the end.
  EXPECT_EQ(RMCALL(RM_OP_GET_FIRST, pos, data, &length, key, 3), RM_INVALID_KEY_NUMBER);
  EXPECT_EQ(RMCALL(RM_OP_GET_FIRST, pos, data, &length, key, -1), RM_INVALID_KEY_NUMBER);
  EXPECT_EQ(RMCALL(RM_OP_INSERT, pos, data, &length, key, 7), RM_INVALID_KEY_NUMBER);
  EXPECT_EQ(RMCALL(RM_OP_GET_FIRST, pos, nullptr, &length, key, 0), RM_DATABUFFER_LENGTH);
  EXPECT_EQ(RMCALL(RM_OP_GET_FIRST, pos, data, nullptr, key, 0), RM_DATABUFFER_LENGTH);
  EXPECT_EQ(RMCALL(RM_OP_GET_FIRST, pos, data, &length, nullptr, 0), RM_DATABUFFER_LENGTH);
  EXPECT_EQ(RMCALL(RM_OP_GET_FIRST, nullptr, data, &length, key, 0), RM_DATABUFFER_LENGTH);
  EXPECT_EQ(RMCALL(RM_OP_INSERT, pos, nullptr, &length, key, 0), RM_DATABUFFER_LENGTH);
  // Negative, zero and one byte short of a record. The length must also come back as it was sent.
  for (int16_t bad : {int16_t{-1}, int16_t{0}, int16_t{kRecordLength - 1}}) {
    length = bad;
    EXPECT_EQ(RMCALL(RM_OP_GET_NEXT, pos, data, &length, key, 0), RM_DATABUFFER_LENGTH) << bad;
    EXPECT_EQ(RMCALL(RM_OP_INSERT, pos, data, &length, key, 0), RM_DATABUFFER_LENGTH) << bad;
    EXPECT_EQ(RMCALL(RM_OP_UPDATE, pos, data, &length, key, 0), RM_DATABUFFER_LENGTH) << bad;
    EXPECT_EQ(length, bad);
  }
  // A position takes 4 bytes, so 3 is one too few.
  length = 3;
  EXPECT_EQ(RMCALL(RM_OP_GET_POSITION, pos, data, &length, key, 0), RM_DATABUFFER_LENGTH);
  EXPECT_EQ(db_.Records(), 4);
  length = kRecordLength;  // exactly the record length is enough
  // Amy was made current before all the refused calls. That this step reaches bob, id 1, shows
  // none of them moved the position.
  EXPECT_EQ(RMCALL(RM_OP_GET_NEXT, pos, data, &length, key, 0), RM_OK);
  EXPECT_EQ(IdOf(db_), 1);
}

TEST_F(OperationsTest, BlocksThatNameNoOpenAnswerFileNotOpen) {
  std::array<uint8_t, RM_POSBLOCK_SIZE> zeroed{};
  // A copy of db_'s working block with a single bit flipped, so it differs from a valid one as
  // little as possible.
  std::array<uint8_t, RM_POSBLOCK_SIZE> damaged = db_.pos;
  damaged[9] ^= 0x40;
  std::array<uint8_t, RM_POSBLOCK_SIZE> foreign;
  for (size_t i = 0; i < foreign.size(); ++i) foreign[i] = static_cast<uint8_t>(i * 37 + 11);
  for (auto* block : {&zeroed, &damaged, &foreign}) {
    Caller c;
    c.pos = *block;
    EXPECT_EQ(c.Get(RM_OP_GET_FIRST, 0), RM_FILE_NOT_OPEN);
    EXPECT_EQ(c.Insert(Person(1, "x", 99)), RM_FILE_NOT_OPEN);
    EXPECT_EQ(c.Close(), RM_FILE_NOT_OPEN);
    // A refused call, even a close, must leave the caller's block as it was.
    EXPECT_EQ(c.pos, *block);
  }
  Caller closed;
  ASSERT_EQ(closed.Open(path_), RM_OK);
  ASSERT_EQ(closed.Close(), RM_OK);
  EXPECT_EQ(closed.Records(), -1);
  EXPECT_EQ(closed.Call(RM_OP_STAT, 0), RM_FILE_NOT_OPEN);
  EXPECT_EQ(closed.Close(), RM_FILE_NOT_OPEN);
  // Also shows that the inserts of id 99 through the bad blocks did not reach this file.
  EXPECT_EQ(db_.Records(), 0);  // the other open is untouched
}

TEST_F(OperationsTest, OpenChecksTheNameTheFileAndTheMode) {
  Caller c;
  EXPECT_EQ(c.Open(dir_.File("missing.dat")), RM_FILE_NOT_FOUND);
  // A failed open must not create the file it was asked for.
  EXPECT_FALSE(std::filesystem::exists(dir_.File("missing.dat")));
  EXPECT_EQ(c.Open(""), RM_INVALID_FILENAME);
  c.key.fill('a');  // no NUL within the key buffer
  EXPECT_EQ(c.Call(RM_OP_OPEN, 0), RM_INVALID_FILENAME);
  EXPECT_EQ(RMCALL(RM_OP_OPEN, c.pos.data(), nullptr, nullptr, nullptr, 0), RM_DATABUFFER_LENGTH);
  EXPECT_EQ(c.Open(path_, 3), RM_INVALID_OPERATION);
  EXPECT_EQ(c.Open(dir_.path()), RM_NOT_A_RECORD_FILE);

  ASSERT_EQ(c.Open(path_, RM_MODE_READONLY), RM_OK);
  EXPECT_EQ(c.Insert(Person(1, "x", 1)), RM_OPERATION_NOT_ALLOWED);
  // Nothing has been read on this open, yet the answer is about the mode and not about
  // positioning: the read-only check comes first.
  EXPECT_EQ(c.Call(RM_OP_DELETE, 0), RM_OPERATION_NOT_ALLOWED);
  ASSERT_EQ(c.Close(), RM_OK);
  ASSERT_EQ(c.Open(path_, RM_MODE_ACCELERATED), RM_OK);
  ASSERT_EQ(c.Close(), RM_OK);

  // An exclusive open excludes every other open while it lasts.
  EXPECT_EQ(c.Open(path_, RM_MODE_EXCLUSIVE), RM_FILE_LOCKED);  // db_ holds it
  // Db_'s ordinary open is enough to block an exclusive one, so it has to go before c can succeed.
  ASSERT_EQ(db_.Close(), RM_OK);
  ASSERT_EQ(c.Open(path_, RM_MODE_EXCLUSIVE), RM_OK);
  Caller other;
  EXPECT_EQ(other.Open(path_), RM_FILE_LOCKED);
  EXPECT_EQ(other.Open(path_, RM_MODE_READONLY), RM_FILE_LOCKED);
  ASSERT_EQ(c.Close(), RM_OK);
  // Succeeds only if closing the exclusive open released its lock.
  ASSERT_EQ(db_.Open(path_), RM_OK);
}

TEST_F(OperationsTest, PermissionDeniedAnswersAccessDenied) {
  // Root may open anything: the opens then run in a child that gives up
  // root first.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0444), 0);
  auto open_as_user = [&](int16_t mode) {
    // The open's status travels back as the child's exit code. _exit ends the child at once, so
    // neither googletest nor the fixture's destructors run there a second time.
    const pid_t child = ::fork();
    if (child == 0) {
      // The group goes first, because a process that has given up its root user id may no longer
      // change group. Exit code 100 marks a failure to switch, and cannot pass for the expected
      // status.
      if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
      Caller c;
      ::_exit(c.Open(path_, mode));
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(open_as_user(RM_MODE_NORMAL), RM_ACCESS_DENIED);  // cannot be written
  ASSERT_EQ(::chmod(path_.c_str(), 0), 0);
  EXPECT_EQ(open_as_user(RM_MODE_READONLY), RM_ACCESS_DENIED);  // cannot be read
  ::chmod(path_.c_str(), 0644);
}

TEST_F(OperationsTest, CreateRefusesOrReplacesAsAsked) {
  // One record tells the outcomes apart: the count stays 1 while creation is refused and becomes 0
  // once the file is replaced.
  ASSERT_EQ(db_.Insert(Person(1, "x", 1)), RM_OK);
  EXPECT_EQ(CreateFile(path_, PeopleLayout(), RM_CREATE_NO_REPLACE), RM_FILE_EXISTS);
  EXPECT_EQ(CreateFile(path_, PeopleLayout(), RM_CREATE_REPLACE), RM_FILE_LOCKED);  // db_ holds it
  EXPECT_EQ(db_.Records(), 1);
  ASSERT_EQ(db_.Close(), RM_OK);
  ASSERT_EQ(CreateFile(path_, PeopleLayout(), RM_CREATE_REPLACE), RM_OK);
  ASSERT_EQ(db_.Open(path_), RM_OK);
  EXPECT_EQ(db_.Records(), 0);
  EXPECT_EQ(CreateFile(path_, PeopleLayout(), 5), RM_INVALID_OPERATION);
  // No temporary file is left behind, by success or failure.
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
    // Counts names with something after the extension, such as people.dat.x; people.dat itself
    // does not match.
    files += entry.path().filename().string().find(".dat.") == std::string::npos ? 0 : 1;
  }
  EXPECT_EQ(files, 0u);
}

TEST_F(OperationsTest, CreateRefusesLayoutsOutsideTheLimits) {
  const uint16_t dup = RM_KEY_DUPLICATES;
  struct Case {
    const char* what;
    std::vector<uint8_t> layout;
    int status;
  };
  // Without the segmented flag each entry is a key of its own, so these are 25 keys and not one
  // key of 25 parts.
  std::vector<LayoutSegment> too_many(25, LayoutSegment{1, 1, 0, RM_TYPE_STRING});
  LayoutHeader odd_page;
  odd_page.page_size = 1000;
  // Each layout breaks the one rule named beside it. The long key joins segments of 200 and 56
  // bytes into 256, and the segment at 60 with 8 bytes would end at byte 67 of a 64-byte record.
  const Case cases[] = {
      {"record of 3 bytes", BuildLayout(3, {{1, 2, 0, RM_TYPE_STRING}}), RM_INVALID_RECORD_LENGTH},
      {"record of 4097 bytes", BuildLayout(4097, {{1, 2, 0, RM_TYPE_STRING}}),
       RM_INVALID_RECORD_LENGTH},
      {"25 keys", BuildLayout(64, too_many), RM_NUMBER_OF_KEYS},
      {"key of 256 bytes",
       BuildLayout(300, {{1, 200, RM_KEY_SEGMENTED, RM_TYPE_STRING}, {201, 56, 0, RM_TYPE_STRING}}),
       RM_INVALID_KEY_LENGTH},
      {"segment past the record", BuildLayout(64, {{60, 8, 0, RM_TYPE_STRING}}),
       RM_INVALID_KEY_POSITION},
      {"page size 1000", BuildLayout(odd_page, {{1, 2, 0, RM_TYPE_STRING}}), RM_PAGE_SIZE_ERROR},
      {"mixed duplicates",
       BuildLayout(64, {{1, 2, dup | RM_KEY_SEGMENTED, RM_TYPE_STRING}, {3, 2, 0, RM_TYPE_STRING}}),
       RM_INCONSISTENT_KEY_FLAGS},
      {"unknown type", BuildLayout(64, {{1, 2, 0, 7}}), RM_KEY_TYPE_ERROR},
  };
  for (const Case& c : cases) {
    const std::string path = dir_.File("limits.dat");
    EXPECT_EQ(CreateFile(path, c.layout), c.status) << c.what;
    // A refused create leaves no file, which also lets every case use the same path.
    EXPECT_FALSE(std::filesystem::exists(path)) << c.what;
  }
  std::vector<uint8_t> layout = PeopleLayout();
  layout.resize(layout.size() - 1);  // the last segment cut short
  EXPECT_EQ(CreateFile(dir_.File("short.dat"), layout), RM_DATABUFFER_LENGTH);
}

TEST_F(OperationsTest, AChangeByAnotherOpenIsAConflict) {
  InsertPeople();
  Caller other;
  ASSERT_EQ(other.Open(path_), RM_OK);
  const int32_t id = 2;
  ASSERT_EQ(db_.Get(RM_OP_GET_EQUAL, 2, &id, 4), RM_OK);
  ASSERT_EQ(other.Get(RM_OP_GET_EQUAL, 2, &id, 4), RM_OK);
  // Both opens have read id 2; this change makes db_'s reading of it out of date.
  ASSERT_EQ(other.Update(Person(11, "amy", 2)), RM_OK);
  EXPECT_EQ(db_.Update(Person(12, "amy", 2)), RM_CONFLICT);
  // The refused update did not refresh db_'s reading, so the delete is refused as well.
  EXPECT_EQ(db_.Call(RM_OP_DELETE, 0), RM_CONFLICT);
  ASSERT_EQ(db_.Get(RM_OP_GET_EQUAL, 2, &id, 4), RM_OK);  // read again: no conflict
  int32_t group;
  std::memcpy(&group, db_.data.data(), 4);
  EXPECT_EQ(group, 11);
  // Now the roles are reversed: this update makes the reading held by other out of date.
  ASSERT_EQ(db_.Update(Person(12, "amy", 2)), RM_OK);
  EXPECT_EQ(other.Call(RM_OP_DELETE, 0), RM_CONFLICT);
  ASSERT_EQ(other.Get(RM_OP_GET_EQUAL, 2, &id, 4), RM_OK);
  ASSERT_EQ(other.Call(RM_OP_DELETE, 0), RM_OK);
  // The record is gone, but db_ did not delete it itself, so the answer is a conflict and not
  // invalid positioning.
  EXPECT_EQ(db_.Update(Person(13, "amy", 2)), RM_CONFLICT);  // deleted under it
  EXPECT_EQ(db_.Records(), 3);
  ASSERT_EQ(other.Close(), RM_OK);
}

// Key 2 (the id) is unique: while db_ stands on id 2, another open deletes
// that record and inserts a new one with the same id. Stepping on from the
// old place must reach the next id, not meet id 2 a second time; on key 0,
// which has duplicates, the new record joins the end of its run and is met.
TEST_F(OperationsTest, StepsOnAUniqueKeyNeverMeetAValueTwice) {
  InsertPeople();
  Caller other;
  ASSERT_EQ(other.Open(path_), RM_OK);
  const int32_t id = 2;
  // Each turn ends with id 2 back in the file, so the second direction starts from the same ids,
  // with 1 and 3 as neighbours.
  for (bool forward : {true, false}) {
    SCOPED_TRACE(forward ? "next" : "previous");
    ASSERT_EQ(db_.Get(RM_OP_GET_EQUAL, 2, &id, 4), RM_OK);
    ASSERT_EQ(other.Get(RM_OP_GET_EQUAL, 2, &id, 4), RM_OK);
    ASSERT_EQ(other.Call(RM_OP_DELETE, 0), RM_OK);
    ASSERT_EQ(other.Insert(Person(10, "amy", 2)), RM_OK);
    ASSERT_EQ(db_.Get(forward ? RM_OP_GET_NEXT : RM_OP_GET_PREVIOUS, 2), RM_OK);
    EXPECT_EQ(IdOf(db_), forward ? 3 : 1);
  }
  const int32_t group = 20;
  ASSERT_EQ(db_.Get(RM_OP_GET_EQUAL, 0, &group, 4), RM_OK);  // bob, id 1
  const int32_t bob = 1;
  // Other finds bob by his id, while db_ keeps its place on key 0.
  ASSERT_EQ(other.Get(RM_OP_GET_EQUAL, 2, &bob, 4), RM_OK);
  ASSERT_EQ(other.Call(RM_OP_DELETE, 0), RM_OK);
  ASSERT_EQ(other.Insert(Person(20, "bob", 1)), RM_OK);
  ASSERT_EQ(db_.Get(RM_OP_GET_NEXT, 0), RM_OK);
  EXPECT_EQ(IdOf(db_), 3);  // cat, then the new bob at the end of the run
  ASSERT_EQ(db_.Get(RM_OP_GET_NEXT, 0), RM_OK);
  EXPECT_EQ(IdOf(db_), 1);
  ASSERT_EQ(other.Close(), RM_OK);
}

TEST_F(OperationsTest, StatusMessagesComeFromTheTable) {
  EXPECT_STREQ(rm_status_message(RM_DUPLICATE_KEY), "Duplicate Key Value");
  EXPECT_STREQ(rm_status_message(RM_CONFLICT), "Conflict");
  EXPECT_STREQ(rm_status_message(87), "Illegal Get Operation Code");
  EXPECT_STREQ(rm_status_message(0), "");
  // Numbers without an entry, negative ones included, get a fallback text, so a caller can print
  // the result without checking for null.
  EXPECT_STREQ(rm_status_message(88), "Unknown Status");
  EXPECT_STREQ(rm_status_message(-1), "Unknown Status");
}

}  // namespace
}  // namespace test
}  // namespace recfile
