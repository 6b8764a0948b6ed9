// Key encodings: plain byte order of the encoded keys must be each key
// type's order, equal values must encode equally, and a segment must never
// bleed into the next one's order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "file_definition.h"
#include "key_codec.h"
#include "layout_builder.h"
#include "rmcall.h"

namespace recfile {
namespace {

using test::BuildLayout;
using test::LayoutSegment;

// ---- raw field values, as a record holds them ----

std::string Int(int64_t v, size_t n) {
  // Holds the low n bytes, least significant first: Int(-2, 2) is FE FF. The value has to fit in n
  // bytes.
  std::string b(n, '\0');
  WriteSigned(v, reinterpret_cast<uint8_t*>(&b[0]), n);
  return b;
}

std::string Uint(uint64_t v, size_t n) {
  std::string b(n, '\0');
  // Shifting gives the record's byte order whatever the host's: 0x0100 in two bytes is 00 01.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>(v >> (8 * i));
  return b;
}

// Takes NaN patterns written out as bits, which must reach the encoder unchanged.
std::string Bits32(uint32_t bits) { return Uint(bits, 4); }

std::string F32(float f) {
  uint32_t bits;
  // memcpy keeps the bit pattern, so the sign of -0.0 survives; a numeric conversion to an integer
  // would lose it.
  std::memcpy(&bits, &f, sizeof bits);
  return Bits32(bits);
}

std::string F64(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return Uint(bits, 8);
}

// Text in a field of n bytes, the rest filled with `fill`.
std::string Text(const std::string& text, size_t n, char fill = '\0') {
  // Longer text is cut to n and shorter text padded: Text("ab", 4) is 61 62 00 00. Text with a
  // zero byte inside has to come in as a std::string built with its length, since a plain literal
  // would end at that byte.
  std::string b = text.substr(0, n);
  b.resize(n, fill);
  return b;
}

// An lstring field of n bytes: the length byte, then the text.
std::string Lstr(const std::string& text, size_t n, char fill = '\0', int length_byte = -1) {
  // The length byte normally counts the text. Passing length_byte makes it disagree with the text,
  // as in the case where it says 200 in a field with room for 5.
  const char length =
      static_cast<char>(length_byte < 0 ? static_cast<int>(text.size()) : length_byte);
  return Text(std::string(1, length) + text, n, fill);
}

// ---- one key of consecutive segments starting at byte 1 ----

struct Seg {
  uint8_t type;
  int16_t length;
  uint16_t flags = 0;
};

// Packs the segments without gaps, so their concatenated fields can be laid at the record's start.
// Lengths 4 and 2 give positions 1 and 5, and the last segment alone goes without
// RM_KEY_SEGMENTED.
FileDefinition OneKey(const std::vector<Seg>& segs) {
  std::vector<LayoutSegment> layout;
  int16_t pos = 1;
  for (size_t i = 0; i < segs.size(); ++i) {
    const uint16_t chain = i + 1 < segs.size() ? RM_KEY_SEGMENTED : 0;
    layout.push_back(
        {pos, segs[i].length, static_cast<uint16_t>(segs[i].flags | chain), segs[i].type});
    pos = static_cast<int16_t>(pos + segs[i].length);
  }
  // A record of 300 bytes has room for the longest key, 255.
  const std::vector<uint8_t> bytes = BuildLayout(300, layout);
  FileDefinition def;
  // An ASSERT returns without a value, so it cannot be used in a function that returns one; the
  // caller has to check that the key is there.
  EXPECT_EQ(RM_OK, FileDefinition::FromLayout(bytes.data(), bytes.size(), &def));
  return def;
}

// Encodes the key whose raw bytes (its segments' fields concatenated) are
// `raw`, taking them from a record as the engine does.
std::string Encode(const FileDefinition& def, const std::string& raw) {
  // Bytes after the key are nonzero, so a text that fills its field meets no zero byte there to
  // end it.
  std::vector<uint8_t> record(def.record_length, 0x5A);
  // raw has to be exactly as long as the key; a shorter one would leave filler in it.
  EXPECT_EQ(def.keys[0].total_length, raw.size());
  std::memcpy(record.data(), raw.data(), raw.size());
  std::vector<uint8_t> key(def.keys[0].total_length);
  // ExtractKey gathers the segments' raw bytes, then EncodeKey turns them into a string whose byte
  // order is the key's order.
  ExtractKey(def, 0, record.data(), key.data());
  std::string out;
  EncodeKey(def, 0, key.data(), &out);
  EXPECT_LE(out.size(), kMaxEncodedKey);
  return out;
}

std::string Hex(const std::string& b) {
  static const char kDigits[] = "0123456789abcdef";
  std::string h;
  // unsigned char keeps E9 at 233; a negative char shifted right would index before the digits.
  for (unsigned char c : b) {
    h += kDigits[c >> 4];
    h += kDigits[c & 15];
  }
  return h;
}

// Bytes compare as unsigned, and after a common prefix the shorter string comes first, so "ab"
// sorts before "abc". Without the size step those two would tie.
int Memcmp(const std::string& a, const std::string& b) {
  const int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  if (c != 0) return c;
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

// Groups of values in ascending key order; the values of one group are
// equal keys.
using Groups = std::vector<std::vector<std::string>>;

// Ascending means in key order, so a descending case lists its largest value first. Each value
// holds the raw fields of all the segments end to end.
struct OrderCase {
  const char* what;
  std::vector<Seg> segments;
  Groups ascending;
};

// Both segments' fields of a two-segment key.
std::string Cat(const std::string& a, const std::string& b) { return a + b; }

// Many values are chosen where raw record bytes would sort wrongly. 255 and 256 are stored as FF
// 00 and 00 01, so comparing them as stored would put 256 first. A float's two zeros are one
// group, and so are all the NaN patterns, above infinity. With two segments the first decides:
// "ab" with 6 comes before "abc" with the smallest integer, so the end of a text must sort below
// any further character.
std::vector<OrderCase> OrderCases() {
  using L64 = std::numeric_limits<int64_t>;
  using L32 = std::numeric_limits<int32_t>;
  using L16 = std::numeric_limits<int16_t>;
  using F = std::numeric_limits<float>;
  using D = std::numeric_limits<double>;
  // Descending reverses the order within its own segment, NaN first and the empty text last, and
  // leaves the other segment's order alone.
  const uint16_t kDesc = RM_KEY_DESCENDING;
  // Case folding joins ASCII letters, while C9 and E9 stay apart. Text types also differ in what
  // counts: a string compares its full width, so zero and space padding give different keys,
  // whereas bytes behind a zstring's first zero or an lstring's length are ignored.
  const uint16_t kNoCase = RM_KEY_NOCASE;
  // One group per line would hide the order; keep them side by side.
  // clang-format off
  return {
      {"integer 1", {{RM_TYPE_INTEGER, 1}},
       {{Int(-128, 1)}, {Int(-1, 1)}, {Int(0, 1)}, {Int(1, 1)}, {Int(127, 1)}}},
      {"integer 2", {{RM_TYPE_INTEGER, 2}},
       {{Int(L16::min(), 2)}, {Int(-256, 2)}, {Int(-255, 2)}, {Int(-1, 2)}, {Int(0, 2)},
        {Int(1, 2)}, {Int(255, 2)}, {Int(256, 2)}, {Int(L16::max(), 2)}}},
      {"integer 4", {{RM_TYPE_INTEGER, 4}},
       {{Int(L32::min(), 4)}, {Int(-65536, 4)}, {Int(-1, 4)}, {Int(0, 4)}, {Int(1, 4)},
        {Int(65536, 4)}, {Int(L32::max(), 4)}}},
      {"integer 8", {{RM_TYPE_INTEGER, 8}},
       {{Int(L64::min(), 8)}, {Int(L64::min() + 1, 8)}, {Int(-1, 8)}, {Int(0, 8)},
        {Int(int64_t{1} << 40, 8)}, {Int(L64::max(), 8)}}},
      {"autoinc 4", {{RM_TYPE_AUTOINC, 4}},
       {{Int(L32::min(), 4)}, {Int(-1, 4)}, {Int(0, 4)}, {Int(1, 4)}, {Int(L32::max(), 4)}}},
      {"unsigned 1", {{RM_TYPE_UNSIGNED, 1}},
       {{Uint(0, 1)}, {Uint(1, 1)}, {Uint(127, 1)}, {Uint(128, 1)}, {Uint(255, 1)}}},
      {"unsigned 2", {{RM_TYPE_UNSIGNED, 2}},
       {{Uint(0, 2)}, {Uint(255, 2)}, {Uint(256, 2)}, {Uint(0x8000, 2)}, {Uint(0xFFFF, 2)}}},
      {"unsigned 8", {{RM_TYPE_UNSIGNED, 8}},
       {{Uint(0, 8)}, {Uint(1, 8)}, {Uint(0xFF, 8)}, {Uint(0x100, 8)},
        {Uint(uint64_t{1} << 63, 8)}, {Uint(~uint64_t{0}, 8)}}},
      {"float 4", {{RM_TYPE_FLOAT, 4}},
       {{F32(-F::infinity())}, {F32(-F::max())}, {F32(-1.5f)}, {F32(-1.0f)}, {F32(-F::min())},
        {F32(-F::denorm_min())}, {F32(0.0f), F32(-0.0f)}, {F32(F::denorm_min())},
        {F32(F::min())}, {F32(1.0f)}, {F32(1.5f)}, {F32(F::max())}, {F32(F::infinity())},
        {F32(F::quiet_NaN()), F32(-F::quiet_NaN()), Bits32(0x7F800001), Bits32(0xFFFFFFFF)}}},
      {"float 8", {{RM_TYPE_FLOAT, 8}},
       {{F64(-D::infinity())}, {F64(-D::max())}, {F64(-1e-300)}, {F64(-D::denorm_min())},
        {F64(0.0), F64(-0.0)}, {F64(D::denorm_min())}, {F64(1.0)}, {F64(1.0 + D::epsilon())},
        {F64(D::max())}, {F64(D::infinity())},
        {F64(D::quiet_NaN()), F64(-D::quiet_NaN()), F64(D::signaling_NaN()),
         Uint(0xFFF0000000000001, 8)}}},
      {"string", {{RM_TYPE_STRING, 4}},
       {{Text("", 4)}, {Text("", 4, ' ')}, {Text("AAAA", 4)}, {Text("AAAB", 4)},
        {Text("aaaa", 4)}, {Text("\x7f", 4)}, {Text("\xe9", 4)}, {Text("\xff\xff\xff\xff", 4)}}},
      {"string nocase", {{RM_TYPE_STRING, 4, kNoCase}},
       {{Text("abcd", 4), Text("ABCD", 4), Text("aBcD", 4)}, {Text("abce", 4), Text("ABCE", 4)},
        {Text("\xc9", 4)}, {Text("\xe9", 4)}}},
      {"zstring", {{RM_TYPE_ZSTRING, 8}},
       {{Text("", 8), Text(std::string("\0junk", 5), 8, 'j')},
        {Text("A", 8)},
        {Text("Smith", 8), Text(std::string("Smith\0zz", 8), 8)},
        {Text("Smith!", 8)},
        {Text("Smithy", 8)},
        {Text("Smithz", 8)},
        {Text("Smithzzz", 8)},  // fills the field: ends at its end
        {Text("Z", 8)},
        {Text("a", 8)},
        {Text("\xe9", 8)}}},
      {"zstring nocase", {{RM_TYPE_ZSTRING, 8, kNoCase}},
       {{Text("smith", 8), Text("SMITH", 8), Text("Smith", 8)},
        {Text("smithy", 8), Text("SMITHY", 8)},
        {Text("Smythe", 8)},
        {Text("xyz", 8), Text("XYZ", 8)},  // the last letter folds too
        {Text("\xe9", 8)}}},
      {"zstring descending", {{RM_TYPE_ZSTRING, 6, kDesc}},
       {{Text("\xe9", 6)}, {Text("b", 6)}, {Text("abc", 6)}, {Text("ab", 6)},
        {Text("a", 6), Text(std::string("a\0b", 3), 6)}, {Text("", 6)}}},
      {"lstring", {{RM_TYPE_LSTRING, 6}},
       {{Lstr("", 6), Lstr("", 6, 'x')},
        {Lstr("a", 6)},
        {Lstr("ab", 6), Lstr("ab", 6, 'x')},
        {Lstr(std::string("ab\0", 3), 6)},  // same text padded, longer
        {Lstr("abc", 6)},
        {Lstr("abcde", 6), Lstr("abcde", 6, '\0', 200)},  // length capped at 5
        {Lstr("b", 6)}}},
      {"lstring nocase descending", {{RM_TYPE_LSTRING, 4, kNoCase | kDesc}},
       {{Lstr("b", 4)}, {Lstr("abc", 4), Lstr("ABC", 4)}, {Lstr("Ab", 4), Lstr("aB", 4)},
        {Lstr("", 4)}}},
      {"integer descending", {{RM_TYPE_INTEGER, 4, kDesc}},
       {{Int(L32::max(), 4)}, {Int(1, 4)}, {Int(0, 4)}, {Int(-1, 4)}, {Int(L32::min(), 4)}}},
      {"float descending", {{RM_TYPE_FLOAT, 8, kDesc}},
       {{F64(D::quiet_NaN())}, {F64(D::infinity())}, {F64(1.0)}, {F64(0.0), F64(-0.0)},
        {F64(-1.0)}, {F64(-D::infinity())}}},
      // A first segment that is a prefix of another's: it ends first, whatever
      // the second segment holds.
      {"zstring then integer", {{RM_TYPE_ZSTRING, 4}, {RM_TYPE_INTEGER, 2}},
       {{Cat(Text("", 4), Int(L16::max(), 2))},
        {Cat(Text("ab", 4), Int(-1, 2))},
        {Cat(Text("ab", 4), Int(5, 2)), Cat(Text(std::string("ab\0q", 4), 4), Int(5, 2))},
        {Cat(Text("ab", 4), Int(6, 2))},
        {Cat(Text("abc", 4), Int(L16::min(), 2))},
        {Cat(Text("abcd", 4), Int(L16::min(), 2))},
        {Cat(Text("b", 4), Int(L16::min(), 2))}}},
      {"descending zstring then zstring", {{RM_TYPE_ZSTRING, 3, kDesc}, {RM_TYPE_ZSTRING, 3}},
       {{Cat(Text("b", 3), Text("", 3))},
        {Cat(Text("ab", 3), Text("", 3))},
        {Cat(Text("ab", 3), Text("a", 3))},
        {Cat(Text("a", 3), Text("", 3))},
        {Cat(Text("a", 3), Text("zzz", 3))},
        {Cat(Text("", 3), Text("", 3))}}},
      {"integer then lstring", {{RM_TYPE_INTEGER, 2}, {RM_TYPE_LSTRING, 4}},
       {{Cat(Int(-1, 2), Lstr("zzz", 4))},
        {Cat(Int(0, 2), Lstr("", 4))},
        {Cat(Int(0, 2), Lstr("a", 4))},
        {Cat(Int(0, 2), Lstr("ab", 4))},
        {Cat(Int(1, 2), Lstr("", 4))}}},
      {"unsigned then descending string", {{RM_TYPE_UNSIGNED, 1}, {RM_TYPE_STRING, 2, kDesc}},
       {{Cat(Uint(0, 1), Text("zz", 2))},
        {Cat(Uint(0, 1), Text("aa", 2))},
        {Cat(Uint(1, 1), Text("\xff\xff", 2))},
        {Cat(Uint(1, 1), Text("", 2))}}},
  };
  // clang-format on
}

// Comparing neighbouring groups is enough, because byte order is transitive. Within a group each
// value must encode exactly like the first, which is why the first can stand for the whole group.
TEST(KeyOrderTest, EncodingsSortInKeyOrder) {
  for (const OrderCase& c : OrderCases()) {
    SCOPED_TRACE(c.what);
    const FileDefinition def = OneKey(c.segments);
    // OneKey only records a failed parse, so this stops the test before Encode would use a key
    // that is not there.
    ASSERT_EQ(1u, def.keys.size());
    std::string previous;
    for (size_t g = 0; g < c.ascending.size(); ++g) {
      const std::string first = Encode(def, c.ascending[g][0]);
      for (size_t v = 1; v < c.ascending[g].size(); ++v) {
        // Compared as hex so that a failure prints readable bytes.
        EXPECT_EQ(Hex(first), Hex(Encode(def, c.ascending[g][v])))
            << "group " << g << " value " << v << " should equal its first";
      }
      if (g > 0) {
        EXPECT_LT(Memcmp(previous, first), 0)
            << "group " << g - 1 << " " << Hex(previous) << " should sort before group " << g << " "
            << Hex(first);
      }
      previous = first;
    }
  }
}

TEST(KeyOrderTest, LongestKeyStaysWithinTheEncodedLimit) {
  // 24 zstring segments, 255 bytes, every byte text: the most terminators
  // and the most text a key can hold.
  std::vector<Seg> segs(23, Seg{RM_TYPE_ZSTRING, 10});
  // 23 * 10 + 25 = 255 bytes in 24 segments, both at their limit.
  segs.push_back({RM_TYPE_ZSTRING, 25});
  const FileDefinition def = OneKey(segs);
  ASSERT_EQ(255, def.keys[0].total_length);
  // Text without a zero byte takes its own length plus one byte for each zstring, 279 in all.
  // Encode also holds this against kMaxEncodedKey.
  EXPECT_EQ(255u + 24u, Encode(def, std::string(255, 'x')).size());
}

TEST(KeyOrderTest, ExtractKeyTakesSegmentsInKeyOrder) {
  // Key 1's segments lie in the record in the opposite order.
  const std::vector<uint8_t> layout = BuildLayout(16, {{1, 2, 0, RM_TYPE_STRING},
                                                       {9, 3, RM_KEY_SEGMENTED, RM_TYPE_STRING},
                                                       {3, 2, 0, RM_TYPE_STRING}});
  FileDefinition def;
  ASSERT_EQ(RM_OK, FileDefinition::FromLayout(layout.data(), layout.size(), &def));
  // The 17th element is the literal's closing zero; the record is the first 16.
  const uint8_t record[17] = "abcdefghijklmnop";
  uint8_t key[5] = {};
  // Index 1 is the second key: 3 bytes at position 9, "ijk", then 2 at position 3, "cd". Taking
  // them in record order would give "cdijk".
  ExtractKey(def, 1, record, key);
  EXPECT_EQ(0, std::memcmp(key, "ijkcd", 5));
}

TEST(KeyOrderTest, SignedValuesRoundTripAtEveryWidth) {
  struct Case {
    size_t width;
    int64_t value;
    const char* bytes;
  };
  const Case cases[] = {
      {1, -1, "\xff"},
      {1, -128, "\x80"},
      {2, 0x1234, "\x34\x12"},
      {2, -2, "\xfe\xff"},
      {4, std::numeric_limits<int32_t>::min(), "\x00\x00\x00\x80"},
      {4, 1, "\x01\x00\x00\x00"},
      {8, std::numeric_limits<int64_t>::min(), "\x00\x00\x00\x00\x00\x00\x00\x80"},
      {8, -1, "\xff\xff\xff\xff\xff\xff\xff\xff"},
  };
  for (const Case& c : cases) {
    // One byte more than the widest value, so buf[c.width] exists at each width and can show a
    // write past the field.
    uint8_t buf[9];
    std::memset(buf, 0xCC, sizeof buf);
    WriteSigned(c.value, buf, c.width);
    // The expected bytes contain zeros, so the width and not a terminator sets how many are
    // compared.
    EXPECT_EQ(0, std::memcmp(buf, c.bytes, c.width)) << c.value;
    EXPECT_EQ(0xCC, buf[c.width]) << "wrote past the field";
    // Reading has to extend the sign: a lone FF must come back as -1, not 255.
    EXPECT_EQ(c.value, ReadSigned(buf, c.width)) << c.value;
  }
}

}  // namespace
}  // namespace recfile
