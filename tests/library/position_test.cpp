// position_test.cpp - GetRecno, SetRecno, SetIndex and GetIndex against the
// scripted record manager.
#include "rmcall.h"
#include "test_support.h"

namespace {

using PositionTest = FakeTest;

// Answers with the position in the first four data bytes and also overwrites the first byte of the
// position block, so that a caller which restores its block can be told from one that does not.
fake::Reply Position(int32_t position) {
  fake::Reply reply;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&position);
  reply.data.assign(p, p + 4);
  reply.data_length = 4;
  reply.pos = {0xEE};
  return reply;
}

TEST_F(PositionTest, GetRecnoReadsThePositionAndRestoresTheBlock) {
  auto db = Open(3);
  fake::Answer(fake::Status(9));
  db->GetNext();  // leaves status 9 behind, which must survive
  fake::ClearCalls();
  std::vector<uint8_t> before = Bytes(db->rmstr);
  fake::Answer(Position(0x01020304));
  int32_t recno = 0;
  EXPECT_EQ(db->GetRecno(&recno), 1);
  EXPECT_EQ(recno, 0x01020304);
  EXPECT_EQ(fake::Ops(), std::vector<int>{RM_OP_GET_POSITION});
  EXPECT_EQ(Bytes(db->rmstr), before);
}

TEST_F(PositionTest, AFailingGetRecnoLeavesThePositionAndTheBlockAsTheCallLeftThem) {
  struct Case {
    int status;
    bool reported;
  } cases[] = {{8, true}, {9, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    fake::Reset();
    auto db = Open(0);
    fake::Answer(fake::Status(c.status));
    int32_t recno = -3;
    CapturedOutput out;
    EXPECT_EQ(db->GetRecno(&recno), 0);
    EXPECT_EQ(recno, -3);
    // Unlike the statistics calls, a failed GetRecno does not put the block back: the operation
    // code and the status of the call stay readable in rmstr.
    EXPECT_EQ(db->rmstr.OPCode, RM_OP_GET_POSITION);
    EXPECT_EQ(db->rmstr.result, c.status);
    EXPECT_EQ(db->ALLCHLOR, c.reported ? 0 : 1);
    EXPECT_EQ(WithoutLines(out.Text()),
              c.reported ? ExpectedReport("cust.dat", "stat.cpp", 8, "Invalid Positioning") : "");
  }
}

TEST_F(PositionTest, SetRecnoCallsWithoutSavingAndWorksOnAnEmptyFlag) {
  auto db = Open(0);
  std::vector<uint8_t> saved = Bytes(db->savermstr);
  db->rmstr.Keynumber = 1;
  fake::Answer(fake::Record(CustomerRecord(7, "Bob", "Baker"), "Bob"));
  EXPECT_EQ(db->SetRecno(0x0A0B0C0D), 1);
  ASSERT_EQ(fake::Ops(), std::vector<int>{RM_OP_GET_DIRECT});
  const fake::Call& call = fake::Calls()[0];
  EXPECT_EQ(call.key_number, 1);
  // The position is sent low byte first at the start of the data buffer, so 0x0A0B0C0D begins with
  // 0x0D.
  EXPECT_EQ(std::vector<uint8_t>(call.data.begin(), call.data.begin() + 4),
            (std::vector<uint8_t>{0x0D, 0x0C, 0x0B, 0x0A}));
  // Unlike the plain gets, this one does not copy the block to savermstr before it calls.
  EXPECT_EQ(Bytes(db->savermstr), saved);
  EXPECT_STREQ(reinterpret_cast<const char*>(db->rmstr.Databuffer + 34), "Baker");
}

TEST_F(PositionTest, SetIndexReadsAndRestoresThePositionOnTheNewKey) {
  auto db = Open(3, 2);
  // The key in use is already 2, so SetIndex answers 1 without a call.
  EXPECT_EQ(db->SetIndex(2), 1);
  EXPECT_TRUE(fake::Calls().empty());

  fake::Answer(Position(42));
  fake::Answer(fake::Record(CustomerRecord(1, "Ann", "Adams"), "\x01"));
  EXPECT_EQ(db->SetIndex(0), 1);
  // The position is read while the old key 2 is still set, then the same position, 42, is fetched
  // on key 0. This keeps the current record across the change of key.
  ASSERT_EQ(fake::Ops(), (std::vector<int>{RM_OP_GET_POSITION, RM_OP_GET_DIRECT}));
  EXPECT_EQ(fake::Calls()[0].key_number, 2);
  EXPECT_EQ(fake::Calls()[1].key_number, 0);
  int32_t position = 0;
  memcpy(&position, fake::Calls()[1].data.data(), 4);
  EXPECT_EQ(position, 42);
  EXPECT_EQ(db->GetIndex(), 0);
}

TEST_F(PositionTest, SetIndexFailures) {
  struct Case {
    const char* name;
    int position_status;
    int direct_status;
    // Tells how far SetIndex got. If reading the position fails, key 2 stays; if the get on the
    // new key fails, the key has already changed to 1 and is not set back.
    int16_t key_after;
  } cases[] = {
      {"no current record", 8, 0, 2},
      {"end of file", 9, 0, 2},
      {"position gone", 0, 42, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    auto db = Open(3, 2);
    fake::Reply position = Position(5);
    position.status = c.position_status;
    fake::Answer(position);
    fake::Answer(fake::Status(c.direct_status));
    CapturedOutput out;
    EXPECT_EQ(db->SetIndex(1), 0);
    out.Text();
    EXPECT_EQ(db->GetIndex(), c.key_after);
  }

  fake::Reset();
  auto db = Open(3);
  Break(*db);
  EXPECT_EQ(db->SetIndex(1), 0);
  EXPECT_EQ(db->SetIndex(2), 0);
  EXPECT_TRUE(fake::Calls().empty());
}

}  // namespace
