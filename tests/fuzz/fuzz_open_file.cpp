// Fuzz target: the input is a record file's bytes - the seed corpus holds
// real files, which the fuzzer damages. It is opened read-only, walked on
// every key in both directions, read by position, and checked. Any status is
// an acceptable answer; a crash or a hang is not. (A damaged count may make
// a walk longer than the count; the walk stops at a bound instead.)
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "admin.h"
#include "fuzz_input.h"
#include "rmcall.h"

namespace recfile::fuzz {
namespace {

std::string FilePath() { return ScratchDirectory() + "/damaged.rec"; }

bool WriteInput(const uint8_t* data, size_t size) {
  FILE* out = fopen(FilePath().c_str(), "wb");
  if (out == nullptr) return false;
  bool ok = fwrite(data, 1, size, out) == size;
  return fclose(out) == 0 && ok;
}

class Walk {
 public:
  int16_t Call(short op, short key_number) {
    length_ = sizeof data_;
    return static_cast<int16_t>(RMCALL(op, block_, data_, &length_, key_, key_number));
  }

  void Run() {
    char name[RM_KEYBUF_SIZE] = {};
    const std::string path = FilePath();
    memcpy(name, path.c_str(), path.size() + 1);
    memcpy(key_, name, sizeof name);
    if (Call(RM_OP_OPEN, RM_MODE_READONLY) != RM_OK) return;
    if (Call(RM_OP_STAT, 0) == RM_OK) {
      int16_t keys = 0;
      int32_t records = 0;
      memcpy(&keys, data_ + 4, sizeof keys);
      memcpy(&records, data_ + 6, sizeof records);
      for (short key = 0; key < keys && key < RM_MAX_KEYS; ++key) {
        WalkKey(key, RM_OP_GET_FIRST, RM_OP_GET_NEXT, records);
        WalkKey(key, RM_OP_GET_LAST, RM_OP_GET_PREVIOUS, records);
      }
    }
    Call(RM_OP_CLOSE, 0);
  }

 private:
  void WalkKey(short key, short start, short step, int32_t records) {
    const int64_t bound = (records > 0 ? records : 0) + int64_t{100000};
    int64_t steps = 0;
    for (int16_t status = Call(start, key); status == RM_OK && steps < bound;
         status = Call(step, key)) {
      ++steps;
      if (steps % 7 == 1 && Call(RM_OP_GET_POSITION, key) == RM_OK) Call(RM_OP_GET_DIRECT, key);
    }
  }

  uint8_t block_[RM_POSBLOCK_SIZE] = {};
  uint8_t data_[RM_MAX_RECORD] = {};
  uint8_t key_[RM_KEYBUF_SIZE] = {};
  short length_ = 0;
};

}  // namespace
}  // namespace recfile::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace recfile::fuzz;
  if (!WriteInput(data, size)) Finding("cannot write the input file");
  Walk walk;
  walk.Run();
  recfile::CheckReport report;
  recfile::CheckFile(FilePath(), &report);
  return 0;
}
