// fake_rmcall.h - a scripted stand-in for the record manager's RMCALL, so the
// unit tests see every call the class makes and decide every answer.
#ifndef RECFILE_TESTS_LIBRARY_FAKE_RMCALL_H
#define RECFILE_TESTS_LIBRARY_FAKE_RMCALL_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fake {

// One call as the class made it, with the buffers as they were passed in.
struct Call {
  int op = 0;
  int16_t data_length = 0;  // DATA_LEN on input
  int16_t key_number = 0;
  std::vector<uint8_t> data;  // the whole 4096-byte data buffer
  std::vector<uint8_t> key;   // the whole 256-byte key buffer
  const void* pos_block = nullptr;
};

// What the next call answers and leaves in the caller's buffers. Unset parts
// leave the buffer as it is.
struct Reply {
  int status = 0;
  std::vector<uint8_t> data;  // written at the start of the data buffer
  std::optional<int16_t> data_length;
  std::vector<uint8_t> key;  // written at the start of the key buffer
  std::vector<uint8_t> pos;  // written at the start of the position block
};

// Forgets the calls and the script. Unscripted calls answer status 0 and
// change nothing.
void Reset();
void Answer(const Reply& reply);
const std::vector<Call>& Calls();
void ClearCalls();
std::vector<int> Ops();  // the operation codes of the calls so far
size_t Pending();        // replies scripted but not yet used

// Replies the tests use often.
Reply Status(int status);
Reply Statistics(int16_t record_length, int32_t records, int status = 0);
// A get that delivers `record` (its bytes, data length set to its size) and
// `key` as the current key (written with its NUL).
Reply Record(const std::string& record, const std::string& key);

}  // namespace fake

#endif  // RECFILE_TESTS_LIBRARY_FAKE_RMCALL_H
