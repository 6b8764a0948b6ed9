// Parsing, validating, reporting and storing file definitions.
#include "file_definition.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "layout_builder.h"
#include "rmcall.h"

namespace recfile {
namespace {

using test::BuildLayout;
using test::LayoutHeader;
using test::LayoutSegment;

// Each segment of a key must carry these alike: a key whose segments disagree on either is refused
// with RM_INCONSISTENT_KEY_FLAGS.
constexpr uint16_t kDupMod = RM_KEY_DUPLICATES | RM_KEY_MODIFIABLE;
constexpr uint16_t kSeg = RM_KEY_SEGMENTED;

int16_t Parse(const std::vector<uint8_t>& layout, FileDefinition* out) {
  // A heap copy of exactly the given size, so a read past it is caught by
  // AddressSanitizer.
  std::vector<uint8_t> exact(layout);
  return FileDefinition::FromLayout(exact.data(), exact.size(), out);
}

int16_t Parse(const std::vector<uint8_t>& layout) {
  FileDefinition def;
  return Parse(layout, &def);
}

// Without kSeg each copy is a key of its own, so 24 copies make 24 keys over the same bytes.
std::vector<LayoutSegment> Repeat(size_t n, LayoutSegment s) {
  return std::vector<LayoutSegment>(n, s);
}

// A key of n chained segments of the given length, starting at byte 1.
std::vector<LayoutSegment> ChainedKey(size_t n, int16_t length, uint8_t type) {
  std::vector<LayoutSegment> segs;
  for (size_t i = 0; i < n; ++i) {
    // Segment i starts at 1 + length * i, so three of length 2 lie at 1, 3 and 5. A segment with
    // kSeg continues into the next one; the last goes without it and ends the key.
    segs.push_back({static_cast<int16_t>(1 + length * static_cast<int16_t>(i)), length,
                    static_cast<uint16_t>(i + 1 < n ? kSeg : 0), type});
  }
  return segs;
}

void ExpectSameDefinition(const FileDefinition& a, const FileDefinition& b) {
  EXPECT_EQ(a.record_length, b.record_length);
  EXPECT_EQ(a.page_size, b.page_size);
  EXPECT_EQ(a.file_flags, b.file_flags);
  // Sizes are asserted before the loops index both sides. A failed ASSERT leaves only this helper,
  // so the calling test goes on with the failure recorded.
  ASSERT_EQ(a.keys.size(), b.keys.size());
  for (size_t k = 0; k < a.keys.size(); ++k) {
    const KeyDefinition& x = a.keys[k];
    const KeyDefinition& y = b.keys[k];
    EXPECT_EQ(x.duplicates, y.duplicates) << "key " << k;
    EXPECT_EQ(x.modifiable, y.modifiable) << "key " << k;
    EXPECT_EQ(x.total_length, y.total_length) << "key " << k;
    EXPECT_EQ(x.autoincrement_segment, y.autoincrement_segment) << "key " << k;
    ASSERT_EQ(x.segments.size(), y.segments.size()) << "key " << k;
    for (size_t s = 0; s < x.segments.size(); ++s) {
      EXPECT_EQ(x.segments[s].offset, y.segments[s].offset);
      EXPECT_EQ(x.segments[s].length, y.segments[s].length);
      EXPECT_EQ(x.segments[s].flags, y.segments[s].flags);
      EXPECT_EQ(x.segments[s].type, y.segments[s].type);
      EXPECT_EQ(x.segments[s].null_value, y.segments[s].null_value);
    }
  }
}

// Number (integer 4), a two-segment name (zstring 30 + zstring 30,
// case-insensitive, descending surname) and an autoincrement id.
std::vector<uint8_t> CustomerLayout(uint16_t file_flags = 0) {
  // The fields fill the record exactly: 4 + 30 + 30 + 8 = 72. Indices counts keys, not segments,
  // so the four segments below give 3, the two name segments forming one key.
  LayoutHeader h;
  h.record_length = 72;
  h.page_size = 0;
  h.indices = 3;
  h.file_flags = file_flags;
  return BuildLayout(h, {{1, 4, kDupMod, RM_TYPE_INTEGER, 0},
                         {5, 30, kDupMod | kSeg | RM_KEY_NOCASE, RM_TYPE_ZSTRING, 32},
                         {35, 30, kDupMod | RM_KEY_DESCENDING, RM_TYPE_ZSTRING, -1},
                         {65, 8, RM_KEY_MODIFIABLE, RM_TYPE_AUTOINC, 0}});
}

TEST(FileDefinitionTest, ParsesKeysFromSegmentChains) {
  FileDefinition def;
  ASSERT_EQ(RM_OK, Parse(CustomerLayout(RM_FILE_NOSYNC), &def));
  EXPECT_EQ(72, def.record_length);
  EXPECT_EQ(4096, def.page_size);  // 0 asks for the default
  EXPECT_EQ(RM_FILE_NOSYNC, def.file_flags);
  ASSERT_EQ(3u, def.keys.size());
  EXPECT_EQ(4u, def.segment_count());

  const KeyDefinition& name = def.keys[1];
  ASSERT_EQ(2u, name.segments.size());
  EXPECT_EQ(4, name.segments[0].offset);  // keypos is 1-based
  EXPECT_EQ(34, name.segments[1].offset);
  // 30 + 30, the raw field bytes of both segments, with nothing added for terminators.
  EXPECT_EQ(60, name.total_length);
  EXPECT_TRUE(name.duplicates);
  EXPECT_TRUE(name.modifiable);
  EXPECT_EQ(kDupMod | kSeg | RM_KEY_NOCASE, name.segments[0].flags);
  EXPECT_EQ(32, name.segments[0].null_value);
  EXPECT_EQ(-1, name.segments[1].null_value);
  // -1 marks a key without an autoincrement segment, because 0 is a valid segment index, as the id
  // key shows below.
  EXPECT_EQ(-1, name.autoincrement_segment);

  const KeyDefinition& id = def.keys[2];
  EXPECT_FALSE(id.duplicates);
  EXPECT_TRUE(id.modifiable);
  EXPECT_EQ(0, id.autoincrement_segment);
}

// Together with the refusals in the next test this pins the limits from both sides: a record of 4
// bytes passes and 3 fails, 4096 passes and 4097 fails, 24 keys or segments pass and 25 fail, a
// key of 255 bytes passes and one of 256 fails.
TEST(FileDefinitionTest, AcceptsTheLimits) {
  struct Case {
    const char* what;
    std::vector<uint8_t> layout;
  };
  LayoutHeader page512;
  page512.page_size = 512;
  LayoutHeader sync_data;
  sync_data.file_flags = 0x2000 | RM_FILE_NOSYNC;
  LayoutHeader many_keys;
  many_keys.record_length = 24;
  many_keys.indices = 24;
  const LayoutSegment int4{1, 4, 0, RM_TYPE_INTEGER};
  // 400 bytes are the 16-byte header plus 24 segment entries of 16 bytes, the largest number of
  // segments a file can have.
  std::vector<uint8_t> whole_buffer = BuildLayout(64, {int4});
  whole_buffer.resize(400, 0);  // a whole statistics buffer, unused entries zero
  // The segments start at 1 and 128, and lengthening the last one moves no other: 127 + 128 = 255
  // bytes.
  std::vector<LayoutSegment> max_key = ChainedKey(2, 127, RM_TYPE_STRING);
  max_key.back().keylength = 128;
  // The float at 4089 ends at 4089 + 8 - 1 = 4096, the record's last byte. In the 24-key case all
  // the keys cover byte 1, so keys may share bytes.
  const Case cases[] = {
      {"smallest record", BuildLayout(4, {int4})},
      {"largest record, key at its end", BuildLayout(4096, {{4089, 8, 0, RM_TYPE_FLOAT}})},
      {"page size 512", BuildLayout(page512, {int4})},
      {"both sync flags", BuildLayout(sync_data, {int4})},
      {"24 keys", BuildLayout(many_keys, Repeat(24, {1, 1, kDupMod, RM_TYPE_UNSIGNED}))},
      {"one key of 24 segments", BuildLayout(64, ChainedKey(24, 2, RM_TYPE_INTEGER))},
      {"key of 255 bytes", BuildLayout(300, max_key)},
      {"shortest lstring", BuildLayout(64, {{1, 2, 0, RM_TYPE_LSTRING}})},
      {"descending number", BuildLayout(64, {{1, 8, RM_KEY_DESCENDING, RM_TYPE_UNSIGNED}})},
      {"nocase string", BuildLayout(64, {{1, 3, RM_KEY_NOCASE, RM_TYPE_STRING}})},
      {"nocase lstring", BuildLayout(64, {{1, 3, RM_KEY_NOCASE, RM_TYPE_LSTRING}})},
      {"autoinc 2", BuildLayout(64, {{1, 2, 0, RM_TYPE_AUTOINC}})},
      {"zeros after the last segment", whole_buffer},
  };
  for (const Case& c : cases) EXPECT_EQ(RM_OK, Parse(c.layout)) << c.what;
}

// Each refused layout must give the status for its own fault and leave the output alone. Where one
// fault brings another with it, the expected status also fixes which is reported: a record of -64
// bytes cannot hold the key either, yet the record length is what gets named.
TEST(FileDefinitionTest, RefusesFaultsWithTheStatusNamingThem) {
  struct Case {
    const char* what;
    std::vector<uint8_t> layout;
    int16_t status;
  };
  auto header = [](int16_t reclen, int16_t page, int16_t indices, uint16_t flags) {
    LayoutHeader h;
    h.record_length = reclen;
    h.page_size = page;
    h.indices = indices;
    h.file_flags = flags;
    return h;
  };
  const LayoutSegment int4{1, 4, 0, RM_TYPE_INTEGER};
  // Keeps the header sound, so that only the segment can be at fault.
  auto one = [&](LayoutSegment s) { return BuildLayout(64, {s}); };
  std::vector<uint8_t> short_header = BuildLayout(64, {int4});
  // One byte short of the 16-byte header.
  short_header.resize(15);
  std::vector<uint8_t> half_segment = BuildLayout(64, {int4});
  // 16 + 15: the header is whole, but the segment lacks its last byte.
  half_segment.resize(31);
  // 128 + 128 = 256, one byte over the longest key.
  std::vector<LayoutSegment> long_key = ChainedKey(2, 128, RM_TYPE_STRING);
  std::vector<uint8_t> stale_tail = BuildLayout(64, {int4});
  // The same size as the zero-filled buffer accepted above, but a nonzero tail does not pass as
  // unused entries.
  stale_tail.resize(400, 0xEE);
  // 23 keys of one segment plus one key of two: 24 keys are allowed, but 25 segments are not, so
  // the segment limit counts the whole file and not a single key.
  std::vector<LayoutSegment> keys_then_extra = Repeat(23, {1, 1, 0, RM_TYPE_STRING});
  keys_then_extra.push_back({1, 1, kSeg, RM_TYPE_STRING});
  keys_then_extra.push_back({2, 1, 0, RM_TYPE_STRING});
  // Positions count from 1, so a 4-byte segment at 62 would end at byte 65 of a 64-byte record,
  // and a 1-byte segment at 65 starts past it.
  const Case cases[] = {
      {"empty", {}, RM_DATABUFFER_LENGTH},
      {"header cut short", short_header, RM_DATABUFFER_LENGTH},
      {"segment cut short", half_segment, RM_DATABUFFER_LENGTH},
      {"no segment", BuildLayout(header(64, 0, 1, 0), {}), RM_DATABUFFER_LENGTH},
      {"chain runs off the end", BuildLayout(header(64, 0, 1, 0), {{1, 4, kSeg, RM_TYPE_INTEGER}}),
       RM_DATABUFFER_LENGTH},
      {"fewer keys than Indices", BuildLayout(header(64, 0, 2, 0), {int4}), RM_DATABUFFER_LENGTH},
      {"more keys than Indices", BuildLayout(header(64, 0, 1, 0), {int4, int4}), RM_NUMBER_OF_KEYS},
      {"stale bytes after the keys", stale_tail, RM_NUMBER_OF_KEYS},
      {"record of 3", BuildLayout(header(3, 0, 1, 0), {{1, 1, 0, RM_TYPE_STRING}}),
       RM_INVALID_RECORD_LENGTH},
      {"record of 4097", BuildLayout(header(4097, 0, 1, 0), {int4}), RM_INVALID_RECORD_LENGTH},
      {"negative record", BuildLayout(header(-64, 0, 1, 0), {int4}), RM_INVALID_RECORD_LENGTH},
      {"page 1000", BuildLayout(header(64, 1000, 1, 0), {int4}), RM_PAGE_SIZE_ERROR},
      {"page 4608", BuildLayout(header(64, 4608, 1, 0), {int4}), RM_PAGE_SIZE_ERROR},
      {"page -512", BuildLayout(header(64, -512, 1, 0), {int4}), RM_PAGE_SIZE_ERROR},
      {"file flag 0x0001", BuildLayout(header(64, 0, 1, 0x0001), {int4}), RM_INVALID_OPERATION},
      {"file flag 0x8000", BuildLayout(header(64, 0, 1, 0x9000), {int4}), RM_INVALID_OPERATION},
      {"no keys", BuildLayout(header(64, 0, 0, 0), {int4}), RM_NUMBER_OF_KEYS},
      {"25 keys", BuildLayout(header(64, 0, 25, 0), Repeat(25, int4)), RM_NUMBER_OF_KEYS},
      {"negative keys", BuildLayout(header(64, 0, -1, 0), {int4}), RM_NUMBER_OF_KEYS},
      {"25 segments in one key",
       BuildLayout(header(64, 0, 1, 0), ChainedKey(25, 2, RM_TYPE_STRING)), RM_NUMBER_OF_KEYS},
      {"25 segments over 24 keys", BuildLayout(header(64, 0, 24, 0), keys_then_extra),
       RM_NUMBER_OF_KEYS},
      {"keypos 0", one({0, 4, 0, RM_TYPE_INTEGER}), RM_INVALID_KEY_POSITION},
      {"keypos -1", one({-1, 4, 0, RM_TYPE_INTEGER}), RM_INVALID_KEY_POSITION},
      {"segment past the record", one({62, 4, 0, RM_TYPE_INTEGER}), RM_INVALID_KEY_POSITION},
      {"keypos past the record", one({65, 1, 0, RM_TYPE_STRING}), RM_INVALID_KEY_POSITION},
      {"negative length", one({1, -4, 0, RM_TYPE_STRING}), RM_INVALID_KEY_LENGTH},
      {"string of 0", one({1, 0, 0, RM_TYPE_STRING}), RM_INVALID_KEY_LENGTH},
      {"zstring of 0", one({1, 0, 0, RM_TYPE_ZSTRING}), RM_INVALID_KEY_LENGTH},
      {"lstring of 1", one({1, 1, 0, RM_TYPE_LSTRING}), RM_INVALID_KEY_LENGTH},
      {"integer of 3", one({1, 3, 0, RM_TYPE_INTEGER}), RM_INVALID_KEY_LENGTH},
      {"integer of 16", one({1, 16, 0, RM_TYPE_INTEGER}), RM_INVALID_KEY_LENGTH},
      {"unsigned of 6", one({1, 6, 0, RM_TYPE_UNSIGNED}), RM_INVALID_KEY_LENGTH},
      {"float of 2", one({1, 2, 0, RM_TYPE_FLOAT}), RM_INVALID_KEY_LENGTH},
      {"autoinc of 1", one({1, 1, 0, RM_TYPE_AUTOINC}), RM_INVALID_KEY_LENGTH},
      {"key of 256 bytes", BuildLayout(300, long_key), RM_INVALID_KEY_LENGTH},
      {"duplicates on one segment only",
       BuildLayout(64,
                   {{1, 4, kSeg | RM_KEY_DUPLICATES, RM_TYPE_INTEGER}, {5, 4, 0, RM_TYPE_STRING}}),
       RM_INCONSISTENT_KEY_FLAGS},
      {"modifiable on one segment only",
       BuildLayout(64, {{1, 4, kSeg, RM_TYPE_INTEGER}, {5, 4, RM_KEY_MODIFIABLE, RM_TYPE_STRING}}),
       RM_INCONSISTENT_KEY_FLAGS},
      {"autoinc with duplicates", one({1, 4, RM_KEY_DUPLICATES, RM_TYPE_AUTOINC}),
       RM_INCONSISTENT_KEY_FLAGS},
      {"autoinc in a segmented key",
       BuildLayout(64, {{1, 4, kSeg, RM_TYPE_AUTOINC}, {5, 4, 0, RM_TYPE_STRING}}),
       RM_KEY_TYPE_ERROR},
      {"key flag 0x0004", one({1, 4, 0x0004, RM_TYPE_INTEGER}), RM_KEY_TYPE_ERROR},
      {"key flag 0x8000", one({1, 4, 0x8000, RM_TYPE_INTEGER}), RM_KEY_TYPE_ERROR},
      {"type 3", one({1, 4, 0, 3}), RM_KEY_TYPE_ERROR},
      {"type 255", one({1, 4, 0, 255}), RM_KEY_TYPE_ERROR},
      {"nocase integer", one({1, 4, RM_KEY_NOCASE, RM_TYPE_INTEGER}), RM_KEY_TYPE_ERROR},
      {"nocase float", one({1, 8, RM_KEY_NOCASE, RM_TYPE_FLOAT}), RM_KEY_TYPE_ERROR},
      {"nocase unsigned", one({1, 2, RM_KEY_NOCASE, RM_TYPE_UNSIGNED}), RM_KEY_TYPE_ERROR},
      {"nocase autoinc", one({1, 4, RM_KEY_NOCASE, RM_TYPE_AUTOINC}), RM_KEY_TYPE_ERROR},
  };
  for (const Case& c : cases) {
    FileDefinition def;
    // A mark that no case uses as its record length, so a write to the output of a refused layout
    // shows up.
    def.record_length = 99;
    EXPECT_EQ(c.status, Parse(c.layout, &def)) << c.what;
    EXPECT_EQ(99, def.record_length) << c.what << ": a refused layout leaves *out alone";
  }
  // A null buffer is refused as too short even though the size says 64, and with a null output as
  // well.
  EXPECT_EQ(RM_DATABUFFER_LENGTH, FileDefinition::FromLayout(nullptr, 64, nullptr));
}

// Reads little-endian on whatever host and at unaligned offsets, such as the record count at 6.
// Each byte is widened to unsigned before its shift, since a top byte of 0x80 or more would
// otherwise reach the sign bit of an int.
int32_t Get32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                              (static_cast<uint32_t>(p[2]) << 16) |
                              (static_cast<uint32_t>(p[3]) << 24));
}
// The combined value is at most 65535 and the cast brings the sign back: FF FF gives 65535, then
// -1.
int16_t Get16(const uint8_t* p) { return static_cast<int16_t>(p[0] | (p[1] << 8)); }

TEST(FileDefinitionTest, StatisticsLayoutCarriesCountsPerKey) {
  FileDefinition def;
  ASSERT_EQ(RM_OK, Parse(CustomerLayout(RM_FILE_NOSYNC), &def));
  // The header takes 16 bytes and each of the four segments 16 more, 80 in all. The offsets below
  // rely on this, so the test stops here if it differs.
  ASSERT_EQ(16u + 16u * 4u, def.layout_size());
  // One byte more than the layout, to see that nothing is written past it.
  std::vector<uint8_t> out(def.layout_size() + 1, 0xAB);
  // 100000 needs more than 16 bits, so a count cut to two bytes would show. The list holds one
  // count per key, three for the four segments.
  def.ToLayout(100000, 7, {5, 6, -1}, out.data());
  EXPECT_EQ(0xAB, out.back());

  EXPECT_EQ(72, Get16(&out[0]));
  EXPECT_EQ(4096, Get16(&out[2]));
  EXPECT_EQ(3, Get16(&out[4]));
  EXPECT_EQ(100000, Get32(&out[6]));
  EXPECT_EQ(RM_FILE_NOSYNC, Get16(&out[10]));
  EXPECT_EQ(0, Get16(&out[12]));
  EXPECT_EQ(7, Get16(&out[14]));
  // Positions are 1-based again: the definition's offsets 0, 4, 34 and 64 come out one higher.
  const int16_t keypos[] = {1, 5, 35, 65};
  const int32_t nokeys[] = {5, 6, 6, -1};  // each segment carries its key's count
  const int8_t nullvalue[] = {0, 32, -1, 0};
  for (size_t s = 0; s < 4; ++s) {
    // Entry s starts at 16 + 16 * s, so s = 2 is at 48, with its count at 54 and its null value at
    // 59.
    const uint8_t* seg = &out[16 + 16 * s];
    EXPECT_EQ(keypos[s], Get16(seg)) << s;
    EXPECT_EQ(nokeys[s], Get32(seg + 6)) << s;
    EXPECT_EQ(nullvalue[s], static_cast<int8_t>(seg[11])) << s;
    EXPECT_EQ(0, Get32(seg + 12)) << s;
  }
  // Entry 1 starts at byte 32, which puts its type at 42 and its flags at 36.
  EXPECT_EQ(RM_TYPE_ZSTRING, out[16 + 16 + 10]);
  EXPECT_EQ(kDupMod | kSeg | RM_KEY_NOCASE, Get16(&out[16 + 16 + 4]));

  // The statistics layout is itself a create layout of the same file.
  FileDefinition again;
  // The guard byte has to go first, or the buffer would not end on a whole segment. The counts
  // stay in, so parsing must accept nonzero values in those fields.
  out.pop_back();
  ASSERT_EQ(RM_OK, Parse(out, &again));
  ExpectSameDefinition(def, again);
}

TEST(FileDefinitionTest, StoredFormRoundTrips) {
  LayoutHeader wide;
  wide.record_length = 4096;
  wide.page_size = 512;
  wide.indices = 24;
  wide.file_flags = 0x2000;
  std::vector<LayoutSegment> segs;
  for (int16_t k = 0; k < 24; ++k) {
    // Keys lie 100 bytes apart, the last at 2301, inside the 4096-byte record. Position and null
    // value differ from key to key, so swapped keys would not compare equal.
    segs.push_back({static_cast<int16_t>(1 + 100 * k), 8, RM_KEY_DESCENDING, RM_TYPE_FLOAT,
                    static_cast<int8_t>(k)});
  }
  // The first layout mixes key types and chains two segments; the second has the full 24 keys and
  // a page size other than the default.
  for (const std::vector<uint8_t>& layout : {CustomerLayout(), BuildLayout(wide, segs)}) {
    FileDefinition def;
    ASSERT_EQ(RM_OK, Parse(layout, &def));
    const std::string bytes = def.Serialize();
    FileDefinition back;
    ASSERT_TRUE(FileDefinition::Deserialize(bytes, &back));
    ExpectSameDefinition(def, back);
    // Comparing the bytes too shows that loading a definition and storing it again does not change
    // its stored form.
    EXPECT_EQ(bytes, back.Serialize());
  }
}

// Each shorter prefix, one extra byte and each single-bit change must be refused. A flipped bit in
// a null value, say, can still leave a plausible definition, so checking field ranges is not
// enough: the stored form has to reveal the change itself.
TEST(FileDefinitionTest, StoredFormRefusesDamage) {
  FileDefinition def;
  ASSERT_EQ(RM_OK, Parse(CustomerLayout(), &def));
  const std::string good = def.Serialize();
  FileDefinition out;
  out.record_length = 99;
  // n = 0 covers the empty string, and n stops short of the full size, the one length here that
  // must load.
  for (size_t n = 0; n < good.size(); ++n) {
    // substr leaves an exact-size heap copy, so reading past it is caught.
    EXPECT_FALSE(FileDefinition::Deserialize(good.substr(0, n), &out)) << "cut to " << n;
  }
  // Adding a char appends one zero byte, whereas adding the literal "\0" would append nothing.
  EXPECT_FALSE(FileDefinition::Deserialize(good + '\0', &out));
  for (size_t i = 0; i < good.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string bad = good;
      bad[i] = static_cast<char>(bad[i] ^ (1 << bit));
      EXPECT_FALSE(FileDefinition::Deserialize(bad, &out)) << "byte " << i << " bit " << bit;
    }
  }
  // All the attempts above share out, so this one check covers every refusal.
  EXPECT_EQ(99, out.record_length);
  EXPECT_FALSE(FileDefinition::Deserialize(good, nullptr));
}

// Random bytes, both as a stored form and as a create layout.
// Nothing may be read out of bounds, and whatever create accepts must store
// and load back unchanged.
TEST(FileDefinitionTest, SurvivesGarbage) {
  FileDefinition def;
  ASSERT_EQ(RM_OK, Parse(CustomerLayout(), &def));
  const std::string good = def.Serialize();
  // The fixed seed repeats the same bytes in each run with the same standard library, so a failing
  // round can be reproduced.
  std::mt19937 rng(20261222);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int round = 0; round < 4000; ++round) {
    std::string junk(static_cast<size_t>(byte(rng)), '\0');
    for (char& c : junk) c = static_cast<char>(byte(rng));
    FileDefinition out;
    EXPECT_FALSE(FileDefinition::Deserialize(junk, &out));

    // The same bytes as a create layout: any answer, no overrun.
    // Every other round gets a sound header and plausible segments, so that
    // the deeper checks and the accepting path see random input too.
    std::vector<uint8_t> layout(junk.begin(), junk.end());
    if (round % 2 == 0 && layout.size() >= kLayoutHeaderSize + kLayoutSegmentSize) {
      // Drops a trailing partial segment, which would be refused for its length alone. At most 255
      // bytes give (255 - 16) / 16 = 14 segments, below the limit of 24.
      const size_t whole = (layout.size() - kLayoutHeaderSize) / kLayoutSegmentSize;
      layout.resize(kLayoutHeaderSize + kLayoutSegmentSize * whole);
      uint8_t keys = 0;
      for (size_t at = kLayoutHeaderSize; at < layout.size(); at += kLayoutSegmentSize) {
        const uint8_t types[] = {0, 1, 2, 10, 11, 14, 15};
        // Fields are little-endian, so masking the high byte caps the position at 0x0FFF = 4095.
        // Position 0 remains possible and is refused.
        layout[at + 1] &= 0x0F;  // keypos below 4096
        layout[at + 3] = 0;      // keylength below 256
        layout[at + 4] &= 0x53;
        // The last segment has to end its chain, or the layout would be refused for running off
        // the end and keys would come out one short.
        if (at + kLayoutSegmentSize == layout.size()) layout[at + 4] &= ~RM_KEY_SEGMENTED;
        layout[at + 5] &= 0x04;
        layout[at + 10] = types[byte(rng) % 7];
        // A segment without the flag ends a key, so this counts keys the way Indices does.
        if ((layout[at + 4] & RM_KEY_SEGMENTED) == 0) ++keys;
      }
      const uint8_t header[] = {0x00, 0x10, 0, 0, keys, 0};  // record of 4096
      // Replaces only the first 6 bytes: record length, page size and Indices. The random count
      // fields stay, while the file flags at 10 and 11 are cleared below because unknown bits are
      // refused.
      std::memcpy(layout.data(), header, sizeof header);
      layout[10] = layout[11] = 0;
    }
    if (Parse(layout, &out) == RM_OK) {
      FileDefinition back;
      ASSERT_TRUE(FileDefinition::Deserialize(out.Serialize(), &back));
      ExpectSameDefinition(out, back);
    }
  }
}

}  // namespace
}  // namespace recfile
