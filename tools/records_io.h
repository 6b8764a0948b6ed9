// records_io.h - records as lines of text for export and import: JSON Lines
// (one object per line) or CSV (a header row naming the columns, then one
// row per record).
#ifndef RECFILE_TOOLS_RECORDS_IO_H
#define RECFILE_TOOLS_RECORDS_IO_H

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "outcome.h"
#include "record_codec.h"

namespace recfile::tools {

enum class TextFormat { kJsonLines, kCsv };

// "jsonl" or "csv".
Outcome ParseTextFormat(const std::string& name, TextFormat* out);

class RecordWriter {
 public:
  virtual ~RecordWriter() = default;
  // Writes one record of codec.record_length() bytes. Fails, writing
  // nothing, for text that is not UTF-8 (in either format).
  virtual Outcome Write(const uint8_t* record) = 0;
};

// A writer to `out`; a CSV writer writes its header row at once.
std::unique_ptr<RecordWriter> MakeRecordWriter(TextFormat format, const RecordCodec& codec,
                                               std::ostream& out);

struct ParsedRecord {
  std::string bytes;  // codec.record_length() bytes
  int64_t line = 0;   // where it starts in the input, 1-based
};

struct ParsedBatch {
  std::vector<ParsedRecord> records;  // complete only when bad_lines is 0
  std::vector<std::string> faults;    // "line N: ...", the first kMaxFaultsShown
  int64_t bad_lines = 0;
};

constexpr size_t kMaxFaultsShown = 20;

// Reads and checks every record of `in` without stopping at the first bad
// line, so that one run names all faults (up to kMaxFaultsShown). Blank
// lines are skipped. CSV input without a header row is a fault. JSON
// Lines are numbered from `first_line`, for input whose first lines were
// read already.
ParsedBatch ReadRecords(std::istream& in, TextFormat format, const RecordCodec& codec,
                        int64_t first_line = 1);

}  // namespace recfile::tools

#endif  // RECFILE_TOOLS_RECORDS_IO_H
