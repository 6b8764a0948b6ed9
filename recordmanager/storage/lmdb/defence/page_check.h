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
// checked: the committed path to the key in its tree, with each page's
// neighbours on either side; the whole tree of free pages (the
// transaction takes lists from its first records, and the commit adds
// its own at the last), with the page numbers of the lists in the first
// leaf; and the whole main tree (the commit rewrites the tables' roots
// there). A page is sound when it is a branch or leaf page that names its
// own number and carries no mark of a transaction in progress, whose
// header and every node lie inside it, whose children are pages of the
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
// is safe), and lists past the first leaf, which only a transaction that
// uses up the first leaf's pages reads (their counts are checked).
//
// The cost, measured where it shows, in unsynced files (recfile_bench
// --tiers unsynced --systems RMCALL, median of 5, two runs each of the
// build before and after, interleaved on a shared machine; ns per call):
//   insert      N=1e4  3,030-3,260 -> 4,160-4,580   N=1e5  3,560-3,730 -> 5,140-5,410
//   update      N=1e4  5,760-5,850 -> 7,230-7,370   N=1e5  6,800-6,970 -> 8,770-8,900
//   delete-all  N=1e4  5,280-5,500 -> 6,920-7,560   N=1e5  6,730-6,970 -> 10,470-10,480
// and in instructions inside RMCALL (callgrind, N=1e4, stable under
// load): insert 35.1 -> 56.3 thousand a call, update 39.0 -> 63.2,
// delete-all 95.5 -> 151.2 million a run. Nearly all of it is the
// node-by-node check of each page on the paths (SoundPage); the trees'
// walks once a transaction cost a few per cent. Neighbours are checked
// for deletes only: a put copies, searches and splits the pages of its
// path, and only a delete merges with or takes from a neighbour. Without
// a writable map the commit's sync hides the cost; with one it is the
// price of a call that cannot be made to write past a page. Checking
// every node is needed only where LMDB walks every node (a split, a
// merge); a page that takes the change without splitting is read by its
// header and the nodes its search meets, which would cut most of it.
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

// What the newest commit names: the root of the free-page tree and of
// each table that `names` lists (kNoPage for an empty table or one the
// main tree does not hold), the main tree checked whole on the way;
// map->pages is cut to the pages the commit holds, when the map spans
// more. False for an unsound meta page or main tree.
struct TableName {
  const char* data;
  size_t size;
};
bool FindRoots(MappedPages* map, const TableName* names, size_t count, uint64_t* free_root,
               uint64_t* tables);

// The change a path is checked for.
struct Change {
  bool removes = false;   // a delete; else a put
  size_t value_size = 0;  // a put's value
};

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

// The free-page tree at `root`: every page and list, and the page numbers
// of the lists in the first leaf, which LMDB takes pages from. True when
// all are sound (and for an empty tree).
bool CheckFreeTree(const MappedPages& map, uint64_t root);

}  // namespace lmdb
}  // namespace recfile

#endif  // RECFILE_STORAGE_LMDB_PAGE_CHECK_H
