// page_check.cpp - reading LMDB's committed pages for soundness (see
// page_check.h), by the layouts of lmdb_layout.h.
#include "page_check.h"

#include <cstddef>
#include <cstring>

namespace recfile {
namespace lmdb {

namespace {

// Where the fields of each layout (lmdb_layout.h) lie: the engine reads
// them from the map in place, unaligned.
constexpr size_t kHeader = sizeof(PageHeader);
constexpr size_t kFlags = offsetof(PageHeader, flags);
constexpr size_t kLower = offsetof(PageHeader, lower);
constexpr size_t kUpper = offsetof(PageHeader, upper);
constexpr size_t kOverflowCount = offsetof(PageHeader, lower);  // an overflow page's, 32 bits
constexpr uint16_t kKindBits = 0x01 | 0x02 | 0x04 | 0x08 | 0x20 | 0x40;
// What LMDB marks only on pages of the transaction in progress: dirty,
// loose (freed again within it) and kept. A committed page that carries
// one is edited in place or handed out again as a page of this
// transaction's own, in the map of a writable map.
constexpr uint16_t kTransactionBits = 0x10 | 0x4000 | 0x8000;
// Node: the data size or child's number (2 + 2), flags (2, or the child's
// high bits), the key's size (2), then the key and the data.
constexpr size_t kNode = 8;
constexpr uint16_t kBigData = 0x01;
constexpr uint16_t kSubData = 0x02;
// A table's record in the main tree, and where its root lies in it.
constexpr size_t kTableRecord = sizeof(TreeRecord);
constexpr size_t kTableRoot = offsetof(TreeRecord, root);
// In a meta page, after its header.
constexpr size_t kMagic = kHeader + offsetof(MetaRecord, magic);
constexpr size_t kVersion = kHeader + offsetof(MetaRecord, version);
constexpr size_t kFreeRoot = kHeader + offsetof(MetaRecord, trees) + kTableRoot;
constexpr size_t kMainRoot = kFreeRoot + sizeof(TreeRecord);
constexpr size_t kLastPage = kHeader + offsetof(MetaRecord, last_page);
constexpr size_t kTxnId = kHeader + offsetof(MetaRecord, txnid);
// LMDB's cursors go no deeper.
constexpr int kMaxDepth = 32;
// The main tree names a few tables and the free-page tree holds lists of
// a few transactions; past this many pages a tree is not walked further
// (what was walked stays checked).
constexpr int kTreeBudget = 1024;

uint16_t Get16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
uint64_t Get64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

const uint8_t* PageAt(const MappedPages& map, uint64_t pgno) {
  return map.start + pgno * map.page_size;
}

// A data page's number: past the two meta pages, inside the file.
bool IsDataPage(const MappedPages& map, uint64_t pgno) { return pgno >= 2 && pgno < map.pages; }

uint16_t Keys(const uint8_t* page) {
  return static_cast<uint16_t>((Get16(page + kLower) - kHeader) / 2);
}

const uint8_t* NodeAt(const uint8_t* page, uint16_t i) {
  return page + Get16(page + kHeader + 2 * size_t{i});
}

uint64_t ChildOf(const uint8_t* node) {
  return uint64_t{Get16(node)} | uint64_t{Get16(node + 2)} << 16 | uint64_t{Get16(node + 4)} << 32;
}

uint32_t DataSize(const uint8_t* node) {
  return uint32_t{Get16(node)} | uint32_t{Get16(node + 2)} << 16;
}

// A value kept on overflow pages: they lie in the file and hold it.
bool SoundOverflow(const MappedPages& map, uint64_t pgno, uint32_t size) {
  if (!IsDataPage(map, pgno)) return false;
  const uint8_t* page = PageAt(map, pgno);
  const uint16_t flags = Get16(page + kFlags);
  if (Get64(page) != pgno || (flags & kOverflowPage) == 0 || (flags & kTransactionBits) != 0)
    return false;
  const uint64_t count = Get32(page + kOverflowCount);
  return count >= 1 && count <= map.pages - pgno &&
         count * map.page_size - kHeader >= uint64_t{size};
}

// The page at `pgno` is a sound branch or leaf page. *leaf tells which.
bool SoundPage(const MappedPages& map, uint64_t pgno, bool* leaf) {
  if (!IsDataPage(map, pgno)) return false;
  const uint8_t* page = PageAt(map, pgno);
  if (Get64(page) != pgno) return false;
  const uint16_t flags = Get16(page + kFlags);
  const uint16_t kind = flags & kKindBits;
  if ((kind != kBranchPage && kind != kLeafPage) || (flags & kTransactionBits) != 0) return false;
  *leaf = kind == kLeafPage;
  const size_t size = map.page_size;
  const uint16_t lower = Get16(page + kLower);
  const uint16_t upper = Get16(page + kUpper);
  if (lower < kHeader || lower > upper || upper > size || (lower - kHeader) % 2 != 0) return false;
  const uint16_t keys = Keys(page);
  if (!*leaf && keys == 0) return false;
  for (uint16_t i = 0; i < keys; ++i) {
    const size_t at = Get16(page + kHeader + 2 * size_t{i});
    if (at < upper || at + kNode > size) return false;
    const uint8_t* node = page + at;
    const size_t key_end = at + kNode + Get16(node + 6);
    if (key_end > size) return false;
    if (!*leaf) {
      if (!IsDataPage(map, ChildOf(node))) return false;
      continue;
    }
    const uint16_t node_flags = Get16(node + 4);
    const uint32_t data = DataSize(node);
    if ((node_flags & kBigData) != 0) {
      if (key_end + sizeof(uint64_t) > size || !SoundOverflow(map, Get64(page + key_end), data))
        return false;
    } else if (key_end + data > size) {
      return false;
    }
  }
  return true;
}

// LMDB's default order: bytes compared, a prefix first.
int Compare(const uint8_t* a, size_t a_size, const uint8_t* b, size_t b_size) {
  const size_t n = a_size < b_size ? a_size : b_size;
  const int c = n == 0 ? 0 : std::memcmp(a, b, n);
  if (c != 0) return c;
  return a_size < b_size ? -1 : (a_size > b_size ? 1 : 0);
}

// The child of a sound branch page that holds `key`: the last whose
// separator is at most the key (the first child's separator is never
// compared).
uint16_t ChildFor(const uint8_t* page, const uint8_t* key, size_t key_size) {
  const uint16_t keys = Keys(page);
  uint16_t low = 1, high = keys, found = 0;
  while (low < high) {
    const uint16_t mid = static_cast<uint16_t>(low + (high - low) / 2);
    const uint8_t* node = NodeAt(page, mid);
    if (Compare(node + kNode, Get16(node + 6), key, key_size) <= 0) {
      found = mid;
      low = static_cast<uint16_t>(mid + 1);
    } else {
      high = mid;
    }
  }
  return found;
}

// The neighbours of child `i` of a sound branch page.
bool SoundNeighbours(const MappedPages& map, const uint8_t* page, uint16_t i) {
  bool leaf = false;
  if (i > 0 && !SoundPage(map, ChildOf(NodeAt(page, static_cast<uint16_t>(i - 1))), &leaf))
    return false;
  const uint16_t keys = Keys(page);
  return i + 1 >= keys ||
         SoundPage(map, ChildOf(NodeAt(page, static_cast<uint16_t>(i + 1))), &leaf);
}

enum class Edge { kKey, kFirst, kLast };

// Walks from `root` to a leaf, checking each page (and with `neighbours`
// its neighbours); *leaf_pgno gets the leaf reached.
bool CheckDown(const MappedPages& map, uint64_t root, Edge edge, const uint8_t* key,
               size_t key_size, bool neighbours, uint64_t* leaf_pgno) {
  uint64_t pgno = root;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    bool leaf = false;
    if (!SoundPage(map, pgno, &leaf)) return false;
    if (leaf) {
      *leaf_pgno = pgno;
      return true;
    }
    const uint8_t* page = PageAt(map, pgno);
    const uint16_t keys = Keys(page);
    const uint16_t i = edge == Edge::kFirst  ? 0
                       : edge == Edge::kLast ? static_cast<uint16_t>(keys - 1)
                                             : ChildFor(page, key, key_size);
    if (neighbours && !SoundNeighbours(map, page, i)) return false;
    pgno = ChildOf(NodeAt(page, i));
  }
  return false;  // deeper than LMDB goes: a cycle
}

// The lists of free pages in a sound leaf of the free tree: each is a count
// and that many page numbers, as long as the value. With `numbers`, each
// number is also a data page of the file: LMDB hands these pages out to the
// transaction and writes them (in the map itself with a writable map; a
// number past the map's end is a write past it, a meta page's number a
// write over the commit record).
bool SoundFreeLists(const MappedPages& map, uint64_t pgno, bool numbers) {
  const uint8_t* page = PageAt(map, pgno);
  const uint16_t keys = Keys(page);
  for (uint16_t i = 0; i < keys; ++i) {
    const uint8_t* node = NodeAt(page, i);
    const uint32_t size = DataSize(node);
    const uint8_t* data = node + kNode + Get16(node + 6);
    if ((Get16(node + 4) & kBigData) != 0) data = PageAt(map, Get64(data)) + kHeader;
    if (size < sizeof(uint64_t) || Get64(data) != size / sizeof(uint64_t) - 1 ||
        size % sizeof(uint64_t) != 0) {
      return false;
    }
    if (!numbers) continue;
    // Free pages are neither meta pages nor past the commit's last page.
    const uint64_t count = Get64(data);
    uint64_t outside = 0;
    for (uint64_t n = 1; n <= count; ++n) outside |= Get64(data + 8 * n) - 2 >= map.pages - 2;
    if (outside != 0) return false;
  }
  return true;
}

// What a whole-tree walk does with each leaf it reaches, once the leaf is
// found sound.
struct LeafVisit {
  const MappedPages& map;
  // The main tree: the named tables, whose roots are picked out.
  const TableName* names = nullptr;
  size_t count = 0;
  uint64_t* tables = nullptr;
  // The free-page tree: its lists are checked.
  bool free_lists = false;
};

bool VisitLeaf(const LeafVisit& visit, uint64_t pgno) {
  if (visit.free_lists) return SoundFreeLists(visit.map, pgno, false);
  const uint8_t* page = PageAt(visit.map, pgno);
  const uint16_t keys = Keys(page);
  for (uint16_t i = 0; i < keys; ++i) {
    const uint8_t* node = NodeAt(page, i);
    if ((Get16(node + 4) & kSubData) == 0 || DataSize(node) != kTableRecord) continue;
    const size_t key_size = Get16(node + 6);
    for (size_t t = 0; t < visit.count; ++t) {
      const TableName& name = visit.names[t];
      if (name.size == key_size && std::memcmp(name.data, node + kNode, key_size) == 0)
        visit.tables[t] = Get64(node + kNode + key_size + kTableRoot);
    }
  }
  return true;
}

// Checks every page of the tree at `root` (up to kTreeBudget) and visits
// its leaves.
bool WalkTree(const MappedPages& map, uint64_t root, const LeafVisit& visit) {
  uint64_t stack[kMaxDepth];
  uint16_t next[kMaxDepth];
  int depth = 0;
  int budget = kTreeBudget;
  stack[0] = root;
  next[0] = 0;
  bool leaf = false;
  if (!SoundPage(map, root, &leaf)) return false;
  while (depth >= 0) {
    if (--budget < 0) return true;
    const uint8_t* page = PageAt(map, stack[depth]);
    const uint16_t keys = Keys(page);
    if (leaf) {
      if (!VisitLeaf(visit, stack[depth])) return false;
      --depth;
      leaf = false;
      continue;
    }
    if (next[depth] >= keys) {
      --depth;
      continue;
    }
    const uint64_t child = ChildOf(NodeAt(page, next[depth]++));
    if (depth + 1 >= kMaxDepth || !SoundPage(map, child, &leaf)) return false;
    ++depth;
    stack[depth] = child;
    next[depth] = 0;
  }
  return true;
}

}  // namespace

bool FindRoots(MappedPages* map, const TableName* names, size_t count, uint64_t* free_root,
               uint64_t* tables) {
  if (map->start == nullptr || map->pages < 2 || map->page_size <= kTxnId + 8) return false;
  const uint8_t* meta = nullptr;
  for (uint64_t m = 0; m < 2; ++m) {
    const uint8_t* page = PageAt(*map, m);
    if (Get32(page + kMagic) != kLmdbMagic || Get32(page + kVersion) != kLmdbDataVersion) continue;
    if (meta == nullptr || Get64(page + kTxnId) > Get64(meta + kTxnId)) meta = page;
  }
  if (meta == nullptr) return false;
  const uint64_t last = Get64(meta + kLastPage);
  if (last < map->pages) map->pages = last + 1;
  for (size_t t = 0; t < count; ++t) tables[t] = kNoPage;
  *free_root = Get64(meta + kFreeRoot);
  const uint64_t main_root = Get64(meta + kMainRoot);
  LeafVisit visit{*map, names, count, tables};
  return main_root == kNoPage || WalkTree(*map, main_root, visit);
}

bool CheckPath(const MappedPages& map, uint64_t root, const uint8_t* key, size_t key_size,
               bool neighbours) {
  uint64_t leaf = 0;
  return root == kNoPage || CheckDown(map, root, Edge::kKey, key, key_size, neighbours, &leaf);
}

bool CheckFreeTree(const MappedPages& map, uint64_t root) {
  if (root == kNoPage) return true;
  LeafVisit visit{map};
  visit.free_lists = true;
  uint64_t first = 0, last = 0;
  return WalkTree(map, root, visit) &&
         CheckDown(map, root, Edge::kFirst, nullptr, 0, true, &first) &&
         SoundFreeLists(map, first, true) &&
         CheckDown(map, root, Edge::kLast, nullptr, 0, true, &last);
}

}  // namespace lmdb
}  // namespace recfile
