// resources.h - what a system costs besides time: the peak resident memory
// of the process while it ran, and the disk space of its files.
#ifndef RECFILE_BENCH_RESOURCES_H
#define RECFILE_BENCH_RESOURCES_H

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// Starts a new peak: the kernel's high-water mark of resident memory is set
// back to the current resident size. Answers false where that is not
// possible (the peak then covers the whole process so far).
bool ResetPeakMemory();

// The resident memory now, in bytes, or 0 when unknown.
int64_t CurrentMemory();

// The high-water mark of resident memory in bytes (mapped file pages that
// were touched count, as they do for LMDB's map), or 0 when unknown.
int64_t PeakMemory();

// The bytes of disk allocated to the files that exist among `paths`
// (allocated blocks, so a sparse map does not count what it never wrote).
int64_t DiskBytes(const std::vector<std::string>& paths);

// Copies the file `from` to `to`, replacing it, and flushes the copy to
// disk; false on any failure.
bool CopyFile(const std::string& from, const std::string& to);

}  // namespace bench

#endif  // RECFILE_BENCH_RESOURCES_H
