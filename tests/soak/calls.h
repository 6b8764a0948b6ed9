// calls.h - random record files and random calls on them, through RMCALL
// alone, counted in a Progress so that a supervising parent sees each call
// start and end.
#ifndef RECFILE_TESTS_SOAK_CALLS_H
#define RECFILE_TESTS_SOAK_CALLS_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "rng.h"
#include "supervisor.h"

namespace recfile::soak {

struct Segment {
  int offset;  // 0-based, in the record
  int length;
  int type;
};

// A file's layout as create takes it, with what the calls need to know of it.
struct Shape {
  std::vector<uint8_t> layout;
  int record_length = 0;
  std::vector<std::vector<Segment>> keys;
  // Bytes one record and its key entries can fill.
  int record_bytes() const;
};

// Creates the file at `path` in commit mode `file_flags` with a random layout
// (several tries, then a plain one) and inserts up to some thousands of
// records into it. Answers 0, or 3 when a call answered a status the
// interface does not have; the shape is written to `shape_path`.
int BuildFile(const std::string& path, const std::string& shape_path, uint16_t file_flags, Rng* rng,
              Progress* progress, FILE* log);

// Reads the shape BuildFile wrote; false when it cannot.
bool ReadShape(const std::string& shape_path, Shape* shape);

// Makes `calls` random calls on the file at `path` through up to three
// opens: every operation, good and bad key numbers, lengths and position
// blocks, transactions, locks, opens and closes. Answers as BuildFile.
int DriveCalls(const std::string& path, const Shape& shape, int calls, Rng* rng, Progress* progress,
               FILE* log);

}  // namespace recfile::soak

#endif  // RECFILE_TESTS_SOAK_CALLS_H
