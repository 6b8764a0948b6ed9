// lmdb_room.cpp - how much room the file has left to grow, so that a full
// disk answers RM_DISK_FULL and keeps room for deletes.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "env.h"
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
// LMDB cannot search a tree deeper than its cursor's stack of 32 pages.
constexpr uint64_t kDeepestTree = 32;

// Allocates disk blocks for [from, to) of the file without changing its
// size. Answers the errno, 0 on success.
int AllocateBlocks(int fd, uint64_t from, uint64_t to) {
  if (to <= from) return 0;
  if (Env::Default().AllocateKeepingSize(fd, static_cast<off_t>(from),
                                         static_cast<off_t>(to - from)) == 0) {
    return 0;
  }
  return errno;
}

// The first fields of LMDB's write transaction (mdb.c of the LMDB whose
// layouts abandon.h copies, built without MDB_VL32, as every 64-bit build
// is), which no public call gives: the
// page the transaction takes next from the end of the file, past the last
// committed page once a transaction held across calls has grown the file.
struct TxnHead {
  void* parent;
  void* child;
  size_t next_page;
  size_t id;
  MDB_env* env;
};

// Bytes the write transaction `txn` may have stored into by now. Read from
// LMDB's transaction only when the running LMDB is exactly that version and the
// fields beside it hold what the public calls tell (its id, its
// environment, no parent); else the last committed page stands in, which
// undercounts what a held transaction added.
uint64_t BytesInUse(MDB_txn* txn, MDB_env* env, const MDB_envinfo& info, size_t page_size) {
  uint64_t pages = static_cast<uint64_t>(info.me_last_pgno) + 1;
  int major = -1, minor = -1, patch = -1;
  mdb_version(&major, &minor, &patch);
  if (txn != nullptr && IsCopiedLmdbLayout(major, minor, patch)) {
    TxnHead head;
    std::memcpy(&head, static_cast<const void*>(txn), sizeof head);
    if (head.env == env && head.id == mdb_txn_id(txn) && head.parent == nullptr &&
        head.next_page >= pages && head.next_page <= info.me_mapsize / page_size) {
      pages = head.next_page;
    }
  }
  return pages * page_size;
}

}  // namespace

// Bytes the file may still grow by: the smaller of the disk's free space
// and what a file size limit leaves. UINT64_MAX when neither can be told.
uint64_t RoomToGrow(MDB_env* env) {
  uint64_t room = UINT64_MAX;
  int fd = -1;
  if (mdb_env_get_fd(env, &fd) != 0) return room;
  struct statvfs vfs;
  if (Env::Default().Fstatvfs(fd, &vfs) == 0) {
    const uint64_t blocks = ::geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail;
    room = blocks * vfs.f_frsize;
  }
  struct rlimit limit;
  struct stat st;
  if (Env::Default().FileSizeLimit(&limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      Env::Default().Fstat(fd, &st) == 0) {
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t left = limit.rlim_cur > size ? limit.rlim_cur - size : 0;
    if (left < room) room = left;
  }
  return room;
}

// When there is no room left to grow the file, an EIO was the room.
bool OutOfRoom(MDB_env* env) { return RoomToGrow(env) < kLowRoom; }

bool LmdbStorage::RoomShort(LmdbTxn& txn, const MDB_envinfo* info) const {
  // The disk is asked again only once this file may have used half of the
  // room last seen beyond the reserve: most writes make no system call.
  if (info == nullptr) return false;
  const uint64_t last_page = info->me_last_pgno;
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
  const uint64_t pages_in_file = static_cast<uint64_t>(info.me_last_pgno) + 1;
  uint64_t pages = 0;
  for (MDB_dbi dbi : trees) {
    MDB_stat st;
    const int rc = Guarded([&] { return mdb_stat(txn.handle, dbi, &st); });
    if (rc == kPageFault) {
      txn.Faulted();
      return 0;
    }
    // The depth is the tree record's, which a damaged file may state as
    // anything: a depth of 65,535 made the map grow to a gigabyte before
    // the change was let at the tree. No tree is deeper than LMDB goes, nor
    // than the pages in use.
    const uint64_t depth =
        rc == 0 ? std::min<uint64_t>({st.ms_depth, kDeepestTree, pages_in_file}) : 8;
    pages += 2 * (depth + 1);
  }
  // A record and its header as overflow pages, and the free list, which
  // names at most every page of the file in 8 bytes each.
  pages += (RM_MAX_RECORD + 1024) / page_size_ + 2;
  pages += pages_in_file * 8 / page_size_ + 4;
  return pages;
}

// Without a writable map LMDB writes each page as it commits, extending
// the file as it goes: blocks allocated past the file's end (its length
// unchanged) take those writes without asking the disk for more. Before a
// change that may grow the file they must cover what one change adds and
// the room kept back for deletes, else it answers RM_DISK_FULL; a delete
// then finds that room however full another program made the disk. A
// transaction's commit may write past them, and a full disk then fails
// that write, which answers RM_DISK_FULL as well.
//
// With a writable map the whole map is allocated (a transaction held
// across calls stores into pages anywhere up to the map's end, past what
// one change adds), and a change that may grow the file must leave the map
// room for one change and for the deletes' reserve, or the map grows
// first (kStoreFull), its blocks allocated before it is made
// (AllocateGrownMap). The trees' depth is measured only when the room
// comes near what one change may add, as last measured: a tree grows by
// one level at a time, a few pages, which half a measure more covers.
int16_t LmdbStorage::AllocateAhead(LmdbTxn& txn, WriteKind kind, const MDB_envinfo* info) {
  if (!allocates_) return RM_OK;
  int fd = -1;
  if (info == nullptr || mdb_env_get_fd(env_, &fd) != 0) return RM_IO_ERROR;
  const uint64_t map_end = info->me_mapsize;
  const uint64_t in_use = BytesInUse(txn.handle, env_, *info, page_size_);
  const uint64_t reserve = kind == WriteKind::kMayGrow ? kReservedRoom : 0;
  std::lock_guard<std::mutex> hold(allocation_mutex_);
  if (writable_map_) {
    if (allocated_to_ < map_end) {
      const int err = AllocateBlocks(fd, allocated_to_, map_end);
      if (err != 0) return err == ENOSPC || err == EDQUOT ? RM_DISK_FULL : RM_IO_ERROR;
      allocated_to_ = map_end;
    }
    if (reserve == 0) return RM_OK;
    if (ahead_ == 0 || in_use + ahead_ + ahead_ / 2 + reserve > map_end) {
      ahead_ = PagesOneChangeMayAdd(txn) * page_size_;
    }
    return in_use + ahead_ + reserve > map_end ? kStoreFull : RM_OK;
  }
  if (ahead_ != 0 && in_use + ahead_ + ahead_ / 2 + reserve <= allocated_to_) return RM_OK;
  ahead_ = PagesOneChangeMayAdd(txn) * page_size_;
  const uint64_t needed = in_use + ahead_ + reserve;
  // Allocated in steps of what one change adds, so that most writes
  // allocate nothing; and a step further even while the blocks still
  // cover what is needed, or every write until the file grows past them
  // would measure the trees again.
  const uint64_t step = needed + ahead_;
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
  if (err != ENOSPC && err != EDQUOT) {
    allocates_ = false;  // a file system that cannot allocate ahead
    return RM_OK;
  }
  // A delete goes on into the room kept for it, and its writes answer if
  // there is none left.
  return kind == WriteKind::kFrees ? RM_OK : RM_DISK_FULL;
}

int16_t LmdbStorage::AllocateGrownMap(const MDB_envinfo& info, size_t* size) {
  int fd = -1;
  if (mdb_env_get_fd(env_, &fd) != 0) return RM_IO_ERROR;
  std::lock_guard<std::mutex> hold(allocation_mutex_);
  const uint64_t from = allocated_to_;
  int err = AllocateBlocks(fd, from, *size);
  if (err == ENOSPC || err == EDQUOT) {
    // Too little left for the doubled map: the least that leaves one
    // change and the deletes' reserve, in whole pages.
    const uint64_t in_use = (static_cast<uint64_t>(info.me_last_pgno) + 1) * page_size_;
    uint64_t least = in_use + 2 * (ahead_ + kReservedRoom);
    least = (least + page_size_ - 1) / page_size_ * page_size_;
    if (least <= info.me_mapsize) least = info.me_mapsize + page_size_;
    if (least < *size) {
      err = AllocateBlocks(fd, from, least);
      if (err == 0) *size = static_cast<size_t>(least);
    }
  }
  if (err != 0) return err == ENOSPC || err == EDQUOT ? RM_DISK_FULL : RM_IO_ERROR;
  allocated_to_ = *size;
  return RM_OK;
}

uint64_t LmdbStorage::RoomKeptAhead(LmdbTxn& txn) const {
  return PagesOneChangeMayAdd(txn) * page_size_ + kReservedRoom;
}

}  // namespace lmdb
}  // namespace recfile
