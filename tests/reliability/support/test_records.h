// test_records.h - the record file every reliability test works on, and a
// thin owner of one open of it.
//
// Records are 64 bytes with three keys:
//   key 0  id     integer 4 at offset 0, unique, not modifiable
//   key 1  group  integer 4 at offset 4, duplicates, modifiable
//   key 2  name   zstring 16 at offset 8, duplicates, modifiable
// The rest carries a version and per-writer tallies that let the concurrent
// test prove that no update was lost.
#ifndef RECFILE_TESTS_RELIABILITY_TEST_RECORDS_H
#define RECFILE_TESTS_RELIABILITY_TEST_RECORDS_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "rmcall.h"

namespace recfile::reliability {

constexpr int kWriterSlots = 8;
constexpr int16_t kKeyId = 0;
constexpr int16_t kKeyGroup = 1;
constexpr int16_t kKeyName = 2;
constexpr int kKeyCount = 3;

#pragma pack(push, 1)
struct TestRecord {
  int32_t id;
  int32_t group;
  char name[16];  // NUL-padded text
  uint32_t version;
  int32_t tally[kWriterSlots];  // successful updates per writer
  int32_t tally_total;          // their sum, kept by every writer
};
#pragma pack(pop)

static_assert(sizeof(TestRecord) == 64, "TestRecord is a 64-byte layout");
static_assert(offsetof(TestRecord, group) == 4 && offsetof(TestRecord, name) == 8 &&
                  offsetof(TestRecord, version) == 24 && offsetof(TestRecord, tally) == 28 &&
                  offsetof(TestRecord, tally_total) == 60,
              "TestRecord layout");

bool operator==(const TestRecord& a, const TestRecord& b);
inline bool operator!=(const TestRecord& a, const TestRecord& b) { return !(a == b); }
std::string Describe(const TestRecord& record);

// A record whose fields all follow from (id, version): the crash test can
// tell every state a record went through apart.
TestRecord MakeRecord(int32_t id, uint32_t version);

// Creates (replacing) the test file at `path` with `file_flags` (0 or
// RM_FILE_NOSYNC). Answers the create call's status.
int16_t CreateTestFile(const std::string& path, int16_t file_flags);

// One open of a record file: the position block and the calls on it.
// Closes the file when it goes away.
class OpenFile {
 public:
  OpenFile() = default;
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  int16_t Open(const std::string& path, int16_t mode = RM_MODE_NORMAL);
  int16_t Close();
  bool is_open() const { return open_; }

  // The key-less calls on the current record. `record` is read (insert,
  // update) or filled (gets); `key_number` is the path for gets.
  int16_t Insert(TestRecord* record);
  int16_t Update(TestRecord* record);
  int16_t Delete();
  // `lock`: a lock form (RM_LOCK_SINGLE_WAIT and so on) or 0.
  int16_t GetById(int32_t id, TestRecord* record, int16_t lock = 0);
  // Gets that take no key value: first, last, next, previous.
  int16_t Step(int16_t op, int16_t key_number, TestRecord* record);
  int16_t GetPosition(int32_t* position);
  int16_t GetDirect(int32_t position, int16_t key_number, TestRecord* record);
  // The record count from the statistics call.
  int16_t Count(int32_t* records);

  // Any call with explicit buffers, for tests that feed unusual arguments.
  int16_t Raw(int16_t op, void* data, int16_t* length, void* key, int16_t key_number);

  unsigned char* position_block() { return block_; }

 private:
  unsigned char block_[RM_POSBLOCK_SIZE] = {};
  unsigned char key_[RM_KEYBUF_SIZE] = {};
  bool open_ = false;
};

}  // namespace recfile::reliability

#endif  // RECFILE_TESTS_RELIABILITY_TEST_RECORDS_H
