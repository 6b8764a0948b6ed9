// search_test.cpp - key search, the filter tests, filtered stepping and the
// operators, against the scripted record manager.
#include <cmath>
#include <functional>
#include <limits>

#include "rmcall.h"
#include "test_support.h"

namespace {

using SearchTest = FakeTest;

// A "<" or ">" selects the or-equal get only when "=" follows it. A leading "=" selects the equal
// get whatever comes next, so "=>" is not another spelling of ">=".
TEST_F(SearchTest, OperatorStringsMapToTheKeyGets) {
  struct Case {
    const char* op;
    int code;
  } cases[] = {
      {"< ", RM_OP_GET_LESS},
      {"<", RM_OP_GET_LESS},
      {"<>", RM_OP_GET_LESS},
      {"<=", RM_OP_GET_LESS_OR_EQUAL},
      {"= ", RM_OP_GET_EQUAL},
      {"==", RM_OP_GET_EQUAL},
      {"=>", RM_OP_GET_EQUAL},
      {"=", RM_OP_GET_EQUAL},
      {"> ", RM_OP_GET_GREATER},
      {">", RM_OP_GET_GREATER},
      {">=", RM_OP_GET_GREATER_OR_EQUAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    fake::Reset();
    auto db = Open(2, 1);
    db->rmstr.Databufferlength = 64;
    // The fill makes untouched bytes visible: "Smi" takes bytes 0 to 2 and its NUL byte 3, so byte
    // 4 is the first that must still hold 0xAB.
    memset(db->rmstr.Keybuffer, 0xAB, sizeof db->rmstr.Keybuffer);
    fake::Answer(fake::Record(CustomerRecord(4, "Sam", "Smith"), "Smith"));
    EXPECT_EQ(db->Find(c.op, "Smi"), 1);
    ASSERT_EQ(fake::Ops(), std::vector<int>{c.code});
    const fake::Call& call = fake::Calls()[0];
    EXPECT_EQ(call.key_number, 1);
    EXPECT_EQ(call.data_length, 64);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(call.key.data())), "Smi");
    EXPECT_EQ(call.key[4], 0xAB);  // only the value and its NUL are written
    EXPECT_EQ(db->rmstr.Databufferlength, 64);
    EXPECT_STREQ(reinterpret_cast<const char*>(db->rmstr.Databuffer + 34), "Smith");
  }
}

// The argument's type picks the overload and so the number of key bytes: 4, 2 or 8. For example,
// int16_t 0x1234 is stored as 34 12, and the double 1.5, whose bits are 3FF8000000000000, ends in
// F8 3F.
TEST_F(SearchTest, NumericValuesAreWrittenAsTheirLittleEndianBytes) {
  struct Case {
    const char* type;
    std::function<int(Databasefile&)> run;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"long", [](Databasefile& d) { return d.Find("= ", int32_t{-2}); }, {0xFE, 0xFF, 0xFF, 0xFF}},
      {"short", [](Databasefile& d) { return d.Find("= ", int16_t{0x1234}); }, {0x34, 0x12}},
      {"double", [](Databasefile& d) { return d.Find("= ", 1.5); }, {0, 0, 0, 0, 0, 0, 0xF8, 0x3F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    fake::Reset();
    auto db = Open(2);
    memset(db->rmstr.Keybuffer, 0xAB, sizeof db->rmstr.Keybuffer);
    // No reply is queued here, so the test relies on the fake answering an unscripted call with
    // success.
    EXPECT_EQ(c.run(*db), 1);
    ASSERT_EQ(fake::Calls().size(), 1u);
    const std::vector<uint8_t>& key = fake::Calls()[0].key;
    EXPECT_EQ(std::vector<uint8_t>(key.begin(), key.begin() + c.bytes.size()), c.bytes);
    EXPECT_EQ(key[c.bytes.size()], 0xAB);
  }
}

// Statuses 4 and 9 make Find answer 0 like a failure, but without a report and with the object
// still usable, so a caller can search again.
TEST_F(SearchTest, NotFoundIsQuiet) {
  for (int status : {4, 9}) {
    fake::Reset();
    auto db = Open(2);
    fake::Answer(fake::Status(status));
    CapturedOutput out;
    EXPECT_EQ(db->Find("= ", "Nobody"), 0);
    EXPECT_EQ(out.Text(), "");
    EXPECT_EQ(db->ALLCHLOR, 1);
  }
}

TEST_F(SearchTest, UnknownOperatorStringsAreReportedWithoutACall) {
  // The operator has to begin the string: "x<" is refused although it contains a valid one.
  for (const char* op : {"", "!=", "x<"}) {
    SCOPED_TRACE(op);
    fake::Reset();
    auto db = Open(2);
    // Taken before the search so that the checks below can show that a refused operator changes
    // neither the operation code nor the key buffer.
    std::vector<uint8_t> before = Bytes(db->rmstr);
    CapturedOutput out;
    EXPECT_EQ(db->Find(op, "Smith"), 0);
    EXPECT_EQ(WithoutLines(out.Text()),
              ExpectedReport("cust.dat", "find.cpp", 99, "Invalid Operator"));
    EXPECT_TRUE(fake::Calls().empty());
    EXPECT_EQ(db->ALLCHLOR, 0);
    EXPECT_EQ(db->rmstr.result, 99);
    // Rebuilds the old OPCode from bytes 2 and 3 of the image, low byte first, so this check
    // depends on the field's offset in RM_STRUCT.
    EXPECT_EQ(db->rmstr.OPCode, before[2] | (before[3] << 8));
    EXPECT_EQ(std::vector<uint8_t>(db->rmstr.Keybuffer, db->rmstr.Keybuffer + 256),
              std::vector<uint8_t>(before.begin() + offsetof(RM_STRUCT, Keybuffer),
                                   before.begin() + offsetof(RM_STRUCT, Keybuffer) + 256));
  }
}

// The key buffer has 256 bytes: 255 characters fill indexes 0 to 254 and the NUL takes 255. One
// character more is refused with status 21, and the object becomes unusable.
TEST_F(SearchTest, StringValuesMustFitTheKeyBufferWithTheirNul) {
  auto db = Open(2);
  const std::string fits(255, 'k');
  EXPECT_EQ(db->Find("= ", fits.c_str()), 1);
  ASSERT_EQ(fake::Calls().size(), 1u);
  EXPECT_EQ(fake::Calls()[0].key[254], 'k');
  EXPECT_EQ(fake::Calls()[0].key[255], 0);

  fake::ClearCalls();
  // Refilled so that the check of byte 0 proves an oversized value is refused before any of it is
  // copied.
  memset(db->rmstr.Keybuffer, 0xAB, sizeof db->rmstr.Keybuffer);
  const std::string too_long(256, 'k');
  CapturedOutput out;
  EXPECT_EQ(db->Find("= ", too_long.c_str()), 0);
  EXPECT_EQ(WithoutLines(out.Text()),
            ExpectedReport("cust.dat", "find.cpp", 21, "Key Buffer to short"));
  EXPECT_TRUE(fake::Calls().empty());
  EXPECT_EQ(db->rmstr.Keybuffer[0], 0xAB);
  EXPECT_EQ(db->ALLCHLOR, 0);
}

TEST(FilterTest, OutcomesAreJudgedByTheOperatorString) {
  struct Case {
    const char* op;
    int less, equal, greater;
  } cases[] = {
      {"= ", 0, 1, 0}, {"=>", 0, 1, 0}, {"<", 1, 0, 0},  {"< ", 1, 0, 0}, {"<=", 1, 1, 0},
      {">", 0, 0, 1},  {"> ", 0, 0, 1}, {">=", 0, 1, 1}, {"!=", 0, 0, 0}, {"", 0, 0, 0},
  };
  // The outcomes -7 and 300 show that only the sign of a comparison counts, not a value of exactly
  // -1 or 1. Strings that name no known operator match nothing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    EXPECT_EQ(checkfiltervalue(c.op, -7), c.less);
    EXPECT_EQ(checkfiltervalue(c.op, 0), c.equal);
    EXPECT_EQ(checkfiltervalue(c.op, 300), c.greater);
  }
}

TEST(FilterTest, KeysCompareByTheirType) {
  const int16_t short_max = 32767;
  const int32_t long_min = std::numeric_limits<int32_t>::min();
  // The extreme values rule out comparing by subtraction in the key's own width: 32767 - (-1) is
  // 32768, which wraps to -32768 in 16 bits and would give the wrong sign.
  EXPECT_EQ(checkfilter(&short_max, "> ", int16_t{-1}), 1);
  EXPECT_EQ(checkfilter(&long_min, "< ", int32_t{1}), 1);
  const int32_t long_max = std::numeric_limits<int32_t>::max();
  // The same trap in 32 bits: the true difference, 4294967295, would wrap to -1 and make the
  // maximum look smaller.
  EXPECT_EQ(checkfilter(&long_max, "> ", long_min), 1);

  const double half = 0.5;
  EXPECT_EQ(checkfilter(&half, "<=", 0.5), 1);
  EXPECT_EQ(checkfilter(&half, ">=", 0.5), 1);
  // The difference is 0.25, which would become 0, and so count as equal, if it were converted to
  // an int.
  EXPECT_EQ(checkfilter(&half, "= ", 0.25), 0);
  const double minus_zero = -0.0;
  // The two zeros differ in their sign bit, so doubles must be compared by value and not by their
  // bytes.
  EXPECT_EQ(checkfilter(&minus_zero, "= ", 0.0), 1);

  EXPECT_EQ(checkfilter("Adams", "> ", "Adam"), 1);  // the shorter string is the lesser
  EXPECT_EQ(checkfilter("Adam", "< ", "Adams"), 1);
  EXPECT_EQ(checkfilter("Miller", "= ", "Miller"), 1);
  // 0xE4 is 228 and sorts after 'z', which is 122. As a signed char it would be -28 and sort
  // first.
  EXPECT_EQ(checkfilter("\xE4rger", "> ", "zebra"), 1);  // bytes are unsigned
}

// The built-in comparisons with a NaN are all false except !=, so the filter needs an order of its
// own: NaN equals NaN and is greater than infinity. That is why infinity fails ">=" against NaN.
TEST(FilterTest, NanSortsAfterEveryNumberAndEqualsNan) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(checkfilter(&nan, "= ", nan), 1);
  EXPECT_EQ(checkfilter(&nan, "> ", inf), 1);
  EXPECT_EQ(checkfilter(&nan, "= ", 1.0), 0);
  EXPECT_EQ(checkfilter(&inf, "< ", nan), 1);
  EXPECT_EQ(checkfilter(&inf, ">=", nan), 0);
}

// Which step each filter walk takes.
TEST_F(SearchTest, FilterWalksStepInTheFiltersDirection) {
  // For "<" and "<=" the next walk starts at the upper bound and moves down, while for ">" and
  // ">=" it moves up. The previous walk reverses both, but "=" steps with get next in either walk.
  struct Case {
    const char* walk;
    const char* op;
    int32_t value;  // chosen so that the key reached, 5, satisfies the filter
    int step;
  } cases[] = {
      {"next", "< ", 6, RM_OP_GET_PREVIOUS},     {"next", "<=", 5, RM_OP_GET_PREVIOUS},
      {"next", "= ", 5, RM_OP_GET_NEXT},         {"next", "> ", 4, RM_OP_GET_NEXT},
      {"next", ">=", 5, RM_OP_GET_NEXT},         {"previous", "> ", 4, RM_OP_GET_PREVIOUS},
      {"previous", ">=", 5, RM_OP_GET_PREVIOUS}, {"previous", "= ", 5, RM_OP_GET_NEXT},
      {"previous", "< ", 6, RM_OP_GET_NEXT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.walk) + " " + c.op);
    fake::Reset();
    auto db = Open(3);
    fake::Reply step;
    // The key reached is the number 5 in little-endian bytes. The walk judges this key buffer, not
    // the record.
    step.key = {5, 0, 0, 0};
    fake::Answer(step);
    bool next = std::string(c.walk) == "next";
    int answer = next ? db->GetNextFilter(c.op, c.value) : db->GetPreviousFilter(c.op, c.value);
    EXPECT_EQ(fake::Ops(), std::vector<int>{c.step});
    EXPECT_EQ(answer, next ? 1 : 0);  // the previous walk answers 0 on a match
  }
}

TEST_F(SearchTest, PreviousFilterSearchesAgainWhenTheStepLeftTheFilter) {
  auto db = Open(3);
  // The first reply answers the step and lands on "Smith", outside the filter. The walk then runs
  // a fresh equal search for "Miller", which takes the second reply and gives the answer 1.
  fake::Answer(fake::Record(CustomerRecord(3, "Sam", "Smith"), "Smith"));
  fake::Answer(fake::Record(CustomerRecord(2, "Max", "Miller"), "Miller"));
  EXPECT_EQ(*db -= "Miller", 1);
  EXPECT_EQ(fake::Ops(), (std::vector<int>{RM_OP_GET_NEXT, RM_OP_GET_EQUAL}));
  EXPECT_STREQ(reinterpret_cast<const char*>(fake::Calls()[1].key.data()), "Miller");
  EXPECT_STREQ(reinterpret_cast<const char*>(db->rmstr.Databuffer + 34), "Miller");
}

TEST_F(SearchTest, WalksEndOnAFailedOrRefusedStep) {
  auto db = Open(3);
  // The replies used here carry no key, so the walks judge this seeded one. With another key the
  // previous walk would search again and a third operation would appear in the list.
  strcpy(reinterpret_cast<char*>(db->rmstr.Keybuffer), "Smith");
  fake::Answer(fake::Status(9));
  CapturedOutput out;
  EXPECT_EQ(db->GetNextFilter("= ", "Smith"), 0);
  EXPECT_EQ(db->GetPreviousFilter("= ", "Smith"), 0);  // stepped onto a Smith: no search
  EXPECT_EQ(out.Text(), "");
  EXPECT_EQ(fake::Ops(), (std::vector<int>{RM_OP_GET_NEXT, RM_OP_GET_NEXT}));

  fake::ClearCalls();
  // With hasRecords at 0 both walks answer 0 before making any call.
  db->hasRecords = 0;
  EXPECT_EQ(db->GetNextFilter("= ", "Smith"), 0);
  EXPECT_EQ(db->GetPreviousFilter("= ", "Smith"), 0);
  EXPECT_TRUE(fake::Calls().empty());
}

// Both walks step with get next before the operator is judged. No key satisfies "!", so the next
// walk simply ends, whereas the previous walk goes on to a search, and it is that search which
// reports status 99.
TEST_F(SearchTest, FilterWalksWithAnUnknownOperatorString) {
  auto db = Open(3);
  CapturedOutput quiet;
  EXPECT_EQ(db->GetNextFilter("!", "Smith"), 0);
  // Text() must end this capture before the next one starts, because gtest allows only one capture
  // of standard output at a time.
  EXPECT_EQ(quiet.Text(), "");
  EXPECT_EQ(db->ALLCHLOR, 1);
  CapturedOutput out;
  EXPECT_EQ(db->GetPreviousFilter("!", "Smith"), 0);
  EXPECT_EQ(WithoutLines(out.Text()),
            ExpectedReport("cust.dat", "find.cpp", 99, "Invalid Operator"));
  EXPECT_EQ(fake::Ops(), (std::vector<int>{RM_OP_GET_NEXT, RM_OP_GET_NEXT}));
  EXPECT_EQ(db->ALLCHLOR, 0);
}

TEST_F(SearchTest, OperatorsForwardWithTheirOperatorStrings) {
  struct Case {
    const char* name;
    std::function<int(Databasefile&)> run;
    int op;
  } cases[] = {
      {"<", [](Databasefile& d) { return d < "M"; }, RM_OP_GET_LESS},
      {"<=", [](Databasefile& d) { return d <= int32_t{1}; }, RM_OP_GET_LESS_OR_EQUAL},
      {"==", [](Databasefile& d) { return d == int16_t{1}; }, RM_OP_GET_EQUAL},
      {">", [](Databasefile& d) { return d > 1.0; }, RM_OP_GET_GREATER},
      {">=", [](Databasefile& d) { return d >= "M"; }, RM_OP_GET_GREATER_OR_EQUAL},
      {"+=", [](Databasefile& d) { return d += int32_t{0}; }, RM_OP_GET_NEXT},
      {"-=", [](Databasefile& d) { return d -= 0.0; }, RM_OP_GET_NEXT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    auto db = Open(3);
    // A zeroed key equals the zero values given to += and -=, so the step already lands inside the
    // filter.
    memset(db->rmstr.Keybuffer, 0, sizeof db->rmstr.Keybuffer);
    // The answer is ignored because only the first operation sent matters. The literals also vary
    // in type, so string, 32-bit, 16-bit and double overloads are all used.
    c.run(*db);
    ASSERT_FALSE(fake::Calls().empty());
    EXPECT_EQ(fake::Calls()[0].op, c.op);
  }
}

}  // namespace
