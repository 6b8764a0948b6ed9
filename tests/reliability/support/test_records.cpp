/*
 * Carries the tests' record operations to RMCALL: one helper creates the file with its three keys,
 * and OpenFile sends its calls through Raw with one position block. The wrappers share block_ and
 * key_, so what one call leaves there is what the next one is given. Update and Delete name no
 * record; they work on the one an earlier call made current. Statuses go back to the caller
 * unchanged.
 */
#include "test_records.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "layout_builder.h"

namespace recfile::reliability {

// The struct is packed, so no padding can differ. Bytes of name behind its NUL do count;
// MakeRecord keeps them zero.
bool operator==(const TestRecord& a, const TestRecord& b) { return memcmp(&a, &b, sizeof a) == 0; }

std::string Describe(const TestRecord& record) {
  char text[160];
  snprintf(text, sizeof text, "{id %d group %d name \"%.16s\" version %u total %d}", record.id,
           record.group, record.name, record.version, record.tally_total);
  return text;
}

TestRecord MakeRecord(int32_t id, uint32_t version) {
  TestRecord record{};
  record.id = id;
  // Unsigned arithmetic lets large ids wrap, and the result lies in -6 to 6, so keys of both signs
  // occur. Id 3 at version 1 gives 22 % 13 - 6 = 3 and the name n1-3; version 2 gives 4 and n2-3,
  // so that update moves both modifiable keys.
  record.group = static_cast<int32_t>((static_cast<uint32_t>(id) * 7u + version) % 13u) - 6;
  snprintf(record.name, sizeof record.name, "n%u-%d", version % 17u, id % 5);
  record.version = version;
  return record;
}

int16_t CreateTestFile(const std::string& path, int16_t file_flags) {
  test::LayoutHeader header;
  header.record_length = sizeof(TestRecord);
  header.page_size = 4096;
  header.indices = kKeyCount;
  header.file_flags = static_cast<uint16_t>(file_flags);
  const uint16_t shared = RM_KEY_DUPLICATES | RM_KEY_MODIFIABLE;
  std::vector<uint8_t> layout = test::BuildLayout(header, {{1, 4, 0, RM_TYPE_INTEGER},
                                                           {5, 4, shared, RM_TYPE_INTEGER},
                                                           {9, 16, shared, RM_TYPE_ZSTRING}});

  unsigned char block[RM_POSBLOCK_SIZE] = {};
  char name[RM_KEYBUF_SIZE] = {};
  // A path of exactly the buffer's size is refused too, since the name needs a byte for its NUL.
  if (path.size() >= sizeof name) return RM_INVALID_FILENAME;
  memcpy(name, path.c_str(), path.size());
  auto length = static_cast<short>(layout.size());
  return static_cast<int16_t>(
      RMCALL(RM_OP_CREATE, block, layout.data(), &length, name, RM_CREATE_REPLACE));
}

OpenFile::~OpenFile() {
  if (open_) Close();
}

int16_t OpenFile::Open(const std::string& path, int16_t mode) {
  char name[RM_KEYBUF_SIZE] = {};
  if (path.size() >= sizeof name) return RM_INVALID_FILENAME;
  memcpy(name, path.c_str(), path.size());
  unsigned char data[RM_MAX_RECORD];
  short length = sizeof data;
  int16_t status = Raw(RM_OP_OPEN, data, &length, name, mode);
  open_ = status == RM_OK;
  return status;
}

int16_t OpenFile::Close() {
  unsigned char data[16];
  short length = 0;
  int16_t status = Raw(RM_OP_CLOSE, data, &length, key_, 0);
  // After a failed close the object still counts as open, so is_open() shows it and the destructor
  // tries again.
  if (status == RM_OK) open_ = false;
  return status;
}

int16_t OpenFile::Raw(int16_t op, void* data, int16_t* length, void* key, int16_t key_number) {
  return static_cast<int16_t>(RMCALL(op, block_, data, length, key, key_number));
}

int16_t OpenFile::Insert(TestRecord* record) {
  short length = sizeof *record;
  return Raw(RM_OP_INSERT, record, &length, key_, kKeyId);
}

int16_t OpenFile::Update(TestRecord* record) {
  short length = sizeof *record;
  return Raw(RM_OP_UPDATE, record, &length, key_, kKeyId);
}

int16_t OpenFile::Delete() {
  TestRecord unused{};
  short length = sizeof unused;
  return Raw(RM_OP_DELETE, &unused, &length, key_, kKeyId);
}

int16_t OpenFile::GetById(int32_t id, TestRecord* record, int16_t lock) {
  memcpy(key_, &id, sizeof id);
  short length = sizeof *record;
  return Raw(static_cast<int16_t>(RM_OP_GET_EQUAL + lock), record, &length, key_, kKeyId);
}

int16_t OpenFile::Step(int16_t op, int16_t key_number, TestRecord* record) {
  short length = sizeof *record;
  return Raw(op, record, &length, key_, key_number);
}

int16_t OpenFile::GetPosition(int32_t* position) {
  unsigned char data[sizeof(TestRecord)] = {};
  short length = sizeof data;
  int16_t status = Raw(RM_OP_GET_POSITION, data, &length, key_, kKeyId);
  if (status == RM_OK) memcpy(position, data, sizeof *position);
  return status;
}

int16_t OpenFile::GetDirect(int32_t position, int16_t key_number, TestRecord* record) {
  // The position travels in the first four bytes of the record's own buffer, over its id, so after
  // a failed call the id may not be one.
  memcpy(record, &position, sizeof position);
  short length = sizeof *record;
  return Raw(RM_OP_GET_DIRECT, record, &length, key_, key_number);
}

int16_t OpenFile::Count(int32_t* records) {
  unsigned char stats[16 + 16 * RM_MAX_SEGMENTS] = {};
  short length = sizeof stats;
  int16_t status = Raw(RM_OP_STAT, stats, &length, key_, 0);
  // The count starts at byte 6, which is not aligned for an int32_t, so it is copied out; on
  // failure *records keeps its old value.
  if (status == RM_OK) memcpy(records, stats + 6, sizeof *records);
  return status;
}

}  // namespace recfile::reliability
