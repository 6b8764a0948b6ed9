// Fuzz target: the input becomes a sequence of RMCALL calls on a fresh file -
// any operation code, key number, data length, position block (live, stale
// copies, garbage, null) and buffer contents. Buffers are allocated at exactly
// the size the call is told, so any overrun is caught. Beyond not crashing,
// two promises are checked on every call: a call that fails changes none of
// its buffers, and after the sequence the file checks consistent.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "admin.h"
#include "fuzz_input.h"
#include "layouts.h"
#include "rmcall.h"

namespace recfile::fuzz {
namespace {

constexpr int kBlocks = 3;
constexpr int kMaxCalls = 200;
constexpr short kKnownOps[] = {
    RM_OP_OPEN, RM_OP_CLOSE, RM_OP_INSERT, RM_OP_UPDATE, RM_OP_DELETE, RM_OP_GET_EQUAL,
    RM_OP_GET_NEXT, RM_OP_GET_PREVIOUS, RM_OP_GET_GREATER, RM_OP_GET_GREATER_OR_EQUAL,
    RM_OP_GET_LESS, RM_OP_GET_LESS_OR_EQUAL, RM_OP_GET_FIRST, RM_OP_GET_LAST, RM_OP_CREATE,
    RM_OP_STAT, RM_OP_GET_POSITION, RM_OP_GET_DIRECT, RM_OP_BEGIN_TRANSACTION,
    RM_OP_END_TRANSACTION, RM_OP_ABORT_TRANSACTION, RM_OP_UNLOCK,
    // Locking gets that do not wait: a waiting one
    // on a record another block locked would stall
    // the run for the wait's bound.
    RM_OP_GET_EQUAL + RM_LOCK_SINGLE_NOWAIT, RM_OP_GET_FIRST + RM_LOCK_MULTIPLE_NOWAIT,
    RM_OP_GET_NEXT + RM_LOCK_MULTIPLE_NOWAIT};
constexpr uint32_t kKnownOpCount = sizeof kKnownOps / sizeof kKnownOps[0];

bool IsGet(short op) {
  if (op >= 100 && op < 500) op = static_cast<short>(op % 100);  // a locking get
  return (op >= RM_OP_GET_EQUAL && op <= RM_OP_GET_LAST) || op == RM_OP_GET_DIRECT;
}

// A buffer of exactly `size` bytes on the heap, so that the address
// sanitizer sees the first byte beyond it.
struct ExactBuffer {
  explicit ExactBuffer(size_t n) : size(n), bytes(new uint8_t[n > 0 ? n : 1]()) {}
  size_t size;
  std::unique_ptr<uint8_t[]> bytes;
};

class Session {
 public:
  Session(FuzzInput* in, std::string path) : in_(in), path_(std::move(path)) {
    for (auto& block : blocks_) block = std::make_unique<uint8_t[]>(RM_POSBLOCK_SIZE);
    for (auto& block : blocks_) memset(block.get(), 0, RM_POSBLOCK_SIZE);
  }

  // Creates the file with one of the layouts, or with a create layout taken
  // from the input. Answers whether the file exists.
  bool Create() {
    const uint32_t which = in_->Below(kLayouts + 1);
    if (which < kLayouts) {
      layout_ = MakeLayout(static_cast<int>(which)).bytes;
    } else {
      layout_.assign(in_->Below(16 + 16 * 26), 0);
      in_->Bytes(layout_.data(), layout_.size());
    }
    ExactBuffer name = Name();
    ExactBuffer data(layout_.size());
    if (!layout_.empty()) memcpy(data.bytes.get(), layout_.data(), layout_.size());
    auto length = static_cast<short>(layout_.size());
    uint8_t block[RM_POSBLOCK_SIZE] = {};
    return RMCALL(RM_OP_CREATE, block, data.bytes.get(), &length, name.bytes.get(),
                  RM_CREATE_REPLACE) == RM_OK;
  }

  void Run() {
    for (int i = 0; i < kMaxCalls && !in_->empty(); ++i) OneCall();
  }

  void CloseAll() {
    // A transaction an input began would otherwise carry into the next.
    RMCALL(RM_OP_ABORT_TRANSACTION, nullptr, nullptr, nullptr, nullptr, 0);
    for (auto& block : blocks_) {
      uint8_t data[8] = {};
      uint8_t key[RM_KEYBUF_SIZE] = {};
      short length = 0;
      RMCALL(RM_OP_CLOSE, block.get(), data, &length, key, 0);
    }
  }

 private:
  // The file's name in an exact key buffer; now and then a name that ends
  // nowhere within it (status 11).
  ExactBuffer Name() {
    ExactBuffer key(RM_KEYBUF_SIZE);
    if (in_->Below(32) == 0) {
      memset(key.bytes.get(), 'a', key.size);
    } else {
      memcpy(key.bytes.get(), path_.c_str(), path_.size() + 1);
    }
    return key;
  }

  // Copies, restores or garbles position blocks: the record manager must
  // tell a live block from a stale or foreign one.
  void ChangeBlocks() {
    uint8_t* target = blocks_[in_->Below(kBlocks)].get();
    switch (in_->Below(3)) {
      case 0:
        memcpy(target, blocks_[in_->Below(kBlocks)].get(), RM_POSBLOCK_SIZE);
        break;
      case 1:
        target[in_->Below(RM_POSBLOCK_SIZE)] = in_->Byte();
        break;
      default:
        memset(target, 0, RM_POSBLOCK_SIZE);
        break;
    }
  }

  short PickOp() {
    uint8_t choice = in_->Byte();
    if (choice >= 0xF0) return in_->Value<int16_t>();
    return kKnownOps[choice % kKnownOpCount];
  }

  short PickKeyNumber(short op) {
    if (op == RM_OP_OPEN) {
      static const short kModes[] = {RM_MODE_NORMAL, RM_MODE_ACCELERATED, RM_MODE_READONLY,
                                     RM_MODE_EXCLUSIVE, 3};
      return kModes[in_->Below(5)];
    }
    if (op == RM_OP_CREATE) return in_->Below(2) == 0 ? RM_CREATE_REPLACE : RM_CREATE_NO_REPLACE;
    if (in_->Below(16) == 0) return in_->Value<int16_t>();
    return static_cast<short>(static_cast<int>(in_->Below(12)) - 2);
  }

  short PickLength(short op) {
    if (op == RM_OP_CREATE) return static_cast<short>(layout_.size());
    switch (in_->Below(6)) {
      case 0:
        return 64;
      case 1:
        return 128;
      case 2:
        return RM_MAX_RECORD;
      case 3:
        return 16 + 16 * RM_MAX_SEGMENTS;
      case 4:
        return static_cast<short>(in_->Below(9));
      default:
        return in_->Value<int16_t>();
    }
  }

  void FillData(short op, ExactBuffer* data) {
    if (op == RM_OP_CREATE) {
      if (!layout_.empty()) {
        memcpy(data->bytes.get(), layout_.data(), std::min(layout_.size(), data->size));
      }
      return;
    }
    size_t take = std::min<size_t>(data->size, in_->Below(140));
    in_->Bytes(data->bytes.get(), take);
    if (op == RM_OP_GET_DIRECT && !positions_.empty() && data->size >= 4 && in_->Below(2) == 0) {
      int32_t position = positions_[in_->Below(static_cast<uint32_t>(positions_.size()))];
      memcpy(data->bytes.get(), &position, sizeof position);
    }
  }

  void OneCall() {
    if (in_->Below(16) == 0) return ChangeBlocks();
    const short op = PickOp();
    const short key_number = PickKeyNumber(op);
    short length = PickLength(op);

    // The position block: one of ours, a foreign one, or none.
    uint8_t foreign[RM_POSBLOCK_SIZE];
    uint8_t* block = blocks_[in_->Below(kBlocks)].get();
    const uint32_t block_choice = in_->Below(40);
    if (block_choice == 0) block = nullptr;
    if (block_choice == 1) {
      in_->Bytes(foreign, sizeof foreign);
      block = foreign;
    }

    ExactBuffer data(length > 0 ? static_cast<size_t>(length) : 0);
    FillData(op, &data);
    ExactBuffer key(RM_KEYBUF_SIZE);
    if (op == RM_OP_OPEN || op == RM_OP_CREATE) {
      key = Name();
    } else {
      in_->Bytes(key.bytes.get(), in_->Below(40));
    }
    uint8_t* data_pointer = in_->Below(40) == 0 ? nullptr : data.bytes.get();
    uint8_t* key_pointer = in_->Below(40) == 0 ? nullptr : key.bytes.get();
    short* length_pointer = in_->Below(40) == 0 ? nullptr : &length;

    const std::vector<uint8_t> data_before(data.bytes.get(), data.bytes.get() + data.size);
    const std::vector<uint8_t> key_before(key.bytes.get(), key.bytes.get() + key.size);
    std::vector<uint8_t> block_before;
    if (block != nullptr) block_before.assign(block, block + RM_POSBLOCK_SIZE);
    const short length_before = length;

    int status = RMCALL(op, block, data_pointer, length_pointer, key_pointer, key_number);

    if (status < 0 || status > 255) Finding("a status outside 0..255");
    if (status != RM_OK) {
      if (data.size > 0 && memcmp(data_before.data(), data.bytes.get(), data.size) != 0)
        Finding("a failing call changed the data buffer");
      if (memcmp(key_before.data(), key.bytes.get(), key.size) != 0)
        Finding("a failing call changed the key buffer");
      if (length != length_before) Finding("a failing call changed the data length");
      if (block != nullptr && memcmp(block_before.data(), block, RM_POSBLOCK_SIZE) != 0)
        Finding("a failing call changed the position block");
      return;
    }
    if (IsGet(op) && (length < 0 || static_cast<size_t>(length) > data.size))
      Finding("a get delivered more than the data buffer holds");
    if (op == RM_OP_GET_POSITION && positions_.size() < 64) {
      int32_t position = 0;
      memcpy(&position, data.bytes.get(), std::min<size_t>(4, data.size));
      positions_.push_back(position);
    }
    if (op == RM_OP_CREATE) created_ = true;
  }

 public:
  bool created_ = false;

 private:
  FuzzInput* in_;
  std::string path_;
  std::vector<uint8_t> layout_;
  std::unique_ptr<uint8_t[]> blocks_[kBlocks];
  std::vector<int32_t> positions_;
};

}  // namespace
}  // namespace recfile::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace recfile::fuzz;
  FuzzInput in(data, size);
  Session session(&in, ScratchDirectory() + "/calls.rec");
  const bool exists = session.Create();
  session.Run();
  session.CloseAll();
  // The full check runs in a process of its own and costs more than the
  // calls: one input in eight pays for it, the same inputs every time.
  if ((exists || session.created_) && size > 0 && data[size - 1] % 8 == 0) {
    recfile::CheckReport report;
    int16_t status = recfile::CheckFile(ScratchDirectory() + "/calls.rec", &report);
    if (status == RM_OK && !report.consistent) Finding("RMCALL calls left the file inconsistent");
  }
  return 0;
}
