// The create and statistics structs of rmcall.h against the record layer's
// reading and writing of the same bytes: a field the structs put in the
// wrong place shows here as a wrong definition or a wrong statistic.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "file_definition.h"
#include "rmcall.h"

namespace recfile {
namespace {

static_assert(sizeof(RM_FILESPEC) == kLayoutHeaderSize, "header size");
static_assert(sizeof(RM_KEYSPEC) == kLayoutSegmentSize, "segment size");

// Every field set to a value of its own, so a swap or shift of two fields
// cannot go unseen.
RM_FILELAYOUT TwoKeyLayout() {
  RM_FILELAYOUT layout{};
  layout.file.Recordlength = 300;
  layout.file.PageSize = 1024;
  layout.file.Indices = 2;
  layout.file.fileflags = RM_FILE_SYNC_DATA_ONLY;
  layout.key[0] = {1, 4, RM_KEY_MODIFIABLE, 0, RM_TYPE_AUTOINC, 0, 0};
  layout.key[1] = {
      261, 30, RM_KEY_DUPLICATES | RM_KEY_SEGMENTED | RM_KEY_NOCASE, 0, RM_TYPE_ZSTRING, 0x20, 0};
  layout.key[2] = {9, 8, RM_KEY_DUPLICATES | RM_KEY_DESCENDING, 0, RM_TYPE_FLOAT, 0, 0};
  return layout;
}

TEST(LayoutStructsTest, CreateLayoutReadsAsTheStructsSay) {
  const RM_FILELAYOUT layout = TwoKeyLayout();
  FileDefinition def;
  ASSERT_EQ(
      FileDefinition::FromLayout(reinterpret_cast<const uint8_t*>(&layout), sizeof layout, &def),
      RM_OK);
  EXPECT_EQ(def.record_length, 300);
  EXPECT_EQ(def.page_size, 1024);
  EXPECT_EQ(def.file_flags, RM_FILE_SYNC_DATA_ONLY);
  ASSERT_EQ(def.keys.size(), 2u);
  ASSERT_EQ(def.keys[0].segments.size(), 1u);
  EXPECT_EQ(def.keys[0].autoincrement_segment, 0);
  EXPECT_TRUE(def.keys[0].modifiable);
  ASSERT_EQ(def.keys[1].segments.size(), 2u);
  const Segment& name = def.keys[1].segments[0];
  EXPECT_EQ(name.offset, 260);
  EXPECT_EQ(name.length, 30);
  EXPECT_EQ(name.type, RM_TYPE_ZSTRING);
  EXPECT_EQ(name.null_value, 0x20);
  EXPECT_EQ(def.keys[1].segments[1].type, RM_TYPE_FLOAT);
  EXPECT_EQ(def.keys[1].segments[1].flags & RM_KEY_DESCENDING, RM_KEY_DESCENDING);
  EXPECT_EQ(def.keys[1].total_length, 38);
}

TEST(LayoutStructsTest, StatisticsReadBackThroughTheStructs) {
  const RM_FILELAYOUT given = TwoKeyLayout();
  FileDefinition def;
  ASSERT_EQ(
      FileDefinition::FromLayout(reinterpret_cast<const uint8_t*>(&given), sizeof given, &def),
      RM_OK);
  RM_FILELAYOUT out;
  std::memset(&out, 0xAB, sizeof out);
  ASSERT_LE(def.layout_size(), sizeof out);
  def.ToLayout(123456, 7, {11, 22}, reinterpret_cast<uint8_t*>(&out));
  // The fields are packed: each is read by value (unary +), since binding a
  // reference to one, as the comparison macros do, may be misaligned.
  EXPECT_EQ(+out.file.Recordlength, 300);
  EXPECT_EQ(+out.file.PageSize, 1024);
  EXPECT_EQ(+out.file.Indices, 2);
  EXPECT_EQ(+out.file.Records, 123456);
  EXPECT_EQ(+out.file.fileflags, RM_FILE_SYNC_DATA_ONLY);
  EXPECT_EQ(+out.file.unused, 7);
  for (int s = 0; s < 3; ++s) {
    SCOPED_TRACE(s);
    EXPECT_EQ(+out.key[s].keypos, +given.key[s].keypos);
    EXPECT_EQ(+out.key[s].keylength, +given.key[s].keylength);
    EXPECT_EQ(+out.key[s].keyflags, +given.key[s].keyflags);
    EXPECT_EQ(+out.key[s].extendet, +given.key[s].extendet);
    EXPECT_EQ(+out.key[s].nullvalue, +given.key[s].nullvalue);
    EXPECT_EQ(+out.key[s].nokeys, s == 0 ? 11 : 22);  // one count per key
  }
}

}  // namespace
}  // namespace recfile
