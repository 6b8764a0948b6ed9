// rm_test_support.h - a temporary directory and a thin caller of RMCALL
// for the record manager's tests.
#ifndef RECFILE_TESTS_RECORDMANAGER_RM_TEST_SUPPORT_H
#define RECFILE_TESTS_RECORDMANAGER_RM_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "layout_builder.h"
#include "pg_test_env.h"
#include "rmcall.h"

namespace recfile {
namespace test {

// A fresh directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "rmtest.XXXXXX").string();
    path_ = ::mkdtemp(&pattern[0]) != nullptr ? pattern : std::string();
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // A file name in the folder; on the engine RECFILE_TEST_ENGINE names
  // ("memory": the in-memory one; "postgres:FOLDER": the server engine on
  // the tests' cluster, the name a table named as the path), else a path
  // on the local engine.
  std::string File(const std::string& name) const { return EnginePrefix() + path_ + "/" + name; }
  static std::string EnginePrefix() {
    const char* engine = std::getenv("RECFILE_TEST_ENGINE");
    if (engine != nullptr && std::string(engine) == "memory") return "mem:";
    if (!TestClusterBase().empty()) return "pg:";
    return "";
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One open file's call block, as an application holds it.
struct Caller {
  std::array<uint8_t, RM_POSBLOCK_SIZE> pos{};
  std::array<uint8_t, RM_MAX_RECORD> data{};
  std::array<uint8_t, RM_KEYBUF_SIZE> key{};
  int16_t length = RM_MAX_RECORD;

  int Call(int16_t op, int16_t key_number) {
    return RMCALL(op, pos.data(), data.data(), &length, key.data(), key_number);
  }
  int Open(const std::string& path, int16_t mode = RM_MODE_NORMAL) {
    key.fill(0);
    std::memcpy(key.data(), path.c_str(), path.size() + 1);
    length = RM_MAX_RECORD;
    return Call(RM_OP_OPEN, mode);
  }
  int Close() { return Call(RM_OP_CLOSE, 0); }
  // Inserts `record` (record-length bytes) on key path k.
  int Insert(const std::vector<uint8_t>& record, int16_t k = 0) {
    std::memcpy(data.data(), record.data(), record.size());
    length = RM_MAX_RECORD;
    return Call(RM_OP_INSERT, k);
  }
  int Update(const std::vector<uint8_t>& record, int16_t k = 0) {
    std::memcpy(data.data(), record.data(), record.size());
    length = RM_MAX_RECORD;
    return Call(RM_OP_UPDATE, k);
  }
  // A get with a search value in the key buffer (ignored by 6, 7, 12, 13).
  int Get(int16_t op, int16_t k, const void* value = nullptr, size_t value_size = 0) {
    if (value != nullptr) std::memcpy(key.data(), value, value_size);
    length = RM_MAX_RECORD;
    return Call(op, k);
  }
  int32_t Position() {
    length = RM_MAX_RECORD;
    if (Call(RM_OP_GET_POSITION, 0) != RM_OK) return -1;
    int32_t p;
    std::memcpy(&p, data.data(), sizeof p);
    return p;
  }
  int GetDirect(int32_t position, int16_t k) {
    std::memcpy(data.data(), &position, sizeof position);
    length = RM_MAX_RECORD;
    return Call(RM_OP_GET_DIRECT, k);
  }
  // Record count from statistics, or -1.
  int32_t Records() {
    length = RM_MAX_RECORD;
    if (Call(RM_OP_STAT, 0) != RM_OK) return -1;
    int32_t n;
    std::memcpy(&n, data.data() + 6, sizeof n);
    return n;
  }
};

// The calling thread's transaction across calls.
inline int Begin() {
  return RMCALL(RM_OP_BEGIN_TRANSACTION, nullptr, nullptr, nullptr, nullptr, 0);
}
inline int End() { return RMCALL(RM_OP_END_TRANSACTION, nullptr, nullptr, nullptr, nullptr, 0); }
inline int Abort() {
  return RMCALL(RM_OP_ABORT_TRANSACTION, nullptr, nullptr, nullptr, nullptr, 0);
}

inline int CreateFile(const std::string& path, const std::vector<uint8_t>& layout,
                      int16_t mode = RM_CREATE_REPLACE) {
  std::vector<uint8_t> data = layout;
  std::array<uint8_t, RM_KEYBUF_SIZE> key{};
  std::array<uint8_t, RM_POSBLOCK_SIZE> pos{};
  std::memcpy(key.data(), path.c_str(), path.size() + 1);
  int16_t length = static_cast<int16_t>(data.size());
  return RMCALL(RM_OP_CREATE, pos.data(), data.data(), &length, key.data(), mode);
}

// The test record: 32 bytes, key 0 an int32 at offset 0 with duplicates,
// key 1 a zstring(12) at offset 4 with duplicates, key 2 a unique int32 at
// offset 16. All modifiable.
constexpr int16_t kRecordLength = 32;
inline std::vector<uint8_t> PeopleLayout(uint16_t file_flags = 0) {
  LayoutHeader h;
  h.record_length = kRecordLength;
  h.indices = 3;
  h.file_flags = file_flags;
  const uint16_t dup = RM_KEY_DUPLICATES | RM_KEY_MODIFIABLE;
  return BuildLayout(h, {{1, 4, dup, RM_TYPE_INTEGER},
                         {5, 12, dup, RM_TYPE_ZSTRING},
                         {17, 4, RM_KEY_MODIFIABLE, RM_TYPE_INTEGER}});
}

inline std::vector<uint8_t> Person(int32_t group, const std::string& name, int32_t id) {
  std::vector<uint8_t> r(kRecordLength, 0);
  std::memcpy(r.data(), &group, 4);
  std::memcpy(r.data() + 4, name.data(), std::min<size_t>(name.size(), 11));
  std::memcpy(r.data() + 16, &id, 4);
  return r;
}

inline int32_t IdOf(const Caller& c) {
  int32_t id;
  std::memcpy(&id, c.data.data() + 16, 4);
  return id;
}

}  // namespace test
}  // namespace recfile

#endif  // RECFILE_TESTS_RECORDMANAGER_RM_TEST_SUPPORT_H
