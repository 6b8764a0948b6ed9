// lmdb_map.cpp - where an environment's map lies in this process.
//
// LMDB takes the place and size of every key and value it hands out from
// the page's own bytes. In a damaged page they can point past the end of
// the file, where reading ends the process with SIGBUS, or outside the map
// altogether. LMDB does not say where its map starts, so it is looked up in
// the process's table of mappings: the mapping of the file, from offset 0,
// as long as the map.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <string>

#include "lmdb_internal.h"

namespace recfile {
namespace lmdb {

namespace {

// The process's table of mappings, read whole: one read per buffer-full is
// about half the cost of reading it line by line.
bool ReadMaps(std::string* text) {
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[16 * 1024];
  ssize_t got = 0;
  while ((got = ::read(fd, buffer, sizeof buffer)) > 0) text->append(buffer, static_cast<size_t>(got));
  ::close(fd);
  return got == 0;
}

}  // namespace

uintptr_t FindMapStart(MDB_env* env) {
  int fd = -1;
  MDB_envinfo info{};
  struct stat st{};
  std::string maps;
  if (mdb_env_get_fd(env, &fd) != 0 || mdb_env_info(env, &info) != 0 || fstat(fd, &st) != 0 ||
      !ReadMaps(&maps)) {
    return 0;
  }
  uintptr_t found = 0;
  int matches = 0;
  // Only the lines naming the file's inode are worth parsing: each is found
  // by the inode, parsed from its start (sscanf stops at the inode, inside
  // the line) and counted once, however often the number appears in it.
  const std::string inode_text = " " + std::to_string(st.st_ino) + " ";
  for (size_t hit = maps.find(inode_text); hit != std::string::npos;
       hit = maps.find(inode_text, maps.find('\n', hit))) {
    const size_t newline = maps.rfind('\n', hit);
    const size_t line = newline == std::string::npos ? 0 : newline + 1;
    uintptr_t start = 0, end = 0;
    unsigned long long offset = 0, inode = 0;
    unsigned dev_major = 0, dev_minor = 0;
    if (sscanf(maps.c_str() + line, "%" SCNxPTR "-%" SCNxPTR " %*s %llx %x:%x %llu", &start,
               &end, &offset, &dev_major, &dev_minor, &inode) != 6) {
      continue;
    }
    if (inode == st.st_ino && dev_major == major(st.st_dev) && dev_minor == minor(st.st_dev) &&
        offset == 0 && end - start == info.me_mapsize) {
      found = start;
      ++matches;
    }
  }
  // Two maps of the file of the same size cannot be told apart: check nothing
  // rather than against the wrong one.
  return matches == 1 ? found : 0;
}

}  // namespace lmdb
}  // namespace recfile
