// compact_time.cpp - the time of one rm_compact_file: a new file of N
// 64-byte records with three keys (a unique integer, a duplicate integer
// group, a duplicate text name), a tenth of them deleted, compacted once.
// Usage: recfile_compact_time FILE NEW [N]
//   N  records inserted; default 100000
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rmadmin.h"
#include "rmcall.h"

namespace {

// Positions count from 1, so a segment at pos covers the record from byte pos - 1: position 5 with
// length 4 is the integer written at record + 4.
void SetSegment(RM_KEYSPEC* segment, int16_t pos, int16_t length, uint16_t flags, uint8_t type) {
  segment->keypos = pos;
  segment->keylength = length;
  segment->keyflags = flags;
  segment->extendet = type;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s FILE NEW [N]\n", argv[0]);
    return 2;
  }
  const std::string name = argv[1], copy = argv[2];
  const int n = argc > 3 ? std::atoi(argv[3]) : 100000;
  // The path is copied with its NUL into the key buffer, so it must be shorter than that buffer.
  // atoi gives 0 for text that is no number, which is refused here too.
  if (name.size() >= RM_KEYBUF_SIZE || n <= 0) return 2;

  RM_FILELAYOUT layout;
  std::memset(&layout, 0, sizeof layout);
  layout.file.Recordlength = 64;
  layout.file.Indices = 3;
  layout.file.fileflags = RM_FILE_NOSYNC;
  SetSegment(&layout.key[0], 1, 4, 0, RM_TYPE_INTEGER);
  SetSegment(&layout.key[1], 5, 4, RM_KEY_DUPLICATES | RM_KEY_MODIFIABLE, RM_TYPE_INTEGER);
  SetSegment(&layout.key[2], 9, 16, RM_KEY_DUPLICATES | RM_KEY_MODIFIABLE, RM_TYPE_ZSTRING);
  unsigned char pos[RM_POSBLOCK_SIZE] = {0};
  unsigned char key[RM_KEYBUF_SIZE] = {0};
  unsigned char record[64] = {0};
  std::memcpy(key, name.c_str(), name.size() + 1);
  // 16 bytes for the file part and 16 for each of the three key segments, 64 in all.
  short length = 16 + 3 * 16;
  int status = RMCALL(RM_OP_CREATE, pos, &layout, &length, key, RM_CREATE_REPLACE);
  // The key buffer still holds the path from the create. From here on, a failed call ends both
  // loops and falls through to the one error report below.
  if (status == RM_OK) status = RMCALL(RM_OP_OPEN, pos, nullptr, nullptr, key, RM_MODE_NORMAL);
  for (int32_t i = 1; status == RM_OK && i <= n; ++i) {
    // Groups run from 0 to 96, so 100000 records give about 1031 duplicates for each value.
    const int32_t group = i % 97;
    std::memcpy(record, &i, sizeof i);
    std::memcpy(record + 4, &group, sizeof group);
    std::snprintf(reinterpret_cast<char*>(record + 8), 16, "name %d", i % 1000);
    // The length goes in by address, so it is set again before each call.
    length = sizeof record;
    status = RMCALL(RM_OP_INSERT, pos, record, &length, key, 0);
  }
  // Deletes 10, 20, 30 and so on, n / 10 records: for n = 25 it takes 10 and 20 and leaves 23, the
  // count printed at the end.
  for (int32_t i = 10; status == RM_OK && i <= n; i += 10) {
    std::memcpy(key, &i, sizeof i);
    length = sizeof record;
    status = RMCALL(RM_OP_GET_EQUAL, pos, record, &length, key, 0);
    // The delete names no record itself; it relies on the position the get just left in pos.
    if (status == RM_OK) status = RMCALL(RM_OP_DELETE, pos, record, &length, key, 0);
  }
  if (status == RM_OK) status = RMCALL(RM_OP_CLOSE, pos, nullptr, nullptr, nullptr, 0);
  if (status != RM_OK) {
    std::fprintf(stderr, "cannot make %s: status %d\n", name.c_str(), status);
    return 1;
  }
  ::unlink(copy.c_str());
  // The clock starts after the old copy is unlinked, so only the compaction is timed.
  const auto start = std::chrono::steady_clock::now();
  status = rm_compact_file(name.c_str(), copy.c_str());
  const auto end = std::chrono::steady_clock::now();
  if (status != RM_OK) {
    std::fprintf(stderr, "compact: status %d\n", status);
    return 1;
  }
  std::printf("%d records: compact %.1f ms\n", n - n / 10,
              std::chrono::duration<double, std::milli>(end - start).count());
  return 0;
}
