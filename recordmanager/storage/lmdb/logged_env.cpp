// logged_env.cpp - one-flush commits, checkpoints and recovery over a plain
// LMDB environment (commit_log.h has the design and why it is safe).
#include "logged_env.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "env.h"
#include "lmdb_errors.h"
#include "lmdb_layout.h"
#include "rmcall.h"
#include "sync_folder.h"

namespace recfile {
namespace lmdb {

namespace {

// The part of a meta page LMDB writes: what a checkpoint saves and
// recovery puts back.
constexpr size_t kMetaBytes = sizeof(PageHeader) + sizeof(MetaRecord);
constexpr size_t kMapSize = size_t{1} << 30;

// A change in the log: kind (1 put, 2 delete), key length (u32), key, and
// for a put the value's length (u32) and the value; little-endian.
void Encode(const LoggedEnv::Change& change, std::string* out) {
  auto put32 = [out](size_t v) {
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  out->push_back(change.put ? 1 : 2);
  put32(change.key.size());
  out->append(change.key);
  if (change.put) {
    put32(change.value.size());
    out->append(change.value);
  }
}

bool Take32(const std::string& in, size_t* at, uint32_t* v) {
  if (in.size() - *at < 4) return false;
  *v = 0;
  for (int i = 3; i >= 0; --i)
    *v = (*v << 8) | static_cast<uint8_t>(in[*at + static_cast<size_t>(i)]);
  *at += 4;
  return true;
}

MDB_val ValOf(const std::string& s) { return MDB_val{s.size(), const_cast<char*>(s.data())}; }

// Puts the saved meta page of a checkpoint back over both meta pages of
// the file at `path`: its own slot as saved, the other with the same trees
// under the id before it, so that LMDB opens the checkpoint. Flushed.
int16_t RestoreMeta(const std::string& path, const std::string& image) {
  if (image.size() != kMetaBytes) return RM_IO_ERROR;
  PageHeader header;
  MetaRecord meta;
  std::memcpy(&header, image.data(), sizeof header);
  std::memcpy(&meta, image.data() + sizeof header, sizeof meta);
  const uint64_t page = meta.trees[0].pad;  // LMDB keeps the page size there
  if (meta.magic != kLmdbMagic || header.pgno > 1 || page < 512 || page > kMaxPageSize ||
      (page & (page - 1)) != 0) {
    return RM_IO_ERROR;
  }
  Env& env = Env::Default();
  const int fd = env.Open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return TranslateLmdbError(errno);
  std::string other = image;
  PageHeader other_header = header;
  other_header.pgno = 1 - header.pgno;
  MetaRecord other_meta = meta;
  other_meta.txnid = meta.txnid > 0 ? meta.txnid - 1 : 0;
  std::memcpy(&other[0], &other_header, sizeof other_header);
  std::memcpy(&other[sizeof other_header], &other_meta, sizeof other_meta);
  const bool ok =
      env.WriteFully(fd, image.data(), image.size(), static_cast<off_t>(header.pgno * page)) &&
      env.WriteFully(fd, other.data(), other.size(),
                     static_cast<off_t>(other_header.pgno * page)) &&
      env.Fdatasync(fd) == 0;
  env.Close(fd);
  return ok ? RM_OK : RM_IO_ERROR;
}

}  // namespace

int16_t LoggedEnv::Open(const std::string& path, Fault fault, uint64_t checkpoint_bytes) {
  Close();
  const int16_t status = OpenAndRecover(path, fault, checkpoint_bytes);
  // An open that failed part way leaves the log as it found it, for the
  // next open to recover from: no checkpoint of a state half made again.
  if (status != RM_OK) Drop();
  return status;
}

void LoggedEnv::Drop() {
  if (pin_ != nullptr) mdb_txn_abort(pin_);
  pin_ = nullptr;
  if (env_ != nullptr) mdb_env_close(env_);
  env_ = nullptr;
  log_.Close();
  checkpoints_ = 0;
}

int16_t LoggedEnv::OpenAndRecover(const std::string& path, Fault fault, uint64_t checkpoint_bytes) {
  path_ = path;
  fault_ = fault;
  checkpoint_bytes_ = checkpoint_bytes;
  struct stat st;
  const bool existed = Env::Default().Stat(path.c_str(), &st) == 0;
  CommitLog::Contents contents;
  bool restored = false;
  if (existed) {
    int16_t status = log_.Open(path);
    if (status == RM_OK) status = log_.Scan(&contents);
    if (status != RM_OK) return status;
    // A checkpoint in force: the last process did not close.
    if (!contents.image.empty()) {
      status = RestoreMeta(path, contents.image);
      if (status != RM_OK) return status;
      restored = true;
    }
  }
  int rc = mdb_env_create(&env_);
  if (rc == 0) rc = mdb_env_set_mapsize(env_, kMapSize);
  if (rc == 0) rc = mdb_env_open(env_, path.c_str(), MDB_NOSUBDIR | MDB_NOSYNC | MDB_NOTLS, 0644);
  if (rc != 0) return TranslateLmdbError(rc);
  if (!existed) {
    // A log left by a file of that name before this one is not this one's.
    int16_t status = log_.Open(path);
    if (status == RM_OK) status = log_.Scan(&contents);
    if (status != RM_OK) return status;
    contents.records.clear();
  }
  // Room for the records up to the next checkpoint, and the log's name,
  // made to outlast a power cut before anything relies on them.
  const int16_t reserved = log_.Reserve(checkpoint_bytes + (uint64_t{1} << 16));
  if (reserved != RM_OK) return reserved;
  if (!SyncFolderOf(path + "-log")) return RM_IO_ERROR;
  MDB_txn* txn = nullptr;
  rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
  if (rc == 0) rc = mdb_dbi_open(txn, nullptr, 0, &dbi_);
  if (rc == 0) rc = mdb_txn_commit(txn);  // keeps the handle
  if (rc != 0) return TranslateLmdbError(rc);
  std::lock_guard<std::mutex> hold(writer_);
  if (restored) {
    const int16_t status = Recover(contents);
    if (status != RM_OK) return status;
  }
  return Checkpoint();
}

// The file is at the checkpoint (its meta pages were just put back), and
// no other process has it: each record is made again in its own write
// transaction, which LMDB numbers as the record was numbered, under a pin
// of the checkpoint so that the replay does not write over its pages.
int16_t LoggedEnv::Recover(const CommitLog::Contents& contents) {
  int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &pin_);
  if (rc != 0) {
    pin_ = nullptr;
    return TranslateLmdbError(rc);
  }
  if (mdb_txn_id(pin_) != contents.checkpoint) return RM_IO_ERROR;
  for (const CommitLog::Record& record : contents.records) {
    MDB_txn* txn = nullptr;
    rc = mdb_txn_begin(env_, nullptr, 0, &txn);
    if (rc != 0) return TranslateLmdbError(rc);
    if (mdb_txn_id(txn) != record.txn) {
      mdb_txn_abort(txn);
      return RM_IO_ERROR;
    }
    const int16_t status = Apply(txn, record.writes);
    if (status != RM_OK) {
      mdb_txn_abort(txn);
      return status;
    }
    rc = mdb_txn_commit(txn);
    if (rc != 0) return TranslateLmdbError(rc);
  }
  return RM_OK;
}

int16_t LoggedEnv::Apply(MDB_txn* txn, const std::string& writes) {
  size_t at = 0;
  while (at < writes.size()) {
    const char kind = writes[at++];
    uint32_t length = 0;
    if ((kind != 1 && kind != 2) || !Take32(writes, &at, &length) || writes.size() - at < length) {
      return RM_IO_ERROR;
    }
    MDB_val key{length, const_cast<char*>(writes.data() + at)};
    at += length;
    int rc = 0;
    if (kind == 1) {
      if (!Take32(writes, &at, &length) || writes.size() - at < length) return RM_IO_ERROR;
      MDB_val value{length, const_cast<char*>(writes.data() + at)};
      at += length;
      rc = mdb_put(txn, dbi_, &key, &value, 0);
    } else {
      rc = mdb_del(txn, dbi_, &key, nullptr);
      if (rc == MDB_NOTFOUND) rc = 0;
    }
    if (rc != 0) return TranslateLmdbError(rc);
  }
  return RM_OK;
}

// A pin on the newest commit first (no commit can come between: the
// caller holds the writer), then the flush of the data file and the log's
// new header; only then is the previous pin let go.
int16_t LoggedEnv::Checkpoint() {
  MDB_txn* next = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &next);
  if (rc != 0) return TranslateLmdbError(rc);
  const uint64_t id = mdb_txn_id(next);
  int16_t status = RM_OK;
  if (id != log_.checkpoint() || log_.record_bytes() > 0 || checkpoints_ == 0) {
    rc = mdb_env_sync(env_, 1);
    MDB_stat stat;
    int fd = -1;
    if (rc == 0) rc = mdb_env_stat(env_, &stat);
    if (rc == 0) rc = mdb_env_get_fd(env_, &fd);
    status = TranslateLmdbError(rc);
    std::string image(kMetaBytes, '\0');
    if (status == RM_OK &&
        !Env::Default().ReadFully(fd, &image[0], image.size(),
                                  static_cast<off_t>((id & 1) * stat.ms_psize))) {
      status = RM_IO_ERROR;
    }
    MetaRecord meta;
    std::memcpy(&meta, image.data() + sizeof(PageHeader), sizeof meta);
    if (status == RM_OK && (meta.magic != kLmdbMagic || meta.txnid != id)) status = RM_IO_ERROR;
    if (status == RM_OK) {
      status =
          log_.Restart(id, Bytes{reinterpret_cast<const uint8_t*>(image.data()), image.size()});
      // Restarting at the checkpoint in force, with no record since, is no
      // change.
      if (status == RM_INVALID_OPERATION && id == log_.checkpoint()) status = RM_OK;
    }
  }
  if (status != RM_OK) {
    mdb_txn_abort(next);
    return status;
  }
  if (fault_ == Fault::kNoPin) {
    mdb_txn_abort(next);
    next = nullptr;
  }
  if (pin_ != nullptr) mdb_txn_abort(pin_);
  pin_ = next;
  ++checkpoints_;
  return RM_OK;
}

int16_t LoggedEnv::Commit(const std::vector<Change>& changes) {
  std::unique_lock<std::mutex> hold(writer_);
  if (env_ == nullptr) return RM_IO_ERROR;
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
  if (rc != 0) return TranslateLmdbError(rc);
  std::string writes;
  for (const Change& change : changes) {
    MDB_val key = ValOf(change.key);
    if (change.put) {
      MDB_val value = ValOf(change.value);
      rc = mdb_put(txn, dbi_, &key, &value, 0);
    } else {
      rc = mdb_del(txn, dbi_, &key, nullptr);
      if (rc == MDB_NOTFOUND) rc = 0;
    }
    if (rc != 0) {
      mdb_txn_abort(txn);
      return TranslateLmdbError(rc);
    }
    Encode(change, &writes);
  }
  const uint64_t id = mdb_txn_id(txn);
  rc = mdb_txn_commit(txn);  // MDB_NOSYNC: written, not flushed
  if (rc != 0) return TranslateLmdbError(rc);
  uint64_t end = 0;
  const int16_t appended =
      log_.Append(id, Bytes{reinterpret_cast<const uint8_t*>(writes.data()), writes.size()}, &end);
  // A commit the log cannot hold is made durable by a checkpoint instead,
  // and so is the one that fills the log.
  if (appended != RM_OK || log_.record_bytes() > checkpoint_bytes_) return Checkpoint();
  hold.unlock();
  if (fault_ == Fault::kAckBeforeFlush) return RM_OK;
  return log_.WaitDurable(end);
}

int16_t LoggedEnv::ReadAll(std::map<std::string, std::string>* out) {
  if (env_ == nullptr) return RM_IO_ERROR;
  out->clear();
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
  if (rc != 0) return TranslateLmdbError(rc);
  MDB_cursor* cursor = nullptr;
  rc = mdb_cursor_open(txn, dbi_, &cursor);
  MDB_val key{}, value{};
  for (int got = rc == 0 ? mdb_cursor_get(cursor, &key, &value, MDB_FIRST) : rc; rc == 0;
       got = mdb_cursor_get(cursor, &key, &value, MDB_NEXT)) {
    if (got != 0) {
      if (got != MDB_NOTFOUND) rc = got;
      break;
    }
    (*out)[std::string(static_cast<const char*>(key.mv_data), key.mv_size)] =
        std::string(static_cast<const char*>(value.mv_data), value.mv_size);
  }
  if (cursor != nullptr) mdb_cursor_close(cursor);
  mdb_txn_abort(txn);
  return TranslateLmdbError(rc);
}

int16_t LoggedEnv::Close() {
  if (env_ == nullptr) return RM_OK;
  int16_t status = RM_OK;
  {
    std::lock_guard<std::mutex> hold(writer_);
    status = Checkpoint();
    if (pin_ != nullptr) mdb_txn_abort(pin_);
    pin_ = nullptr;
    mdb_env_close(env_);
    env_ = nullptr;
  }
  log_.Close();
  // Without a log the file is opened as it is: only once the checkpoint
  // holds everything.
  if (status == RM_OK) {
    const std::string log = path_ + "-log";
    if (Env::Default().Unlink(log.c_str()) != 0 || !SyncFolderOf(log)) status = RM_IO_ERROR;
  }
  checkpoints_ = 0;
  return status;
}

}  // namespace lmdb
}  // namespace recfile
