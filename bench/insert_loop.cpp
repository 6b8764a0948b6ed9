// insert_loop.cpp - the time of one insert through RMCALL, alone: a new
// file of 64-byte records with one unique 4-byte integer key, N inserts
// in a row, one call each, outside any transaction.
// Usage: recfile_insert_loop FILE [FILE_FLAGS] [N]
//   FILE_FLAGS  0 (synced), 4096 (RM_FILE_NOSYNC) or 8192; default 4096
//   N           inserts; default 100000
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "rmcall.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: %s FILE [FILE_FLAGS] [N]\n", argv[0]);
    return 2;
  }
  const std::string name = argv[1];
  const int flags = argc > 2 ? std::atoi(argv[2]) : RM_FILE_NOSYNC;
  const int n = argc > 3 ? std::atoi(argv[3]) : 100000;
  if (name.size() >= RM_KEYBUF_SIZE || n <= 0) return 2;

  RM_FILELAYOUT layout;
  std::memset(&layout, 0, sizeof layout);
  layout.file.Recordlength = 64;
  layout.file.Indices = 1;
  layout.file.fileflags = static_cast<uint16_t>(flags);
  layout.key[0].keypos = 1;
  layout.key[0].keylength = 4;
  layout.key[0].extendet = RM_TYPE_INTEGER;
  unsigned char pos[RM_POSBLOCK_SIZE] = {0};
  unsigned char key[RM_KEYBUF_SIZE] = {0};
  unsigned char record[64] = {0};
  std::memcpy(key, name.c_str(), name.size() + 1);
  short length = 16 + 16;  // the file and its one key segment
  int status = RMCALL(RM_OP_CREATE, pos, &layout, &length, key, RM_CREATE_REPLACE);
  if (status == RM_OK) status = RMCALL(RM_OP_OPEN, pos, nullptr, nullptr, key, RM_MODE_NORMAL);
  if (status != RM_OK) {
    std::fprintf(stderr, "cannot make %s: status %d\n", name.c_str(), status);
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  for (int32_t i = 1; i <= n; ++i) {
    std::memcpy(record, &i, sizeof i);
    length = sizeof record;
    status = RMCALL(RM_OP_INSERT, pos, record, &length, key, 0);
    if (status != RM_OK) {
      std::fprintf(stderr, "insert %d: status %d\n", i, status);
      return 1;
    }
  }
  const auto end = std::chrono::steady_clock::now();
  std::printf("%.0f ns per insert\n",
              std::chrono::duration<double, std::nano>(end - start).count() / n);
  return RMCALL(RM_OP_CLOSE, pos, nullptr, nullptr, nullptr, 0) == RM_OK ? 0 : 1;
}
