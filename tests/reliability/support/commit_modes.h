// commit_modes.h - the commit modes the reliability tests run in, as test
// parameters: synced at each commit (0), the data only at each commit
// (RM_FILE_SYNC_DATA_ONLY) and synced at close only (RM_FILE_NOSYNC).
#ifndef RECFILE_TESTS_RELIABILITY_COMMIT_MODES_H
#define RECFILE_TESTS_RELIABILITY_COMMIT_MODES_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "rmcall.h"

namespace recfile::reliability {

// The name a commit-mode parameter gives its test: "Synced", "DataOnly" or
// "Unsynced".
inline std::string CommitModeName(const testing::TestParamInfo<int16_t>& mode) {
  if (mode.param == 0) return "Synced";
  return mode.param == RM_FILE_SYNC_DATA_ONLY ? "DataOnly" : "Unsynced";
}

}  // namespace recfile::reliability

#endif  // RECFILE_TESTS_RELIABILITY_COMMIT_MODES_H
