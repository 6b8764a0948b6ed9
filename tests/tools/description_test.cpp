// Tests of the JSON description: what it refuses and why, and its create
// and statistics layouts.
#include "description.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "layout_bytes.h"
#include "layout_codec.h"
#include "rmcall.h"

namespace recfile::tools {
namespace {

// A description with a two-segment key, every optional member and fields.
constexpr const char* kFull = R"({
  "record_length": 64, "page_size": 1024, "file_flags": ["nosync"],
  "keys": [
    {"segments": [{"position": 1, "length": 4, "type": "integer", "flags": ["duplicates"]}]},
    {"segments": [
      {"position": 35, "length": 30, "type": "zstring", "flags": ["modifiable", "nocase"]},
      {"position": 5, "length": 30, "type": "zstring", "flags": ["modifiable", "descending"]}]}],
  "fields": [
    {"name": "Number", "offset": 0, "length": 4, "type": "integer"},
    {"name": "Name", "offset": 4, "length": 30, "type": "zstring"},
    {"name": "SurName", "offset": 34, "length": 30, "type": "zstring"}]})";

// The direct checks tie the parse to the literals in kFull. The round trip at the end only relates
// two outputs of DescriptionText to each other, so it cannot replace them.
TEST(DescriptionTest, TextReadsBackToTheSameDescription) {
  Description parsed;
  ASSERT_TRUE(ParseDescription(kFull, &parsed).ok());
  EXPECT_EQ(parsed.record_length, 64);
  EXPECT_EQ(parsed.page_size, 1024);
  EXPECT_EQ(parsed.file_flags, RM_FILE_NOSYNC);
  // The size checks on keys and segments are fatal because the lines below index into those
  // vectors, and an index past the end would be undefined behaviour.
  ASSERT_EQ(parsed.keys.size(), 2u);
  ASSERT_EQ(parsed.keys[1].segments.size(), 2u);
  // The flag names in a JSON list are combined by OR into one number, so the order in which they
  // are listed does not matter.
  EXPECT_EQ(parsed.keys[1].segments[1].flags, RM_KEY_MODIFIABLE | RM_KEY_DESCENDING);
  EXPECT_EQ(parsed.keys[1].segments[0].type, RM_TYPE_ZSTRING);
  ASSERT_EQ(parsed.fields.size(), 3u);
  EXPECT_EQ(parsed.fields[2].name, "SurName");

  // The first text is already in the form DescriptionText writes, whatever spacing or member order
  // kFull has. Comparing texts therefore needs no equality operator on Description.
  const std::string text = DescriptionText(parsed);
  Description again;
  ASSERT_TRUE(ParseDescription(text, &again).ok()) << text;
  EXPECT_EQ(DescriptionText(again), text);
}

TEST(DescriptionTest, OptionalMembersTakeTheirDefaults) {
  Description parsed;
  ASSERT_TRUE(ParseDescription(
                  R"({"record_length": 8, "keys": [{"segments": [{"position": 1, "length": 8,
                      "type": "unsigned"}]}]})",
                  &parsed)
                  .ok());
  // An absent page_size becomes 4096, which is not the same as a page_size of 0: zero lies inside
  // the range the parser accepts.
  EXPECT_EQ(parsed.page_size, 4096);
  EXPECT_EQ(parsed.file_flags, 0);
  EXPECT_EQ(parsed.keys[0].segments[0].flags, 0);
  EXPECT_TRUE(parsed.fields.empty());
  // The word must be missing from the text altogether, so a description without fields is written
  // without the member and not with an empty array.
  EXPECT_EQ(DescriptionText(parsed).find("fields"), std::string::npos);
}

TEST(DescriptionTest, TheCustomerDemonstrationsDescriptionIsValid) {
  // CUSTOMER_JSON is a macro that must expand to a path. It is not defined here, so the build has
  // to supply it, and the failure message prints it when the file does not open.
  std::ifstream in(CUSTOMER_JSON);
  ASSERT_TRUE(in) << CUSTOMER_JSON;
  std::ostringstream text;
  text << in.rdbuf();
  Description customer;
  const Outcome parsed = ParseDescription(text.str(), &customer);
  ASSERT_TRUE(parsed.ok()) << parsed.message();
  EXPECT_EQ(customer.record_length, 64);
  ASSERT_EQ(customer.keys.size(), 3u);
  // Key positions count from 1 while field offsets count from 0. Position 35 is thus the byte at
  // offset 34, where kFull also starts its SurName field.
  EXPECT_EQ(customer.keys[2].segments[0].position, 35);
  EXPECT_EQ(customer.keys[2].segments[0].flags, RM_KEY_DUPLICATES | RM_KEY_MODIFIABLE);
  EXPECT_EQ(customer.fields.size(), 3u);
}

// A well-formed key for the cases whose error lies elsewhere. It covers the first 4 bytes, so it
// fits the 16-byte record that WithKeys declares.
constexpr const char* kKey = R"({"segments": [{"position": 1, "length": 4, "type": "integer"}]})";

// Splices raw JSON text without checking it, so WithKeys("7") yields a keys array holding the
// number 7. Several keys need commas between them, and rest must begin with its own comma because
// it follows the closing bracket of the array.
std::string WithKeys(const std::string& keys, const std::string& rest = "") {
  return R"({"record_length": 16, "keys": [)" + keys + "]" + rest + "}";
}

TEST(DescriptionTest, RefusesBadDescriptionsNamingTheMember) {
  const std::string key = kKey;
  // Starts with the comma WithKeys needs and opens the fields array but does not close it. Each
  // case that uses it must end with the closing bracket.
  const std::string field_prefix = R"(, "fields": [)";
  // Each pair holds the input and the exact message, which starts with the path of the bad member,
  // with indices counted from 0. A field at offset 12 with length 8 ends at byte 12 + 8 - 1 = 19,
  // past byte 15, the last of a 16-byte record. In the overlap case the first field covers bytes 0
  // to 3 and the second starts at byte 3.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[1]", "description: must be an object"},
      {R"({"record_length": 16)", ""},  // syntax: checked by prefix below
      {R"({"keys": [])", ""},
      {R"({"keys": []})", "record_length: missing"},
      {R"({"record_length": "64", "keys": []})", "record_length: must be an integer"},
      {R"({"record_length": 64.5, "keys": []})", "record_length: must be an integer"},
      {R"({"record_length": 2, "keys": []})", "record_length: must be from 4 to 4096"},
      {R"({"record_length": 5000, "keys": []})", "record_length: must be from 4 to 4096"},
      {R"({"record_length": 16})", "keys: missing"},
      {R"({"record_length": 16, "keys": {}})", "keys: must be an array"},
      {R"({"record_length": 16, "keys": [], "colour": 1})", "colour: unknown member"},
      {R"({"record_length": 16, "page_size": -1, "keys": []})",
       "page_size: must be from 0 to 32767"},
      {WithKeys(key, R"(, "file_flags": ["fast"])"),
       R"(file_flags[0]: unknown flag "fast" (known: nosync, sync_data_only))"},
      {WithKeys(key, R"(, "file_flags": "nosync")"), "file_flags: must be an array of flag names"},
      {WithKeys("7"), "keys[0]: must be an object"},
      {WithKeys("{}"), "keys[0].segments: missing"},
      {WithKeys(R"({"segments": []})"), "keys[0].segments: a key needs at least one segment"},
      {WithKeys(key + R"(, {"segments": [{"length": 4, "type": "integer"}]})"),
       "keys[1].segments[0].position: missing"},
      {WithKeys(R"({"segments": [{"position": 1, "type": "integer"}]})"),
       "keys[0].segments[0].length: missing"},
      {WithKeys(R"({"segments": [{"position": 1, "length": 4}]})"),
       "keys[0].segments[0].type: missing"},
      {WithKeys(R"({"segments": [{"position": 1, "length": 4, "type": 1}]})"),
       "keys[0].segments[0].type: must be a string"},
      {WithKeys(R"({"segments": [{"position": 1, "length": 4, "type": "int"}]})"),
       "keys[0].segments[0].type: unknown type \"int\" (known: string, integer, float, lstring, "
       "zstring, unsigned, autoincrement)"},
      {WithKeys(R"({"segments": [{"position": 1, "length": 4, "type": "integer",
                   "flags": ["duplicates", "segmented"]}]})"),
       "keys[0].segments[0].flags[1]: unknown flag \"segmented\" (known: duplicates, modifiable, "
       "descending, nocase)"},
      {WithKeys(R"({"segments": [{"position": 1, "length": 4, "type": "integer", "flag": []}]})"),
       "keys[0].segments[0].flag: unknown member"},
      {WithKeys(R"({"segments": [{"position": 1, "length": 4, "type": "integer"}], "name": "x"})"),
       "keys[0].name: unknown member"},
      {WithKeys(key, field_prefix + R"({"offset": 0, "length": 4, "type": "integer"}])"),
       "fields[0].name: missing"},
      {WithKeys(key,
                field_prefix + R"({"name": "", "offset": 0, "length": 4, "type": "integer"}])"),
       "fields[0].name: must not be empty"},
      {WithKeys(key,
                field_prefix + R"({"name": "A", "offset": 0, "length": 3, "type": "integer"}])"),
       "fields[0]: a field of type integer cannot be 3 bytes long"},
      {WithKeys(key, field_prefix + R"({"name": "A", "offset": 0, "length": 2, "type": "float"}])"),
       "fields[0]: a field of type float cannot be 2 bytes long"},
      // Its length byte and no room for text: files refuse such a key too.
      {WithKeys(key,
                field_prefix + R"({"name": "A", "offset": 0, "length": 1, "type": "lstring"}])"),
       "fields[0]: a field of type lstring cannot be 1 bytes long"},
      {WithKeys(key,
                field_prefix + R"({"name": "A", "offset": 12, "length": 8, "type": "string"}])"),
       "fields[0]: bytes 12 to 19 lie outside the 16-byte record"},
      {WithKeys(key, field_prefix + R"({"name": "A", "offset": 0, "length": 4, "type": "integer"},
                                      {"name": "A", "offset": 4, "length": 4, "type": "integer"}])"),
       "fields[1]: name \"A\" is already used by fields[0]"},
      {WithKeys(key, field_prefix + R"({"name": "A", "offset": 0, "length": 4, "type": "integer"},
                                      {"name": "B", "offset": 3, "length": 2, "type": "string"}])"),
       "fields[1]: overlaps fields[0] (A)"},
  };
  for (const auto& [json, message] : cases) {
    Description out;
    // A marker value that no case uses as its record_length. A parser that filled *out as it went
    // along would have replaced it, typically with 16, before reaching the bad member.
    out.record_length = 99;
    const Outcome parsed = ParseDescription(json, &out);
    ASSERT_FALSE(parsed.ok()) << json;
    if (message.empty()) {
      // An empty message marks a syntax error, where only the prefix is fixed and the rest is left
      // open. Searching with rfind from position 0 can match only at the very start, so this is a
      // starts-with test.
      EXPECT_EQ(parsed.message().rfind("not valid JSON: ", 0), 0u) << parsed.message();
    } else {
      EXPECT_EQ(parsed.message(), message) << json;
    }
    EXPECT_EQ(out.record_length, 99) << "a refused description leaves *out alone: " << json;
  }
}

// The limit counts segments over all keys and not keys as such. One-segment keys make the two
// numbers equal here, so 25 keys give 25 segments.
TEST(DescriptionTest, RefusesMoreSegmentsThanAFileHolds) {
  std::string keys;
  // Only the first key goes without a leading comma. The std::string around kKey is needed because
  // two character pointers cannot be added.
  for (int i = 0; i < RM_MAX_SEGMENTS + 1; ++i) keys += (i ? "," : "") + std::string(kKey);
  Description out;
  const Outcome parsed = ParseDescription(WithKeys(keys), &out);
  ASSERT_FALSE(parsed.ok());
  // The numbers are written out, so this line must be changed along with RM_MAX_SEGMENTS.
  EXPECT_EQ(parsed.message(), "keys: 25 segments in all; a file holds at most 24");
}

TEST(LayoutCodecTest, CreateLayoutMarksEverySegmentButAKeysLast) {
  Description parsed;
  ASSERT_TRUE(ParseDescription(kFull, &parsed).ok());
  const std::vector<uint8_t> layout = BuildCreateLayout(parsed);
  // A 16-byte header is followed by 16 bytes for each segment. kFull has 1 + 2 segments, which
  // makes 64 bytes.
  ASSERT_EQ(layout.size(), 16u + 3 * 16u);
  EXPECT_EQ(GetLe16(&layout[0]), 64);
  EXPECT_EQ(GetLe16(&layout[2]), 1024);
  // The header counts keys, not segments: 2 here, although three segment blocks follow. A reader
  // needs the segmented flag to tell where each key ends.
  EXPECT_EQ(GetLe16(&layout[4]), 2);
  EXPECT_EQ(GetLe16(&layout[10]), RM_FILE_NOSYNC);
  struct Expected {
    int16_t position, length, flags;
    int8_t type;
  };
  // One row for each segment in layout order. Only the first segment of the second key has
  // RM_KEY_SEGMENTED, which says that the next block continues the same key. The single segment of
  // the first key is also its last and stays unmarked.
  const Expected expected[] = {
      {1, 4, RM_KEY_DUPLICATES, RM_TYPE_INTEGER},
      {35, 30, RM_KEY_MODIFIABLE | RM_KEY_NOCASE | RM_KEY_SEGMENTED, RM_TYPE_ZSTRING},
      {5, 30, RM_KEY_MODIFIABLE | RM_KEY_DESCENDING, RM_TYPE_ZSTRING},
  };
  for (size_t i = 0; i < 3; ++i) {
    // Blocks start at bytes 16, 32 and 48, straight after the header.
    const uint8_t* segment = &layout[16 + 16 * i];
    EXPECT_EQ(GetLe16(segment + 0), expected[i].position) << i;
    EXPECT_EQ(GetLe16(segment + 2), expected[i].length) << i;
    EXPECT_EQ(GetLe16(segment + 4), expected[i].flags) << i;
    EXPECT_EQ(static_cast<int8_t>(segment[10]), expected[i].type) << i;
  }
}

TEST(LayoutCodecTest, StatisticsRegroupSegmentsIntoKeys) {
  Description parsed;
  ASSERT_TRUE(ParseDescription(kFull, &parsed).ok());
  // Statistics use the same block structure as the create layout, so a create buffer serves as
  // input once the counts are filled in at offsets of their own.
  std::vector<uint8_t> stats = BuildCreateLayout(parsed);
  PutLe32(&stats[6], 1001);
  PutLe16(&stats[14], 3);
  PutLe32(&stats[16 + 6], 1000);                                       // key 0
  // Both blocks of the two-segment key get the same count, at bytes 38 and 54. The parser must
  // still report one value for the key, hence two entries below and not three.
  for (size_t i = 1; i < 3; ++i) PutLe32(&stats[16 + 16 * i + 6], 7);  // key 1

  FileStatistics read;
  ASSERT_TRUE(ParseStatistics(stats.data(), stats.size(), &read).ok());
  EXPECT_EQ(read.records, 1001);
  EXPECT_EQ(read.unused_pages, 3);
  EXPECT_EQ(read.distinct_values, (std::vector<int32_t>{1000, 7}));
  // The layout bytes carry no field descriptions, so the fields must go before the texts can
  // match. The match also shows that the segmented marks were turned back into the grouping of
  // segments.
  parsed.fields.clear();
  EXPECT_EQ(DescriptionText(read.layout), DescriptionText(parsed));

  // Statistics cut inside the last key, or with fewer bytes than a header.
  for (size_t length : {stats.size() - 1, size_t{16 + 16}, size_t{15}}) {
    // The full buffer is 64 bytes. A length of 32 ends exactly between two blocks, so only the key
    // count of 2 in the header shows that something is missing.
    EXPECT_FALSE(ParseStatistics(stats.data(), length, &read).ok()) << length;
  }
}

}  // namespace
}  // namespace recfile::tools
