// expected_records.h - the records a writer's messages (crash_protocol.h)
// say its file holds, which the crash and power-cut tests hold the file to.
#ifndef RECFILE_TESTS_RELIABILITY_EXPECTED_RECORDS_H
#define RECFILE_TESTS_RELIABILITY_EXPECTED_RECORDS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "crash_protocol.h"
#include "test_records.h"

namespace recfile::reliability {

// The records by id, as a walk of the file finds them (WalkResult::records).
using ExpectedRecords = std::map<int32_t, TestRecord>;

// The whole messages in `bytes`, in the order sent; a part of one at the
// end (a write still on its way) is left out.
std::vector<CrashMessage> DecodeMessages(const std::string& bytes);

// Makes in `records` the change that `change` announces or acknowledges.
void Apply(const CrashMessage& change, ExpectedRecords* records);

}  // namespace recfile::reliability

#endif  // RECFILE_TESTS_RELIABILITY_EXPECTED_RECORDS_H
