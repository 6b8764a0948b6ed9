// key_order_test.cpp - filters on keys that do not order plain bytes
// ascending: case-insensitive text, descending keys of every type, unsigned
// numbers. Every walk runs on the real record manager and is checked
// against a model of the key's order.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "dbfile.h"
#include "rmcall.h"

namespace {

// The test record, 42 bytes.
#pragma pack(push, 1)
struct Item {
  int32_t Id;
  char Text[12];    // zstring
  char Fixed[6];    // string: five characters and a NUL
  int16_t Short;    // integer
  int32_t Long;     // integer
  double Real;      // float
  uint16_t UShort;  // unsigned
  uint32_t ULong;   // unsigned
};
#pragma pack(pop)
// The key positions in kKeys are byte offsets into this packed struct, counted from 1. If padding
// crept in, Real would no longer start at byte 29 and the keys would read other fields' bytes.
static_assert(sizeof(Item) == 42, "test record layout");

struct KeyDef {
  int16_t position;  // 1-based
  int16_t length;
  char type;
  int16_t flags;
};

// The values index kKeys and are also the key numbers handed to Databasefile, so their order must
// match the rows of kKeys. kKeyCount must stay last: it sizes the array and the create call.
enum Key : int16_t {
  kId,
  kTextNocase,
  kTextDescending,
  kTextNocaseDescending,
  kTextPlain,
  kFixedNocase,
  kFixedDescending,
  kShortDescending,
  kLongDescending,
  kRealDescending,
  kUShortDescending,
  kULongDescending,
  kUShortAscending,
  kULongAscending,
  kKeyCount
};

constexpr int16_t kNocase = RM_KEY_NOCASE;
constexpr int16_t kDescending = RM_KEY_DESCENDING;

const KeyDef kKeys[kKeyCount] = {
    {1, 4, RM_TYPE_INTEGER, 0},
    {5, 12, RM_TYPE_ZSTRING, kNocase},
    {5, 12, RM_TYPE_ZSTRING, kDescending},
    {5, 12, RM_TYPE_ZSTRING, kNocase | kDescending},
    {5, 12, RM_TYPE_ZSTRING, 0},
    {17, 6, RM_TYPE_STRING, kNocase},
    {17, 6, RM_TYPE_STRING, kDescending},
    {23, 2, RM_TYPE_INTEGER, kDescending},
    {25, 4, RM_TYPE_INTEGER, kDescending},
    {29, 8, RM_TYPE_FLOAT, kDescending},
    {37, 2, RM_TYPE_UNSIGNED, kDescending},
    {39, 4, RM_TYPE_UNSIGNED, kDescending},
    {37, 2, RM_TYPE_UNSIGNED, 0},
    {39, 4, RM_TYPE_UNSIGNED, 0},
};

int CreateItemFile(const std::string& path) {
  Filestruct layout;
  memset(&layout, 0, sizeof layout);
  layout.Recordlength = sizeof(Item);
  layout.PageSize = 4096;
  layout.Indices = kKeyCount;
  for (int k = 0; k < kKeyCount; ++k) {
    layout.key[k].keypos = kKeys[k].position;
    layout.key[k].keylength = kKeys[k].length;
    // The items repeat values, such as Short 5 in Ids 5 and 6, so the keys have to accept
    // duplicates or the inserts in SetUp could not all succeed.
    layout.key[k].keyflags = static_cast<int16_t>(kKeys[k].flags | RM_KEY_DUPLICATES);
    layout.key[k].extendet = kKeys[k].type;
  }
  unsigned char pos[128] = {};
  unsigned char key[256] = {};
  memcpy(key, path.c_str(), path.size() + 1);
  // The length covers 16 bytes ahead of the keys and 16 for each key: with 14 keys that is 16 + 14
  // * 16 = 240. A new row in kKeys raises it through kKeyCount.
  short length = static_cast<short>(16 + kKeyCount * 16);
  return RMCALL(RM_OP_CREATE, pos, &layout, &length, key, RM_CREATE_REPLACE);
}

const double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Duplicates, letters of both cases and the bytes between the upper and
// the lower case letters ('[', '_'), which folding moves relative to them.
const std::vector<Item> kItems = {
    {1, "Paqueteuse", "Paque", -32768, std::numeric_limits<int32_t>::min(), -kInf, 0, 0},
    {2, "paqueteuse", "paque", -1, -1, -1.5, 1, 1},
    {3, "PAQUETEUSE", "PAQUE", 0, 0, 0.0, 0x7FFF, 0x7FFFFFFF},
    {4, "apple", "apple", 1, 1, -0.0, 0x8000, 0x80000000u},
    {5, "Banana", "Banan", 5, 5, 2.5, 0xFFFF, 0xFFFFFFFFu},
    {6, "banana", "banan", 5, 5, 2.5, 5, 5},
    {7, "Zed", "Zeddd", 32767, std::numeric_limits<int32_t>::max(), kInf, 5, 5},
    {8, "[x", "[xxxx", -1, 70000, kNaN, 0x8001, 0x80000001u},
    {9, "_y", "_yyyy", 100, -70000, 1e300, 100, 100},
    {10, "a", "aaaaa", 7, 7, -1e-300, 0xFFFE, 0xFFFFFFFEu},
    {11, "", "Apple", 0, 0, 7.0, 2, 2},
    {12, "Apple", "zzzzz", -200, 2, 0.5, 0, 0},
};

// Sign of a comparison, as the key's order sees it.
template <typename T>
int Sign(T a, T b) {
  // Uses only <, so values that are neither less nor greater come out equal. That is right for
  // -0.0 and 0.0, but a NaN would equal every number, which is why CompareReal sorts NaN out
  // first.
  return a < b ? -1 : (b < a ? 1 : 0);
}

// Folding goes to upper case, which decides where '[' stands: 0x5B is below 'a' (0x61) but above
// 'A' (0x41). So "[x" comes before "apple" on a plain key and after it on a nocase key.
std::string Fold(std::string text, bool nocase) {
  if (nocase) {
    for (char& c : text) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return text;
}

int CompareText(const std::string& key, const std::string& value, int16_t flags) {
  // std::string compares its bytes as unsigned values.
  const int raw = Sign(Fold(key, (flags & kNocase) != 0), Fold(value, (flags & kNocase) != 0));
  return (flags & kDescending) != 0 ? -raw : raw;
}

// NaN after every number, all NaNs equal; -0 equals +0.
int CompareReal(double key, double value, int16_t flags) {
  int raw = 0;
  if (std::isnan(key) || std::isnan(value)) {
    // The sign is taken of the two NaN marks instead of the values. 2.5 against NaN is Sign(0, 1)
    // = -1, and 1 on a descending key, where NaN therefore comes first.
    raw = Sign(std::isnan(key) ? 1 : 0, std::isnan(value) ? 1 : 0);
  } else {
    raw = Sign(key, value);
  }
  return (flags & kDescending) != 0 ? -raw : raw;
}

template <typename T>
int CompareNumber(T key, T value, int16_t flags) {
  const int raw = Sign(key, value);
  return (flags & kDescending) != 0 ? -raw : raw;
}

const char* const kOps[] = {"< ", "<=", "= ", "> ", ">="};

// The outcome is the item's place relative to the value in the key's order, not in plain numeric
// order. On a descending key "> " with 0 therefore accepts -1.
bool Satisfies(const char* op, int outcome) {
  switch (op[0]) {
    case '=':
      return outcome == 0;
    case '<':
      return op[1] == '=' ? outcome <= 0 : outcome < 0;
    default:
      return op[1] == '=' ? outcome >= 0 : outcome > 0;
  }
}

// The Ids a filter walk must visit: the items in the relation, in the key's
// order (duplicates as inserted), from the value towards smaller keys for
// '<' and towards greater ones otherwise.
std::vector<int32_t> ModelWalk(const std::function<int(const Item&)>& compare_with_value,
                               const std::function<int(const Item&, const Item&)>& compare_items,
                               const char* op) {
  std::vector<Item> sorted = kItems;
  // The sort must be stable: items that compare equal keep their kItems order, which is the order
  // SetUp inserted them in.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](const Item& a, const Item& b) { return compare_items(a, b) < 0; });
  std::vector<int32_t> ids;
  for (const Item& item : sorted) {
    if (Satisfies(op, compare_with_value(item)))
      ids.push_back(int32_t{item.Id});  // a copy: the member is packed
  }
  // Duplicates are reversed too. On kTextNocase "<=" with "banana" gives 6, 5, 12, 4, 10, 11.
  if (op[0] == '<') std::reverse(ids.begin(), ids.end());
  return ids;
}

class KeyOrderTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/dbfile_order.XXXXXX";
    // mkdtemp writes the chosen name over the X characters, so it needs the string's own buffer,
    // and pattern is the real directory afterwards.
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/items.dat";
    ASSERT_EQ(CreateItemFile(path_), RM_OK);
    Open(kId);
    for (const Item& item : kItems) {
      memcpy(db_->rmstr.Databuffer, &item, sizeof item);
      db_->rmstr.Databufferlength = sizeof item;
      ASSERT_EQ(db_->Insert(), 1) << item.Id;
    }
  }
  void TearDown() override {
    db_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  Databasefile& Open(int16_t key) {
    // Closes the old object before the new one is built; assigning alone would have both open on
    // the file for a moment. References from an earlier Open are dead after this.
    db_.reset();
    db_ = std::make_unique<Databasefile>(path_.c_str(), 0, key);
    EXPECT_EQ(db_->ALLCHLOR, 1);
    return *db_;
  }

  int32_t CurrentId() const {
    Item item;
    memcpy(&item, db_->rmstr.Databuffer, sizeof item);
    return item.Id;
  }

  // Walks GetFirstFilter, then GetNextFilter while it answers 1.
  template <typename Value>
  std::vector<int32_t> Walk(const char* op, Value value) {
    std::vector<int32_t> ids;
    // The size test ends a walk that never stops: with 12 items it breaks off at 13 ids, which
    // cannot equal the model.
    for (int found = db_->GetFirstFilter(op, value); found == 1 && ids.size() <= kItems.size();
         found = db_->GetNextFilter(op, value)) {
      ids.push_back(CurrentId());
    }
    // A walk ends with 0 both at its natural end and on a reported failure; ALLCHLOR still being 1
    // tells the first from the second.
    EXPECT_EQ(db_->ALLCHLOR, 1);
    return ids;
  }

  // Every operator with every probe on `key`, against the model.
  template <typename Value, typename Field, typename Getter>
  void CheckKey(Key key, const std::vector<Value>& probes, Getter field,
                const std::function<int(Field, Field, int16_t)>& compare) {
    SCOPED_TRACE("key " + std::to_string(key));
    Open(key);
    const int16_t flags = kKeys[key].flags;
    auto items = [&](const Item& a, const Item& b) { return compare(field(a), field(b), flags); };
    for (const Value& probe : probes) {
      for (const char* op : kOps) {
        auto with_value = [&](const Item& a) {
          // The probe is turned into the field's type before comparing. An int16_t probe of -32768
          // becomes 0x8000 for an unsigned key, and a C string becomes a std::string.
          return compare(field(a), static_cast<Field>(probe), flags);
        };
        SCOPED_TRACE(std::string(op) + ::testing::PrintToString(probe));
        EXPECT_EQ(Walk(op, probe), ModelWalk(with_value, items, op));
      }
    }
  }

  std::string dir_;
  std::string path_;
  std::unique_ptr<Databasefile> db_;
};

std::string TextOf(const Item& item) { return item.Text; }
std::string FixedOf(const Item& item) { return std::string(item.Fixed, strnlen(item.Fixed, 6)); }

// Some probes match no item, such as "B", so "= " must find nothing while the ranges still start
// at the right neighbour. "zed" matches Id 7 only where case is folded.
const std::vector<const char*> kTextProbes = {"Paqueteuse", "paqueteuse", "PAQUETEUSE", "apple",
                                              "B",          "banana",     "[",          "_",
                                              "zed",        "",           "zzz",        "a"};

TEST_F(KeyOrderTest, TextKeysFilterAsTheyOrder) {
  const std::function<int(std::string, std::string, int16_t)> compare = CompareText;
  for (Key key : {kTextNocase, kTextDescending, kTextNocaseDescending, kTextPlain}) {
    CheckKey<const char*>(key, kTextProbes, TextOf, compare);
  }
  // A fixed-length key reads all its bytes, so the probes fill it.
  const std::vector<const char*> fixed = {"Paque", "paque", "apple", "Bbbbb", "[xxxx",
                                          "_zzzz", "aaaaa", "00000", "~~~~~", "ZEDDD"};
  for (Key key : {kFixedNocase, kFixedDescending}) {
    CheckKey<const char*>(key, fixed, FixedOf, compare);
  }
}

TEST_F(KeyOrderTest, DescendingAndUnsignedNumbersFilterAsTheyOrder) {
  CheckKey<int16_t>(
      kShortDescending, {-32768, -2, -1, 0, 3, 5, 32767, 200},
      [](const Item& i) { return int16_t{i.Short}; },
      std::function<int(int16_t, int16_t, int16_t)>(CompareNumber<int16_t>));
  CheckKey<int32_t>(
      kLongDescending,
      {std::numeric_limits<int32_t>::min(), -70001, -1, 0, 5, 69999, 70000,
       std::numeric_limits<int32_t>::max()},
      [](const Item& i) { return int32_t{i.Long}; },
      std::function<int(int32_t, int32_t, int16_t)>(CompareNumber<int32_t>));
  // Probes 0.0 and -0.0 must each find both Id 3 and Id 4. NaN stands first on this key, so "<="
  // with it yields Id 8 alone.
  CheckKey<double>(
      kRealDescending, {-kInf, -2.0, -1.5, 0.0, -0.0, 1.0, 2.5, 1e300, kInf, kNaN},
      [](const Item& i) { return double{i.Real}; },
      std::function<int(double, double, int16_t)>(CompareReal));

  // Unsigned values go in through the signed overloads, bytes unchanged.
  auto ushort = [](const Item& i) { return uint16_t{i.UShort}; };
  auto ulong = [](const Item& i) { return uint32_t{i.ULong}; };
  const std::function<int(uint16_t, uint16_t, int16_t)> compare16 = CompareNumber<uint16_t>;
  const std::function<int(uint32_t, uint32_t, int16_t)> compare32 = CompareNumber<uint32_t>;
  std::vector<int16_t> shorts;
  for (int u : {0, 1, 3, 5, 0x7FFF, 0x8000, 0x9000, 0xFFFF}) {
    // The cast keeps the bits: 0x9000 goes in as -28672, and CheckKey casts it back to 0x9000 for
    // the model.
    shorts.push_back(static_cast<int16_t>(static_cast<uint16_t>(u)));
  }
  std::vector<int32_t> longs;
  for (uint32_t u : {0u, 1u, 5u, 0x7FFFFFFFu, 0x80000000u, 0x90000000u, 0xFFFFFFFFu}) {
    longs.push_back(static_cast<int32_t>(u));
  }
  for (Key key : {kUShortDescending, kUShortAscending}) {
    CheckKey<int16_t, uint16_t>(key, shorts, ushort, compare16);
  }
  for (Key key : {kULongDescending, kULongAscending}) {
    CheckKey<int32_t, uint32_t>(key, longs, ulong, compare32);
  }
}

TEST_F(KeyOrderTest, OperatorsAndDeletewhereOnANocaseKeyTakeEveryCase) {
  Databasefile& db = Open(kTextNocase);
  std::vector<int32_t> equal;
  // The == finds the first match and += steps on to the next equal one; each answer is worked out
  // before it is assigned to found.
  for (int found = db == "Paqueteuse"; found == 1; found = db += "Paqueteuse") {
    equal.push_back(CurrentId());
  }
  EXPECT_EQ(equal, (std::vector<int32_t>{1, 2, 3}));

  ASSERT_EQ(db == "PaQuEtEuSe", 1);
  // An answer of 0 does not mean that nothing was read here: -= has moved on to the next equal
  // record, as CurrentId shows after the second call. Only the restart at the first match answers
  // 1.
  EXPECT_EQ(db -= "paqueteuse", 0);  // on the second
  EXPECT_EQ(db -= "paqueteuse", 0);  // on the third
  EXPECT_EQ(CurrentId(), 3);
  EXPECT_EQ(db -= "paqueteuse", 1);  // stepped off the run and searched again
  EXPECT_EQ(CurrentId(), 1);

  EXPECT_EQ(db.Deletewhere("= ", "PAQUETEUSE"), 1);
  EXPECT_EQ(db.RecCount(), static_cast<int32_t>(kItems.size()) - 3);
  EXPECT_EQ(db == "paqueteuse", 0);
  EXPECT_EQ(db.ALLCHLOR, 1);
}

TEST_F(KeyOrderTest, DeletewhereOnADescendingKeyDeletesAlongIt) {
  Databasefile& db = Open(kShortDescending);
  // "> 0" along a descending key: every negative value.
  EXPECT_EQ(db.Deletewhere("> ", int16_t{0}), 1);
  // Open destroys the object that db refers to, so only reopened may be used from here. On kId the
  // walk gives the survivors in kItems order: 3, 4, 5, 6, 7, 9, 10, 11.
  Databasefile& reopened = Open(kId);  // the deletions left no current record
  std::vector<int32_t> left;
  for (int found = reopened.GetFirst(); found == 1; found = reopened.GetNext()) {
    left.push_back(CurrentId());
  }
  std::vector<int32_t> model;
  for (const Item& item : kItems) {
    if (item.Short >= 0) model.push_back(int32_t{item.Id});
  }
  EXPECT_EQ(left, model);
}

}  // namespace
