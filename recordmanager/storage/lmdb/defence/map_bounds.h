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
  uintptr_t start = 0;  // 0: not known, no check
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
