// commit_modes.h - the two commit modes the reliability tests run in, as
// test parameters: synced at each commit (0) and synced at close only
// (RM_FILE_NOSYNC).
#ifndef RECFILE_TESTS_RELIABILITY_COMMIT_MODES_H
#define RECFILE_TESTS_RELIABILITY_COMMIT_MODES_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace recfile::reliability {

// The name a commit-mode parameter gives its test: "Synced" or "Unsynced".
inline std::string CommitModeName(const testing::TestParamInfo<int16_t>& mode) {
  return mode.param == 0 ? "Synced" : "Unsynced";
}

}  // namespace recfile::reliability

#endif  // RECFILE_TESTS_RELIABILITY_COMMIT_MODES_H
