// lmdb_storage.cpp - opening, writing to and growing an LMDB environment.
#include "lmdb_storage.h"

#include <fcntl.h>
#include <lmdb.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "env.h"
#include "gate_file.h"
#include "lmdb_internal.h"
#include "rmcall.h"
#include "sync_folder.h"

namespace recfile {

namespace {

using lmdb::LmdbStorage;

// Address space, not disk: the file grows only as it is used.
// 16 GiB: room for large files without remapping, small enough that many
// open files fit in the address space (and that memory checkers can map it).
constexpr size_t kDefaultMapSize = size_t{16} << 30;
constexpr size_t kMinMapSize = size_t{1} << 20;
// With a writable map the file is as long as the map, so that map starts
// at the file's size and doubles as the file fills: the file's length
// stays within about twice its pages.
constexpr size_t kWritableMapStart = size_t{64} << 10;
constexpr unsigned kMaxReaders = 1024;

// 0: the defaults above.
std::atomic<size_t> g_initial_map_size{0};

// An open that cannot map the file whole and writable opens without the
// writable map.
constexpr int16_t kNoWritableMap = -100;

// Every change of the file's length through a writable map happens under
// this lock, an open file description lock on the data file's first byte:
// LMDB sets the file's length to the map's size, so a process whose map is
// smaller than another's would cut off pages the other may store into
// (which ends it with SIGBUS). Under the lock each process takes the
// file's length as the least size of its map, and the file never shrinks
// while another process has it open (LmdbStorage::ShortenAtLastClose).
// (flock, which the open modes use, is independent of these locks.)
//
// Anyone who may read the file can hold a read lock on that byte for as
// long as they like, so the lock is waited for with a bound (others hold
// it only for a resize): an open that cannot take it within kOpenSizeWait
// opens without the writable map, which needs no such lock, and a resize
// that cannot take it within kResizeWait answers RM_FILE_LOCKED, its map
// untouched.
constexpr std::chrono::milliseconds kOpenSizeWait{200};
constexpr std::chrono::milliseconds kResizeWait{2000};

class SizeLock {
 public:
  explicit SizeLock(int fd) : fd_(fd) {}
  ~SizeLock() {
    if (held_) Set(F_UNLCK, F_OFD_SETLK);
  }
  SizeLock(const SizeLock&) = delete;
  SizeLock& operator=(const SizeLock&) = delete;

  // True once held, or where the file system keeps no such locks (they
  // only order resizes between processes); false when others held it
  // past the bound.
  bool Take(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::chrono::microseconds pause(50);
    for (;;) {
      if (Set(F_WRLCK, F_OFD_SETLK) == 0) {
        held_ = true;
        return true;
      }
      if (errno != EAGAIN && errno != EACCES) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::microseconds(20000));
    }
  }

 private:
  int Set(short type, int command) {
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 1;
    return Env::Default().Lock(fd_, command, &range);
  }

  int fd_;
  bool held_ = false;
};

// The file's length now, 0 when it cannot be told.
size_t FileLength(int fd) {
  struct stat st;
  return Env::Default().Fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
}

// Whether another process holds LMDB's lock on the lock file's first
// byte, which every open environment holds for reading (this process's
// own locks never conflict with it, so they do not count). True when it
// cannot be told.
bool OthersHoldEnvironment(int lock_fd) {
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 1;
  return Env::Default().Lock(lock_fd, F_GETLK, &range) != 0 || range.l_type != F_UNLCK;
}

// An unsynced file's commits write their pages straight into the shared
// map (MDB_WRITEMAP) instead of one pwrite per page: several times faster,
// with the promise unsynced files already make (a killed process loses
// nothing; a machine crash may lose recent changes and, since the system
// writes pages back in any order, damage the file). LMDB then extends the
// file to the map's size as a sparse file, which a file size limit would
// refuse, so under such a limit the pages are written one by one as before.
// So are they where the file system cannot allocate blocks ahead
// (LmdbStorage::AllocateAhead), which keeps a full disk from ending the
// process with SIGBUS.
bool MayMapWritable(const std::string& path) {
  rlimit limit;
  if (Env::Default().FileSizeLimit(&limit) != 0 || limit.rlim_cur != RLIM_INFINITY) return false;
  const int fd = Env::Default().Open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  // The first page is in use already: this allocates nothing, it only
  // asks whether the file system can.
  const bool can_allocate = Env::Default().AllocateKeepingSize(fd, 0, 4096) == 0;
  Env::Default().Close(fd);
  return can_allocate;
}

unsigned SyncFlags(SyncMode mode, bool only_reading, const std::string& path) {
  switch (mode) {
    case SyncMode::kNone:
      return !only_reading && MayMapWritable(path) ? MDB_NOSYNC | MDB_WRITEMAP : MDB_NOSYNC;
    case SyncMode::kDataOnly:
      return MDB_NOMETASYNC;
    case SyncMode::kFull:
      break;
  }
  return 0;
}

int16_t NewEnvironment(size_t map_size, size_t tables, MDB_env** out) {
  MDB_env* env = nullptr;
  int rc = mdb_env_create(&env);
  if (rc != 0) return TranslateLmdbError(rc);
  lmdb::GuardAssertions(env);
  rc = mdb_env_set_maxdbs(env, static_cast<MDB_dbi>(tables));
  if (rc == 0) rc = mdb_env_set_maxreaders(env, kMaxReaders);
  if (rc == 0) rc = mdb_env_set_mapsize(env, map_size);
  if (rc != 0) {
    mdb_env_close(env);
    return TranslateLmdbError(rc);
  }
  *out = env;
  return RM_OK;
}

// Opens the environment of `storage` on `path`, its lock file checked and
// held first (companion_files.h). Answers LMDB's code (0 when LMDB was not
// asked) and the open's status through *status.
int OpenWithLockFile(LmdbStorage* storage, const std::string& path, unsigned flags,
                     int16_t* status) {
  // The writers' gate beside the file, checked as the lock file is
  // before anything is made.
  struct stat data;
  if ((flags & MDB_RDONLY) == 0 && Env::Default().Stat(path.c_str(), &data) == 0) {
    *status = gate::CheckGateFile(path, data);
    if (*status != RM_OK) return 0;
  }
  if ((flags & MDB_NOLOCK) == 0) {
    *status = storage->lock_file().Open(path, true);
    if (*status != RM_OK) return 0;
  }
  const int rc = mdb_env_open(storage->env(), path.c_str(), flags, 0664);
  *status = rc == 0 ? storage->lock_file().Confirm() : TranslateLmdbError(rc);
  return rc;
}

// Opens an environment with a writable map on `path`, whose map starts at
// the file's length (or kWritableMapStart for a smaller file). Answers
// kNoWritableMap when the address space cannot hold it.
int16_t OpenWritableMap(const std::string& path, unsigned flags, size_t tables,
                        std::unique_ptr<LmdbStorage>* out) {
  const int fd = Env::Default().Open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return kNoWritableMap;
  int16_t status = RM_OK;
  {
    SizeLock lock(fd);
    if (!lock.Take(kOpenSizeWait)) {
      Env::Default().Close(fd);
      return kNoWritableMap;
    }
    const size_t wanted = g_initial_map_size.load();
    // LMDB raises the size to the pages in use.
    const size_t map_size = std::max(wanted != 0 ? wanted : kWritableMapStart, FileLength(fd));
    MDB_env* env = nullptr;
    status = NewEnvironment(map_size, tables, &env);
    if (status == RM_OK) {
      auto storage = std::make_unique<LmdbStorage>(env, false);
      const int rc = OpenWithLockFile(storage.get(), path, flags, &status);
      if (rc == ENOMEM) {
        status = kNoWritableMap;
      } else if (status == RM_OK) {
        storage->FindMap();
        *out = std::move(storage);
      }
    }
  }
  Env::Default().Close(fd);
  return status;
}

// Opens an environment on `path`, reserving less address space when the
// process may not map the usual amount (an address space limit, a memory
// checker): LMDB grows the map later as the file needs it.
int16_t OpenEnvironment(const std::string& path, unsigned flags, size_t tables,
                        std::unique_ptr<LmdbStorage>* out, bool read_only) {
  if ((flags & MDB_WRITEMAP) != 0) {
    const int16_t status = OpenWritableMap(path, flags, tables, out);
    if (status != kNoWritableMap) return status;
    flags &= ~static_cast<unsigned>(MDB_WRITEMAP);  // pages are written one by one instead
  }
  const size_t wanted = g_initial_map_size.load();
  size_t map_size = wanted != 0 ? wanted : kDefaultMapSize;
  for (;;) {
    MDB_env* env = nullptr;
    const int16_t status = NewEnvironment(map_size, tables, &env);
    if (status != RM_OK) return status;
    auto storage = std::make_unique<LmdbStorage>(env, read_only);
    int16_t opened = RM_OK;
    const int rc = OpenWithLockFile(storage.get(), path, flags, &opened);
    if (opened == RM_OK) {
      storage->FindMap();
      *out = std::move(storage);
      return RM_OK;
    }
    if (rc != ENOMEM || map_size <= kMinMapSize) return opened;
    map_size /= 4;  // the failed environment closes with `storage`
  }
}

}  // namespace

namespace lmdb {

int16_t LmdbStorage::OpenTables(const std::vector<std::string>& names, bool create) {
  if (names.size() > kMaxTables) return RM_IO_ERROR;
  LmdbTxn txn(this, create);
  int rc = mdb_txn_begin(env_, nullptr, create ? 0 : MDB_RDONLY, &txn.handle);
  if (rc == MDB_MAP_RESIZED) {  // another process grew the file past this map
    txn.handle = nullptr;
    std::unique_lock<std::shared_mutex> hold(map_lock_);
    const int16_t status = Remap(0);
    if (status != RM_OK) return status;
    rc = mdb_txn_begin(env_, nullptr, create ? 0 : MDB_RDONLY, &txn.handle);
  }
  if (rc != 0) {
    txn.handle = nullptr;
    return rc == MDB_MAP_RESIZED ? RM_IO_ERROR : TranslateLmdbError(rc);
  }
  // Opening a table reads the main database's pages, which in a damaged
  // file may lead anywhere: such a file is not one to open. (The look
  // before the open checked the main tree whole: lmdb_peek.cpp.)
  MDB_dbi root = 0;
  rc = Guarded([&] { return mdb_dbi_open(txn.handle, nullptr, 0, &root); });  // the main database
  std::vector<MDB_dbi> dbis;
  for (size_t i = 0; rc == 0 && i < names.size(); ++i) {
    MDB_dbi dbi = 0;
    rc = Guarded(
        [&] { return mdb_dbi_open(txn.handle, names[i].c_str(), create ? MDB_CREATE : 0, &dbi); });
    if (rc == 0) dbis.push_back(dbi);
  }
  if (rc == kPageFault) {
    txn.Faulted();
    if (create) AbandonWrite(txn);
    return RM_NOT_A_RECORD_FILE;
  }
  if (rc != 0) return rc == MDB_NOTFOUND ? RM_NOT_A_RECORD_FILE : TranslateLmdbError(rc);
  // Committing, even a read transaction, keeps the table handles open for
  // the environment's life.
  rc = Guarded([&] { return mdb_txn_commit(txn.handle); });
  if (rc == kPageFault) {
    txn.Faulted();
    if (create) AbandonWrite(txn);
    return RM_NOT_A_RECORD_FILE;
  }
  txn.Ended();
  if (rc != 0) return TranslateLmdbError(rc);
  dbis_ = std::move(dbis);
  root_dbi_ = root;
  names_ = names;
  for (size_t t = 0; t < names_.size(); ++t) table_names_[t] = {names_[t].data(), names_[t].size()};
  return RM_OK;
}

std::unique_ptr<StorageReader> LmdbStorage::NewReader() {
  return std::make_unique<LmdbReader>(this);
}

int16_t LmdbStorage::WriteOnce(WriteKind kind, FunctionRef<int16_t(StorageTxn&)> change) {
  std::shared_lock<std::shared_mutex> hold(map_lock_);
  std::lock_guard<std::mutex> writer(writer_mutex_);
  if (unusable()) return RM_IO_ERROR;
  if (map_start_ == 0) return kStorageMapUnknown;
  LmdbTxn& txn = write_txn_;
  txn.Reuse();
  // Every return below ends the transaction; an exception from the change
  // leaves it live, and it is dropped here as it unwinds.
  struct DropLive {
    LmdbTxn& txn;
    ~DropLive() {
      if (txn.handle != nullptr) txn.Drop();
    }
  } drop_live{txn};
  MapBounds bounds;
  MDB_envinfo info{};
  bool have_info = false;
  int rc = BeginGuarded(true, &txn.handle, &bounds, &info, &have_info);
  if (rc == kPageFault) return AbandonWrite(txn);
  if (rc != 0) {
    txn.handle = nullptr;
    return TranslateLmdbError(rc);
  }
  txn.Began(bounds);
  // The map and the newest commit stay as the begin found them while this
  // process holds the writer: the room checks use what it read.
  const MDB_envinfo* begun = have_info ? &info : nullptr;
  int16_t status = kind == WriteKind::kMayGrow && RoomShort(txn, begun) ? RM_DISK_FULL : RM_OK;
  if (status == RM_OK) status = AllocateAhead(txn, kind, begun);
  if (status == RM_OK) status = change(txn);
  if (txn.faulted()) return AbandonWrite(txn);
  if (status == RM_IO_ERROR && OutOfRoom(env_)) status = RM_DISK_FULL;
  if (status != RM_OK) {
    mdb_txn_abort(txn.handle);
    txn.Ended();
    return status;
  }
  // Committing writes the list of freed pages, whose pages it reads.
  rc = Guarded(
      [&] { return mdb_txn_commit(txn.handle); });  // frees the transaction, also on failure
  if (rc == kPageFault) return AbandonWrite(txn);
  txn.Ended();
  status = TranslateLmdbError(rc);
  if (status == RM_IO_ERROR && OutOfRoom(env_)) status = RM_DISK_FULL;
  return status;
}

// The held transaction takes the map lock only while it is used, not
// between calls: a reader of this process that must adopt a grown map
// would otherwise wait for the transaction to end. Nothing can grow the
// map meanwhile, since every writer of the file waits for the writer the
// caller holds, and LMDB refuses a resize while a write transaction is
// live anyway.
int16_t LmdbStorage::BeginHeld(LmdbTxn* txn) {
  if (read_only_) return RM_OPERATION_NOT_ALLOWED;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    {
      std::shared_lock<std::shared_mutex> hold(map_lock_);
      if (unusable()) return RM_IO_ERROR;
      if (map_start_ == 0) {
        hold.unlock();
        if (const int16_t found = FindUnknownMap(); found != RM_OK) return found;
        continue;
      }
      MapBounds bounds;
      const int rc = BeginGuarded(true, &txn->handle, &bounds);
      if (rc == kPageFault) return AbandonWrite(*txn);
      if (rc == 0) {
        txn->Began(bounds);
        return RM_OK;
      }
      txn->handle = nullptr;
      if (rc != MDB_MAP_RESIZED) return TranslateLmdbError(rc);
    }
    const int16_t status = AdoptMapSize();
    if (status != RM_OK) return status;
  }
  return RM_IO_ERROR;
}

int16_t LmdbStorage::RunHeld(LmdbTxn* txn, WriteKind kind,
                             FunctionRef<int16_t(StorageTxn&)> change) {
  std::shared_lock<std::shared_mutex> hold(map_lock_);
  if (unusable() || txn->handle == nullptr) return RM_IO_ERROR;
  // Each change sees the bounds of the map as they are now.
  MDB_envinfo info{};
  const bool have_info = GuardedEnvInfo(env_, &info) == 0;
  txn->Rebound(have_info ? BoundsFrom(info, true) : MapBounds{});
  const MDB_envinfo* now = have_info ? &info : nullptr;
  int16_t status = kind == WriteKind::kMayGrow && RoomShort(*txn, now) ? RM_DISK_FULL : RM_OK;
  if (status == RM_OK) status = AllocateAhead(*txn, kind, now);
  if (status == RM_OK) status = change(*txn);
  if (txn->faulted()) return AbandonWrite(*txn);
  if (status == RM_IO_ERROR && OutOfRoom(env_)) status = RM_DISK_FULL;
  return status;
}

int16_t LmdbStorage::CommitHeld(LmdbTxn* txn) {
  std::shared_lock<std::shared_mutex> hold(map_lock_);
  if (txn->handle == nullptr) return RM_IO_ERROR;
  // Committing writes the list of freed pages, whose pages it reads.
  const int rc = Guarded([&] { return mdb_txn_commit(txn->handle); });  // frees it, also on failure
  if (rc == kPageFault) return AbandonWrite(*txn);
  txn->Ended();
  int16_t status = TranslateLmdbError(rc);
  if (status == RM_IO_ERROR && OutOfRoom(env_)) status = RM_DISK_FULL;
  // A commit that found the map full wrote nothing; the caller replays.
  return status;
}

void LmdbStorage::AbortHeld(LmdbTxn* txn) {
  // A faulted transaction was abandoned already, never to be aborted.
  if (txn->handle == nullptr) return;
  std::shared_lock<std::shared_mutex> hold(map_lock_);
  mdb_txn_abort(txn->handle);
  txn->Ended();
}

namespace {

// A held write: one LMDB write transaction, used under the map lock only
// while a step runs (LmdbStorage::BeginHeld says why).
class LmdbHeldWrite final : public HeldWrite {
 public:
  explicit LmdbHeldWrite(LmdbStorage* storage) : storage_(storage), txn_(storage, true) {}
  ~LmdbHeldWrite() override {
    if (reading_.owns_lock()) reading_.unlock();
    storage_->AbortHeld(&txn_);
  }
  LmdbHeldWrite(const LmdbHeldWrite&) = delete;
  LmdbHeldWrite& operator=(const LmdbHeldWrite&) = delete;

  int16_t Begin() { return storage_->BeginHeld(&txn_); }

  int16_t Run(WriteKind kind, FunctionRef<int16_t(StorageTxn&)> change) override {
    return storage_->RunHeld(&txn_, kind, change);
  }
  int16_t Commit() override { return storage_->CommitHeld(&txn_); }

  int16_t BeginRead(StorageTxn** txn) override {
    reading_ = std::shared_lock<std::shared_mutex>(storage_->map_lock());
    if (storage_->unusable() || txn_.handle == nullptr) {
      reading_.unlock();
      return RM_IO_ERROR;
    }
    txn_.Rebound(storage_->Bounds(true));
    *txn = &txn_;
    return RM_OK;
  }
  void EndRead() override {
    if (reading_.owns_lock()) reading_.unlock();
  }

 private:
  LmdbStorage* storage_;
  LmdbTxn txn_;
  std::shared_lock<std::shared_mutex> reading_;
};

}  // namespace

int16_t LmdbStorage::BeginHeld(std::unique_ptr<HeldWrite>* out) {
  auto held = std::make_unique<LmdbHeldWrite>(this);
  const int16_t status = held->Begin();
  if (status == RM_OK) *out = std::move(held);
  return status;
}

int16_t LmdbStorage::AbandonWrite(LmdbTxn& txn) {
  txn.Faulted();
  // The call answers RM_IO_ERROR whatever became of the lock. Where it
  // stays held (WriterLock::kLeftHeld: not this LMDB or C library, or
  // fields that do not check out), other processes' writers wait until
  // this process ends. The environment is never used again here.
  ReleaseFaultedWriterLock(env_);
  abandoned_ = true;
  txn.Ended();  // never aborted: see page_guard.h
  return RM_IO_ERROR;
}

int16_t LmdbStorage::Write(WriteKind kind, FunctionRef<int16_t(StorageTxn&)> change) {
  if (read_only_) return RM_OPERATION_NOT_ALLOWED;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    int16_t status = WriteOnce(kind, change);
    if (status == kStoreFull) {
      status = GrowMap();
    } else if (status == kStorageMapResized) {
      status = AdoptMapSize();
    } else if (status == kStorageMapUnknown) {
      status = FindUnknownMap();
    } else {
      return status;
    }
    if (status != RM_OK) return status;
  }
  return RM_DISK_FULL;
}

int16_t LmdbStorage::Sync() {
  std::shared_lock<std::shared_mutex> hold(map_lock_);
  if (map_lost()) return RM_IO_ERROR;
  return TranslateLmdbError(mdb_env_sync(env_, 1));
}

int16_t LmdbStorage::GrowMap() {
  std::unique_lock<std::shared_mutex> hold(map_lock_);
  if (unusable()) return RM_IO_ERROR;
  MDB_envinfo info;
  if (GuardedEnvInfo(env_, &info) != 0) return RM_IO_ERROR;
  size_t size = info.me_mapsize * 2;
  if (writable_map_) {
    const int16_t status = AllocateGrownMap(info, &size);
    if (status != RM_OK) return status;
  }
  return Remap(size);
}

// With a writable map every block of the map is allocated before a write
// (AllocateAhead), and the map doubles as it fills, so a file closed just
// after its map doubled would keep up to twice the blocks its pages take.
// The last process to close shortens it to its pages and the room kept
// ahead of them, which an open file keeps too, so that a delete after the
// next open still finds its room on a full disk. The file is shortened
// only under the size lock, which a writable map's open holds until LMDB
// has the file, and under the writer, while LMDB's lock file shows no
// other process with the environment open (every open of any build or
// tool holds a read lock on its first byte). Opens that come later take
// the shorter length as their map's.
void LmdbStorage::ShortenAtLastClose() {
  if (!writable_map_ || read_only_ || allocated_to_ == 0 || unusable() || !lock_file_.held()) {
    return;
  }
  int fd = -1;
  if (OthersHoldEnvironment(lock_file_.fd()) || mdb_env_get_fd(env_, &fd) != 0) return;
  SizeLock size_lock(fd);
  if (!size_lock.Take(kOpenSizeWait) || OthersHoldEnvironment(lock_file_.fd())) return;
  LmdbTxn& txn = write_txn_;
  txn.Reuse();
  MapBounds bounds;
  MDB_envinfo info{};
  bool have_info = false;
  const int rc = BeginGuarded(true, &txn.handle, &bounds, &info, &have_info);
  if (rc == kPageFault) {
    AbandonWrite(txn);
    return;
  }
  if (rc != 0) {
    txn.handle = nullptr;
    return;
  }
  txn.Began(bounds);
  // Asked again under the writer: an open without a writable map takes no
  // size lock.
  if (have_info && !OthersHoldEnvironment(lock_file_.fd())) {
    const uint64_t pages = (static_cast<uint64_t>(info.me_last_pgno) + 1) * page_size_;
    uint64_t length = pages + RoomKeptAhead(txn);
    length = (length + page_size_ - 1) / page_size_ * page_size_;
    // A file that cannot be shortened keeps its blocks: only disk is lost.
    if (!txn.faulted() && length < FileLength(fd)) {
      static_cast<void>(Env::Default().Ftruncate(fd, static_cast<off_t>(length)));
    }
  }
  if (txn.faulted()) {
    AbandonWrite(txn);
    return;
  }
  mdb_txn_abort(txn.handle);
  txn.Ended();
}

int16_t LmdbStorage::AdoptMapSize() {
  std::unique_lock<std::shared_mutex> hold(map_lock_);
  if (unusable()) return RM_IO_ERROR;
  return Remap(0);
}

int16_t LmdbStorage::Remap(size_t size) {
  int rc = 0;
  if (writable_map_) {
    // 0 would take the size the newest commit records, which may be less
    // than the file: the file's length instead (LMDB raises either to the
    // pages in use).
    int fd = -1;
    if (mdb_env_get_fd(env_, &fd) != 0) return RM_IO_ERROR;
    SizeLock lock(fd);
    if (!lock.Take(kResizeWait)) return RM_FILE_LOCKED;
    rc = mdb_env_set_mapsize(env_, std::max(size, FileLength(fd)));
  } else {
    rc = mdb_env_set_mapsize(env_, size);
  }
  if (rc != 0) {
    // LMDB unmaps before it maps again: whatever failed, there may be no
    // map left, and nothing may look at the environment again.
    map_lost_.store(true, std::memory_order_release);
    map_start_ = 0;
    // Out of address space is as final as out of disk.
    return rc == ENOMEM ? RM_DISK_FULL : RM_IO_ERROR;
  }
  FindMap();
  return RM_OK;
}

bool MainTreeSound(MDB_env* env, uint64_t snapshot, const TableName* names, size_t count) {
  MDB_stat st{};
  int fd = -1;
  struct stat file {};
  if (mdb_env_stat(env, &st) != 0 || st.ms_psize == 0 || mdb_env_get_fd(env, &fd) != 0 ||
      Env::Default().Fstat(fd, &file) != 0 || count > kMaxTables) {
    return true;
  }
  const auto size = static_cast<size_t>(file.st_size);
  if (size < 2 * size_t{st.ms_psize}) return true;  // LMDB refuses it
  // A map of the file's own: finding LMDB's in /proc/self/maps cost a
  // third more than the rest of the open (FindRoots cuts the pages to the
  // commit's own).
  void* start = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (start == MAP_FAILED) return true;
  MappedPages map{static_cast<const uint8_t*>(start), size / st.ms_psize, st.ms_psize};
  std::array<uint64_t, kMaxTables> roots{};
  uint64_t free_root = 0;
  const int rc = Guarded(
      [&] { return FindRoots(&map, names, count, &free_root, roots.data(), snapshot) ? 0 : 1; });
  munmap(start, size);
  return rc == 0;
}

void LmdbStorage::FindMap() {
  MDB_stat st{};
  MDB_envinfo info{};
  map_start_ = FindMapStart(env_);
  map_size_ = GuardedEnvInfo(env_, &info) == 0 ? info.me_mapsize : 0;
  map_page_size_ = mdb_env_stat(env_, &st) == 0 ? st.ms_psize : 0;
  if (map_page_size_ != 0) page_size_ = map_page_size_;
  if (map_page_size_ == 0 || map_size_ == 0) map_start_ = 0;
}

int16_t LmdbStorage::FindUnknownMap() {
  std::unique_lock<std::shared_mutex> hold(map_lock_);
  if (unusable()) return RM_IO_ERROR;
  if (map_start_ == 0) FindMap();
  return map_start_ != 0 ? RM_OK : RM_IO_ERROR;
}

// The newest commit's pages: a read transaction's snapshot has no more, and
// a write transaction's new pages are its own, outside the map - or, with a
// writable map, anywhere in it, as the file spans the whole map then.
MapBounds LmdbStorage::Bounds(bool write) const {
  MDB_envinfo info{};
  if (map_start_ == 0 || GuardedEnvInfo(env_, &info) != 0) return MapBounds{};
  return BoundsFrom(info, write);
}

int LmdbStorage::BeginGuarded(bool write, MDB_txn** handle, MapBounds* bounds,
                              MDB_envinfo* info_out, bool* have_info) const {
  MDB_txn* txn = *handle;
  MDB_envinfo info{};
  int info_rc = -1;
  const int rc = Guarded([&] {
    const int got = txn != nullptr ? mdb_txn_renew(txn)
                                   : mdb_txn_begin(env_, nullptr, write ? 0 : MDB_RDONLY, &txn);
    if (got == 0) info_rc = mdb_env_info(env_, &info);
    return got;
  });
  *handle = txn;
  if (rc == 0) *bounds = info_rc == 0 ? BoundsFrom(info, write) : MapBounds{};
  if (info_out != nullptr && rc == 0 && info_rc == 0) *info_out = info;
  if (have_info != nullptr) *have_info = rc == 0 && info_rc == 0;
  return rc;
}

MapBounds LmdbStorage::BoundsFrom(const MDB_envinfo& info, bool write) const {
  if (map_start_ == 0) return MapBounds{};
  const uint64_t pages = static_cast<uint64_t>(info.me_last_pgno) + 1;
  uint64_t bytes = std::min<uint64_t>(pages * map_page_size_, info.me_mapsize);
  if (write && writable_map_) bytes = info.me_mapsize;
  const uintptr_t map_end = map_start_ + static_cast<uintptr_t>(info.me_mapsize);
  return MapBounds{map_start_, map_start_ + static_cast<uintptr_t>(bytes), map_end, write};
}

}  // namespace lmdb

int16_t OpenLmdbStorage(const std::string& path, const StorageOptions& options,
                        std::unique_ptr<Storage>* out) {
  unsigned flags = MDB_NOSUBDIR | MDB_NOTLS;
  flags |= options.read_only ? MDB_RDONLY : SyncFlags(options.sync, options.only_reading, path);
  std::unique_ptr<LmdbStorage> storage;
  int16_t status = OpenEnvironment(path, flags, options.tables.size(), &storage, options.read_only);
  if (status != RM_OK) return status;
  unsigned opened_with = 0;
  if (mdb_env_get_flags(storage->env(), &opened_with) != 0) return RM_IO_ERROR;
  if ((opened_with & MDB_WRITEMAP) != 0) {
    MDB_stat st;
    if (mdb_env_stat(storage->env(), &st) != 0) return RM_IO_ERROR;
    storage->UseWritableMap(st.ms_psize);
  }
  // Clear the reader slots of processes that died holding them.
  int dead = 0;
  const int rc = mdb_reader_check(storage->env(), &dead);
  if (rc != 0) return TranslateLmdbError(rc);
  status = storage->OpenTables(options.tables, false);
  if (status != RM_OK) return status;
  *out = std::move(storage);
  return RM_OK;
}

int16_t CreateLmdbFile(const std::string& path, const std::vector<std::string>& tables,
                       FunctionRef<int16_t(StorageTxn&)> fill) {
  std::unique_ptr<LmdbStorage> storage;
  int16_t status =
      OpenEnvironment(path, MDB_NOSUBDIR | MDB_NOTLS | MDB_NOLOCK, tables.size(), &storage, false);
  if (status != RM_OK) return status;
  status = storage->OpenTables(tables, true);
  if (status == RM_OK) status = storage->Write(WriteKind::kMayGrow, fill);
  if (status == RM_OK) status = storage->Sync();
  return status;
}

void SetInitialMapSizeForTesting(size_t bytes) { g_initial_map_size.store(bytes); }

}  // namespace recfile
