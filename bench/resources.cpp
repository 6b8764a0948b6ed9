// resources.cpp - peak memory from /proc, disk usage from stat(2).
#include "resources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

namespace bench {

bool ResetPeakMemory() {
  // Writing 5 to clear_refs resets VmHWM (Linux 4.0 and later).
  std::ofstream clear("/proc/self/clear_refs");
  if (!clear) return false;
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

namespace {

int64_t StatusField(const char* format) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    long long kib = 0;
    if (std::sscanf(line.c_str(), format, &kib) == 1) return kib * 1024;
  }
  return 0;
}

}  // namespace

int64_t CurrentMemory() { return StatusField("VmRSS: %lld kB"); }
int64_t PeakMemory() { return StatusField("VmHWM: %lld kB"); }

int64_t DiskBytes(const std::vector<std::string>& paths) {
  int64_t total = 0;
  for (const std::string& p : paths) {
    struct stat st;
    if (stat(p.c_str(), &st) == 0) total += static_cast<int64_t>(st.st_blocks) * 512;
  }
  return total;
}

namespace {

// Copies [begin, end) of one descriptor to the same offsets of another.
bool CopyRange(int in, int out, off_t begin, off_t end) {
  std::vector<char> buffer(1 << 20);
  while (begin < end) {
    size_t want =
        static_cast<size_t>(std::min<off_t>(end - begin, static_cast<off_t>(buffer.size())));
    ssize_t got = pread(in, buffer.data(), want, begin);
    if (got <= 0) return false;
    if (pwrite(out, buffer.data(), static_cast<size_t>(got), begin) != got) return false;
    begin += got;
  }
  return true;
}

}  // namespace

// Keeps holes as holes: a memory-mapped store may be a large sparse file.
bool CopyFile(const std::string& from, const std::string& to) {
  int in = open(from.c_str(), O_RDONLY);
  if (in < 0) return false;
  int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  struct stat st;
  bool ok = out >= 0 && fstat(in, &st) == 0 && ftruncate(out, st.st_size) == 0;
  for (off_t at = 0; ok && at < st.st_size;) {
    off_t data = lseek(in, at, SEEK_DATA);
    if (data < 0) break;  // only a hole is left
    off_t hole = lseek(in, data, SEEK_HOLE);
    ok = hole > data && CopyRange(in, out, data, hole);
    at = hole;
  }
  // Flushed here, so that the first timed commit on the copy does not pay
  // for writing the whole copy out.
  if (out >= 0 && (fsync(out) != 0 || close(out) != 0)) ok = false;
  close(in);
  return ok;
}

}  // namespace bench
