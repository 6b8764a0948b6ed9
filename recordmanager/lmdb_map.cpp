// lmdb_map.cpp - where an environment's map lies in this process.
//
// LMDB takes the place and size of every key and value it hands out from
// the page's own bytes. In a damaged page they can point past the end of
// the file, where reading ends the process with SIGBUS, or outside the map
// altogether. LMDB does not say where its map starts, so it is looked up in
// the process's table of mappings: the mapping of the file, from offset 0,
// as long as the map.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cinttypes>
#include <cstdio>

#include "lmdb_internal.h"

namespace recfile {
namespace lmdb {

uintptr_t FindMapStart(MDB_env* env) {
  int fd = -1;
  MDB_envinfo info{};
  struct stat st{};
  if (mdb_env_get_fd(env, &fd) != 0 || mdb_env_info(env, &info) != 0 || fstat(fd, &st) != 0) {
    return 0;
  }
  FILE* maps = fopen("/proc/self/maps", "re");
  if (maps == nullptr) return 0;
  uintptr_t found = 0;
  int matches = 0;
  char line[4096];
  while (fgets(line, sizeof line, maps) != nullptr) {
    uintptr_t start = 0, end = 0;
    unsigned long long offset = 0, inode = 0;
    unsigned dev_major = 0, dev_minor = 0;
    if (sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %*s %llx %x:%x %llu", &start, &end, &offset,
               &dev_major, &dev_minor, &inode) != 6) {
      continue;
    }
    if (inode == st.st_ino && dev_major == major(st.st_dev) && dev_minor == minor(st.st_dev) &&
        offset == 0 && end - start == info.me_mapsize) {
      found = start;
      ++matches;
    }
  }
  fclose(maps);
  // Two maps of the file of the same size cannot be told apart: check nothing
  // rather than against the wrong one.
  return matches == 1 ? found : 0;
}

}  // namespace lmdb
}  // namespace recfile
