// fake_rmcall.cpp - the scripted RMCALL behind the unit tests.
#include "fake_rmcall.h"

#include <cstring>
#include <deque>

#include "dbfile.h"
#include "rmcall.h"

namespace fake {
namespace {

// RMCALL copies the full data and key sizes from the caller's buffers whatever length is passed,
// so those buffers must be at least this large.
constexpr size_t kDataSize = 4096;
constexpr size_t kKeySize = 256;
constexpr size_t kPosSize = 128;

// The function-local static is built on first use, so the order in which source files initialize
// does not matter.
std::deque<Reply>& Script() {
  static std::deque<Reply> script;
  return script;
}

std::vector<Call>& MutableCalls() {
  static std::vector<Call> calls;
  return calls;
}

// Longer replies are cut at the capacity. With shorter or empty ones, the caller's remaining bytes
// stay as they were.
void WriteAtStart(const std::vector<uint8_t>& bytes, void* buffer, size_t capacity) {
  if (!bytes.empty())
    memcpy(buffer, bytes.data(), bytes.size() < capacity ? bytes.size() : capacity);
}

}  // namespace

void Reset() {
  Script().clear();
  MutableCalls().clear();
}

void Answer(const Reply& reply) { Script().push_back(reply); }
const std::vector<Call>& Calls() { return MutableCalls(); }
void ClearCalls() { MutableCalls().clear(); }
// Replies still unused; a count above 0 means that fewer calls were made than scripted.
size_t Pending() { return Script().size(); }

std::vector<int> Ops() {
  std::vector<int> ops;
  for (const Call& call : Calls()) ops.push_back(call.op);
  return ops;
}

Reply Status(int status) {
  Reply reply;
  reply.status = status;
  return reply;
}

// The bytes are filled in even for a failing status, so a test can check that such a count is
// ignored. No data_length is set, so the caller's length stays unchanged.
Reply Statistics(int16_t record_length, int32_t records, int status) {
  Filestruct stats;
  memset(&stats, 0, sizeof stats);
  stats.Recordlength = record_length;
  stats.PageSize = 4096;
  stats.Indices = 1;
  stats.Records = records;
  Reply reply;
  reply.status = status;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&stats);
  reply.data.assign(bytes, bytes + sizeof stats);
  return reply;
}

Reply Record(const std::string& record, const std::string& key) {
  Reply reply;
  reply.data.assign(record.begin(), record.end());
  reply.data_length = static_cast<int16_t>(record.size());
  reply.key.assign(key.begin(), key.end());
  // The key is written back with a terminating zero, as a string key.
  reply.key.push_back(0);
  return reply;
}

}  // namespace fake

extern "C" int RMCALL(short OP, void* POS_BLK, void* DATA_BUF, short* DATA_LEN, void* KEY_BUF,
                      short KEY_NUM) {
  fake::Call call;
  call.op = OP;
  call.data_length = *DATA_LEN;
  call.key_number = KEY_NUM;
  const uint8_t* data = static_cast<const uint8_t*>(DATA_BUF);
  const uint8_t* key = static_cast<const uint8_t*>(KEY_BUF);
  call.data.assign(data, data + fake::kDataSize);
  call.key.assign(key, key + fake::kKeySize);
  call.pos_block = POS_BLK;
  // Recorded before any reply is written, so the call shows the buffers as they were sent.
  fake::MutableCalls().push_back(call);

  // A call beyond the script succeeds and changes nothing in the caller's buffers.
  if (fake::Script().empty()) return RM_OK;
  // Copied before the pop, which destroys the queued element.
  fake::Reply reply = fake::Script().front();
  fake::Script().pop_front();
  fake::WriteAtStart(reply.data, DATA_BUF, fake::kDataSize);
  fake::WriteAtStart(reply.key, KEY_BUF, fake::kKeySize);
  fake::WriteAtStart(reply.pos, POS_BLK, fake::kPosSize);
  if (reply.data_length) *DATA_LEN = *reply.data_length;
  return reply.status;
}
