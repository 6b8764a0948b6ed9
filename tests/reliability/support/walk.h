// walk.h - reads a whole test file through RMCALL the way an application
// would, on every key in both directions, and reports the first call that
// did not answer what a sound file answers.
#ifndef RECFILE_TESTS_RELIABILITY_WALK_H
#define RECFILE_TESTS_RELIABILITY_WALK_H

#include <cstdint>
#include <map>
#include <string>

#include "test_records.h"

namespace recfile::reliability {

struct WalkResult {
  // RM_OK when every call answered as expected; else the unexpected status
  // and the call that gave it ("open", "next on key 1", ...).
  int16_t status = RM_OK;
  std::string failed_call;
  // Every record reached on key 0, by id.
  std::map<int32_t, TestRecord> records;
  int32_t counted = 0;  // the statistics call's record count
  // A sound file answers every status as expected but still disagrees with
  // itself: records out of key order, a key reaching other records than
  // key 0, or a count that differs. Empty when the file agrees with itself.
  std::string disagreement;

  bool clean() const { return status == RM_OK && disagreement.empty(); }
  std::string Summary() const;
};

// Opens `path` in `mode`, walks it and closes it.
WalkResult WalkFile(const std::string& path, int16_t mode = RM_MODE_NORMAL);

}  // namespace recfile::reliability

#endif  // RECFILE_TESTS_RELIABILITY_WALK_H
