// lmdb_room.cpp - how much room the file has left to grow, so that a full
// disk answers RM_DISK_FULL and keeps room for deletes.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "lmdb_internal.h"
#include "rmcall.h"

namespace recfile {
namespace lmdb {

namespace {

// Room below which a failed write is taken for a full disk.
constexpr uint64_t kLowRoom = uint64_t{1} << 20;
// Room kept back for deletes: every change copies the pages it touches,
// so even a delete needs free pages, and the pages it frees can only be
// used again two commits later. Inserts and updates stop short of it.
constexpr uint64_t kReservedRoom = uint64_t{256} << 10;
// Pages are at most this large, so growth in pages times it never
// underestimates growth in bytes.
constexpr uint64_t kAssumedPageSize = 65536;

// Allocates disk blocks for [from, to) of the file without changing its
// size. Answers the errno, 0 on success.
int AllocateBlocks(int fd, uint64_t from, uint64_t to) {
  if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                  static_cast<off_t>(to - from)) == 0) {
    return 0;
  }
  return errno;
}

}  // namespace

// Bytes the file may still grow by: the smaller of the disk's free space
// and what a file size limit leaves. UINT64_MAX when neither can be told.
uint64_t RoomToGrow(MDB_env* env) {
  uint64_t room = UINT64_MAX;
  int fd = -1;
  if (mdb_env_get_fd(env, &fd) != 0) return room;
  struct statvfs vfs;
  if (::fstatvfs(fd, &vfs) == 0) {
    const uint64_t blocks = ::geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail;
    room = blocks * vfs.f_frsize;
  }
  struct rlimit limit;
  struct stat st;
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      ::fstat(fd, &st) == 0) {
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t left = limit.rlim_cur > size ? limit.rlim_cur - size : 0;
    if (left < room) room = left;
  }
  return room;
}

// When there is no room left to grow the file, an EIO was the room.
bool OutOfRoom(MDB_env* env) { return RoomToGrow(env) < kLowRoom; }

bool LmdbStorage::RoomShort(LmdbTxn& txn) const {
  // The disk is asked again only once this file may have used half of the
  // room last seen beyond the reserve: most writes make no system call.
  MDB_envinfo info;
  if (GuardedEnvInfo(env_, &info) != 0) return false;
  const uint64_t last_page = info.me_last_pgno;
  const uint64_t seen = room_seen_.load(std::memory_order_relaxed);
  const uint64_t seen_at = room_seen_at_.load(std::memory_order_relaxed);
  const uint64_t grown = last_page > seen_at ? (last_page - seen_at) * kAssumedPageSize : 0;
  if (seen > kReservedRoom && grown < (seen - kReservedRoom) / 2) return false;
  const uint64_t room = RoomToGrow(env_);
  room_seen_.store(room, std::memory_order_relaxed);
  room_seen_at_.store(last_page, std::memory_order_relaxed);
  if (room >= kReservedRoom) return false;
  int64_t free_pages = 0;
  MDB_stat st;
  if (txn.FreePages(&free_pages) != RM_OK || mdb_env_stat(env_, &st) != 0) return false;
  return room + static_cast<uint64_t>(free_pages) * st.ms_psize < kReservedRoom;
}

uint64_t LmdbStorage::PagesOneChangeMayAdd(LmdbTxn& txn) const {
  MDB_envinfo info;
  if (GuardedEnvInfo(env_, &info) != 0) return 0;
  std::vector<MDB_dbi> trees = dbis_;
  trees.push_back(0);  // the free-page tree
  trees.push_back(1);  // the main tree, which names the tables
  uint64_t pages = 0;
  for (MDB_dbi dbi : trees) {
    MDB_stat st;
    const int rc = Guarded([&] { return mdb_stat(txn.handle, dbi, &st); });
    if (rc == kPageFault) {
      txn.Faulted();
      return 0;
    }
    const uint64_t depth = rc == 0 ? st.ms_depth : 8;
    pages += 2 * (depth + 1);
  }
  // A record and its header as overflow pages, and the free list, which
  // names at most every page of the file in 8 bytes each.
  const uint64_t pages_in_file = static_cast<uint64_t>(info.me_last_pgno) + 1;
  pages += (RM_MAX_RECORD + 1024) / page_size_ + 2;
  pages += pages_in_file * 8 / page_size_ + 4;
  return pages;
}

int16_t LmdbStorage::AllocateAhead(LmdbTxn& txn) {
  MDB_envinfo info;
  int fd = -1;
  if (GuardedEnvInfo(env_, &info) != 0 || mdb_env_get_fd(env_, &fd) != 0) return RM_IO_ERROR;
  // Blocks are kept allocated beyond the file's last page for more than
  // one change can add, and allocated in steps of as much again so that
  // most writes allocate nothing. Pages past the map cannot be stored into
  // (the change fails with a full map first), so blocks stop at its end.
  // The trees' depth is looked up only when the blocks allocated come near
  // to what one change may add, as last measured: a tree grows by one
  // level at a time, a few pages, which half a measure more covers.
  const uint64_t map_end = info.me_mapsize;
  const uint64_t in_use = (static_cast<uint64_t>(info.me_last_pgno) + 1) * page_size_;
  std::lock_guard<std::mutex> hold(allocation_mutex_);
  if (ahead_ != 0 && std::min<uint64_t>(in_use + ahead_ + ahead_ / 2, map_end) <= allocated_to_) {
    return RM_OK;
  }
  ahead_ = PagesOneChangeMayAdd(txn) * page_size_;
  const uint64_t ahead = ahead_;
  const uint64_t needed = std::min<uint64_t>(in_use + ahead, map_end);
  const uint64_t step = std::min<uint64_t>(needed + ahead, map_end);
  // Even when the blocks still cover what is needed, they are extended by
  // a step now: otherwise every write until the file grows past them would
  // measure the trees again.
  if (step <= allocated_to_) return RM_OK;
  int err = AllocateBlocks(fd, allocated_to_, step);
  if (err == 0) {
    allocated_to_ = step;
    return RM_OK;
  }
  if (needed <= allocated_to_) return RM_OK;  // no room for a step, but enough
  if (err == ENOSPC || err == EDQUOT) {
    err = AllocateBlocks(fd, allocated_to_, needed);  // no room for a step: the least
    if (err == 0) {
      allocated_to_ = needed;
      return RM_OK;
    }
  }
  return err == ENOSPC || err == EDQUOT ? RM_DISK_FULL : RM_IO_ERROR;
}

}  // namespace lmdb
}  // namespace recfile
