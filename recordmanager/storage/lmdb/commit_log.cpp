// commit_log.cpp - the commit log's file: header slots, records, the scan
// and the group flush.
#include "commit_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "companion_owner.h"
#include "crc32c.h"
#include "env.h"
#include "lmdb_errors.h"
#include "rmcall.h"
#include "sync_folder.h"

namespace recfile {
namespace lmdb {

namespace {

// Keeps a log beside a data file: two header slots, each with a checkpoint number and an image,
// then the records appended since the newer checkpoint. Open finds or makes the log, and Scan
// picks the valid slot and reads back its records. Restart moves to a new checkpoint, after which
// records are written from the start again. Append only writes; WaitDurable makes what was written
// durable, one flush serving several waiting threads. Append refuses until Scan has found a slot
// or Restart has written one.
constexpr char kMagic[4] = {'R', 'F', 'C', 'L'};
constexpr uint32_t kVersion = 1;
// O_NOFOLLOW makes a symbolic link fail with ELOOP, which Open answers as access denied.
// O_NONBLOCK keeps the open from stalling on a special file, which the S_ISREG check then refuses.
constexpr int kLogFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// Lowest byte first whatever the host's order: 0x01020304 is stored as 04 03 02 01.
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t Get32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// A write that failed for want of room says so.
int16_t WriteStatus(int error) { return error == ENOSPC ? RM_DISK_FULL : RM_IO_ERROR; }

}  // namespace

int16_t CommitLog::Open(const std::string& data_path) {
  Close();
  Env& env = Env::Default();
  struct stat data;
  if (env.Stat(data_path.c_str(), &data) != 0) return TranslateLmdbError(errno);
  const std::string path = data_path + "-log";
  // Two tries: another opener may make the file between a look that finds
  // none and this one's exclusive create.
  int fd = -1;
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    fd = env.Open(path.c_str(), kLogFlags);
    if (fd >= 0) break;
    if (errno == ELOOP) return RM_ACCESS_DENIED;
    if (errno != ENOENT) return TranslateLmdbError(errno);
    const mode_t mode = data.st_mode & 0666;
    fd = env.Open(path.c_str(), kLogFlags | O_CREAT | O_EXCL, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return TranslateLmdbError(errno);
    }
    // The data file's group and bits, so that whoever may write the data
    // file may use its log; not a member of that group keeps the creator's.
    static_cast<void>(env.Fchown(fd, static_cast<uid_t>(-1), data.st_gid));
    // The mode given at creation is cut by the process's umask, so the bits are set again here.
    static_cast<void>(env.Fchmod(fd, mode));
  }
  if (fd < 0) return RM_ACCESS_DENIED;  // the name kept changing between looks
  struct stat st;
  // Checked on the open descriptor, not the path, so that the file examined is the file used.
  if (env.Fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      !TrustedCompanion(st, data, FolderOf(path))) {
    env.Close(fd);
    return RM_ACCESS_DENIED;
  }
  fd_ = fd;
  slot_ = -1;
  checkpoint_ = last_txn_ = 0;
  at_ = kRecordsStart;
  // written_ is a running total that a new open does not reset; making the two equal means nothing
  // is pending.
  durable_ = written_;
  flushing_ = failed_ = false;
  flushes_ = 0;
  return RM_OK;
}

void CommitLog::Close() {
  if (fd_ >= 0) Env::Default().Close(fd_);
  fd_ = -1;
}

// False for a slot that is cut short, foreign or fails its checksum; the outputs are then
// untouched.
bool CommitLog::ReadSlot(uint32_t slot, uint64_t* checkpoint, std::string* image) {
  uint8_t bytes[kSlotBytes];
  if (!Env::Default().ReadFully(fd_, bytes, sizeof bytes, off_t{slot} * kSlotBytes)) return false;
  if (std::memcmp(bytes, kMagic, sizeof kMagic) != 0 || Get32(bytes + 4) != kVersion) return false;
  const uint32_t image_size = Get32(bytes + 16);
  // The size must be bounded before the checksum uses it to walk the buffer.
  if (image_size > kMaxImage || Get32(bytes + 20) != 0) return false;
  uint32_t crc = Crc32c(0, bytes, 24);
  crc = Crc32c(crc, bytes + kSlotFields, image_size);
  if (crc != Get32(bytes + 24)) return false;
  *checkpoint = Get64(bytes + 8);
  image->assign(reinterpret_cast<const char*>(bytes + kSlotFields), image_size);
  return true;
}

// Reads records until one does not fit, and *end is where that one starts. With checkpoint 7 the
// records must be numbered 8, 9, 10 and so on, each naming checkpoint 7. Records left from before
// a Restart name an older checkpoint and so end the scan, as does the zeroed room Reserve makes,
// whose transaction number is 0.
void CommitLog::ScanRecords(uint64_t checkpoint, std::vector<Record>* records, uint64_t* end) {
  uint64_t at = kRecordsStart;
  uint64_t expected = checkpoint + 1;
  for (;;) {
    uint8_t fields[kRecordFields];
    if (!Env::Default().ReadFully(fd_, fields, sizeof fields, static_cast<off_t>(at))) break;
    const uint32_t length = Get32(fields);
    if (length > kMaxPayload || Get64(fields + 8) != checkpoint || Get64(fields + 16) != expected) {
      break;
    }
    Record record;
    record.txn = expected;
    record.writes.resize(length);
    if (length > 0 && !Env::Default().ReadFully(fd_, &record.writes[0], length,
                                                static_cast<off_t>(at + kRecordFields))) {
      break;
    }
    uint32_t crc = Crc32c(0, fields + 8, kRecordFields - 8);
    crc = Crc32c(crc, reinterpret_cast<const uint8_t*>(record.writes.data()), length);
    if (crc != Get32(fields + 4)) break;
    records->push_back(std::move(record));
    at += kRecordFields + length;
    ++expected;
  }
  *end = at;
}

// The slot with the higher checkpoint wins: with 5 and 9, the one at 9 is used, and records 10 and
// 11 make last_txn_ 11. With no valid slot this still answers RM_OK, with empty contents and slot_
// at -1.
int16_t CommitLog::Scan(Contents* out) {
  if (fd_ < 0) return RM_IO_ERROR;
  *out = Contents{};
  slot_ = -1;
  for (uint32_t slot = 0; slot < 2; ++slot) {
    uint64_t checkpoint = 0;
    std::string image;
    if (!ReadSlot(slot, &checkpoint, &image)) continue;
    if (slot_ < 0 || checkpoint > out->checkpoint) {
      slot_ = static_cast<int>(slot);
      out->checkpoint = checkpoint;
      out->image = std::move(image);
    }
  }
  uint64_t end = kRecordsStart;
  if (slot_ >= 0) ScanRecords(out->checkpoint, &out->records, &end);
  std::lock_guard<std::mutex> hold(mutex_);
  checkpoint_ = out->checkpoint;
  last_txn_ = out->records.empty() ? checkpoint_ : out->records.back().txn;
  at_ = end;
  durable_ = written_;
  failed_ = false;
  return RM_OK;
}

int16_t CommitLog::Restart(uint64_t checkpoint, Bytes image) {
  if (fd_ < 0 || image.size > kMaxImage) return RM_IO_ERROR;
  // Scan prefers the higher checkpoint, so one that is not greater could lose to the slot it
  // should replace.
  if (slot_ >= 0 && checkpoint <= checkpoint_) return RM_INVALID_OPERATION;
  std::unique_lock<std::mutex> hold(mutex_);
  // A flush runs without the mutex and sets durable_ or failed_ when it ends, so it must be over
  // before both are reset below.
  flushed_cv_.wait(hold, [&] { return !flushing_; });
  uint8_t bytes[kSlotBytes] = {};
  std::memcpy(bytes, kMagic, sizeof kMagic);
  Put32(bytes + 4, kVersion);
  Put64(bytes + 8, checkpoint);
  Put32(bytes + 16, static_cast<uint32_t>(image.size));
  if (image.size > 0) std::memcpy(bytes + kSlotFields, image.data, image.size);
  uint32_t crc = Crc32c(0, bytes, 24);
  crc = Crc32c(crc, bytes + kSlotFields, image.size);
  Put32(bytes + 24, crc);
  // The slot not in use is written, so a write cut short leaves the current checkpoint readable.
  // The first Restart of an empty log takes slot 0.
  const int slot = slot_ == 0 ? 1 : 0;
  Env& env = Env::Default();
  // The whole slot, so that the other's image never shows through.
  if (!env.WriteFully(fd_, bytes, sizeof bytes, off_t{slot} * kSlotBytes)) {
    return WriteStatus(errno);
  }
  if (env.Fdatasync(fd_) != 0) return RM_IO_ERROR;
  ++flushes_;
  slot_ = slot;
  checkpoint_ = last_txn_ = checkpoint;
  at_ = kRecordsStart;
  // The checkpoint's flush made every commit appended so far durable.
  durable_ = written_;
  failed_ = false;
  flushed_cv_.notify_all();
  return RM_OK;
}

// Grows the file with zeros to hold `bytes` of records, and never shrinks it. From a file ending
// at kRecordsStart, 100000 bytes take two writes, 65536 and 34464.
int16_t CommitLog::Reserve(uint64_t bytes) {
  if (fd_ < 0) return RM_IO_ERROR;
  Env& env = Env::Default();
  struct stat st;
  if (env.Fstat(fd_, &st) != 0) return RM_IO_ERROR;
  const uint64_t wanted = kRecordsStart + bytes;
  uint64_t at = static_cast<uint64_t>(st.st_size);
  if (at >= wanted) return RM_OK;
  const std::string zeros(size_t{1} << 16, '\0');
  while (at < wanted) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(zeros.size(), wanted - at));
    if (!env.WriteFully(fd_, zeros.data(), n, static_cast<off_t>(at))) return WriteStatus(errno);
    at += n;
  }
  return env.Fdatasync(fd_) == 0 ? RM_OK : RM_IO_ERROR;
}

// Transactions must come in unbroken sequence. The mutex is dropped during the write so that
// flushes can go on, so callers must not run two appends, or an append and a Restart, at once.
int16_t CommitLog::Append(uint64_t txn, Bytes writes, uint64_t* end) {
  if (writes.size > kMaxPayload) return RM_INVALID_OPERATION;
  std::unique_lock<std::mutex> hold(mutex_);
  if (fd_ < 0 || slot_ < 0 || failed_) return RM_IO_ERROR;
  if (txn != last_txn_ + 1) return RM_INVALID_OPERATION;
  const uint64_t at = at_;
  const uint64_t checkpoint = checkpoint_;
  hold.unlock();
  // One write of fields and payload together: a record is written whole
  // or, cut short, fails its checksum.
  std::string record(kRecordFields + writes.size, '\0');
  auto* bytes = reinterpret_cast<uint8_t*>(&record[0]);
  Put32(bytes, static_cast<uint32_t>(writes.size));
  Put64(bytes + 8, checkpoint);
  Put64(bytes + 16, txn);
  if (writes.size > 0) std::memcpy(bytes + kRecordFields, writes.data, writes.size);
  Put32(bytes + 4, Crc32c(0, bytes + 8, record.size() - 8));
  const bool wrote = Env::Default().WriteFully(fd_, bytes, record.size(), static_cast<off_t>(at));
  // Saved at once, since later calls may change errno.
  const int error = errno;
  hold.lock();
  if (!wrote) {
    // Part of it may be on disk: nothing after it may be trusted.
    failed_ = true;
    return WriteStatus(error);
  }
  at_ = at + record.size();
  // `end` counts bytes ever written, not a file offset: after records of 100 and 50 bytes, a
  // Restart and one of 40, it has grown by 190 while at_ is only 40 past kRecordsStart.
  written_ += record.size();
  last_txn_ = txn;
  *end = written_;
  return RM_OK;
}

// `end` is the value Append gave. If three threads wait for 100, 150 and 190 and all is written,
// the first flushes to 190 and the others return without a flush of their own.
int16_t CommitLog::WaitDurable(uint64_t end) {
  std::unique_lock<std::mutex> hold(mutex_);
  while (durable_ < end) {
    if (failed_) return RM_IO_ERROR;
    if (flushing_) {
      flushed_cv_.wait(hold);
      continue;
    }
    // This thread flushes for everyone: what is written by now is covered.
    flushing_ = true;
    // Taken before the mutex is dropped: bytes appended during the flush may miss it and need
    // another.
    const uint64_t target = written_;
    hold.unlock();
    const bool flushed = Env::Default().Fdatasync(fd_) == 0;
    hold.lock();
    flushing_ = false;
    ++flushes_;
    if (flushed) {
      durable_ = std::max(durable_, target);
    } else {
      // Kept until Scan, Restart or Open clears it, since a repeated flush can succeed without the
      // lost data having reached the disk.
      failed_ = true;
    }
    flushed_cv_.notify_all();
  }
  return RM_OK;
}

uint64_t CommitLog::record_bytes() const {
  std::lock_guard<std::mutex> hold(mutex_);
  // Measured from at_, because the file's size also counts reserved room and old records.
  return at_ - kRecordsStart;
}

uint64_t CommitLog::checkpoint() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return checkpoint_;
}

uint64_t CommitLog::flushes() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return flushes_;
}

}  // namespace lmdb
}  // namespace recfile
