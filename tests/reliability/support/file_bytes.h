// file_bytes.h - whole files as byte strings.
#ifndef RECFILE_TESTS_RELIABILITY_FILE_BYTES_H
#define RECFILE_TESTS_RELIABILITY_FILE_BYTES_H

#include <string>

namespace recfile::reliability {

// Answers false when the file cannot be read whole.
bool ReadFileBytes(const std::string& path, std::string* bytes);
// Creates or replaces `path` with `bytes`; answers false on any failure.
bool WriteFileBytes(const std::string& path, const std::string& bytes);

}  // namespace recfile::reliability

#endif  // RECFILE_TESTS_RELIABILITY_FILE_BYTES_H
