// Tests of field values by type: bytes, JSON values and CSV cells.
#include "field_codec.h"

#include <gtest/gtest.h>

#include "base64.h"
#include "rmcall.h"
#include "utf8.h"

namespace recfile::tools {
namespace {

using nlohmann::json;

// The name F supplies the "F: " that starts the expected messages. Because of the offset, a record
// passed with this field needs at least length + 1 bytes.
FieldDescription Field(uint8_t type, uint16_t length) {
  FieldDescription field;
  field.name = "F";
  field.offset = 1;  // not at the start, so offsets are exercised
  field.length = length;
  field.type = type;
  return field;
}

// Bytes appear in memory order with the high half first, so a 4-byte integer 1 reads "01000000".
std::string Hex(const uint8_t* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < length; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0xF];
  }
  return hex;
}

struct RoundTrip {
  uint8_t type;
  uint16_t length;
  json value;       // what import takes
  const char* hex;  // the field's bytes, little-endian
  json decoded;     // what export gives back
};

TEST(FieldCodecTest, EncodesAndDecodesEachTypeAtItsEdges) {
  // A 4-byte float comes back as a short decimal that identifies it: 0.1 is stored as the nearest
  // float, yet exports as 0.1 and not as 0.10000000149. JSON has no number for infinity or NaN, so
  // these travel as strings. Short text is padded with blanks in a string and with zeros in a
  // zstring or lstring.
  const RoundTrip cases[] = {
      {RM_TYPE_INTEGER, 1, -128, "80", -128},
      {RM_TYPE_INTEGER, 1, 127, "7f", 127},
      {RM_TYPE_INTEGER, 2, -1, "ffff", -1},
      {RM_TYPE_INTEGER, 4, 1, "01000000", 1},
      {RM_TYPE_INTEGER, 8, INT64_MIN, "0000000000000080", INT64_MIN},
      {RM_TYPE_AUTOINC, 4, 0, "00000000", 0},
      {RM_TYPE_UNSIGNED, 1, 255, "ff", 255},
      {RM_TYPE_UNSIGNED, 8, UINT64_MAX, "ffffffffffffffff", UINT64_MAX},
      {RM_TYPE_FLOAT, 4, 0.1, "cdcccc3d", 0.1},
      {RM_TYPE_FLOAT, 4, -2, "000000c0", -2.0},
      {RM_TYPE_FLOAT, 4, 3.4028234663852886e38, "ffff7f7f", 3.4028235e38},
      {RM_TYPE_FLOAT, 4, "inf", "0000807f", "inf"},
      {RM_TYPE_FLOAT, 8, "-inf", "000000000000f0ff", "-inf"},
      {RM_TYPE_FLOAT, 8, 1e300, "9c7500883ce4377e", 1e300},
      {RM_TYPE_FLOAT, 8, "nan", "000000000000f87f", "nan"},
      {RM_TYPE_ZSTRING, 4, "abc", "61626300", "abc"},
      {RM_TYPE_ZSTRING, 4, "", "00000000", ""},
      {RM_TYPE_STRING, 4, "ab", "61622020", "ab"},
      {RM_TYPE_STRING, 3, "abc", "616263", "abc"},
      {RM_TYPE_LSTRING, 4, "ab", "02616200", "ab"},
      {RM_TYPE_LSTRING, 1, "", "00", ""},
      {kWholeRecordType, 3, "AQID", "010203", "AQID"},
  };
  for (const RoundTrip& c : cases) {
    const FieldDescription field = Field(c.type, c.length);
    // The widest case takes 8 bytes from offset 1, so 16 zeroed bytes leave an untouched byte on
    // both sides of the field.
    uint8_t record[16] = {};
    const Outcome encoded = EncodeField(field, c.value, record);
    ASSERT_TRUE(encoded.ok()) << c.value << ": " << encoded.message();
    EXPECT_EQ(Hex(record + 1, c.length), c.hex) << c.value;
    EXPECT_EQ(record[0], 0) << "nothing before the field is written";
    EXPECT_EQ(record[1 + c.length], 0) << "nothing after the field is written";
    EXPECT_EQ(DecodeField(field, record), c.decoded) << c.hex;
  }
}

TEST(FieldCodecTest, StringExportTrimsTrailingNulsAndBlanks) {
  const uint8_t record[] = {'x', 'a', ' ', 'b', ' ', '\0', ' '};
  // The field covers the six bytes after 'x'. Blank, NUL and blank are stripped from the end even
  // though they are mixed, while the blank between a and b stays.
  EXPECT_EQ(DecodeField(Field(RM_TYPE_STRING, 6), record), "a b");
  // A length byte beyond the field is held to the field.
  const uint8_t lstring[] = {'x', 200, 'h', 'i'};
  // The length byte says 200, but a 3-byte field has room for only 2 bytes after it.
  EXPECT_EQ(DecodeField(Field(RM_TYPE_LSTRING, 3), lstring), "hi");
  // A zstring without its terminator stops at the field's end.
  const uint8_t zstring[] = {'x', 'a', 'b', 'c', 'd'};
  // The 'd' lies just past the field, so reading on in search of a terminator would give "abcd".
  EXPECT_EQ(DecodeField(Field(RM_TYPE_ZSTRING, 3), zstring), "abc");
}

struct Refusal {
  uint8_t type;
  uint16_t length;
  json value;
  const char* message;
};

TEST(FieldCodecTest, RefusesValuesThatDoNotFitAndWritesNothing) {
  // The room for text depends on the type: a zstring gives up one byte for its terminator and an
  // lstring one for its length, while a string uses all of them. UINT64_MAX must not wrap to -1 in
  // a signed field. The text with a NUL is built with an explicit length, since a plain literal
  // would end at the NUL.
  const Refusal cases[] = {
      {RM_TYPE_INTEGER, 1, 128, "F: 128 does not fit in 1 signed bytes"},
      {RM_TYPE_INTEGER, 2, -32769, "F: -32769 does not fit in 2 signed bytes"},
      {RM_TYPE_INTEGER, 8, UINT64_MAX, "F: 18446744073709551615 does not fit in 8 signed bytes"},
      {RM_TYPE_INTEGER, 4, 1.5, "F: must be an integer"},
      {RM_TYPE_INTEGER, 4, "5", "F: must be an integer"},
      {RM_TYPE_AUTOINC, 2, 40000, "F: 40000 does not fit in 2 signed bytes"},
      {RM_TYPE_UNSIGNED, 1, 256, "F: 256 does not fit in 1 unsigned bytes"},
      {RM_TYPE_UNSIGNED, 4, -1, "F: -1 does not fit in 4 unsigned bytes"},
      {RM_TYPE_FLOAT, 4, 1e39, "F: 1e+39 does not fit in a 4-byte float"},
      {RM_TYPE_FLOAT, 8, "NaN", "F: must be a number, \"nan\", \"inf\" or \"-inf\""},
      {RM_TYPE_FLOAT, 8, nullptr, "F: must be a number, \"nan\", \"inf\" or \"-inf\""},
      {RM_TYPE_ZSTRING, 4, "abcd", "F: text of 4 bytes is too long (at most 3)"},
      {RM_TYPE_ZSTRING, 4, std::string("a\0b", 3),
       "F: text holds a NUL byte, which would end it early"},
      {RM_TYPE_ZSTRING, 4, 5, "F: must be a string"},
      {RM_TYPE_STRING, 2, "abc", "F: text of 3 bytes is too long (at most 2)"},
      {RM_TYPE_LSTRING, 3, "abc", "F: text of 3 bytes is too long (at most 2)"},
      {kWholeRecordType, 3, "AQI=", "F: holds 2 bytes; the record has 3"},
      {kWholeRecordType, 3, "AQ*D", "F: is not valid base64"},
  };
  for (const Refusal& c : cases) {
    uint8_t record[16] = {};
    const Outcome encoded = EncodeField(Field(c.type, c.length), c.value, record);
    ASSERT_FALSE(encoded.ok()) << c.value;
    EXPECT_EQ(encoded.message(), c.message);
    // All 16 bytes, or 32 hex digits, must still be zero, so a refusal may not leave a partly
    // written field behind.
    EXPECT_EQ(Hex(record, sizeof record), std::string(32, '0')) << c.value;
  }
  // 300 bytes of text is too long for an lstring, whose length is one byte.
  uint8_t record[400] = {};
  // The field has 299 bytes after its length byte, so 256 would fit by size alone. The limit is
  // the smaller of that room and 255, the largest count one byte can hold.
  const Outcome encoded = EncodeField(Field(RM_TYPE_LSTRING, 300), std::string(256, 'a'), record);
  EXPECT_EQ(encoded.message(), "F: text of 256 bytes is too long (at most 255)");
}

TEST(FieldCodecTest, CellsBecomeValuesOfTheFieldsType) {
  json value;
  // Blanks around a number are dropped, whereas the zstring cell further down keeps them as part
  // of its text.
  ASSERT_TRUE(ValueFromCell(Field(RM_TYPE_INTEGER, 4), " -42 ", &value).ok());
  EXPECT_EQ(value, -42);
  // This is the largest 64-bit unsigned value, so it must not pass through a signed integer on the
  // way.
  ASSERT_TRUE(ValueFromCell(Field(RM_TYPE_UNSIGNED, 8), "18446744073709551615", &value).ok());
  EXPECT_EQ(value, UINT64_MAX);
  ASSERT_TRUE(ValueFromCell(Field(RM_TYPE_FLOAT, 8), "-inf", &value).ok());
  EXPECT_EQ(value, "-inf");
  ASSERT_TRUE(ValueFromCell(Field(RM_TYPE_FLOAT, 8), "2.5e3", &value).ok());
  EXPECT_EQ(value, 2500.0);
  ASSERT_TRUE(ValueFromCell(Field(RM_TYPE_ZSTRING, 8), " 7 ", &value).ok());
  EXPECT_EQ(value, " 7 ");
  // An integer cell may not have a decimal point, even for a whole value such as 1.0. The last
  // entry has 20 digits and exceeds 64 bits.
  for (const char* bad : {"", "4x", "1.0", "--1", "99999999999999999999"}) {
    EXPECT_FALSE(ValueFromCell(Field(RM_TYPE_INTEGER, 8), bad, &value).ok()) << bad;
  }
  // 1e999 overflows a double and is refused instead of becoming infinity, which has to be written
  // by name.
  for (const char* bad : {"", "1e999", "one", "1.5.2"}) {
    EXPECT_FALSE(ValueFromCell(Field(RM_TYPE_FLOAT, 8), bad, &value).ok()) << bad;
  }
  EXPECT_EQ(CellText(json(0.5)), "0.5");
  // Text comes back without JSON quotes, and its comma is neither quoted nor escaped for CSV at
  // this step.
  EXPECT_EQ(CellText(json("a,b")), "a,b");
}

TEST(FieldCodecTest, Utf8CheckRefusesMalformedText) {
  EXPECT_TRUE(IsValidUtf8(""));
  // Covers sequences of two, three and four bytes.
  EXPECT_TRUE(IsValidUtf8("M\xc3\xbcller \xe2\x82\xac \xf0\x9f\x98\x80"));
  // In order: a sequence cut short, a lead byte without a continuation, an overlong form of "/",
  // the surrogate U+D800, U+110000 just above the Unicode limit, and a byte that UTF-8 does not
  // use.
  for (const char* bad :
       {"\xc3", "\xc3(", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xff"}) {
    EXPECT_FALSE(IsValidUtf8(bad)) << bad;
  }
}

TEST(Base64Test, RoundTripsEveryPaddingAndRefusesMalformedText) {
  // The explicit size is needed because the first byte is NUL, which would otherwise make the
  // string empty.
  const std::string bytes = std::string("\x00\xff\x10\x80\x7f", 5);
  // Lengths 0 to 5 cover each remainder modulo 3, and so no padding, two padding characters and
  // one.
  for (size_t length = 0; length <= bytes.size(); ++length) {
    const std::string text = Base64Encode(reinterpret_cast<const uint8_t*>(bytes.data()), length);
    EXPECT_EQ(text.size() % 4, 0u);
    std::string decoded;
    ASSERT_TRUE(Base64Decode(text, &decoded)) << text;
    EXPECT_EQ(decoded, bytes.substr(0, length));
  }
  EXPECT_EQ(Base64Encode(reinterpret_cast<const uint8_t*>("Man"), 3), "TWFu");
  std::string out;
  // "TWF\n" has a valid length of four, so it is the newline itself that must be refused.
  for (const char* bad : {"TWF", "TW=u", "T===", "TWFu=", "TWF\n", "=AAA"}) {
    EXPECT_FALSE(Base64Decode(bad, &out)) << bad;
  }
}

}  // namespace
}  // namespace recfile::tools
