/*
 * Builds record files of random layout and then runs random calls on them, looking for statuses
 * the interface does not have and for calls that burn too much CPU time. BuildFile creates a file,
 * saves its layout beside it and fills it; DriveCalls takes a Shape, which ReadShape can load from
 * that saved layout, and plays calls on the file. In both, a Session draws the arguments and a
 * Caller makes, times and checks the call. Successful calls feed records and positions back into
 * the Session for later arguments. The choices come from one Rng, so adding or moving a draw
 * shifts what later draws decide.
 */
#include "calls.h"

#include <time.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "rmcall.h"

namespace recfile::soak {
namespace {

// Three opens of the same file in one process, so that one open can meet the locks and changes of
// another.
constexpr int kSlots = 3;
constexpr size_t kPoolSize = 64;
constexpr int kStatSize = static_cast<int>(sizeof(RM_FILELAYOUT));

// Every status rmcall.h declares: any other is a fault of its own.
bool KnownStatus(int s) {
  // A status added to rmcall.h must be added here too, or a call that answers it is reported as a
  // finding and the run returns 3.
  static const int known[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 18, 20,
                              22, 24, 25, 26, 27, 28, 29, 30, 35, 36, 37, 38, 40, 42, 44,
                              45, 46, 48, 50, 54, 58, 68, 69, 73, 74, 76, 79, 81, 83, 84};
  return std::find(std::begin(known), std::end(known), s) != std::end(known);
}

// CPU time of the calling thread, not time on the clock: a call that sleeps while it waits for a
// lock does not count as slow.
double ThreadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A file whose calls keep running into the guard's limit would take 5 s a
// call: after this many the calls on it stop.
constexpr int kMostSlowCalls = 3;

// A heap buffer of exactly the size a call is told, so that the address
// sanitizer sees a byte written or read past it.
class Buffer {
 public:
  // The trailing parentheses zero the bytes. A size of 0 still gets one byte, while size() stays
  // 0, so the copies bounded by size() put nothing in.
  explicit Buffer(size_t n) : size_(n), bytes_(new uint8_t[n > 0 ? n : 1]()) {}
  uint8_t* data() { return bytes_.get(); }
  size_t size() const { return size_; }

 private:
  size_t size_;
  std::unique_ptr<uint8_t[]> bytes_;
};

// Owns neither progress nor log; log may be null. The slow-call count and the odd-status mark
// cover this object's calls alone, while the counters in Progress go on across Callers.
class Caller {
 public:
  Caller(Progress* progress, FILE* log) : progress_(progress), log_(log) {}

  int Call(short op, void* block, void* data, short* length, void* key, short key_number) {
    // Codes from 100 to 499 carry a lock form in their hundreds, so 205 has the base 5. Codes
    // outside that range, such as -1 or 500, stand for themselves.
    const int base = op >= 100 && op < 500 ? op % 100 : op;
    // The hundreds 1 and 3 are the lock forms that wait. Changes may wait as well, since another
    // open can hold the record or the file.
    const bool may_wait = (op >= 100 && op < 200) || (op >= 300 && op < 400) ||
                          base == RM_OP_INSERT || base == RM_OP_UPDATE || base == RM_OP_DELETE;
    if (log_ != nullptr) {
      fprintf(log_, "call %d key %d len %d", op, key_number, length != nullptr ? *length : -1);
      // Flushed before the call, so that when the call crashes or hangs, the log ends with its
      // arguments and no answer behind them.
      fflush(log_);
    }
    CallStarts(progress_, op, may_wait);
    const double cpu_before = ThreadCpuSeconds();
    const int status = RMCALL(op, block, data, length, key, key_number);
    if (ThreadCpuSeconds() - cpu_before > kSlowCallSeconds) {
      progress_->slow_calls.fetch_add(1);
      ++slow_calls_;
    }
    // The last counter collects the codes that have none of their own: -1 and anything from
    // kCountedOps up land there instead of outside the range.
    CallEnds(progress_, op >= 0 && op < kCountedOps ? op : kCountedOps - 1, status);
    if (log_ != nullptr) fprintf(log_, " -> %d\n", status);
    if (!KnownStatus(status)) {
      fprintf(stderr, "FINDING: call %d answered status %d, which the interface does not have\n",
              op, status);
      // The mark is never taken back. The run goes on after the finding and answers 3 at its end.
      odd_status_ = true;
    }
    return status;
  }
  bool odd_status() const { return odd_status_; }
  int slow_calls() const { return slow_calls_; }
  void Wrote(uint64_t bytes) { progress_->written_bytes.fetch_add(bytes); }

 private:
  Progress* progress_;
  FILE* log_;
  bool odd_status_ = false;
  int slow_calls_ = 0;
};

// The list must not be empty. A value written twice is drawn twice as often.
int Pick(Rng* rng, std::initializer_list<int> values) {
  return *(values.begin() + rng->Below(static_cast<uint32_t>(values.size())));
}

Segment RandomSegment(int record_length, Rng* rng) {
  Segment s{0, 0, 0};
  // Each numeric type gets one draw in seven; the three text types share the remaining three.
  switch (rng->Below(7)) {
    case 0:
      s.type = RM_TYPE_INTEGER, s.length = Pick(rng, {1, 2, 4, 8});
      break;
    case 1:
      s.type = RM_TYPE_UNSIGNED, s.length = Pick(rng, {1, 2, 4, 8});
      break;
    case 2:
      s.type = RM_TYPE_FLOAT, s.length = Pick(rng, {4, 8});
      break;
    case 3:
      s.type = RM_TYPE_AUTOINC, s.length = Pick(rng, {2, 4, 8});
      break;
    default:
      s.type = Pick(rng, {RM_TYPE_STRING, RM_TYPE_LSTRING, RM_TYPE_ZSTRING});
      s.length = rng->Between(1, std::min(rng->OneIn(8) ? 120 : 24, record_length));
      break;
  }
  // A drawn length may not fit a short record: an 8-byte float in a record of 5 bytes becomes a
  // string of 4. Without this the range for the offset below would be negative.
  if (s.length > record_length || !rm_type_allows_length(s.type, s.length)) {
    s.type = RM_TYPE_STRING;
    s.length = std::min(4, record_length);
  }
  // The added 1 lets a segment end on the last byte: length 4 in a record of 16 gives offsets 0 to
  // 12. Segments are placed independently and may overlap, within a key and between keys.
  s.offset = static_cast<int>(rng->Below(static_cast<uint32_t>(record_length - s.length + 1)));
  return s;
}

Shape RandomShape(uint16_t file_flags, Rng* rng) {
  Shape shape;
  const int lengths[] = {rng->Between(4, 16), rng->Between(16, 120), rng->Between(120, 600),
                         rng->Between(600, 4096)};
  // One shape in six takes one of the two long ranges (120 to 4096 bytes), the others one of the
  // two short ones.
  shape.record_length = lengths[rng->OneIn(6) ? 2 + rng->Below(2) : rng->Below(2)];
  RM_FILELAYOUT layout;
  memset(&layout, 0, sizeof layout);
  layout.file.Recordlength = static_cast<int16_t>(shape.record_length);
  // Multiples of 512 from 0 to 4096. A page size that does not suit the record length may make the
  // create call fail, and BuildFile then draws another shape.
  layout.file.PageSize = static_cast<int16_t>(512 * rng->Between(0, 8));
  layout.file.fileflags = file_flags;
  const int keys = rng->OneIn(4) ? rng->Between(2, 5) : rng->Between(1, 2);
  int segments = 0;
  for (int k = 0; k < keys; ++k) {
    const int parts = rng->OneIn(3) ? rng->Between(2, 3) : 1;
    // Drawn once for the whole key, so that its segments agree on duplicates and modifiable;
    // descending and no-case are drawn for each segment.
    const uint16_t shared = static_cast<uint16_t>((rng->OneIn(2) ? RM_KEY_DUPLICATES : 0) |
                                                  (rng->OneIn(2) ? RM_KEY_MODIFIABLE : 0));
    std::vector<Segment> key;
    for (int p = 0; p < parts && segments < RM_MAX_SEGMENTS; ++p, ++segments) {
      Segment s = RandomSegment(shape.record_length, rng);
      RM_KEYSPEC& spec = layout.key[segments];
      // The layout counts positions from 1, Segment from 0; ParseShape takes the 1 off again.
      spec.keypos = static_cast<int16_t>(s.offset + 1);
      spec.keylength = static_cast<int16_t>(s.length);
      spec.extendet = static_cast<uint8_t>(s.type);
      uint16_t flags = shared;
      // Set on every part but the last: three parts carry it as set, set, clear. ParseShape finds
      // the end of a key by the clear one.
      if (p + 1 < parts) flags |= RM_KEY_SEGMENTED;
      if (rng->OneIn(4)) flags |= RM_KEY_DESCENDING;
      if (s.type != RM_TYPE_INTEGER && s.type != RM_TYPE_UNSIGNED && s.type != RM_TYPE_FLOAT &&
          s.type != RM_TYPE_AUTOINC && rng->OneIn(4))
        flags |= RM_KEY_NOCASE;
      spec.keyflags = flags;
      key.push_back(s);
    }
    shape.keys.push_back(key);
  }
  layout.file.Indices = static_cast<int16_t>(shape.keys.size());
  const auto* bytes = reinterpret_cast<const uint8_t*>(&layout);
  // Only the used part is kept: 16 bytes for the file and 16 for each segment, so 48 bytes for two
  // segments. Indices above counts keys, not segments.
  shape.layout.assign(bytes, bytes + 16 + 16 * segments);
  return shape;
}

Shape PlainShape(uint16_t file_flags) {
  Shape shape;
  shape.record_length = 32;
  RM_FILELAYOUT layout;
  memset(&layout, 0, sizeof layout);
  layout.file.Recordlength = 32;
  layout.file.Indices = 1;
  layout.file.fileflags = file_flags;
  layout.key[0].keypos = 1;
  layout.key[0].keylength = 4;
  layout.key[0].keyflags = RM_KEY_DUPLICATES | RM_KEY_MODIFIABLE;
  layout.key[0].extendet = RM_TYPE_INTEGER;
  shape.keys = {{{0, 4, RM_TYPE_INTEGER}}};
  const auto* bytes = reinterpret_cast<const uint8_t*>(&layout);
  // These 32 bytes are 16 for the file and 16 for the single segment; they only happen to equal
  // the record length.
  shape.layout.assign(bytes, bytes + 32);
  return shape;
}

// Rebuilds a Shape from saved layout bytes, the reverse of RandomShape. The size must be 16 plus a
// multiple of 16, and ReadShape's buffer bounds the number of segments.
bool ParseShape(const std::vector<uint8_t>& bytes, Shape* shape) {
  if (bytes.size() < 16 || (bytes.size() - 16) % 16 != 0) return false;
  RM_FILELAYOUT layout;
  memset(&layout, 0, sizeof layout);
  memcpy(&layout, bytes.data(), std::min(bytes.size(), sizeof layout));
  shape->layout = bytes;
  shape->record_length = layout.file.Recordlength;
  shape->keys.clear();
  const size_t segments = (bytes.size() - 16) / 16;
  std::vector<Segment> key;
  for (size_t i = 0; i < segments; ++i) {
    const RM_KEYSPEC& spec = layout.key[i];
    key.push_back({spec.keypos - 1, spec.keylength, spec.extendet});
    // A clear flag closes the key: set, clear, clear gives one key of two segments and one of a
    // single segment. Segments left behind a last set flag belong to no key and are dropped.
    if ((spec.keyflags & RM_KEY_SEGMENTED) == 0) {
      shape->keys.push_back(key);
      key.clear();
    }
  }
  // At least one key is required because KeyNumber draws below the number of keys.
  return shape->record_length >= RM_MIN_RECORD && !shape->keys.empty();
}

// What the calls remember between calls: the opens, records seen, and
// positions delivered, from which they draw the next call's arguments.
class Session {
 public:
  // Keeps a reference to the shape and plain pointers to the rest, so all of them must outlive the
  // session.
  Session(const std::string& path, const Shape& shape, Rng* rng, Caller* caller)
      : path_(path), shape_(shape), rng_(rng), caller_(caller) {
    for (auto& slot : slots_) slot.block = std::make_unique<uint8_t[]>(RM_POSBLOCK_SIZE);
  }

  void OneCall();
  void Insert(int slot);
  void End();
  int Open(int slot, short mode);

 private:
  struct Slot {
    std::unique_ptr<uint8_t[]> block;
    bool open = false;
  };

  int Keys() const { return static_cast<int>(shape_.keys.size()); }
  short KeyNumber() {
    // One in forty is no valid key number as a rule: negative, just past the last key, or far
    // beyond it.
    if (rng_->OneIn(40)) return static_cast<short>(Pick(rng_, {-1, -2, Keys(), 24, 30000}));
    return static_cast<short>(rng_->Below(static_cast<uint32_t>(Keys())));
  }
  // Mostly the record length, sometimes too short, negative or larger.
  short DataLength() {
    if (!rng_->OneIn(30)) return static_cast<short>(shape_.record_length);
    return static_cast<short>(
        Pick(rng_, {-1, 0, 3, shape_.record_length - 1, shape_.record_length + 1, 32767}));
  }
  std::vector<uint8_t> NewRecord();
  void FillKey(uint8_t* key, int key_number);
  // Reads record_length bytes, so the caller's buffer must hold that many. Once the pool has 64
  // records, a new one replaces a random old one.
  void Remember(const uint8_t* record) {
    std::vector<uint8_t> r(record, record + shape_.record_length);
    if (pool_.size() < kPoolSize) {
      pool_.push_back(std::move(r));
    } else {
      pool_[rng_->Below(kPoolSize)] = std::move(r);
    }
  }
  void* Block(int slot) {
    if (rng_->OneIn(60)) return stale_.data();  // a closed open's block, or zeros
    return slots_[slot].block.get();
  }
  void Get(int slot, short op);
  void Change(int slot, short op);
  void Other(int slot, short op);

  std::string path_;
  const Shape& shape_;
  Rng* rng_;
  Caller* caller_;
  Slot slots_[kSlots];
  // Zeros until the first close drawn in Other, then the block of the latest one.
  std::vector<uint8_t> stale_ = std::vector<uint8_t>(RM_POSBLOCK_SIZE, 0);
  std::vector<std::vector<uint8_t>> pool_;
  std::vector<int32_t> positions_;
};

// Starts from random bytes or a remembered record, then reworks the key segments one by one. Where
// segments overlap, the later one writes over the earlier.
std::vector<uint8_t> Session::NewRecord() {
  std::vector<uint8_t> r(shape_.record_length);
  for (auto& b : r) b = static_cast<uint8_t>(rng_->Next());
  if (!pool_.empty() && rng_->OneIn(3)) r = pool_[rng_->Below(static_cast<uint32_t>(pool_.size()))];
  for (const auto& key : shape_.keys) {
    for (const Segment& s : key) {
      uint8_t* at = r.data() + s.offset;
      // A segment borrowed from a remembered record gives duplicate keys, and with them both
      // accepted duplicates and refused ones.
      if (!pool_.empty() && rng_->OneIn(3)) {
        const auto& from = pool_[rng_->Below(static_cast<uint32_t>(pool_.size()))];
        memcpy(at, from.data() + s.offset, static_cast<size_t>(s.length));
      } else if (s.type == RM_TYPE_AUTOINC && rng_->OneIn(2)) {
        memset(at, 0, static_cast<size_t>(s.length));
      } else if (s.type == RM_TYPE_LSTRING && rng_->OneIn(2)) {
        // The length byte stays below the segment's length: for a segment of 10 it is 0 to 9,
        // which fits the nine bytes behind it.
        at[0] = static_cast<uint8_t>(rng_->Below(static_cast<uint32_t>(s.length)));
      } else if (rng_->OneIn(4)) {
        // Few distinct values, so that keys meet.
        memset(at, 0, static_cast<size_t>(s.length));
        at[0] = static_cast<uint8_t>(rng_->Below(4));
      }
    }
  }
  return r;
}

// Builds a search value by joining the key's segments from one remembered record: segments of 4
// and 10 bytes land at 0 and 4. Without a usable key number or record, and otherwise one time in
// five, it leaves up to 40 random bytes.
void Session::FillKey(uint8_t* key, int key_number) {
  memset(key, 0, RM_KEYBUF_SIZE);
  if (key_number < 0 || key_number >= Keys() || pool_.empty() || rng_->OneIn(5)) {
    const int n = rng_->Between(0, 40);
    for (int i = 0; i < n; ++i) key[i] = static_cast<uint8_t>(rng_->Next());
    return;
  }
  const auto& record = pool_[rng_->Below(static_cast<uint32_t>(pool_.size()))];
  size_t at = 0;
  for (const Segment& s : shape_.keys[static_cast<size_t>(key_number)]) {
    // Limited to the room left in the key buffer; once that is full, further segments copy
    // nothing.
    const size_t n = std::min<size_t>(static_cast<size_t>(s.length), RM_KEYBUF_SIZE - at);
    memcpy(key + at, record.data() + s.offset, n);
    at += n;
  }
  // Flipping the lowest bit of one byte makes a near miss, which sends the search next to an
  // existing key. With at 0 there would be no byte to draw.
  if (at > 0 && rng_->OneIn(4)) key[rng_->Below(static_cast<uint32_t>(at))] ^= 1;
}

// Uses the slot's own block and never the stale one, so that the open flag matches the block. The
// slot should be closed before; Other checks that.
int Session::Open(int slot, short mode) {
  Buffer name(RM_KEYBUF_SIZE);
  snprintf(reinterpret_cast<char*>(name.data()), RM_KEYBUF_SIZE, "%s", path_.c_str());
  const int status =
      caller_->Call(RM_OP_OPEN, slots_[slot].block.get(), nullptr, nullptr, name.data(), mode);
  if (status == RM_OK) slots_[slot].open = true;
  return status;
}

void Session::Insert(int slot) {
  std::vector<uint8_t> record = NewRecord();
  const short length = DataLength();
  // The buffer follows the told length: -1 gives an empty buffer while the call is still told -1,
  // and one byte too many gives a zero at the end.
  Buffer data(static_cast<size_t>(std::max<short>(length, 0)));
  memcpy(data.data(), record.data(), std::min(data.size(), record.size()));
  Buffer key(RM_KEYBUF_SIZE);
  short told = length;
  caller_->Wrote(static_cast<uint64_t>(shape_.record_bytes()));
  if (caller_->Call(RM_OP_INSERT, Block(slot), data.data(), &told, key.data(), KeyNumber()) ==
      RM_OK)
    Remember(record.data());
}

void Session::Get(int slot, short op) {
  const short length = DataLength();
  // At least 4 bytes, because a direct get passes its position in this buffer even when the told
  // length is shorter.
  Buffer data(static_cast<size_t>(std::max<short>(length, 4)));
  const short key_number = KeyNumber();
  Buffer key(RM_KEYBUF_SIZE);
  FillKey(key.data(), key_number);
  // The remainder strips the lock form, so locking direct gets receive a position too. One in five
  // is random even when positions are known.
  if (op % 100 == RM_OP_GET_DIRECT) {
    int32_t position = positions_.empty() || rng_->OneIn(5)
                           ? static_cast<int32_t>(rng_->Next())
                           : positions_[rng_->Below(static_cast<uint32_t>(positions_.size()))];
    memcpy(data.data(), &position, 4);
  }
  short told = length;
  // Only a whole record is remembered. The size check keeps Remember from reading past the buffer
  // when the told length came back larger.
  if (caller_->Call(op, Block(slot), data.data(), &told, key.data(), key_number) == RM_OK &&
      told == shape_.record_length && data.size() >= static_cast<size_t>(told))
    Remember(data.data());
}

// Update and delete act on whatever record the open stands on, which need not be one the session
// remembers.
void Session::Change(int slot, short op) {
  if (op == RM_OP_INSERT) return Insert(slot);
  if (op == RM_OP_DELETE) {
    caller_->Call(RM_OP_DELETE, Block(slot), nullptr, nullptr, nullptr, 0);
    return;
  }
  // An update: a record seen before with some bytes changed, keys among them.
  std::vector<uint8_t> record = pool_.empty() || rng_->OneIn(4)
                                    ? NewRecord()
                                    : pool_[rng_->Below(static_cast<uint32_t>(pool_.size()))];
  const int changes = rng_->Between(1, 4);
  // The same byte may be drawn twice, and a byte may get its old value, so an update can also
  // change nothing.
  for (int i = 0; i < changes; ++i)
    record[rng_->Below(static_cast<uint32_t>(record.size()))] = static_cast<uint8_t>(rng_->Next());
  const short length = DataLength();
  Buffer data(static_cast<size_t>(std::max<short>(length, 0)));
  memcpy(data.data(), record.data(), std::min(data.size(), record.size()));
  Buffer key(RM_KEYBUF_SIZE);
  short told = length;
  caller_->Wrote(static_cast<uint64_t>(shape_.record_bytes()));
  if (caller_->Call(RM_OP_UPDATE, Block(slot), data.data(), &told,
                    rng_->OneIn(8) ? nullptr : key.data(), KeyNumber()) == RM_OK)
    Remember(record.data());
}

void Session::Other(int slot, short op) {
  switch (op) {
    case RM_OP_STAT: {
      const short length = rng_->OneIn(10) ? static_cast<short>(rng_->Between(0, 40)) : kStatSize;
      Buffer data(static_cast<size_t>(length));
      short told = length;
      caller_->Call(op, Block(slot), data.data(), &told, nullptr, 0);
      return;
    }
    case RM_OP_GET_POSITION: {
      Buffer data(4);
      // Three is one byte too few for a position; the buffer has four all the same.
      short told = rng_->OneIn(20) ? 3 : 4;
      if (caller_->Call(op, Block(slot), data.data(), &told, nullptr, 0) == RM_OK) {
        int32_t position;
        memcpy(&position, data.data(), 4);
        // Unlike the pool, this list stops at 64 and keeps its first entries, so later direct gets
        // also ask for positions whose records may be gone.
        if (positions_.size() < kPoolSize) positions_.push_back(position);
      }
      return;
    }
    case RM_OP_UNLOCK: {
      Buffer data(4);
      int32_t position = positions_.empty() ? 1 : positions_.back();
      memcpy(data.data(), &position, 4);
      short told = 4;
      caller_->Call(op, Block(slot), data.data(), &told, nullptr,
                    static_cast<short>(rng_->OneIn(2) ? -1 : 0));
      return;
    }
    case RM_OP_OPEN:
      // A drawn open on a slot that is open already makes no call, since a second open would
      // overwrite the block needed to close the first.
      if (!slots_[slot].open)
        Open(slot,
             static_cast<short>(rng_->OneIn(4) ? Pick(rng_, {RM_MODE_READONLY, RM_MODE_EXCLUSIVE,
                                                             RM_MODE_ACCELERATED, 7})
                                               : RM_MODE_NORMAL));
      return;
    case RM_OP_CLOSE:
      // Copied before the close, while the block still describes an open file. The close itself is
      // made even on a closed slot, and always with the slot's own block.
      memcpy(stale_.data(), slots_[slot].block.get(), RM_POSBLOCK_SIZE);
      if (caller_->Call(op, slots_[slot].block.get(), nullptr, nullptr, nullptr, 0) == RM_OK)
        slots_[slot].open = false;
      return;
    default:  // transactions, and operation codes that are none
      caller_->Call(op, rng_->OneIn(2) ? nullptr : Block(slot), nullptr, nullptr, nullptr, 0);
      return;
  }
}

void Session::OneCall() {
  int slot = static_cast<int>(rng_->Below(kSlots));
  // Moves on to an open slot, but at each closed one stops one time in ten, so that calls on
  // closed blocks occur as well.
  for (int i = 0; i < kSlots && !slots_[slot].open && !rng_->OneIn(10); ++i)
    slot = (slot + 1) % kSlots;
  // Without an open nearly every call answers 3: open again, mostly.
  bool any_open = false;
  for (const auto& s : slots_) any_open = any_open || s.open;
  if (!any_open && !rng_->OneIn(4)) {
    Open(slot, RM_MODE_NORMAL);
    return;
  }
  // The limits add up, so a call's share is the gap to the limit before it: updates get 22 - 14 =
  // 8 in a hundred, plain gets 60 - 27 = 33.
  const uint32_t draw = rng_->Below(100);
  if (draw < 14) return Change(slot, RM_OP_INSERT);
  if (draw < 22) return Change(slot, RM_OP_UPDATE);
  if (draw < 27) return Change(slot, RM_OP_DELETE);
  if (draw < 60) {
    // Next and previous stand here twice and so come up twice as often as the others, which makes
    // for longer runs along a key.
    static const short gets[] = {RM_OP_GET_EQUAL,
                                 RM_OP_GET_NEXT,
                                 RM_OP_GET_PREVIOUS,
                                 RM_OP_GET_GREATER,
                                 RM_OP_GET_GREATER_OR_EQUAL,
                                 RM_OP_GET_LESS,
                                 RM_OP_GET_LESS_OR_EQUAL,
                                 RM_OP_GET_FIRST,
                                 RM_OP_GET_LAST,
                                 RM_OP_GET_DIRECT,
                                 RM_OP_GET_NEXT,
                                 RM_OP_GET_PREVIOUS};
    return Get(slot, gets[rng_->Below(sizeof gets / sizeof gets[0])]);
  }
  if (draw < 68) {
    // A locking get; the waiting forms rarely, since a record another
    // open holds keeps them waiting for their whole bound.
    const short base =
        static_cast<short>(Pick(rng_, {RM_OP_GET_EQUAL, RM_OP_GET_NEXT, RM_OP_GET_FIRST,
                                       RM_OP_GET_LAST, RM_OP_GET_DIRECT, RM_OP_GET_GREATER}));
    const short lock = static_cast<short>(
        rng_->OneIn(15) ? Pick(rng_, {RM_LOCK_SINGLE_WAIT, RM_LOCK_MULTIPLE_WAIT})
                        : Pick(rng_, {RM_LOCK_SINGLE_NOWAIT, RM_LOCK_MULTIPLE_NOWAIT}));
    return Get(slot, static_cast<short>(base + lock));
  }
  if (draw < 71) return Other(slot, RM_OP_UNLOCK);
  if (draw < 75) return Other(slot, RM_OP_STAT);
  if (draw < 79) return Other(slot, RM_OP_GET_POSITION);
  if (draw < 83) return Other(slot, RM_OP_BEGIN_TRANSACTION);
  if (draw < 87) return Other(slot, RM_OP_END_TRANSACTION);
  if (draw < 89) return Other(slot, RM_OP_ABORT_TRANSACTION);
  if (draw < 94) return Other(slot, RM_OP_OPEN);
  if (draw < 98) return Other(slot, RM_OP_CLOSE);
  return Other(slot, static_cast<short>(Pick(rng_, {16, 17, 18, 24, 26, 99, 500, -1})));
}

// Aborts first, so that no transaction is left when the slots close; with none running the answer
// is ignored. Work that should stay must be ended before, as BuildFile does.
void Session::End() {
  caller_->Call(RM_OP_ABORT_TRANSACTION, nullptr, nullptr, nullptr, nullptr, 0);
  for (auto& slot : slots_)
    if (slot.open &&
        caller_->Call(RM_OP_CLOSE, slot.block.get(), nullptr, nullptr, nullptr, 0) == RM_OK)
      slot.open = false;
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  FILE* f = fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  // The close comes first in the condition so that it happens after a short write too. Its answer
  // counts because buffered bytes may fail only then.
  return fclose(f) == 0 && ok;
}

}  // namespace

// An estimate of what one change writes: the record and each segment with a flat extra.
// PlainShape's record counts 32 + 64 + 4 + 16 = 116.
int Shape::record_bytes() const {
  int bytes = record_length + 64;
  for (const auto& key : keys)
    for (const Segment& s : key) bytes += s.length + 16;
  return bytes;
}

int BuildFile(const std::string& path, const std::string& shape_path, uint16_t file_flags, Rng* rng,
              Progress* progress, FILE* log) {
  Caller caller(progress, log);
  Shape shape;
  int status = -1;
  for (int attempt = 0; attempt < 30 && status != RM_OK; ++attempt) {
    // The create call may refuse a random layout, so 29 of them are tried and the last attempt
    // takes the plain one. If that fails too, it is a finding.
    shape = attempt < 29 ? RandomShape(file_flags, rng) : PlainShape(file_flags);
    Buffer data(shape.layout.size());
    memcpy(data.data(), shape.layout.data(), shape.layout.size());
    Buffer name(RM_KEYBUF_SIZE);
    snprintf(reinterpret_cast<char*>(name.data()), RM_KEYBUF_SIZE, "%s", path.c_str());
    auto told = static_cast<short>(data.size());
    status = caller.Call(RM_OP_CREATE, nullptr, data.data(), &told, name.data(), RM_CREATE_REPLACE);
  }
  // The layout is saved only after the create succeeded, so it is the one the file was made with.
  if (status != RM_OK || !WriteBytes(shape_path, shape.layout)) {
    fprintf(stderr, "FINDING: no layout could be created (%d)\n", status);
    return 3;
  }
  Session session(path, shape, rng, &caller);
  if (session.Open(0, RM_MODE_NORMAL) != RM_OK) {
    fprintf(stderr, "FINDING: the new file does not open\n");
    return 3;
  }
  // Mostly small files; now and then enough records for trees some pages deep.
  const int records = rng->OneIn(4) ? rng->Between(500, 4000) : rng->Between(0, 300);
  const bool in_transaction = !rng->OneIn(4);
  if (in_transaction) caller.Call(RM_OP_BEGIN_TRANSACTION, nullptr, nullptr, nullptr, nullptr, 0);
  // Some inserts are refused, for a wrong length or a duplicate key, so the file may end up with
  // fewer records than drawn.
  for (int i = 0; i < records; ++i) session.Insert(0);
  if (in_transaction) caller.Call(RM_OP_END_TRANSACTION, nullptr, nullptr, nullptr, nullptr, 0);
  session.End();
  return caller.odd_status() ? 3 : 0;
}

bool ReadShape(const std::string& shape_path, Shape* shape) {
  FILE* f = fopen(shape_path.c_str(), "rb");
  if (f == nullptr) return false;
  // One byte more than the largest layout: a longer file fills it, and ParseShape then refuses the
  // size as no multiple of 16.
  std::vector<uint8_t> bytes(16 + 16 * RM_MAX_SEGMENTS + 1);
  const size_t n = fread(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  bytes.resize(n);
  return ParseShape(bytes, shape);
}

int DriveCalls(const std::string& path, const Shape& shape, int calls, Rng* rng, Progress* progress,
               FILE* log) {
  Caller caller(progress, log);
  Session session(path, shape, rng, &caller);
  // The answer is not checked, since a file that does not open is a case to drive too; OneCall
  // mostly tries the open again.
  session.Open(0, RM_MODE_NORMAL);
  if (rng->OneIn(2)) session.Open(1, RM_MODE_NORMAL);
  for (int i = 0; i < calls && caller.slow_calls() < kMostSlowCalls; ++i) session.OneCall();
  session.End();
  return caller.odd_status() ? 3 : 0;
}

}  // namespace recfile::soak
