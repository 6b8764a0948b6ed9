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

// LMDB gives every node an even size, and moves a node by that size.
size_t Even(size_t n) { return (n + 1) & ~size_t{1}; }

// The header of the page at `pgno`: a branch or leaf page of the file that
// names its own number, carries no mark of a transaction in progress, and
// whose pointer array and free room lie inside it in order. *leaf tells
// which kind.
bool SoundHeader(const MappedPages& map, uint64_t pgno, bool* leaf) {
  if (!IsDataPage(map, pgno)) return false;
  const uint8_t* page = PageAt(map, pgno);
  if (Get64(page) != pgno) return false;
  const uint16_t flags = Get16(page + kFlags);
  const uint16_t kind = flags & kKindBits;
  if ((kind != kBranchPage && kind != kLeafPage) || (flags & kTransactionBits) != 0) return false;
  *leaf = kind == kLeafPage;
  const uint16_t lower = Get16(page + kLower);
  const uint16_t upper = Get16(page + kUpper);
  if (lower < kHeader || lower > upper || upper > map.page_size || (lower - kHeader) % 2 != 0)
    return false;
  return *leaf || Keys(page) > 0;
}

// Node `i` of a page whose header is sound lies, key and all, between the
// free room and the page's end: what a search reads of it.
bool SoundKey(const MappedPages& map, const uint8_t* page, uint16_t i) {
  const size_t at = Get16(page + kHeader + 2 * size_t{i});
  return at >= Get16(page + kUpper) && at + kNode <= map.page_size &&
         at + kNode + Get16(page + at + 6) <= map.page_size;
}

// Node `i` of a page whose header is sound lies whole, at the even offset
// LMDB places it at and the even size it moves it by, between the free
// room and the page's end; a branch node's child is a page of the file, a
// leaf node's value on overflow pages lies in the file.
bool SoundNode(const MappedPages& map, const uint8_t* page, bool leaf, uint16_t i) {
  const size_t size = map.page_size;
  const size_t at = Get16(page + kHeader + 2 * size_t{i});
  if (at % 2 != 0 || at < Get16(page + kUpper) || at + kNode > size) return false;
  const uint8_t* node = page + at;
  const size_t key_end = at + kNode + Get16(node + 6);
  if (!leaf) return at + Even(key_end - at) <= size && IsDataPage(map, ChildOf(node));
  const uint32_t data = DataSize(node);
  if ((Get16(node + 4) & kBigData) == 0) return at + Even(key_end + data - at) <= size;
  return at + Even(key_end + sizeof(uint64_t) - at) <= size &&
         SoundOverflow(map, Get64(page + key_end), data);
}

// The page at `pgno` is a sound branch or leaf page, every node of it.
// *leaf tells which.
bool SoundPage(const MappedPages& map, uint64_t pgno, bool* leaf) {
  if (!SoundHeader(map, pgno, leaf)) return false;
  const uint8_t* page = PageAt(map, pgno);
  const uint16_t keys = Keys(page);
  for (uint16_t i = 0; i < keys; ++i) {
    if (!SoundNode(map, page, *leaf, i)) return false;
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

// Where LMDB's search of a page for `key` ends, probing the nodes it
// probes in the order it does (a branch page's first separator is never
// compared): *at the first node not below the key (the number of keys
// when there is none), *exact when it holds the key. With `check`, each
// node it probes is first checked to lie inside the page (SoundKey), so
// that a page whose header alone was checked is searched as safely as LMDB
// will search it; false when one does not. Always inlined: CheckPath,
// which runs before every change, loses about 2 % of an insert's
// instructions when it calls a shared out-of-line copy, which the miss
// check (CheckSearch) would otherwise make of it.
__attribute__((always_inline)) inline bool Search(const MappedPages& map, const uint8_t* page,
                                                  bool leaf, const uint8_t* key, size_t key_size,
                                                  bool check, uint16_t* at, bool* exact) {
  const int keys = Keys(page);
  int low = leaf ? 0 : 1, high = keys - 1, i = 0, c = 0;
  while (low <= high) {
    i = (low + high) >> 1;
    if (check && !SoundKey(map, page, static_cast<uint16_t>(i))) return false;
    const uint8_t* node = NodeAt(page, static_cast<uint16_t>(i));
    c = Compare(key, key_size, node + kNode, Get16(node + 6));
    if (c == 0) break;
    if (c > 0)
      low = i + 1;
    else
      high = i - 1;
  }
  if (c > 0) ++i;
  *at = static_cast<uint16_t>(i);
  *exact = c == 0 && keys > 0;
  return true;
}

// The child of a branch page that LMDB's search for `key` descends to.
uint16_t ChildAt(const uint8_t* page, uint16_t at, bool exact) {
  const uint16_t keys = Keys(page);
  if (at >= keys) return static_cast<uint16_t>(keys - 1);
  return exact || at == 0 ? at : static_cast<uint16_t>(at - 1);
}

// Whether this transaction's changes reached the page before: LMDB then
// works on its copy in the transaction, which earlier changes may have
// filled or emptied, so the committed page tells nothing of what LMDB
// will do to it. Every page counts as reached once more were reached than
// the set holds, or without a set.
static_assert(ReachedPages::kSlots == 1024, "SlotOf takes 10 bits");
uint64_t SlotOf(uint64_t pgno) { return (pgno * 0x9E3779B97F4A7C15u) >> (64 - 10); }

bool WasReached(const ReachedPages* reached, uint64_t pgno) {
  if (reached == nullptr || reached->overflowed) return true;
  for (uint64_t s = SlotOf(pgno);; s = (s + 1) & (ReachedPages::kSlots - 1)) {
    if (reached->slots[s] == pgno + 1) return true;
    if (reached->slots[s] == 0) return false;
  }
}

void MarkReached(ReachedPages* reached, uint64_t pgno) {
  if (reached == nullptr || reached->overflowed) return;
  uint64_t s = SlotOf(pgno);
  for (; reached->slots[s] != 0; s = (s + 1) & (ReachedPages::kSlots - 1)) {
    if (reached->slots[s] == pgno + 1) return;
  }
  if (reached->count == ReachedPages::kMost) {
    reached->overflowed = true;
    return;
  }
  reached->slots[s] = pgno + 1;
  reached->taken[reached->count++] = static_cast<uint16_t>(s);
}

// The neighbours of child `i` of a sound branch page, which a delete may
// merge with or take nodes from.
bool SoundNeighbours(const MappedPages& map, const uint8_t* page, uint16_t i,
                     ReachedPages* reached) {
  const uint16_t keys = Keys(page);
  for (int n = i - 1; n <= i + 1; n += 2) {
    if (n < 0 || n >= keys) continue;
    const uint64_t pgno = ChildOf(NodeAt(page, static_cast<uint16_t>(n)));
    bool leaf = false;
    if (!SoundPage(map, pgno, &leaf)) return false;
    MarkReached(reached, pgno);
  }
  return true;
}

// A leaf the transaction has not reached before, where LMDB's search for
// the change's key ends at node `at` (holding the key when `exact`): the
// nodes LMDB reads or moves for the change are checked, and *light tells
// whether the change leaves the leaf whole, taken in place, so that LMDB
// walks no other node of it. A put splits the leaf (through every node)
// when the new entry does not fit in its free room, with the old entry's
// room when it replaces one of another size; a delete rebalances a leaf
// left under a quarter full or without keys, merging it with or moving
// nodes from a neighbour, and in turn maybe its parent. Both are judged
// with a margin: an entry is at most as long as its key and value
// (shorter when LMDB keeps the value on overflow pages), and a delete is
// light only while the leaf stays above 30 % and keeps two keys.
bool CheckLeaf(const MappedPages& map, const uint8_t* page, uint16_t at, bool exact,
               size_t key_size, const Change& change, bool* light) {
  const uint16_t keys = Keys(page);
  // A cursor already on the leaf compares the key with its first and last.
  if (keys > 0 && (!SoundKey(map, page, 0) || !SoundKey(map, page, keys - 1))) return false;
  const size_t room = size_t{Get16(page + kUpper)} - Get16(page + kLower);
  size_t freed = 0;
  if (exact) {
    if (!SoundNode(map, page, true, at)) return false;
    const uint8_t* node = NodeAt(page, at);
    const bool big = (Get16(node + 4) & kBigData) != 0;
    if (!change.removes && !big && DataSize(node) == change.value_size) {
      *light = true;  // written over in place
      return true;
    }
    freed = Even(kNode + Get16(node + 6) + (big ? sizeof(uint64_t) : DataSize(node))) + 2;
  }
  if (change.removes) {
    const size_t usable = map.page_size - kHeader;
    const size_t used = usable - room;
    *light = !exact || (keys >= 3 && used >= freed && 10 * (used - freed) >= 3 * usable);
    return true;
  }
  const uint64_t entry = Even(uint64_t{kNode} + key_size + change.value_size + 2);
  *light = room + freed >= entry + 2;
  return true;
}

// A delete that rebalances a leaf (not reached before, nor its parent,
// which holds it as child `child`): LMDB takes a node over from the
// neighbour on the left (on the right for a first child) when that one
// is at least a quarter full and holds two keys or more, and merges the
// two otherwise. A move walks no page whole: it copies the neighbour by
// its header, adds its edge node to the leaf, takes it out of the
// neighbour by its offset, and rewrites one separator in the parent with
// the key that now begins the neighbour (from the right) or the leaf
// (from the left), splitting the parent if that key does not fit. So when
// the neighbour (not reached before either) is above 30 % with three keys
// or more, and the parent has room for the new separator, *moved gets the
// neighbour once its header and the nodes the move reads are checked;
// otherwise it stays kNoPage and the delete is checked whole.
bool CheckMove(const MappedPages& map, const uint8_t* parent, uint16_t child,
               const ReachedPages* reached, uint64_t* moved) {
  *moved = kNoPage;
  if (Keys(parent) < 2) return true;
  const bool from_left = child > 0;
  const uint16_t side = from_left ? static_cast<uint16_t>(child - 1) : uint16_t{1};
  if (!SoundNode(map, parent, false, side)) return false;
  const uint64_t pgno = ChildOf(NodeAt(parent, side));
  if (WasReached(reached, pgno)) return true;
  bool leaf = false;
  if (!SoundHeader(map, pgno, &leaf)) return false;
  const uint8_t* page = PageAt(map, pgno);
  const uint16_t keys = Keys(page);
  const size_t usable = map.page_size - kHeader;
  const size_t used = usable - (size_t{Get16(page + kUpper)} - Get16(page + kLower));
  if (!leaf || keys < 3 || 10 * used < 3 * usable) return true;
  const uint16_t edge = from_left ? static_cast<uint16_t>(keys - 1) : uint16_t{0};
  if (!SoundNode(map, page, true, edge)) return false;
  const uint16_t first = from_left ? edge : uint16_t{1};
  if (!SoundKey(map, page, first)) return false;
  const size_t separator = Even(Get16(NodeAt(page, first) + 6));
  const size_t parent_room = size_t{Get16(parent + kUpper)} - Get16(parent + kLower);
  if (parent_room >= separator + 2) *moved = pgno;
  return true;
}

enum class Edge { kFirst, kLast };

// Walks from `root` to the first or last leaf, checking each page and its
// neighbours; *leaf_pgno gets the leaf reached.
bool CheckDown(const MappedPages& map, uint64_t root, Edge edge, uint64_t* leaf_pgno) {
  uint64_t pgno = root;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    bool leaf = false;
    if (!SoundPage(map, pgno, &leaf)) return false;
    if (leaf) {
      *leaf_pgno = pgno;
      return true;
    }
    const uint8_t* page = PageAt(map, pgno);
    const uint16_t i = edge == Edge::kFirst ? 0 : static_cast<uint16_t>(Keys(page) - 1);
    if (!SoundNeighbours(map, page, i, nullptr)) return false;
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

// The key at one end of the page at `pgno` (a branch page's first node
// holds none: its second is its first separator), once the page's header
// and that node are found sound; false for a page that is not sound there.
// *none when the page has no such key.
bool EdgeKey(const MappedPages& map, uint64_t pgno, Edge edge, const uint8_t** key,
             size_t* key_size, bool* none) {
  bool leaf = false;
  if (!SoundHeader(map, pgno, &leaf)) return false;
  const uint8_t* page = PageAt(map, pgno);
  const uint16_t keys = Keys(page);
  const uint16_t i = edge == Edge::kFirst ? (leaf ? 0 : 1) : static_cast<uint16_t>(keys - 1);
  *none = keys == 0 || i >= keys || (!leaf && i == 0);
  if (*none) return true;
  if (!SoundKey(map, page, i)) return false;
  const uint8_t* node = NodeAt(page, i);
  *key = node + kNode;
  *key_size = Get16(node + 6);
  return true;
}

// Child `i` of a sound branch page, with the children beside it, holds keys
// in the order the separators state: every key under child i at or above
// its own separator (i > 0) and below the next one, and so the child
// before it below its separator and the child after it at or above the
// next. Each child is read by its header and the node at that end.
bool SoundSeparators(const MappedPages& map, const uint8_t* page, uint16_t i) {
  const uint16_t keys = Keys(page);
  for (uint16_t s = i; s <= i + 1; ++s) {  // the separators at i and i + 1
    if (s == 0 || s >= keys) continue;
    if (!SoundNode(map, page, false, s) || !SoundNode(map, page, false, s - 1)) return false;
    const uint8_t* separator = NodeAt(page, s);
    const uint8_t* sep = separator + kNode;
    const size_t sep_size = Get16(separator + 6);
    const uint8_t* key = nullptr;
    size_t key_size = 0;
    bool none = false;
    // Below it: the last key of child s - 1; at or above it: the first of s.
    if (!EdgeKey(map, ChildOf(NodeAt(page, s - 1)), Edge::kLast, &key, &key_size, &none))
      return false;
    if (!none && Compare(key, key_size, sep, sep_size) >= 0) return false;
    if (!EdgeKey(map, ChildOf(separator), Edge::kFirst, &key, &key_size, &none)) return false;
    if (!none && Compare(key, key_size, sep, sep_size) < 0) return false;
  }
  return true;
}

}  // namespace

bool FindRoots(MappedPages* map, const TableName* names, size_t count, uint64_t* free_root,
               uint64_t* tables, uint64_t snapshot) {
  if (map->start == nullptr || map->pages < 2 || map->page_size <= kTxnId + 8) return false;
  const uint8_t* meta = nullptr;
  for (uint64_t m = 0; m < 2; ++m) {
    const uint8_t* page = PageAt(*map, m);
    if (Get32(page + kMagic) != kLmdbMagic || Get32(page + kVersion) != kLmdbDataVersion) continue;
    if (snapshot != 0 && Get64(page + kTxnId) != snapshot) continue;
    if (meta == nullptr || Get64(page + kTxnId) > Get64(meta + kTxnId)) meta = page;
  }
  for (size_t t = 0; t < count; ++t) tables[t] = kNoPage;
  *free_root = kNoPage;
  if (meta == nullptr) return snapshot != 0;
  const uint64_t last = Get64(meta + kLastPage);
  if (last < map->pages) map->pages = last + 1;
  *free_root = Get64(meta + kFreeRoot);
  const uint64_t main_root = Get64(meta + kMainRoot);
  LeafVisit visit{*map, names, count, tables};
  return main_root == kNoPage || WalkTree(*map, main_root, visit);
}

bool HoldsSnapshot(const MappedPages& map, uint64_t snapshot) {
  if (map.start == nullptr || map.pages < 2 || map.page_size <= kTxnId + 8) return false;
  return Get64(PageAt(map, 0) + kTxnId) == snapshot || Get64(PageAt(map, 1) + kTxnId) == snapshot;
}

void ResetReached(ReachedPages* reached) {
  for (size_t i = 0; i < reached->count; ++i) reached->slots[reached->taken[i]] = 0;
  reached->count = 0;
  reached->overflowed = false;
}

bool CheckPath(const MappedPages& map, uint64_t root, const uint8_t* key, size_t key_size,
               const Change& change, ReachedPages* reached) {
  if (root == kNoPage) return true;
  // Down the path as LMDB's search goes: a page reached before is checked
  // whole, a new one by its header and the nodes the search reads.
  struct Step {
    uint64_t pgno;
    uint16_t child;
    bool whole;
  };
  Step path[kMaxDepth];
  int top = 0;
  bool light = false;
  for (uint64_t pgno = root;; ++top) {
    if (top >= kMaxDepth) return false;  // deeper than LMDB goes: a cycle
    const bool whole = WasReached(reached, pgno);
    bool leaf = false;
    if (!(whole ? SoundPage(map, pgno, &leaf) : SoundHeader(map, pgno, &leaf))) return false;
    const uint8_t* page = PageAt(map, pgno);
    uint16_t at = 0;
    bool exact = false;
    if (!Search(map, page, leaf, key, key_size, !whole, &at, &exact)) return false;
    path[top] = Step{pgno, 0, whole};
    if (leaf) {
      if (!whole && !CheckLeaf(map, page, at, exact, key_size, change, &light)) return false;
      break;
    }
    const uint16_t child = ChildAt(page, at, exact);
    if (!whole && !SoundNode(map, page, false, child)) return false;
    path[top].child = child;
    pgno = ChildOf(NodeAt(page, child));
  }
  uint64_t moved = kNoPage;
  if (!light && change.removes && top > 0 && !path[top].whole && !path[top - 1].whole) {
    if (!CheckMove(map, PageAt(map, path[top - 1].pgno), path[top - 1].child, reached, &moved))
      return false;
    light = moved != kNoPage;
    if (light) MarkReached(reached, moved);
  }
  // A change that splits or merges, or that meets a leaf reached before,
  // may walk every node of each page of the path and, for a delete, of
  // the neighbours it merges with or takes nodes from, at each level the
  // rebalance climbs to.
  for (int d = 0; d <= top; ++d) {
    bool leaf = false;
    if (!light && !path[d].whole && !SoundPage(map, path[d].pgno, &leaf)) return false;
    if (!light && change.removes && d < top &&
        !SoundNeighbours(map, PageAt(map, path[d].pgno), path[d].child, reached)) {
      return false;
    }
    MarkReached(reached, path[d].pgno);
  }
  return true;
}

bool CheckFreeTree(const MappedPages& map, uint64_t root) {
  if (root == kNoPage) return true;
  LeafVisit visit{map};
  visit.free_lists = true;
  uint64_t first = 0, last = 0;
  return WalkTree(map, root, visit) && CheckDown(map, root, Edge::kFirst, &first) &&
         SoundFreeLists(map, first, true) && CheckDown(map, root, Edge::kLast, &last);
}

bool CheckSearch(const MappedPages& map, uint64_t root, const uint8_t* key, size_t key_size) {
  if (root == kNoPage) return true;
  uint64_t pgno = root;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    bool leaf = false;
    if (!SoundHeader(map, pgno, &leaf)) return false;
    const uint8_t* page = PageAt(map, pgno);
    uint16_t at = 0;
    bool exact = false;
    if (!Search(map, page, leaf, key, key_size, true, &at, &exact)) return false;
    if (leaf) return true;
    const uint16_t child = ChildAt(page, at, exact);
    if (!SoundNode(map, page, false, child) || !SoundSeparators(map, page, child)) return false;
    pgno = ChildOf(NodeAt(page, child));
  }
  return false;  // deeper than LMDB goes: a cycle
}

}  // namespace lmdb
}  // namespace recfile
