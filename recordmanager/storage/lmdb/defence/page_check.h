// page_check.h - the pages a write transaction will copy, move or follow,
// checked before LMDB is let at them.
//
// LMDB trusts the header and node offsets of every page it changes. It
// copies a committed page into a page of the transaction by them (into
// its own memory without a writable map, into a new page of the map
// with one), shifts nodes within it by them, and splits a page through a
// scratch copy on the heap in either mode; a delete that leaves a page
// short merges it with a neighbour or moves nodes over from one. A
// damaged page makes it copy or move bytes past the page: into the heap
// (the process goes on with a corrupted heap, and the fault guard sees
// nothing or sees it too late), over other pages of a writable map, or
// past the map's end into whatever lies next (the lock file's mapping,
// the guard's own state). So before each put or delete, whatever the map
// mode, the pages that change can touch are read from the map and
// checked: the committed path to the key in its tree (see below for how
// much of each page), with each page's neighbours on either side for a
// delete that may rebalance; the whole tree of free pages (the
// transaction takes lists from its first records, and the commit adds
// its own at the last), with the page numbers of the lists in the first
// leaf; and the whole main tree (the commit rewrites the tables' roots
// there). A page is sound when it is a branch or leaf page that names its
// own number and carries no mark of a transaction in progress, whose
// header and every node (at the even offset LMDB places it at and the
// even size it moves it by) lie inside it, whose children are pages of the
// file, and whose values kept on overflow pages lie in the file; a
// free-page list must hold as many numbers as it says, and the numbers
// LMDB will hand out must be data pages of the file.
//
// The checks read committed pages only, and they stay as committed for
// the whole transaction in either mode: LMDB writes the pages of a
// transaction to page numbers that no commit it can see still uses
// (without a writable map it writes them at the commit, with one it
// writes them in the map at once, but to new numbers). What the
// transaction has written is its own and is not checked again. What is
// not caught: a free list that names a page a tree still uses (LMDB then
// writes a sound page of its own over it: records are wrong, the process
// is safe), lists past the first leaf, which only a transaction that
// uses up the first leaf's pages reads (their counts are checked), and
// nodes that overlap one another inside a page (taking one out moves
// part of the other).
//
// How much of a page on a table's path is checked. LMDB walks every node
// of a page only to split it (a put whose entry does not fit) or to merge
// it (a delete that leaves it under a quarter full); otherwise a change
// reads and moves a page by its header and a few nodes: the search reads
// the nodes it probes and follows the child it picks; the copy into the
// transaction (mdb_page_touch) takes the header and pointer array up to
// `lower` and the node area from `upper` on; the copy's parent gets the
// new number written into the node the search picked; at the leaf a new
// entry goes into the free room between `lower` and `upper` (the pointer
// array shifts by one, no node is read), a value of the same size is
// written over the old one in place, and a replaced or deleted entry is
// taken out by its own offset and size (the nodes before it in the node
// area move by that size; the other pointers are only adjusted). So a
// page that the transaction has not reached before is checked by its
// header (as for a whole page), the nodes LMDB's own search probes (each
// key inside the page), the child it follows, the leaf's first and last
// node (a cursor already on the leaf compares the key with them) and the
// entry replaced or deleted (whole, at the even size LMDB moves it by,
// with its overflow pages). Whether the change splits or rebalances is
// read from the same header and entry, with a margin: a put when the
// free room (with the old entry's, when it replaces one of another size)
// is short of the key, the value and a node's and a pointer's size; a
// delete when the leaf would be left under 30 % full or with fewer than
// two keys. Then, as before, every page of the path is checked whole,
// and for a delete the neighbours at each level; except that a delete
// whose leaf LMDB will certainly refill with one node from its neighbour
// rather than merge (the neighbour, and the parent, not reached before:
// the neighbour above 30 % with three keys or more, the parent with room
// for the new separator) is checked by the neighbour's header, the node
// that moves, the key that becomes a separator and the parent's node it
// is written into: a move walks no page whole.
//
// Why the committed page tells what LMDB will do: the first change that
// reaches a page works on the committed page itself; later changes in the
// transaction work on its copy, which earlier changes may have filled or
// emptied. So the transaction keeps the numbers of the committed pages
// its changes have reached (ReachedPages, emptied at its first check and
// kept from call to call while a transaction is held over several): a
// page reached before is checked whole on every change that reaches it
// again (its copy was made from the committed page, which does not
// change, by changes checked for what they did), and a change whose leaf
// was reached before is taken as one that splits or rebalances. A page
// checked whole is not trusted on a later change without checking it
// again: a free list that names a page a tree still uses lets LMDB write
// over it within the transaction, and only a new check sees that. Past
// 512 pages reached in one transaction every page counts as reached,
// which is the check of every page as before.
//
// The cost, in instructions inside RMCALL (callgrind --toggle-collect=
// RMCALL on recfile_bench --tiers unsynced --systems RMCALL --sizes
// 10000, one run each; runs repeat to 0.01 % under load), with the
// checks skipped -> every page of the path checked whole -> this:
//   insert      33.6 ->  53.1 ->  39.0 thousand a call
//   update      37.4 ->  59.7 ->  43.7 thousand a call
//   delete-all   953 ->  1456 ->  1088 million a run (its 10,000 inserts
//                                     included; the deletes' checks about
//                                     30.8 -> 8.1 thousand a delete)
// An insert's four paths now cost about 1,300 instructions each (mostly
// the search, which LMDB repeats), the trees walked whole once a
// transaction about 2,200. Deleting all records takes them from the
// first leaf on, so that every delete past the first three quarters of
// a leaf rebalances it: moves are checked lightly, merges whole. Without
// a writable map the commit's sync hides the cost; with one it is the
// price of a call that cannot be made to write past a page.
//
// Searches that miss. LMDB's search trusts the keys of the pages it goes
// through, and a damaged page can send it where the key is not, so that a
// lookup of a stored record misses with no error: noise over the only
// leaf of an index made every lookup of a small file answer "not found",
// and a separator raised or lowered, or a branch naming the wrong leaf,
// does the same for the records of one leaf. Only a miss can be wrong
// this way (a record found is checked by its own checksum), and a miss is
// the rare answer, so a lookup that misses checks the way it took
// (CheckSearch, from the store's CheckMiss): the committed path to the
// key from the root of the lookup's own snapshot, each page by its header
// and the nodes the search probes as for a change, and at each branch page
// the children on either side of each separator next to the child
// followed, each by its header and the key at its edge: LMDB keeps every
// key of a child at or above the separator that leads to it and below the
// next one. What it cannot see is a leaf key whose bytes changed but stay
// in order: the path is sound and the record is in the records table, and
// only a walk of the whole index against that table (recfile check) tells
// the record is missing from it, which costs as much as the index is long.
// Measured (callgrind, 10,000 lookups by id through RMCALL of a file of
// 10,000 records, 0x1000): a miss 3,562 -> 5,468 instructions (the roots
// are read once for each snapshot and map), a lookup that finds its
// record 6,653 -> 6,643. The bench workloads, which find every record
// they look for (recfile_bench, N = 1e4, RMCALL, unsynced, in millions
// of instructions a run): insert 397.7 -> 398.3, lookup 530.2 -> 530.4,
// update 446.4 -> 447.3, delete-all 1,110.3 -> 1,115.9, the cost of
// refusing nodes at odd offsets in the checks of whole pages.
//
// Every function reads the map within the file's pages only (`pages`
// counts them) and owns no C++ object, so that it may run under the fault
// guard (page_guard.h): a file shorter than its pages say ends the check
// with kPageFault instead of SIGBUS.
#ifndef RECFILE_STORAGE_LMDB_PAGE_CHECK_H
#define RECFILE_STORAGE_LMDB_PAGE_CHECK_H

#include <cstddef>
#include <cstdint>

#include "lmdb_layout.h"

namespace recfile {
namespace lmdb {

// The file's pages as this process maps them.
struct MappedPages {
  const uint8_t* start = nullptr;
  uint64_t pages = 0;  // the file's pages: the newest commit's last page + 1
  size_t page_size = 0;
};

// What the newest commit names (with `snapshot` nonzero, the commit of
// that transaction id, which a reader's snapshot is, when a meta page
// still holds it): the root of the free-page tree and of each table that
// `names` lists (kNoPage for an empty table or one the main tree does not
// hold), the main tree checked whole on the way; map->pages is cut to the
// pages the commit holds, when the map spans more. False for an unsound
// meta page or main tree; a snapshot that no meta page holds any more
// names no roots (all kNoPage).
struct TableName {
  const char* data;
  size_t size;
};
bool FindRoots(MappedPages* map, const TableName* names, size_t count, uint64_t* free_root,
               uint64_t* tables, uint64_t snapshot = 0);

// The change a path is checked for.
struct Change {
  bool removes = false;   // a delete; else a put
  size_t value_size = 0;  // a put's value
};

// Whether a meta page still holds the commit of transaction `snapshot`:
// a newer commit writes over the older of the two while readers of it may
// still be reading it.
bool HoldsSnapshot(const MappedPages& map, uint64_t snapshot);

// The committed pages a write transaction's changes have reached so far
// (CheckPath), in a fixed set that owns no memory of its own. Emptied by
// ResetReached at the transaction's first check; once more pages were
// reached than it holds, every page counts as reached.
struct ReachedPages {
  static constexpr size_t kSlots = 1024;  // a power of two
  static constexpr size_t kMost = kSlots / 2;
  uint64_t slots[kSlots] = {};  // a page's number + 1, or 0 for none
  uint16_t taken[kMost] = {};   // the slots in use, to empty them again
  size_t count = 0;
  bool overflowed = false;
};
void ResetReached(ReachedPages* reached);

// The committed path to `key` (compared as LMDB compares keys by default,
// byte by byte) in the tree at `root`, for `change`: each page in full, or
// as much of it as LMDB will read or move for the change (see above), and
// for a delete that may rebalance, each page's neighbours. `reached`
// gathers the pages the transaction's changes have reached; without it
// every page counts as reached before. True when every page is sound (and
// for an empty tree).
bool CheckPath(const MappedPages& map, uint64_t root, const uint8_t* key, size_t key_size,
               const Change& change, ReachedPages* reached);

// The committed path to `key` in the tree at `root` as LMDB's search reads
// it, for a search that found no entry the caller looked for: each page's
// header, the nodes the search probes and the child it follows, and at each
// branch page the order of the keys about the child followed (see "Searches
// that miss" above). True when all are sound (and for an empty tree).
bool CheckSearch(const MappedPages& map, uint64_t root, const uint8_t* key, size_t key_size);

// The free-page tree at `root`: every page and list, and the page numbers
// of the lists in the first leaf, which LMDB takes pages from. True when
// all are sound (and for an empty tree).
bool CheckFreeTree(const MappedPages& map, uint64_t root);

}  // namespace lmdb
}  // namespace recfile

#endif  // RECFILE_STORAGE_LMDB_PAGE_CHECK_H
