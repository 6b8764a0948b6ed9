// csv.cpp - CSV rows.
#include "csv.h"

namespace recfile::tools {
namespace {

bool NeedsQuotes(const std::string& cell) {
  if (cell.find_first_of(",\"\r\n") != std::string::npos) return true;
  return !cell.empty() && (cell.front() == ' ' || cell.back() == ' ');
}

std::string Quoted(const std::string& cell) {
  std::string out = "\"";
  for (char c : cell) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string CsvRow(const std::vector<std::string>& cells) {
  std::string row;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) row += ',';
    // A lone empty cell is quoted so that its row is not a blank line.
    const bool lone_empty = cells.size() == 1 && cells[i].empty();
    row += NeedsQuotes(cells[i]) || lone_empty ? Quoted(cells[i]) : cells[i];
  }
  return row + "\n";
}

bool CsvReader::ReadLine(std::string* line) {
  if (!std::getline(in_, *line)) return false;
  ++line_;
  // A spreadsheet saving "CSV UTF-8" starts the file with a byte-order
  // mark; left in place it would become part of the first column's name.
  if (line_ == 1 && line->compare(0, kByteOrderMark.size(), kByteOrderMark) == 0) {
    line->erase(0, kByteOrderMark.size());
  }
  // The line end is taken off here, CR and all, but remembered: inside a
  // quoted cell it is text and must come back as it was.
  crlf_ = !line->empty() && line->back() == '\r';
  if (crlf_) line->pop_back();
  return true;
}

bool CsvReader::Next(std::vector<std::string>* cells, Outcome* fault) {
  *fault = Outcome::Ok();
  std::string line;
  do {
    if (!ReadLine(&line)) return false;
  } while (line.find_first_not_of(" \t") == std::string::npos);
  row_line_ = line_;
  *fault = SplitRow(std::move(line), cells);
  return fault->ok();
}

Outcome CsvReader::SplitRow(std::string line, std::vector<std::string>* cells) {
  cells->assign(1, std::string());
  size_t i = 0;
  bool cell_start = true;
  while (i < line.size()) {
    const char c = line[i++];
    if (c == ',') {
      cells->emplace_back();
      cell_start = true;
    } else if (c != '"') {
      cells->back() += c;
      cell_start = false;
    } else if (!cell_start) {
      return Outcome::Error("a quote inside an unquoted cell");
    } else {
      Outcome quoted = ReadQuoted(&line, &i, &cells->back());
      if (!quoted.ok()) return quoted;
      cell_start = false;
    }
  }
  return Outcome::Ok();
}

Outcome CsvReader::ReadQuoted(std::string* line, size_t* at, std::string* cell) {
  size_t i = *at;
  while (true) {
    if (i == line->size()) {
      // The cell holds a line end: it goes on on the next line.
      const bool crlf = crlf_;
      if (!ReadLine(line)) return Outcome::Error("a quoted cell is not closed");
      *cell += crlf ? "\r\n" : "\n";
      i = 0;
      continue;
    }
    const char c = (*line)[i++];
    if (c != '"') {
      *cell += c;
    } else if (i < line->size() && (*line)[i] == '"') {
      *cell += '"';
      ++i;
    } else {
      break;
    }
  }
  if (i < line->size() && (*line)[i] != ',') {
    return Outcome::Error("text after the closing quote of a cell");
  }
  *at = i;
  return Outcome::Ok();
}

}  // namespace recfile::tools
