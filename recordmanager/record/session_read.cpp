// session_read.cpp - the gets, get position and statistics.
//
// Each read runs in a snapshot of the open's own, begun for the call and
// ended before it returns, so it sees every change committed before the
// call and never blocks a writer. What is delivered is copied out before
// the snapshot ends.
#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "byte_order.h"
#include "key_codec.h"
#include "session.h"
#include "transaction.h"

namespace recfile {

namespace {

constexpr size_t kPositionSize = 4;

// The status a get answers when no record qualifies.
int16_t NothingFound(int16_t op) {
  switch (op) {
    case RM_OP_GET_NEXT:
    case RM_OP_GET_PREVIOUS:
    case RM_OP_GET_FIRST:
    case RM_OP_GET_LAST:
      return RM_END_OF_FILE;
    default:
      return RM_KEY_NOT_FOUND;
  }
}

Seek SeekOf(int16_t op) {
  switch (op) {
    case RM_OP_GET_EQUAL:
      return Seek::kEqual;
    case RM_OP_GET_NEXT:
      return Seek::kAfter;
    case RM_OP_GET_PREVIOUS:
      return Seek::kBefore;
    case RM_OP_GET_GREATER:
      return Seek::kGreater;
    case RM_OP_GET_GREATER_OR_EQUAL:
      return Seek::kAtLeast;
    case RM_OP_GET_LESS:
      return Seek::kLess;
    case RM_OP_GET_LESS_OR_EQUAL:
      return Seek::kAtMost;
    case RM_OP_GET_FIRST:
      return Seek::kFirst;
    default:
      return Seek::kLast;
  }
}

// The indexes' order of two encoded values: their bytes, and on a common
// prefix the shorter first.
int CompareValues(Bytes a, Bytes b) {
  const int bytes =
      a.size == 0 || b.size == 0 ? 0 : memcmp(a.data, b.data, std::min(a.size, b.size));
  if (bytes != 0) return bytes;
  return a.size < b.size ? -1 : (a.size > b.size ? 1 : 0);
}

// Whether `found` lies where `seek` asked, relative to the place (value,
// sequence). A sound index always answers so; a damaged one (a page in
// another's place) can answer a record from elsewhere, and a walk that
// took it would step back and could go round for ever, each step quick.
bool LiesWhereAsked(Seek seek, Bytes value, uint64_t sequence, const Found& found) {
  const int order = CompareValues(found.value, value);
  switch (seek) {
    case Seek::kEqual:
      return order == 0;
    case Seek::kAtLeast:
      return order >= 0;
    case Seek::kGreater:
      return order > 0;
    case Seek::kAtMost:
      return order <= 0;
    case Seek::kLess:
      return order < 0;
    case Seek::kAfter:
      return order > 0 || (order == 0 && found.sequence > sequence);
    case Seek::kBefore:
      return order < 0 || (order == 0 && found.sequence < sequence);
    case Seek::kFirst:
    case Seek::kLast:
      break;
  }
  return true;
}

// A snapshot for the one read of one call; inside the thread's
// transaction, when it has changed the file, a view that sees those
// changes.
class ReadScope {
 public:
  ReadScope(StoredFile& file, const Engine& engine) : file_(file) {
    Transaction* txn = ThreadTransactionOn(engine);
    status_ = txn != nullptr ? file.BeginReadIn(*txn, &view_) : file.BeginOneRead(&view_);
  }
  ~ReadScope() {
    if (status_ == RM_OK) file_.EndRead();
  }
  ReadScope(const ReadScope&) = delete;
  ReadScope& operator=(const ReadScope&) = delete;
  int16_t status() const { return status_; }
  RecordView* view() const { return view_; }

 private:
  StoredFile& file_;
  RecordView* view_ = nullptr;
  int16_t status_;
};

}  // namespace

int16_t Session::Get(int16_t op, uint8_t* data, int16_t* length, uint8_t* key, int16_t key_number,
                     LockRequest lock) {
  int16_t status = CheckGetArguments(data, length, key, key_number);
  if (status != RM_OK) return status;
  Seek seek = SeekOf(op);
  Bytes value;
  uint64_t sequence = 0;
  if (seek == Seek::kAfter || seek == Seek::kBefore) {
    if (!currency_.has_place) return RM_INVALID_POSITIONING;
    if (key_number != currency_.key_number) return RM_DIFFERENT_KEY_NUMBER;
    value = BytesOf(currency_.value);
    sequence = currency_.sequence;
    // On a unique key a place is its value alone: a record that another
    // open deleted and inserted again with the same value since this one
    // read it stands after the old place by sequence, but it is not the
    // next value, and a walk must never meet a unique value twice.
    if (!def_.keys[static_cast<size_t>(key_number)].duplicates) {
      seek = seek == Seek::kAfter ? Seek::kGreater : Seek::kLess;
    }
  } else if (seek != Seek::kFirst && seek != Seek::kLast) {
    probe_.clear();
    EncodeKey(def_, key_number, key, &probe_);
    value = BytesOf(probe_);
  }
  ReadScope scope(*stored_, *engine_);
  if (scope.status() != RM_OK) return scope.status();
  Found found;
  status = scope.view()->Find(static_cast<size_t>(key_number), seek, value, sequence, &found);
  if (status == RM_KEY_NOT_FOUND) return NothingFound(op);
  if (status == RM_OK && !LiesWhereAsked(seek, value, sequence, found)) return RM_IO_ERROR;
  if (status == RM_OK && !HoldsItsValue(found, key_number)) return RM_IO_ERROR;
  if (status == RM_OK) status = TakeLock(found.position, lock);
  if (status != RM_OK) return status;
  Deliver(found, key_number, data, length, key);
  return RM_OK;
}

bool Session::HoldsItsValue(const Found& found, int16_t key_number) {
  found_value_.clear();
  EncodeRecordKey(def_, key_number, found.record, &found_value_);
  return CompareValues(BytesOf(found_value_), found.value) == 0;
}

int16_t Session::GetDirect(uint8_t* data, int16_t* length, uint8_t* key, int16_t key_number,
                           LockRequest lock) {
  int16_t status = CheckGetArguments(data, length, key, key_number);
  if (status != RM_OK) return status;
  const int32_t asked = static_cast<int32_t>(GetLittle32(data));
  if (asked <= 0) return RM_INVALID_RECORD_ADDRESS;
  ReadScope scope(*stored_, *engine_);
  if (scope.status() != RM_OK) return scope.status();
  Found found;
  status =
      scope.view()->Read(static_cast<uint32_t>(asked), static_cast<size_t>(key_number), &found);
  if (status == RM_KEY_NOT_FOUND) return RM_INVALID_RECORD_ADDRESS;
  if (status == RM_OK) status = TakeLock(found.position, lock);
  if (status != RM_OK) return status;
  Deliver(found, key_number, data, length, key);
  return RM_OK;
}

int16_t Session::GetPosition(uint8_t* data, int16_t* length) const {
  if (data == nullptr || length == nullptr || *length < static_cast<int16_t>(kPositionSize)) {
    return RM_DATABUFFER_LENGTH;
  }
  if (!currency_.has_record) return RM_INVALID_POSITIONING;
  PutLittle32(currency_.position, data);
  *length = static_cast<int16_t>(kPositionSize);
  return RM_OK;
}

int16_t Session::Stat(uint8_t* data, int16_t* length) {
  if (data == nullptr || length == nullptr || *length < 0 ||
      static_cast<size_t>(*length) < def_.layout_size()) {
    return RM_DATABUFFER_LENGTH;
  }
  FileStats stats;
  {
    ReadScope scope(*stored_, *engine_);
    if (scope.status() != RM_OK) return scope.status();
    const int16_t status = scope.view()->Stats(&stats);
    if (status != RM_OK) return status;
  }
  distinct_.resize(def_.keys.size());
  for (size_t k = 0; k < distinct_.size(); ++k) {
    distinct_[k] = static_cast<int32_t>(std::min<uint64_t>(stats.distinct[k], INT32_MAX));
  }
  def_.ToLayout(static_cast<int32_t>(std::min<uint64_t>(stats.records, INT32_MAX)),
                static_cast<int16_t>(std::min<int64_t>(stats.unused_pages, SHRT_MAX)), distinct_,
                data);
  *length = static_cast<int16_t>(def_.layout_size());
  return RM_OK;
}

}  // namespace recfile
