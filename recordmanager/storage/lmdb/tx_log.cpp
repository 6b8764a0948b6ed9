// tx_log.cpp - the transaction logs' bytes, and the coordinator's
// decisions.
//
// A log: "RFTXLOG1", the id (8 bytes), the coordinator's name (4-byte
// length, bytes), the writes (8-byte length, bytes), then the CRC-32C of
// everything before it (4 bytes); little-endian.
#include "tx_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "crc32c.h"
#include "rmcall.h"

namespace recfile {

// Turns transaction logs and a coordinator's decision list into bytes and back, and flushes logs
// and the folders that name them. Both formats rest on the same little-endian integer and
// length-prefixed text helpers. A log is built whole in memory and checksummed last; reading takes
// the whole file and checks the sum before parsing a field. Decisions carry no magic or checksum,
// only their own lengths. Nothing is shared between calls.
const char kDecisionsKey[] = "txdecisions";
const char kAppliedKey[] = "txapplied";

namespace {

constexpr char kMagic[] = "RFTXLOG1";
constexpr size_t kMagicSize = 8;
constexpr size_t kLargestLog = size_t{1} << 34;

void PutInt(std::string* out, uint64_t v, size_t bytes) {
  // Lowest byte first: 0x0102 in 4 bytes becomes 02 01 00 00. Bits above `bytes` are dropped, so
  // the value must fit.
  for (size_t i = 0; i < bytes; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

bool GetInt(const std::string& in, size_t* at, size_t bytes, uint64_t* v) {
  // The first test keeps the subtraction from wrapping; on failure `at` and `v` stay untouched.
  if (in.size() < *at || in.size() - *at < bytes) return false;
  *v = 0;
  // Without the uint8_t cast, a signed char of 0x80 or more would set all the higher bits.
  for (size_t i = 0; i < bytes; ++i) *v |= uint64_t{static_cast<uint8_t>(in[*at + i])} << (8 * i);
  *at += bytes;
  return true;
}

bool GetText(const std::string& in, size_t* at, size_t length_bytes, std::string* text) {
  uint64_t n = 0;
  // A length of 5 with 3 bytes left fails here, before anything is copied, but `at` has already
  // passed the length.
  if (!GetInt(in, at, length_bytes, &n) || in.size() - *at < n) return false;
  text->assign(in, *at, static_cast<size_t>(n));
  *at += static_cast<size_t>(n);
  return true;
}

uint32_t Checksum(const std::string& bytes, size_t n) {
  return Crc32c(0, reinterpret_cast<const uint8_t*>(bytes.data()), n);
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

std::string LogPathOf(const std::string& path) { return path + "-tx"; }

int16_t WriteTxLog(const std::string& path, const TxLog& log) {
  std::string bytes(kMagic, kMagicSize);
  PutInt(&bytes, log.id, 8);
  PutInt(&bytes, log.coordinator.size(), 4);
  bytes += log.coordinator;
  PutInt(&bytes, log.writes.size(), 8);
  bytes += log.writes;
  // The sum is computed before PutInt appends, so it covers all but itself: with both texts empty,
  // 28 bytes, making a 32-byte log.
  PutInt(&bytes, Checksum(bytes, bytes.size()), 4);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0664);
  if (fd < 0) return RM_TRANSACTION_LOG_ERROR;
  const bool written = WriteAll(fd, bytes) && ::fsync(fd) == 0;
  // close() comes first in the test so that the descriptor is released even after a failed write.
  if (::close(fd) != 0 || !written) return RM_TRANSACTION_LOG_ERROR;
  return RM_OK;
}

int16_t SyncFolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  // "a" gives ".", "/a" gives "/", and "/d/a" gives "/d".
  const std::string folder = slash == std::string::npos ? "."
                             : slash == 0               ? "/"
                                                        : path.substr(0, slash);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return RM_TRANSACTION_LOG_ERROR;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced ? RM_OK : RM_TRANSACTION_LOG_ERROR;
}

int16_t ReadTxLog(const std::string& path, TxLog* log) {
  // O_NONBLOCK keeps a FIFO under this name from blocking the open; S_ISREG then refuses it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? RM_KEY_NOT_FOUND : RM_TRANSACTION_LOG_ERROR;
  struct stat st;
  std::string bytes;
  bool read_all = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                  static_cast<uint64_t>(st.st_size) < kLargestLog;
  if (read_all) {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (read_all && done < bytes.size()) {
      const ssize_t n = ::read(fd, &bytes[done], bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // Zero means the file ended before the size fstat() gave.
      if (n <= 0) read_all = false;
      if (n > 0) done += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  if (!read_all) return RM_TRANSACTION_LOG_ERROR;
  // The minimum of 12 bytes also keeps `size() - 4` below from wrapping.
  if (bytes.size() < kMagicSize + 4 || bytes.compare(0, kMagicSize, kMagic) != 0) {
    return RM_IO_ERROR;
  }
  size_t at = bytes.size() - 4;
  uint64_t sum = 0;
  if (!GetInt(bytes, &at, 4, &sum) || sum != Checksum(bytes, bytes.size() - 4)) return RM_IO_ERROR;
  at = kMagicSize;
  // With the sum cut off, no text length can reach into it, and `at` must end exactly at the
  // body's end.
  const std::string body = bytes.substr(0, bytes.size() - 4);
  if (!GetInt(body, &at, 8, &log->id) || !GetText(body, &at, 4, &log->coordinator) ||
      !GetText(body, &at, 8, &log->writes) || at != body.size()) {
    return RM_IO_ERROR;
  }
  return RM_OK;
}

std::string EncodeDecisions(const std::vector<TxDecision>& decisions) {
  std::string out;
  for (const TxDecision& d : decisions) {
    PutInt(&out, d.id, 8);
    PutInt(&out, d.files.size(), 4);
    for (const std::string& f : d.files) {
      PutInt(&out, f.size(), 4);
      out += f;
    }
  }
  return out;
}

bool DecodeDecisions(const std::string& bytes, std::vector<TxDecision>* decisions) {
  decisions->clear();
  size_t at = 0;
  while (at < bytes.size()) {
    TxDecision d;
    uint64_t files = 0;
    if (!GetInt(bytes, &at, 8, &d.id) || !GetInt(bytes, &at, 4, &files)) return false;
    // Each name takes at least its 4 length bytes, so an overlarge count fails when the input runs
    // out. Decisions decoded earlier stay in the vector.
    for (uint64_t i = 0; i < files; ++i) {
      std::string f;
      if (!GetText(bytes, &at, 4, &f)) return false;
      d.files.push_back(std::move(f));
    }
    decisions->push_back(std::move(d));
  }
  return true;
}

}  // namespace recfile
