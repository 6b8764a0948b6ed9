// key_order_test.cpp - every key type sorts in its own order, driven
// through RMCALL: values at the edges are inserted out of order and must
// come back sorted, forwards and backwards.
#include <cmath>
#include <limits>
#include <ostream>

#include "rm_test_support.h"

namespace recfile {
namespace test {
namespace {

using Raw = std::vector<uint8_t>;

// Copies the value as it lies in memory, in the machine's own byte order. On a little-endian
// machine the int16 values 255 and 256 become FF 00 and 00 01, so a plain comparison of bytes
// would put 256 first; the integer cases catch that.
template <typename T>
Raw Bytes(T v) {
  Raw r(sizeof v);
  std::memcpy(r.data(), &v, sizeof v);
  return r;
}

// Pads with zero bytes up to the segment's width and cuts what is longer. Text("abcdef", 6) fills
// its field to the last byte and has no terminating NUL, which the zstring case uses as its edge.
Raw Text(const std::string& s, size_t width) {
  Raw r(width, 0);
  std::memcpy(r.data(), s.data(), std::min(s.size(), width));
  return r;
}

// The length byte comes first, so at most width - 1 characters follow: Lstring("ab", 6) is 02 'a'
// 'b' 00 00 00. Callers keep the text within width - 1, because the length byte is taken from the
// string before any cut.
Raw Lstring(const std::string& s, size_t width) {
  Raw r(width, 0);
  r[0] = static_cast<uint8_t>(s.size());
  std::memcpy(r.data() + 1, s.data(), std::min(s.size(), width - 1));
  return r;
}

// One key layout with its values. The test reads the compared width from sorted[0], so a case
// needs at least one value and all its values must have the same size.
struct OrderCase {
  const char* name;
  std::vector<LayoutSegment> segments;
  std::vector<Raw> sorted;  // key values, strictly increasing in key order
};

// GoogleTest prints a parameter into each test's listing, and CTest takes
// the listing as the test's name: without this, a case would print as its
// bytes, pointers included, which differ from one build to the next.
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

// Longer than the widest key below, which takes 8 bytes; RecordWith leaves the rest of the record
// zero.
constexpr int16_t kLength = 64;

// A segment is written as position, length, flags and type, with positions counted from 1: in the
// two-segment case the string at position 3 starts at byte offset 2. Values sit where a wrong
// comparison would show, such as on both sides of zero, at 0x7FFF and 0x8000, or where one string
// is a prefix of the next.
std::vector<OrderCase> Cases() {
  using L = std::numeric_limits<int64_t>;
  const double inf = std::numeric_limits<double>::infinity();
  const float finf = std::numeric_limits<float>::infinity();
  // Comparison operators give NaN no place, but a key needs one: the float and double cases list
  // it last, after positive infinity.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A descending case still lists its values in key order, so INT32_MAX comes first and INT32_MIN
  // last.
  const uint16_t desc = RM_KEY_DESCENDING;
  const uint16_t nocase = RM_KEY_NOCASE;
  return {
      {"int8",
       {{1, 1, 0, RM_TYPE_INTEGER}},
       {Bytes<int8_t>(-128), Bytes<int8_t>(-1), Bytes<int8_t>(0), Bytes<int8_t>(1),
        Bytes<int8_t>(127)}},
      {"int16",
       {{1, 2, 0, RM_TYPE_INTEGER}},
       {Bytes<int16_t>(-32768), Bytes<int16_t>(-256), Bytes<int16_t>(-1), Bytes<int16_t>(0),
        Bytes<int16_t>(255), Bytes<int16_t>(256), Bytes<int16_t>(32767)}},
      {"int32",
       {{1, 4, 0, RM_TYPE_INTEGER}},
       {Bytes<int32_t>(INT32_MIN), Bytes<int32_t>(-70000), Bytes<int32_t>(0), Bytes<int32_t>(70000),
        Bytes<int32_t>(INT32_MAX)}},
      {"int64",
       {{1, 8, 0, RM_TYPE_INTEGER}},
       {Bytes<int64_t>(L::min()), Bytes<int64_t>(-1), Bytes<int64_t>(0),
        Bytes<int64_t>(int64_t{1} << 40), Bytes<int64_t>(L::max())}},
      {"unsigned16",
       {{1, 2, 0, RM_TYPE_UNSIGNED}},
       {Bytes<uint16_t>(0), Bytes<uint16_t>(1), Bytes<uint16_t>(0x7FFF), Bytes<uint16_t>(0x8000),
        Bytes<uint16_t>(0xFFFF)}},
      {"unsigned64",
       {{1, 8, 0, RM_TYPE_UNSIGNED}},
       {Bytes<uint64_t>(0), Bytes<uint64_t>(uint64_t{1} << 63), Bytes<uint64_t>(~uint64_t{0})}},
      {"float",
       {{1, 4, 0, RM_TYPE_FLOAT}},
       {Bytes<float>(-finf), Bytes<float>(-1.5f), Bytes<float>(-1e-30f), Bytes<float>(0.0f),
        Bytes<float>(1e-30f), Bytes<float>(2.0f), Bytes<float>(finf),
        Bytes<float>(std::numeric_limits<float>::quiet_NaN())}},
      {"double",
       {{1, 8, 0, RM_TYPE_FLOAT}},
       {Bytes<double>(-inf), Bytes<double>(-std::numeric_limits<double>::max()),
        Bytes<double>(-1.0), Bytes<double>(0.0),
        Bytes<double>(std::numeric_limits<double>::denorm_min()), Bytes<double>(1.0),
        Bytes<double>(inf), Bytes<double>(nan)}},
      {"descending int32",
       {{1, 4, desc, RM_TYPE_INTEGER}},
       {Bytes<int32_t>(INT32_MAX), Bytes<int32_t>(1), Bytes<int32_t>(0), Bytes<int32_t>(-1),
        Bytes<int32_t>(INT32_MIN)}},
      {"string",
       {{1, 4, 0, RM_TYPE_STRING}},
       {Text("", 4), Text("A", 4), Text("a", 4), Text("a\x01", 4), Text("ab", 4), Text("\xFF", 4)}},
      {"nocase string",
       {{1, 4, nocase, RM_TYPE_STRING}},
       {Text("apple", 4), Text("Bana", 4), Text("cher", 4)}},
      {"zstring",
       {{1, 6, 0, RM_TYPE_ZSTRING}},
       {Text("", 6), Text("a", 6), Text("ab", 6), Text("abc", 6), Text("abcdef", 6), Text("b", 6),
        Text("\xE9", 6)}},
      {"nocase zstring",
       {{1, 8, nocase, RM_TYPE_ZSTRING}},
       {Text("apple", 8), Text("Banana", 8), Text("cherry", 8), Text("DATE", 8)}},
      {"descending zstring",
       {{1, 6, desc, RM_TYPE_ZSTRING}},
       {Text("b", 6), Text("abc", 6), Text("ab", 6), Text("a", 6), Text("", 6)}},
      {"lstring",
       {{1, 6, 0, RM_TYPE_LSTRING}},
       {Lstring("", 6), Lstring("a", 6), Lstring("ab", 6), Lstring("b", 6)}},
      {"autoincrement",
       {{1, 4, 0, RM_TYPE_AUTOINC}},
       {Bytes<int32_t>(-5), Bytes<int32_t>(1), Bytes<int32_t>(1000)}},
      {"int16 then zstring",
       {{1, 2, RM_KEY_SEGMENTED, RM_TYPE_INTEGER}, {3, 4, 0, RM_TYPE_ZSTRING}},
       {[] {
          // The smallest integer carries the greatest text, so this key comes first only if the
          // first segment decides before the second is looked at.
          Raw r = Bytes<int16_t>(-1);
          Raw t = Text("z", 4);
          r.insert(r.end(), t.begin(), t.end());
          return r;
        }(),
        [] {
          Raw r = Bytes<int16_t>(0);
          Raw t = Text("", 4);
          r.insert(r.end(), t.begin(), t.end());
          return r;
        }(),
        [] {
          // Same integer as the key before it, so only the string segment can order the two: ""
          // before "a".
          Raw r = Bytes<int16_t>(0);
          Raw t = Text("a", 4);
          r.insert(r.end(), t.begin(), t.end());
          return r;
        }(),
        [] {
          // The empty text would sort before the previous key's "a", but the greater integer has
          // already decided.
          Raw r = Bytes<int16_t>(1);
          Raw t = Text("", 4);
          r.insert(r.end(), t.begin(), t.end());
          return r;
        }()}},
  };
}

// A record holding the key's raw bytes at their segments' offsets; the
// segments of these cases are contiguous from offset 0.
Raw RecordWith(const Raw& key) {
  Raw record(kLength, 0);
  std::memcpy(record.data(), key.data(), key.size());
  return record;
}

class KeyOrderTest : public ::testing::TestWithParam<OrderCase> {
 protected:
  // GoogleTest builds a new fixture for each parameter, so the cases do not share a directory or
  // an order.dat.
  TempDir dir_;
};

TEST_P(KeyOrderTest, ValuesComeBackInKeyOrder) {
  const OrderCase& c = GetParam();
  const std::string path = dir_.File("order.dat");
  ASSERT_EQ(CreateFile(path, BuildLayout(kLength, c.segments)), RM_OK);
  Caller db;
  ASSERT_EQ(db.Open(path), RM_OK);
  // Insert out of order: the odd places first, then the even ones reversed.
  std::vector<size_t> order;
  // With five values this gives 1, 3, and the next loop adds 4, 2, 0.
  for (size_t i = 1; i < c.sorted.size(); i += 2) order.push_back(i);
  // The counter runs two above the index it pushes. For five values it starts at 4 / 2 * 2 + 2 = 6
  // and pushes 4, 2, 0; for eight it starts at 8 and pushes 6, 4, 2, 0. Counting the unsigned
  // index itself down past 0 would wrap around and never end the loop.
  for (size_t i = (c.sorted.size() - 1) / 2 * 2 + 2; i >= 2; i -= 2) order.push_back(i - 2);
  for (size_t i : order) ASSERT_EQ(db.Insert(RecordWith(c.sorted[i])), RM_OK) << i;

  // Only this many leading bytes of the key buffer belong to the key, so the comparisons below cut
  // it to this width.
  const size_t width = c.sorted[0].size();
  std::vector<Raw> forward, backward;
  // Any status but RM_OK ends the walk, the end of the file and an error alike; a walk cut short
  // shows as a missing tail when compared with c.sorted.
  for (int s = db.Get(RM_OP_GET_FIRST, 0); s == RM_OK; s = db.Get(RM_OP_GET_NEXT, 0)) {
    forward.emplace_back(db.key.begin(), db.key.begin() + static_cast<long>(width));
  }
  for (int s = db.Get(RM_OP_GET_LAST, 0); s == RM_OK; s = db.Get(RM_OP_GET_PREVIOUS, 0)) {
    // Putting each key in front turns the descending walk into ascending order, so both walks
    // compare with the same list.
    backward.insert(backward.begin(),
                    Raw(db.key.begin(), db.key.begin() + static_cast<long>(width)));
  }
  EXPECT_EQ(forward, c.sorted);
  EXPECT_EQ(backward, c.sorted);
  // Each value is found by equality, and its neighbours by the relations.
  for (size_t i = 0; i < c.sorted.size(); ++i) {
    ASSERT_EQ(db.Get(RM_OP_GET_EQUAL, 0, c.sorted[i].data(), width), RM_OK) << i;
    const int greater = db.Get(RM_OP_GET_GREATER, 0, c.sorted[i].data(), width);
    // The last value has nothing above it and must answer RM_KEY_NOT_FOUND, as 127 does in the
    // int8 case.
    if (i + 1 < c.sorted.size()) {
      ASSERT_EQ(greater, RM_OK) << i;
      EXPECT_EQ(Raw(db.key.begin(), db.key.begin() + static_cast<long>(width)), c.sorted[i + 1]);
    } else {
      EXPECT_EQ(greater, RM_KEY_NOT_FOUND);
    }
    // The value is passed afresh, since the get above may have left the neighbour's key in db.key.
    const int less = db.Get(RM_OP_GET_LESS, 0, c.sorted[i].data(), width);
    if (i > 0) {
      ASSERT_EQ(less, RM_OK) << i;
      EXPECT_EQ(Raw(db.key.begin(), db.key.begin() + static_cast<long>(width)), c.sorted[i - 1]);
    } else {
      EXPECT_EQ(less, RM_KEY_NOT_FOUND);
    }
  }
  ASSERT_EQ(db.Close(), RM_OK);
}

INSTANTIATE_TEST_SUITE_P(Types, KeyOrderTest, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<OrderCase>& case_info) {
                           // GoogleTest takes only letters, digits and underscores in a
                           // parameter's name, so "descending int32" becomes "descending_int32".
                           // Case names must still differ after this replacement.
                           std::string name = case_info.param.name;
                           for (char& ch : name) {
                             // The cast matters because isalnum is undefined for a negative char.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// Values that differ in bytes but not in key order are equal keys.
TEST(KeyEquality, EqualValuesInDifferentBytesAreOneValue) {
  // The stored bytes go into the file and the searched bytes are the other spelling, used first
  // for the lookup and then for a second insert.
  struct Case {
    const char* name;
    LayoutSegment segment;
    Raw stored;
    Raw searched;
  };
  // The zeros differ in the sign bit and the NaNs in sign and payload. In the lstring case the
  // length byte is 2, so the three 'q' bytes lie outside the value.
  const Case cases[] = {
      {"-0 and +0", {1, 8, 0, RM_TYPE_FLOAT}, Bytes<double>(-0.0), Bytes<double>(0.0)},
      {"two NaNs",
       {1, 8, 0, RM_TYPE_FLOAT},
       Bytes<double>(std::nan("1")),
       Bytes<double>(-std::nan("7"))},
      {"bytes after the NUL", {1, 6, 0, RM_TYPE_ZSTRING}, Text("ab\0xyz", 6), Text("ab", 6)},
      {"case", {1, 6, RM_KEY_NOCASE, RM_TYPE_ZSTRING}, Text("Smith", 6), Text("SMITH", 6)},
      {"lstring tail",
       {1, 6, 0, RM_TYPE_LSTRING},
       Raw{2, 'a', 'b', 'q', 'q', 'q'},
       Lstring("ab", 6)},
  };
  for (const Case& c : cases) {
    // Each case has its own layout, so it gets its own directory and file.
    TempDir dir;
    const std::string path = dir.File("eq.dat");
    ASSERT_EQ(CreateFile(path, BuildLayout(kLength, {c.segment})), RM_OK) << c.name;
    Caller db;
    ASSERT_EQ(db.Open(path), RM_OK);
    ASSERT_EQ(db.Insert(RecordWith(c.stored)), RM_OK) << c.name;
    EXPECT_EQ(db.Get(RM_OP_GET_EQUAL, 0, c.searched.data(), c.searched.size()), RM_OK) << c.name;
    // The key buffer holds the stored bytes, not the searched ones.
    EXPECT_EQ(Raw(db.key.begin(), db.key.begin() + static_cast<long>(c.stored.size())), c.stored)
        << c.name;
    // On a key without duplicates the other spelling is the same value.
    EXPECT_EQ(db.Insert(RecordWith(c.searched)), RM_DUPLICATE_KEY) << c.name;
    ASSERT_EQ(db.Close(), RM_OK);
  }
}

}  // namespace
}  // namespace test
}  // namespace recfile
