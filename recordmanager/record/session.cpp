// session.cpp - opening and closing, and what every get shares.
//
// Open modes are enforced with flock() on a descriptor of the open's own:
// flock locks belong to the open file description, so they separate two
// opens in one process as well as opens in different processes. Normal
// and read-only opens hold a shared lock, an exclusive open an exclusive
// one; create takes an exclusive one before it replaces a file.
#include "session.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "file_errors.h"
#include "key_codec.h"
#include "record_format.h"

namespace recfile {

namespace {

constexpr int kOpenAttempts = 3;
constexpr size_t kEntryReserve = kMaxEncodedKey + 8;

bool ValidMode(int16_t mode) {
  return mode == RM_MODE_NORMAL || mode == RM_MODE_ACCELERATED || mode == RM_MODE_READONLY ||
         mode == RM_MODE_EXCLUSIVE;
}

}  // namespace

Session::Session(RecordFile* file, int lock_fd, bool read_only)
    : file_(file), reader_(file->storage().NewReader()), lock_fd_(lock_fd), read_only_(read_only) {
  currency_.entry.reserve(kEntryReserve);
  probe_.reserve(kEntryReserve);
  found_entry_.reserve(kEntryReserve);
  for (size_t k = 0; k < file->keys(); ++k) {
    old_keys_[k].reserve(kEntryReserve);
    new_keys_[k].reserve(kEntryReserve);
  }
}

Session::~Session() {
  reader_.reset();
  if (file_ != nullptr) ReleaseRecordFile(file_);
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

int16_t Session::Open(const std::string& path, int16_t mode, std::unique_ptr<Session>* out) {
  if (!ValidMode(mode)) return RM_INVALID_OPERATION;
  const bool read_only = mode == RM_MODE_READONLY;
  const int lock = mode == RM_MODE_EXCLUSIVE ? LOCK_EX : LOCK_SH;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    // O_NONBLOCK: opening a FIFO or a device must not wait; a regular file
    // ignores the flag.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return OpenErrorStatus(errno);
    struct stat held;
    if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
      ::close(fd);
      return RM_NOT_A_RECORD_FILE;
    }
    if (::flock(fd, lock | LOCK_NB) != 0) {
      const int err = errno;
      ::close(fd);
      return err == EWOULDBLOCK ? RM_FILE_LOCKED : RM_IO_ERROR;
    }
    // A create may have replaced the file between open and lock: lock the
    // file the name stands for now.
    struct stat named;
    if (::stat(path.c_str(), &named) != 0 || named.st_dev != held.st_dev ||
        named.st_ino != held.st_ino) {
      ::close(fd);
      continue;
    }
    const bool writable = ::access(path.c_str(), W_OK) == 0;
    if (!read_only && !writable) {
      ::close(fd);
      return RM_ACCESS_DENIED;
    }
    RecordFile* file = nullptr;
    const FileIdentity id{static_cast<uint64_t>(held.st_dev), static_cast<uint64_t>(held.st_ino)};
    const int16_t status = AcquireRecordFile(path, id, writable, read_only, &file);
    if (status != RM_OK) {
      ::close(fd);
      return status;
    }
    out->reset(new Session(file, fd, read_only));
    return RM_OK;
  }
  return RM_IO_ERROR;
}

int16_t Session::Close() {
  if (file_->unsynced() && file_->writable() && !read_only_) return file_->storage().Sync();
  return RM_OK;
}

void Session::AbandonAfterFork() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}

int16_t Session::CheckGetArguments(const uint8_t* data, const int16_t* length, const uint8_t* key,
                                   int16_t key_number) const {
  if (data == nullptr || length == nullptr || key == nullptr) return RM_DATABUFFER_LENGTH;
  if (!ValidKey(key_number)) return RM_INVALID_KEY_NUMBER;
  if (*length < file_->definition().record_length) return RM_DATABUFFER_LENGTH;
  return RM_OK;
}

int16_t Session::LoadCounters(StorageTxn& txn, Counters* out) const {
  Bytes stored;
  const int16_t status = txn.Get(file_->counters_table(), BytesOf(kCountersKey), &stored);
  if (status == RM_KEY_NOT_FOUND) return RM_IO_ERROR;  // every file has them
  if (status != RM_OK) return status;
  return DecodeCounters(stored, file_->keys(), out) ? RM_OK : RM_IO_ERROR;
}

int16_t Session::SaveCounters(StorageTxn& txn, const Counters& counters) const {
  uint8_t bytes[64 + 8 * RM_MAX_KEYS];
  EncodeCounters(counters, file_->keys(), bytes);
  return txn.Put(file_->counters_table(), BytesOf(kCountersKey),
                 Bytes{bytes, CountersSize(file_->keys())});
}

void Session::Deliver(const uint8_t* record, uint32_t position, uint64_t version,
                      int16_t key_number, Bytes entry, uint8_t* data,
                      int16_t* length, uint8_t* key) {
  const FileDefinition& def = file_->definition();
  std::memcpy(data, record, def.record_length);
  *length = static_cast<int16_t>(def.record_length);
  ExtractKey(def, key_number, record, key);
  MakeCurrent(key_number, position, version, entry);
}

void Session::MakeCurrent(int16_t key_number, uint32_t position, uint64_t version,
                          Bytes entry) {
  currency_.has_record = true;
  currency_.has_place = true;
  currency_.key_number = key_number;
  currency_.position = position;
  currency_.version = version;
  currency_.entry.assign(reinterpret_cast<const char*>(entry.data), entry.size);
}

}  // namespace recfile
