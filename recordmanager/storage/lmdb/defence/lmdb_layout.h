// lmdb_layout.h - LMDB's on-disk layout, data format version 1, which
// lmdb.h leaves private: what the engine reads of pages by hand, before
// trusting a file to LMDB (lmdb_peek.cpp), to find the map
// (map_bounds.cpp), to check pages before a change (page_check.cpp) and
// to read the tables' page totals from the main tree (lmdb_txn.cpp).
// Fields are in the machine's own byte order, as LMDB writes them, and
// page numbers and counts are LMDB's size_t: these are the layouts of a
// 64-bit build.
#ifndef RECFILE_STORAGE_LMDB_LMDB_LAYOUT_H
#define RECFILE_STORAGE_LMDB_LMDB_LAYOUT_H

#include <cstddef>
#include <cstdint>

namespace recfile {
namespace lmdb {

static_assert(sizeof(size_t) == 8, "the layouts below are those of a 64-bit LMDB");

// Every page begins with this. An overflow page keeps its count of pages
// (32 bits) where others keep `lower` and `upper`; a branch or leaf page
// has the 16-bit offsets of its nodes after it, up to `lower`, and the
// nodes from `upper` to the page's end.
struct PageHeader {
  uint64_t pgno;  // the page's own number
  uint16_t pad;
  uint16_t flags;
  uint16_t lower;
  uint16_t upper;
};
static_assert(sizeof(PageHeader) == 16, "LMDB page header layout");

constexpr uint16_t kBranchPage = 0x01;
constexpr uint16_t kLeafPage = 0x02;
constexpr uint16_t kOverflowPage = 0x04;
constexpr uint16_t kMetaPage = 0x08;

// A tree's record: in the meta page for the free-page and main trees, and
// as the value of a table's name in the main tree.
struct TreeRecord {
  uint32_t pad;  // the free-page tree keeps the page size here
  uint16_t flags;
  uint16_t depth;
  uint64_t branch_pages;
  uint64_t leaf_pages;
  uint64_t overflow_pages;
  uint64_t entries;
  uint64_t root;  // kNoPage for an empty tree
};
static_assert(sizeof(TreeRecord) == 48, "LMDB tree record layout");

// What follows the header of each of the two meta pages.
struct MetaRecord {
  uint32_t magic;
  uint32_t version;
  uint64_t address;
  uint64_t mapsize;
  TreeRecord trees[2];  // free pages, main
  uint64_t last_page;
  uint64_t txnid;
};
static_assert(sizeof(MetaRecord) == 136, "LMDB meta layout");

constexpr uint32_t kLmdbMagic = 0xBEEFC0DEu;
constexpr uint32_t kLmdbDataVersion = 1;
constexpr uint64_t kNoPage = ~uint64_t{0};
constexpr size_t kMaxPageSize = 65536;

}  // namespace lmdb
}  // namespace recfile

#endif  // RECFILE_STORAGE_LMDB_LMDB_LAYOUT_H
