// writer_report.h - what each concurrent writer and reader leaves behind in
// its report file, and reading it back.
//
// One item per line: "ops N", "conflicts N", "duplicates N", "walks N",
// "shared ID SUCCESSES", "own ID VERSION", "error TEXT".
#ifndef RECFILE_TESTS_RELIABILITY_WRITER_REPORT_H
#define RECFILE_TESTS_RELIABILITY_WRITER_REPORT_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace recfile::reliability {

// Records 1..kSharedRecords are updated by every writer and never deleted;
// kContestedFirst.. are deleted and inserted again by any writer.
constexpr int32_t kSharedRecords = 16;
constexpr int32_t kContestedFirst = 100;
constexpr int32_t kContestedRecords = 16;
// Writer `slot` owns the ids from OwnIdBase(slot) on.
constexpr int32_t OwnIdBase(int slot) { return (slot + 1) * 1000000; }

struct WriterReport {
  int64_t ops = 0;
  int64_t conflicts = 0;                        // updates and deletes answered 69
  int64_t duplicates = 0;                       // inserts of a contested record answered 5
  int64_t walks = 0;                            // readers: complete walks
  std::map<int32_t, int64_t> shared_successes;  // shared id -> updates that succeeded
  std::map<int32_t, uint32_t> own_versions;     // live own id -> version
  std::vector<std::string> errors;

  std::string Text() const;
};

// Answers false when the text holds a line it does not know.
bool ParseWriterReport(const std::string& text, WriterReport* report);

}  // namespace recfile::reliability

#endif  // RECFILE_TESTS_RELIABILITY_WRITER_REPORT_H
