// map_bounds.h - where an LMDB environment's map lies in this process,
// and the bytes a transaction may be handed from it: anything else came
// from a damaged page.
#ifndef RECFILE_STORAGE_LMDB_DEFENCE_MAP_BOUNDS_H
#define RECFILE_STORAGE_LMDB_DEFENCE_MAP_BOUNDS_H

#include <lmdb.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace recfile {
namespace lmdb {

// Where the map starts in this process, 0 when it cannot be told: see
// map_bounds.cpp. It moves whenever the map is resized.
//
// From the table of mappings in /proc: the one mapping of the file (its
// device and inode as fstat tells them), from offset 0, as long as the map
// rounded up to the system's pages. Failing that, from a page LMDB hands
// out: the first key of the main tree, in a leaf that names its own page
// number, checked against the file's bytes and the meta page before it.
// The ways it could answer 0 for an open file, and what comes of each:
//  - /proc not mounted: the pages answer (the usual way in a container).
//  - The table shows the file under another device or inode than fstat
//    (a btrfs subvolume; an overlay, whose mapping is the underlying
//    file's) or shows it mapped twice at one size (an abandoned
//    environment of the same file left mapped, the application's own
//    map): the pages answer.
//  - No key to find it from: a new file before its tables are made, or an
//    empty file LMDB has just set up. A write looks again first.
//  - Neither way works (the pages cannot be copied, the main tree's first
//    leaf faults): nothing is known, in either map mode.
//  - A resize moves the map: only this process moves its own map, under
//    an exclusive hold of the storage's map lock, and finds it again at
//    once; another process's resize leaves this map where it is until this
//    process adopts the size (MDB_MAP_RESIZED), which finds it again too.
//    No value goes stale while a transaction uses it.
//  - The map's size: matched as the kernel shows it, rounded up to whole
//    system pages (a writable map takes the file's length, and a damaged
//    file may end mid-page). A mode 0 map is the reserved address space,
//    longer than the file; a writable one is as long as the file.
//
// What an unknown map switches off, and why a change is refused instead:
// the checks of the pages a change reaches (page_check.h) read the newest
// commit through the map, so without it LMDB would be let at a damaged page
// unchecked, and it moves nodes by the offsets the page states: with a
// writable map into the map and past its end, in either mode through its
// copies on the heap. So a write that finds the map unknown looks for it
// again, and a change that still cannot be checked answers RM_IO_ERROR,
// as a change refused by the checks does (the storage is not marked
// damaged: nothing was found wrong, and the next write looks again).
// Checking the pages through copies read with pread instead would cost a
// read per page reached on every change of such a file, and is not needed
// where the map can be found at all; refusing costs the normal path one
// comparison.
//
// Left as it was: a read whose map is unknown is not bounds-checked
// (MapBounds::Holds answers true, so a key or value a damaged page places
// past the file's end or outside the map is handed on to the caller, and
// LmdbTxn::CheckMiss checks no missed search). Refusing reads there would
// make a sound file unreadable where only the look-up fails. Reached only
// where neither way above finds the map.
uintptr_t FindMapStart(MDB_env* env);
// mdb_env_info, guarded: it reads the newest meta page from the map, and
// the map's first pages fault once another process has cut the file
// short. Answers 0, LMDB's error, or kPageFault.
int GuardedEnvInfo(MDB_env* env, MDB_envinfo* info);
// Copies `n` bytes from a place in this process's memory that may not be
// readable (a damaged page's value past the end of the file, where a
// plain read ends the process with SIGBUS). False when it is not.
bool CopyMapped(const void* from, size_t n, void* to);

// The bytes a transaction may be handed from the map: the file's pages. A
// read transaction is handed nothing else; a write transaction also its
// own changed pages, which (without a writable map) lie outside the map.
// Anything else came from a damaged page.
struct MapBounds {
  uintptr_t start = 0;  // 0: not known; reads unchecked, changes refused
  uintptr_t end = 0;    // the end of the file's pages
  uintptr_t map_end = 0;
  bool outside_allowed = false;

  bool Holds(const MDB_val& v) const {
    if (start == 0 || v.mv_size == 0) return true;
    const auto at = reinterpret_cast<uintptr_t>(v.mv_data);
    if (at < start || at >= map_end) return outside_allowed;
    return at <= end && v.mv_size <= end - at;
  }
};

// Reads exactly `n` bytes of `fd` at offset `at`, through short reads and
// interruptions: false on an error or when the file ends first.
bool ReadFileAt(int fd, void* out, size_t n, off_t at);

}  // namespace lmdb
}  // namespace recfile

#endif  // RECFILE_STORAGE_LMDB_DEFENCE_MAP_BOUNDS_H
