// session_write.cpp - insert, update and delete.
//
// Each change is one atomic change of the engine, durable before the call
// returns. The change functions below may run more than once (the engine
// may run them again), so they only write to the change and to scratch
// space that the next run overwrites; the caller's buffers and the
// currency change only after the change was kept.
#include <cstring>

#include "key_codec.h"
#include "session.h"

namespace recfile {

void Session::EncodeValues(const uint8_t* record, Bytes* values) {
  for (size_t k = 0; k < def_.keys.size(); ++k) {
    values_[k].clear();
    EncodeRecordKey(def_, static_cast<int>(k), record, &values_[k]);
    values[k] = BytesOf(values_[k]);
  }
}

int16_t Session::AssignAutoincrement(Change& change, size_t key, uint8_t* record) {
  const KeyDefinition& kd = def_.keys[key];
  const Segment& segment = kd.segments[static_cast<size_t>(kd.autoincrement_segment)];
  if (ReadSigned(record + segment.offset, segment.length) != 0) return RM_OK;
  // The highest value is the last in key order, or the first when the key
  // descends.
  const bool descending = (segment.flags & RM_KEY_DESCENDING) != 0;
  Found found;
  const int16_t status =
      change.Find(key, descending ? Seek::kFirst : Seek::kLast, Bytes{}, 0, &found);
  int64_t highest = 0;
  if (status == RM_OK) {
    if (found.value.size != segment.length) return RM_IO_ERROR;
    highest = DecodeIntegerValue(found.value.data, segment.length, descending);
  } else if (status != RM_KEY_NOT_FOUND) {
    return status;
  }
  const int64_t largest =
      segment.length >= 8 ? INT64_MAX : (int64_t{1} << (8 * segment.length - 1)) - 1;
  if (highest >= largest) return RM_AUTOINCREMENT_ERROR;
  WriteSigned(highest + 1, record + segment.offset, segment.length);
  return RM_OK;
}

int16_t Session::Insert(uint8_t* data, const int16_t* length, uint8_t* key, int16_t key_number) {
  if (read_only_) return RM_OPERATION_NOT_ALLOWED;
  if (data == nullptr || length == nullptr || key == nullptr) return RM_DATABUFFER_LENGTH;
  if (*length < def_.record_length) return RM_DATABUFFER_LENGTH;
  if (!ValidKey(key_number)) return RM_INVALID_KEY_NUMBER;
  uint8_t record[RM_MAX_RECORD];
  uint32_t position = 0;
  uint64_t version = 0;
  const int16_t status = Write(ChangeKind::kMayGrow, [&](Change& change) -> int16_t {
    std::memcpy(record, data, def_.record_length);
    for (size_t k = 0; k < def_.keys.size(); ++k) {
      if (def_.keys[k].autoincrement_segment < 0) continue;
      const int16_t s = AssignAutoincrement(change, k, record);
      if (s != RM_OK) return s;
    }
    Bytes values[RM_MAX_KEYS];
    EncodeValues(record, values);
    return change.Insert(record, values, &position, &version);
  });
  if (status != RM_OK) return status;
  for (const KeyDefinition& kd : def_.keys) {
    if (kd.autoincrement_segment < 0) continue;
    const Segment& s = kd.segments[static_cast<size_t>(kd.autoincrement_segment)];
    std::memcpy(data + s.offset, record + s.offset, s.length);
  }
  ExtractKey(def_, key_number, record, key);
  MakeCurrent(key_number, position, version, BytesOf(values_[static_cast<size_t>(key_number)]),
              version);
  return RM_OK;
}

int16_t Session::Update(const uint8_t* data, const int16_t* length, uint8_t* key) {
  if (read_only_) return RM_OPERATION_NOT_ALLOWED;
  if (data == nullptr || length == nullptr) return RM_DATABUFFER_LENGTH;
  if (*length < def_.record_length) return RM_DATABUFFER_LENGTH;
  if (!currency_.has_record) return RM_INVALID_POSITIONING;
  if (CheckCurrentUnlocked() != RM_OK) return RM_RECORD_LOCKED;
  uint64_t version = 0;
  uint32_t changed = 0;
  const int16_t status = Write(ChangeKind::kMayGrow, [&](Change& change) -> int16_t {
    Bytes values[RM_MAX_KEYS];
    EncodeValues(data, values);
    return change.Replace(currency_.position, currency_.version, data, values, &version, &changed);
  });
  if (status != RM_OK) return status;
  const size_t current_key = static_cast<size_t>(currency_.key_number);
  if ((changed & (uint32_t{1} << current_key)) != 0) {
    currency_.value.assign(values_[current_key]);
    currency_.sequence = version;
  }
  currency_.version = version;
  if (key != nullptr) ExtractKey(def_, currency_.key_number, data, key);
  return RM_OK;
}

int16_t Session::Delete() {
  if (read_only_) return RM_OPERATION_NOT_ALLOWED;
  if (!currency_.has_record) return RM_INVALID_POSITIONING;
  if (CheckCurrentUnlocked() != RM_OK) return RM_RECORD_LOCKED;
  const int16_t status = Write(ChangeKind::kFrees, [&](Change& change) -> int16_t {
    return change.Remove(currency_.position, currency_.version);
  });
  if (status != RM_OK) return status;
  {
    std::lock_guard<std::mutex> hold(locks_mutex_);
    if (locks_.erase(currency_.position) > 0) stored_->UnlockRecord(currency_.position);
  }
  currency_.has_record = false;  // the place stays, for next and previous
  return RM_OK;
}

}  // namespace recfile
