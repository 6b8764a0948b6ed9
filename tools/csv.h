// csv.h - comma-separated rows (RFC 4180): a cell holding a comma, a quote,
// a line end or blanks at its ends is quoted, with quotes inside doubled. A
// quoted cell may run over several lines.
#ifndef RECFILE_TOOLS_CSV_H
#define RECFILE_TOOLS_CSV_H

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "outcome.h"

namespace recfile::tools {

// One row as a line of CSV, ending in "\n".
std::string CsvRow(const std::vector<std::string>& cells);

class CsvReader {
 public:
  explicit CsvReader(std::istream& in) : in_(in) {}

  // Reads the next row into *cells and answers true; answers false at the
  // end of the input or on a fault, which then is in *fault (else *fault is
  // Ok). Blank lines are skipped. A row ends in "\n" or "\r\n"; a line end
  // inside a quoted cell is part of the cell as written ("\r\n" stays
  // "\r\n"). A UTF-8 byte-order mark before the first row is dropped.
  bool Next(std::vector<std::string>* cells, Outcome* fault);

  // The 1-based line on which the row last read starts.
  int64_t row_line() const { return row_line_; }

 private:
  bool ReadLine(std::string* line);
  // Splits a row starting in *line, reading further lines while a quoted
  // cell is open.
  Outcome SplitRow(std::string line, std::vector<std::string>* cells);
  // Reads a quoted cell whose opening quote is just before (*line)[*at],
  // leaving *at after its closing quote.
  Outcome ReadQuoted(std::string* line, size_t* at, std::string* cell);

  static constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

  std::istream& in_;
  int64_t line_ = 0;
  bool crlf_ = false;  // the line last read ended in "\r\n"
  int64_t row_line_ = 0;
};

}  // namespace recfile::tools

#endif  // RECFILE_TOOLS_CSV_H
