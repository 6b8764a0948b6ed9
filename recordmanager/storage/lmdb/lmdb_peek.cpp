// lmdb_peek.cpp - looking into a file before trusting it to LMDB.
//
// LMDB 0.9 turns a zero-length or foreign file opened read-write into an
// empty database, and maps a truncated file whole, so that the first read
// past its end dies with SIGBUS. The file's two meta pages are therefore
// checked by hand first, and only a file that passes is opened, read-only
// and without a lock file, to read our own marker.
#include <fcntl.h>
#include <lmdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "companion_files.h"
#include "env.h"
#include "file_errors.h"
#include "lmdb_errors.h"
#include "lmdb_internal.h"
#include "lmdb_layout.h"
#include "lmdb_storage.h"
#include "rmcall.h"

namespace recfile {

namespace {

using lmdb::kLmdbDataVersion;
using lmdb::kLmdbMagic;
using lmdb::kMaxPageSize;
using lmdb::kMetaPage;
using lmdb::kNoPage;
using lmdb::MetaRecord;
using lmdb::PageHeader;

constexpr size_t kMinPageSize = 512;
constexpr int kPeekAttempts = 4;
// Looks at a file that keeps changing under them, about two seconds' worth.
constexpr int kPeekBusyAttempts = 2000;
constexpr size_t kPeekMapSlack = size_t{64} << 20;
constexpr useconds_t kRetryPauseMicros = 1000;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) Env::Default().Close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

bool ReadMeta(int fd, size_t page, size_t page_size, MetaRecord* meta) {
  PageHeader head;
  const off_t at = static_cast<off_t>(page * page_size);
  if (!lmdb::ReadFileAt(fd, &head, sizeof head, at)) return false;
  if (!lmdb::ReadFileAt(fd, meta, sizeof *meta, at + static_cast<off_t>(sizeof head))) return false;
  return head.pgno == page && (head.flags & kMetaPage) != 0;
}

bool RootInside(size_t root, size_t last_page) {
  return root == kNoPage || (root >= 2 && root <= last_page);
}

bool MetaSound(const MetaRecord& meta, size_t page_size, size_t file_size) {
  if (meta.magic != kLmdbMagic || meta.version != kLmdbDataVersion) return false;
  if (meta.trees[0].pad != page_size) return false;
  if (meta.last_page < 1 || meta.last_page >= file_size / page_size) return false;
  return RootInside(meta.trees[0].root, meta.last_page) &&
         RootInside(meta.trees[1].root, meta.last_page);
}

// The structural check; answers the bytes of the file's pages in use
// through *size (an unsynced file may be far longer, sparse) and the
// newest commit the meta pages record through *txnid. The meta pages are
// read before the size: a writer in another process extends the file
// before it writes the meta page that counts the new pages.
int16_t CheckStructure(int fd, size_t* size, size_t* txnid) {
  MetaRecord first;
  if (!ReadMeta(fd, 0, kMinPageSize, &first)) return RM_NOT_A_RECORD_FILE;
  // The page size sits in the first meta page; the second page is read
  // with it. A page size from damaged bytes cannot pass both checks.
  const size_t page_size = first.trees[0].pad;
  if (page_size < kMinPageSize || page_size > kMaxPageSize || (page_size & (page_size - 1)) != 0) {
    return RM_NOT_A_RECORD_FILE;
  }
  MetaRecord second;
  if (!ReadMeta(fd, 1, page_size, &second)) return RM_NOT_A_RECORD_FILE;
  struct stat st;
  if (Env::Default().Fstat(fd, &st) != 0) return RM_IO_ERROR;
  const size_t file_size = static_cast<size_t>(st.st_size);
  if (file_size < 2 * page_size || !MetaSound(first, page_size, file_size) ||
      !MetaSound(second, page_size, file_size)) {
    return RM_NOT_A_RECORD_FILE;
  }
  const size_t last_page = first.last_page > second.last_page ? first.last_page : second.last_page;
  *size = (last_page + 1) * page_size;
  *txnid = first.txnid > second.txnid ? first.txnid : second.txnid;
  return RM_OK;
}

// The newest commit recorded in the file's meta pages, 0 when they cannot
// be read as such.
size_t NewestCommit(int fd) {
  size_t size = 0, txnid = 0;
  return CheckStructure(fd, &size, &txnid) == RM_OK ? txnid : 0;
}

// Copies a value LMDB delivered. In a damaged page its place can lie past
// the end of the file, where reading it directly would end the process with
// SIGBUS; copied by the kernel, such a place is refused instead. (This look
// runs once per open: finding where the map lies costs more.)
bool CopyOut(const MDB_val& v, std::string* out) {
  out->resize(v.mv_size);
  return v.mv_size == 0 || lmdb::CopyMapped(v.mv_data, v.mv_size, &(*out)[0]);
}

// Reads the entries from a read-only environment. When the file has its
// lock file, it is in use (or was): the look then takes a reader slot like
// any reader, so that writers in other processes, which may store into
// recycled pages before they commit, leave its snapshot alone. Without a
// lock file no one is writing through the lock, and the look uses none, so
// that it creates nothing. The lock file is checked and held as for any
// open (companion_files.h), until the environment is closed.
int16_t ReadEntries(const std::string& path, size_t used_size, const std::string& table,
                    const std::vector<std::string>& keys, std::vector<std::string>* values,
                    bool* stalled) {
  LockFileHold lock_file;
  const int16_t checked = lock_file.Open(path, false);
  if (checked != RM_OK) return checked;
  MDB_env* env = nullptr;
  const bool in_use = lock_file.held();
  const unsigned flags = MDB_RDONLY | MDB_NOSUBDIR | MDB_NOTLS | (in_use ? 0 : MDB_NOLOCK);
  // Room for a writer elsewhere to grow the file while this looks; where
  // the address space has not that much, just the pages in use.
  int rc = 0;
  const lmdb::GuardUse guard_use;
  for (const size_t map_size : {used_size * 2 + kPeekMapSlack, used_size}) {
    rc = mdb_env_create(&env);
    if (rc != 0) return TranslateLmdbError(rc);
    lmdb::GuardAssertions(env);
    rc = mdb_env_set_mapsize(env, map_size);
    if (rc == 0) rc = mdb_env_set_maxdbs(env, 64);
    if (rc == 0) rc = mdb_env_open(env, path.c_str(), flags, 0);
    if (rc != ENOMEM) break;
    mdb_env_close(env);
    env = nullptr;
  }
  if (env == nullptr) return TranslateLmdbError(rc);
  if (rc == 0 && lock_file.Confirm() != RM_OK) rc = EACCES;
  MDB_txn* txn = nullptr;
  MDB_dbi dbi = 0;
  if (rc == 0) rc = mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn);
  // The pages read from here on may be damaged anywhere: a fault answers
  // that the file is not a record file. (Aborting the read transaction
  // afterwards only frees its reader slot.)
  // LMDB searches the main tree for the table's name trusting its pages,
  // and a damaged one sent it round a loop that only the guard's 5 s of
  // processor time ended, at every open of the file: the tree is checked
  // first, as this transaction sees it.
  const lmdb::TableName name{table.data(), table.size()};
  if (rc == 0 && !lmdb::MainTreeSound(env, mdb_txn_id(txn), &name, 1)) rc = MDB_CORRUPTED;
  if (rc == 0) rc = lmdb::Guarded([&] { return mdb_dbi_open(txn, table.c_str(), 0, &dbi); });
  std::vector<std::string> found;
  for (size_t i = 0; rc == 0 && i < keys.size(); ++i) {
    MDB_val k{keys[i].size(), const_cast<char*>(keys[i].data())};
    MDB_val v{};
    const int got = lmdb::Guarded([&] { return mdb_get(txn, dbi, &k, &v); });
    if (got == MDB_NOTFOUND) {
      found.emplace_back();
    } else if (got == 0) {
      found.emplace_back();
      if (!CopyOut(v, &found.back())) rc = MDB_CORRUPTED;
    } else {
      rc = got;
    }
  }
  if (txn != nullptr) mdb_txn_abort(txn);
  mdb_env_close(env);
  if (rc == lmdb::kPageFault) *stalled = lmdb::t_fault_guard.stalled;
  if (rc == MDB_NOTFOUND || rc == MDB_INCOMPATIBLE || rc == MDB_CORRUPTED ||
      rc == lmdb::kPageFault) {
    return RM_NOT_A_RECORD_FILE;
  }
  if (rc == MDB_MAP_RESIZED) return RM_IO_ERROR;  // grown past even that: look again
  if (rc != 0) return TranslateLmdbError(rc);
  *values = std::move(found);
  return RM_OK;
}

}  // namespace

int16_t PeekLmdbFile(const std::string& path, const std::string& table,
                     const std::vector<std::string>& keys,
                     FunctionRef<bool(const std::vector<std::string>&)> sound,
                     std::vector<std::string>* values) {
  int16_t status = RM_NOT_A_RECORD_FILE;
  // A writer in another process may change the meta pages while they are
  // read, and recycle the pages this lock-free look reads: the pages a
  // commit replaces are written again two commits later at the earliest.
  // Entries that `sound` accepts are taken as read. A failure, or entries it
  // refuses, count only when at most one commit came after the one looked
  // at; a look while more came proves nothing about the file and is made
  // again.
  int still_failures = 0;
  for (int attempt = 0; attempt < kPeekBusyAttempts && still_failures < kPeekAttempts; ++attempt) {
    Fd fd(Env::Default().Open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return OpenErrorStatus(errno);
    struct stat st;
    if (Env::Default().Fstat(fd.get(), &st) != 0) return RM_IO_ERROR;
    if (!S_ISREG(st.st_mode)) return RM_NOT_A_RECORD_FILE;
    size_t size = 0, before = 0;
    status = CheckStructure(fd.get(), &size, &before);
    std::vector<std::string> read;
    bool stalled = false;
    if (status == RM_OK) status = ReadEntries(path, size, table, keys, &read, &stalled);
    if (status == RM_OK && sound(read)) {
      *values = std::move(read);
      return RM_OK;
    }
    // A look that LMDB could not finish in seconds met a damaged page:
    // looking again would only take as long again.
    if (stalled) return RM_NOT_A_RECORD_FILE;
    if (status == RM_OK) status = RM_NOT_A_RECORD_FILE;
    const size_t after = NewestCommit(fd.get());
    if (after < before || after > before + 1) continue;  // the file moved under the look
    if (status != RM_NOT_A_RECORD_FILE && status != RM_IO_ERROR) break;
    if (++still_failures < kPeekAttempts) ::usleep(kRetryPauseMicros);
  }
  return status;
}

}  // namespace recfile
