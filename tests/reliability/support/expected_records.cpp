/*
 * Turns the bytes read from a writer's pipe back into messages and replays each one on a map of
 * records by id.
 */
#include "expected_records.h"

#include <cstring>

namespace recfile::reliability {

std::vector<CrashMessage> DecodeMessages(const std::string& bytes) {
  std::vector<CrashMessage> messages;
  // With messages of 66 bytes, 140 bytes give two and leave out the last 8.
  for (size_t at = 0; at + sizeof(CrashMessage) <= bytes.size(); at += sizeof(CrashMessage)) {
    CrashMessage message;
    memcpy(&message, bytes.data() + at, sizeof message);
    messages.push_back(message);
  }
  return messages;
}

void Apply(const CrashMessage& change, ExpectedRecords* records) {
  const int32_t id = change.after.id;  // a copy: the packed field is not aligned
  if (change.op == RM_OP_DELETE) {
    records->erase(id);
  } else {
    (*records)[id] = change.after;
  }
}

}  // namespace recfile::reliability
