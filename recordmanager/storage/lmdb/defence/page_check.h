// page_check.h - the pages a write transaction will copy and change,
// checked before LMDB is let at them.
//
// Without a writable map, LMDB copies each page it changes into memory of
// its own and edits the copy there, trusting the page's header and node
// offsets: a damaged page makes it copy or move bytes past the copy's end,
// into the heap, and the process goes on with a corrupted heap (the fault
// guard sees nothing, or sees it too late). So before each put or delete,
// the pages that change can touch are read from the map and checked: the
// committed path to the key in its tree, with each page's neighbours on
// either side (a delete may merge with them), the first and last paths of
// the tree of free pages (the commit takes from the one and adds to the
// other), and the whole main tree (the commit rewrites the tables' roots
// there). A page is sound when it is a branch or leaf page that names its
// own number, whose header and every node lie inside it, whose children
// are pages of the file, and whose values kept on overflow pages lie in
// the file; a free-page list must hold as many numbers as it says.
//
// With a writable map, changed pages are edited in the map itself, where
// a stray write cannot reach the heap, and only the lists of free pages
// LMDB takes pages from are checked (those in the free tree's first
// leaf): it copies each into its own memory by the count it begins with.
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

// What the newest commit names: the root of the free-page tree and, with
// `walk_main`, of each table that `names` lists (kNoPage for an empty
// table or one the main tree does not hold), the main tree checked whole
// on the way; map->pages is cut to the pages the commit holds, when the
// map spans more. False for an unsound meta page or main tree.
struct TableName {
  const char* data;
  size_t size;
};
bool FindRoots(MappedPages* map, const TableName* names, size_t count, bool walk_main,
               uint64_t* free_root, uint64_t* tables);

// The committed path to `key` (compared as LMDB compares keys by default,
// byte by byte) in the tree at `root`, with its neighbours. True when
// every page is sound (and for an empty tree).
bool CheckPath(const MappedPages& map, uint64_t root, const uint8_t* key, size_t key_size);

// The path to the first leaf of the free-page tree at `root` and the
// lists of free pages there, which LMDB takes pages from; with
// `changed_in_copies` (no writable map) also the path to the last leaf,
// where the commit adds its list, and each page's neighbours.
bool CheckFreeEdges(const MappedPages& map, uint64_t root, bool changed_in_copies);

}  // namespace lmdb
}  // namespace recfile

#endif  // RECFILE_STORAGE_LMDB_PAGE_CHECK_H
