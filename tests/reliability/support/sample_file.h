// sample_file.h - a small but lived-in test file: inserted, updated and
// partly deleted, so that its pages hold free space and old versions.
#ifndef RECFILE_TESTS_RELIABILITY_SAMPLE_FILE_H
#define RECFILE_TESTS_RELIABILITY_SAMPLE_FILE_H

#include <cstdint>
#include <map>
#include <string>

#include "test_records.h"

namespace recfile::reliability {

// Creates `path` (with `file_flags`, the commit mode) with `records` live
// records at the end; answers the first status that was not RM_OK, and
// fills *live with the records left.
int16_t BuildSampleFile(const std::string& path, int32_t records,
                        std::map<int32_t, TestRecord>* live, int16_t file_flags = 0);

}  // namespace recfile::reliability

#endif  // RECFILE_TESTS_RELIABILITY_SAMPLE_FILE_H
