// map_bounds.cpp - where an environment's map lies in this process.
//
// LMDB takes the place and size of every key and value it hands out from
// the page's own bytes. In a damaged page they can point past the end of
// the file, where reading ends the process with SIGBUS, or outside the map
// altogether. LMDB does not say where its map starts, so it is looked up in
// the process's table of mappings: the mapping of the file, from offset 0,
// as long as the map. Where /proc is not mounted (a container, a chroot),
// it is worked out from a page LMDB hands out instead: a leaf page names
// its own page number, and the map starts that many pages before it.
#include "map_bounds.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "env.h"
#include "lmdb_layout.h"
#include "page_guard.h"

namespace recfile {
namespace lmdb {

namespace {

// The process's table of mappings, read whole: one read per buffer-full is
// about half the cost of reading it line by line.
bool ReadMaps(std::string* text) {
  const int fd = Env::Default().Open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[16 * 1024];
  ssize_t got = 0;
  while ((got = Env::Default().Read(fd, buffer, sizeof buffer)) > 0)
    text->append(buffer, static_cast<size_t>(got));
  Env::Default().Close(fd);
  return got == 0;
}

// A leaf page's place, from a key LMDB handed out from it: the map starts
// at a multiple of the system's page size and holds pages of `psize`
// bytes, so the page lies at one of a few places just before the key.
// Each is taken only if the file holds the same bytes at that page number
// and the page that many pages before is the file's first meta page.
uintptr_t MapStartFromKey(int fd, const MDB_val& key, size_t psize, size_t last_pgno) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(key.mv_data);
  const uintptr_t system_page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  if (psize == 0 || psize > kMaxPageSize || system_page == 0) return 0;
  const uintptr_t step = psize <= system_page ? psize : system_page;
  const uintptr_t nearest = at - at % step;
  const uintptr_t tries = psize <= system_page ? 1 : psize / system_page;
  std::string mapped(psize, '\0');
  std::string stored(psize, '\0');
  for (uintptr_t i = 0; i < tries && i * step <= nearest; ++i) {
    const uintptr_t page = nearest - i * step;
    PageHeader head;
    if (!CopyMapped(reinterpret_cast<const void*>(page), sizeof head, &head)) continue;
    if ((head.flags & kLeafPage) == 0 || head.pgno < 2 || head.pgno > last_pgno) continue;
    if (head.pgno > page / psize) continue;
    const uintptr_t start = page - head.pgno * psize;
    if (start % system_page != 0) continue;
    struct {
      PageHeader head;
      uint32_t magic;
    } first;
    if (!CopyMapped(reinterpret_cast<const void*>(start), sizeof first, &first) ||
        first.head.pgno != 0 || (first.head.flags & kMetaPage) == 0 || first.magic != kLmdbMagic) {
      continue;
    }
    if (!CopyMapped(reinterpret_cast<const void*>(page), psize, &mapped[0]) ||
        !ReadFileAt(fd, &stored[0], psize, static_cast<off_t>(head.pgno * psize)) ||
        mapped != stored) {
      continue;
    }
    return start;
  }
  return 0;
}

// Without /proc: from the first entry of the main tree, which every
// record file has (it names the tables).
uintptr_t MapStartFromPages(MDB_env* env, int fd, const MDB_envinfo& info) {
  MDB_stat st{};
  if (mdb_env_stat(env, &st) != 0) return 0;
  MDB_txn* txn = nullptr;
  if (mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn) != 0) return 0;
  MDB_cursor* cursor = nullptr;
  uintptr_t start = 0;
  constexpr MDB_dbi kMainTree = 1;
  if (Guarded([&] { return mdb_cursor_open(txn, kMainTree, &cursor); }) == 0) {
    MDB_val key{}, value{};
    if (Guarded([&] { return mdb_cursor_get(cursor, &key, &value, MDB_FIRST); }) == 0) {
      start = MapStartFromKey(fd, key, st.ms_psize, info.me_last_pgno);
    }
    mdb_cursor_close(cursor);
  }
  mdb_txn_abort(txn);
  return start;
}

}  // namespace

bool ReadFileAt(int fd, void* out, size_t n, off_t at) {
  auto* p = static_cast<uint8_t*>(out);
  while (n > 0) {
    const ssize_t got = ::pread(fd, p, n, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
    at += got;
  }
  return true;
}

// The kernel copies for us: a place that cannot be read answers EFAULT
// instead of a signal. process_vm_readv copies in one call; where a
// sandbox refuses it, a pipe carries the bytes (write() reads the caller's
// memory the same careful way).
bool CopyMapped(const void* from, size_t n, void* to) {
  if (n == 0) return true;
  iovec local{to, n};
  iovec remote{const_cast<void*>(from), n};
  const ssize_t copied = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
  if (copied == static_cast<ssize_t>(n)) return true;
  if (copied >= 0 || errno == EFAULT) return false;
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return false;
  // A pipe holds 64 KiB at least: the bytes go through in pieces of 16 KiB.
  constexpr size_t kPiece = 16 * 1024;
  bool ok = true;
  const auto* src = static_cast<const uint8_t*>(from);
  auto* dst = static_cast<uint8_t*>(to);
  for (size_t done = 0; ok && done < n;) {
    const size_t piece = n - done < kPiece ? n - done : kPiece;
    const ssize_t wrote = Env::Default().Write(pipe_fds[1], src + done, piece);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      ok = false;
      break;
    }
    size_t got = 0;
    while (ok && got < static_cast<size_t>(wrote)) {
      const ssize_t r =
          Env::Default().Read(pipe_fds[0], dst + done + got, static_cast<size_t>(wrote) - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) ok = false;
      if (r > 0) got += static_cast<size_t>(r);
    }
    done += static_cast<size_t>(wrote);
  }
  Env::Default().Close(pipe_fds[0]);
  Env::Default().Close(pipe_fds[1]);
  return ok;
}

int GuardedEnvInfo(MDB_env* env, MDB_envinfo* info) {
  return Guarded([&] { return mdb_env_info(env, info); });
}

uintptr_t FindMapStart(MDB_env* env) {
  int fd = -1;
  MDB_envinfo info{};
  struct stat st {};
  std::string maps;
  if (mdb_env_get_fd(env, &fd) != 0 || GuardedEnvInfo(env, &info) != 0 || fstat(fd, &st) != 0) {
    return 0;
  }
  if (!ReadMaps(&maps)) return MapStartFromPages(env, fd, info);
  uintptr_t found = 0;
  int matches = 0;
  // Only the lines naming the file's inode are worth parsing: each is found
  // by the inode, parsed from its start (sscanf stops at the inode, inside
  // the line) and counted once, however often the number appears in it.
  const std::string inode_text = " " + std::to_string(st.st_ino) + " ";
  // The kernel maps whole pages of its own: a map whose size is not a
  // multiple of them (a writable map takes the file's length, and a damaged
  // file may end mid-page) shows rounded up. Left unfound, it went
  // unchecked, and a change let LMDB free a page by a damaged number and
  // write it past the map into the heap.
  const auto system_page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t mapped = system_page == 0
                              ? info.me_mapsize
                              : (info.me_mapsize + system_page - 1) / system_page * system_page;
  for (size_t hit = maps.find(inode_text); hit != std::string::npos;
       hit = maps.find(inode_text, maps.find('\n', hit))) {
    const size_t newline = maps.rfind('\n', hit);
    const size_t line = newline == std::string::npos ? 0 : newline + 1;
    uintptr_t start = 0, end = 0;
    unsigned long long offset = 0, inode = 0;
    unsigned dev_major = 0, dev_minor = 0;
    if (sscanf(maps.c_str() + line, "%" SCNxPTR "-%" SCNxPTR " %*s %llx %x:%x %llu", &start, &end,
               &offset, &dev_major, &dev_minor, &inode) != 6) {
      continue;
    }
    if (inode == st.st_ino && dev_major == major(st.st_dev) && dev_minor == minor(st.st_dev) &&
        offset == 0 && end - start == mapped) {
      found = start;
      ++matches;
    }
  }
  if (matches == 1) return found;
  // No line matched: a file system whose mappings show another device or
  // inode than fstat (a btrfs subvolume, an overlay's upper file), or the
  // file mapped twice at one size (an abandoned environment of it left
  // mapped, the application's own map): told from a page instead, which
  // LMDB hands out from its own map.
  return MapStartFromPages(env, fd, info);
}

}  // namespace lmdb
}  // namespace recfile
