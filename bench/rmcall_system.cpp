// rmcall_system.cpp - recfile through RMCALL, without the class.
//
// One open of the file, as the class has it, with the key number of each
// call chosen for its operation: Number for lookups and updates, SurName
// for everything else.
#include "rmcall_system.h"

#include <cstdio>
#include <cstring>

#include "rmcall.h"

namespace bench {
namespace {

constexpr int16_t kNumberKey = 0;
constexpr int16_t kSurnameKey = 2;

void PutLe16(uint8_t* p, int v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void PutSegment(uint8_t* p, int position, int length, int flags, int type) {
  PutLe16(p, position);
  PutLe16(p + 2, length);
  PutLe16(p + 4, flags);
  p[10] = static_cast<uint8_t>(type);
}

int32_t GetLe32(const uint8_t* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                              static_cast<uint32_t>(p[2]) << 16 |
                              static_cast<uint32_t>(p[3]) << 24);
}

// One open of the file: the position block and buffers RMCALL works on.
struct OpenFile {
  uint8_t pos[RM_POSBLOCK_SIZE] = {};
  uint8_t data[RM_MAX_RECORD] = {};
  uint8_t key[RM_KEYBUF_SIZE] = {};
  int16_t length = RM_MAX_RECORD;
  int16_t key_number = 0;
  bool is_open = false;

  int Call(int op) { return RMCALL(static_cast<short>(op), pos, data, &length, key, key_number); }

  bool Open(const std::string& path, int16_t index) {
    if (path.size() >= RM_KEYBUF_SIZE) return false;
    std::memset(key, 0, sizeof key);
    std::memcpy(key, path.c_str(), path.size() + 1);
    key_number = RM_MODE_ACCELERATED;
    length = RM_MAX_RECORD;
    is_open = Call(RM_OP_OPEN) == RM_OK;
    key_number = index;
    return is_open;
  }

  void Close() {
    if (is_open) Call(RM_OP_CLOSE);
    is_open = false;
  }

  bool Get(int op, Customer* out) {
    if (Call(op) != RM_OK) return false;
    std::memcpy(out, data, sizeof *out);
    return true;
  }

  // The statistics call into a buffer of its own, so the current record
  // stays in `data` (the class restores its call block to the same end).
  int64_t Count() {
    uint8_t stats[RM_MAX_RECORD];
    int16_t stats_length = RM_MAX_RECORD;
    if (RMCALL(RM_OP_STAT, pos, stats, &stats_length, key, key_number) != RM_OK) return -1;
    return GetLe32(stats + 6);
  }
};

class RmcallSystem : public System {
 public:
  ~RmcallSystem() override { Close(); }

  const char* name() const override { return "RMCALL"; }

  bool Supports(Durability d) const override { return FileFlagsFor(d) >= 0; }

  bool Create(const std::string& path, Layout layout, Durability d) override {
    return CreateCustomerFile(path, layout, d) == RM_OK && Open(path, layout, d);
  }

  bool Open(const std::string& path, Layout, Durability) override {
    Close();
    return file_.Open(path, kSurnameKey);
  }

  void Close() override { file_.Close(); }

  std::vector<std::string> Files(const std::string& path) const override {
    return {path, path + "-lock"};
  }

  bool Insert(const Customer& c) override {
    std::memcpy(file_.data, &c, sizeof c);
    file_.key_number = kSurnameKey;
    return file_.Call(RM_OP_INSERT) == RM_OK;
  }

  bool FindNumber(int32_t number, Customer* out) override {
    std::memcpy(file_.key, &number, sizeof number);  // little-endian, as the class puts it
    file_.key_number = kNumberKey;
    return file_.Get(RM_OP_GET_EQUAL, out);
  }

  bool UpdateName(int32_t number, const char* name) override {
    Customer c;
    if (!FindNumber(number, &c)) return false;
    SetText(c.Name, name);
    std::memcpy(file_.data, &c, sizeof c);
    return file_.Call(RM_OP_UPDATE) == RM_OK;
  }

  bool First(Customer* out) override {
    file_.key_number = kSurnameKey;
    return file_.Get(RM_OP_GET_FIRST, out);
  }
  bool Next(Customer* out) override {
    file_.key_number = kSurnameKey;
    return file_.Get(RM_OP_GET_NEXT, out);
  }

  bool FirstEqual(const char* surname, Customer* out) override {
    size_t n = strnlen(surname, kNameSize - 1);
    std::memcpy(file_.key, surname, n);
    file_.key[n] = 0;
    file_.key_number = kSurnameKey;
    return file_.Get(RM_OP_GET_EQUAL, out);
  }

  // As the class's += does: step, then compare the key the step left in
  // the key buffer with the value.
  bool NextEqual(const char* surname, Customer* out) override {
    return Next(out) && std::strcmp(reinterpret_cast<const char*>(file_.key), surname) == 0;
  }

  // The class asks the count after every deletion; so do we.
  bool DeleteCurrent() override {
    bool ok = file_.Call(RM_OP_DELETE) == RM_OK;
    file_.length = RM_MAX_RECORD;
    file_.Count();
    return ok;
  }

  int64_t Count() override { return file_.Count(); }

 private:
  OpenFile file_;
};

}  // namespace

int FileFlagsFor(Durability d) {
  switch (d) {
    case Durability::kSynced:
      return 0;
    case Durability::kUnsynced:
      return RM_FILE_NOSYNC;
    case Durability::kOneFlush:
#ifdef RM_FILE_SYNC_DATA_ONLY
      return RM_FILE_SYNC_DATA_ONLY;
#else
      return -1;
#endif
  }
  return -1;
}

int CreateCustomerFile(const std::string& path, Layout layout, Durability d) {
  int flags = FileFlagsFor(d);
  if (flags < 0) return RM_INVALID_OPERATION;
  uint8_t create_layout[16 + 3 * 16] = {};
  PutLe16(create_layout, sizeof(Customer));
  PutLe16(create_layout + 2, 4096);
  PutLe16(create_layout + 4, 3);
  PutLe16(create_layout + 10, flags);
  int number_flags = RM_KEY_MODIFIABLE | (layout == Layout::kBenchmark ? 0 : RM_KEY_DUPLICATES);
  PutSegment(create_layout + 16, 1, 4, number_flags, RM_TYPE_INTEGER);
  PutSegment(create_layout + 32, 5, 30, RM_KEY_DUPLICATES | RM_KEY_MODIFIABLE, RM_TYPE_ZSTRING);
  PutSegment(create_layout + 48, 35, 30, RM_KEY_DUPLICATES | RM_KEY_MODIFIABLE, RM_TYPE_ZSTRING);
  uint8_t pos[RM_POSBLOCK_SIZE] = {};
  uint8_t key[RM_KEYBUF_SIZE] = {};
  if (path.size() >= sizeof key) return RM_INVALID_FILENAME;
  std::memcpy(key, path.c_str(), path.size() + 1);
  int16_t length = sizeof create_layout;
  return RMCALL(RM_OP_CREATE, pos, create_layout, &length, key, RM_CREATE_REPLACE);
}

std::unique_ptr<System> MakeRmcallSystem() { return std::make_unique<RmcallSystem>(); }

}  // namespace bench
