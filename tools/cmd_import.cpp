// cmd_import.cpp - `recfile import FILE [INPUT]`: records from JSON Lines or
// CSV. All or nothing: every line is checked before the first insert, and
// when an insert fails the records this import inserted are deleted again.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <vector>

#include "commands.h"
#include "failure.h"
#include "file_info.h"
#include "progress.h"
#include "record_codec.h"
#include "records_io.h"

namespace recfile::tools {
namespace {

bool ReadBatch(const ImportOptions& options, const RecordCodec& codec, TextFormat format,
               ParsedBatch* batch) {
  if (options.input.empty() || options.input == "-") {
    *batch = ReadRecords(std::cin, format, codec);
    return !std::cin.bad();
  }
  std::ifstream in(options.input, std::ios::binary);
  if (!in) return false;
  *batch = ReadRecords(in, format, codec);
  return !in.bad();
}

int ReportBadLines(const std::string& input_name, const ParsedBatch& batch) {
  for (const std::string& fault : batch.faults) Warn(input_name + ": " + fault);
  if (batch.bad_lines > static_cast<int64_t>(batch.faults.size())) {
    Warn(input_name + ": and " + std::to_string(batch.bad_lines - batch.faults.size()) +
         " more bad lines");
  }
  return Fail(std::to_string(batch.bad_lines) +
              (batch.bad_lines == 1 ? " bad line" : " bad lines") + "; nothing imported");
}

// Deletes what this import inserted, newest first. Answers how many could
// not be deleted.
size_t Undo(UtilityFile& records, const std::vector<int32_t>& positions, int* last_status) {
  size_t left = 0;
  for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
    const int status = records.DeleteAt(*it);
    if (status != RM_OK) {
      ++left;
      *last_status = status;
    }
  }
  return left;
}

// Inserts one record and learns its position, so that it can be deleted
// again if a later insert fails. A record whose position cannot be learnt is
// deleted at once, while it is still current.
int InsertOne(UtilityFile& records, const ParsedRecord& record, int32_t* position) {
  int status = records.Insert(record.bytes);
  if (status != RM_OK) return status;
  status = records.Position(position);
  if (status != RM_OK) records.DeleteCurrent();
  return status;
}

int FailAndUndo(UtilityFile& records, const ImportOptions& options, const std::string& input_name,
                const ParsedRecord& record, int status, const std::vector<int32_t>& positions) {
  Warn(input_name + ": line " + std::to_string(record.line) +
       ": cannot insert: " + StatusText(status));
  int undo_status = RM_OK;
  const size_t left = Undo(records, positions, &undo_status);
  if (left > 0) {
    return FailStatus(std::to_string(left) + " of the " + std::to_string(positions.size()) +
                          " records this import inserted into " + options.file +
                          " could not be removed again",
                      undo_status);
  }
  return Fail("nothing imported; the " + std::to_string(positions.size()) +
              " records inserted before line " + std::to_string(record.line) +
              " were removed again");
}

int InsertAll(UtilityFile& records, const ImportOptions& options, const std::string& input_name,
              const ParsedBatch& batch) {
  Progress progress("importing", static_cast<int64_t>(batch.records.size()));
  std::vector<int32_t> positions;
  positions.reserve(batch.records.size());
  for (const ParsedRecord& record : batch.records) {
    int32_t position = 0;
    const int status = InsertOne(records, record, &position);
    if (status != RM_OK) {
      return FailAndUndo(records, options, input_name, record, status, positions);
    }
    positions.push_back(position);
    progress.Advance();
  }
  std::cout << "imported " << positions.size() << (positions.size() == 1 ? " record" : " records")
            << " into " << options.file << "\n";
  return kExitOk;
}

}  // namespace

int RunImport(const ImportOptions& options) {
  TextFormat format{};
  const Outcome known = ParseTextFormat(options.format, &format);
  if (!known.ok()) return Fail(known.message());
  UtilityFile records;
  FileInfo info;
  const Outcome opened = OpenWithInfo(options.file, RM_MODE_NORMAL, &records, &info);
  if (!opened.ok()) return Fail(opened.message());

  const RecordCodec codec(info.description, options.raw);
  const bool from_stdin = options.input.empty() || options.input == "-";
  const std::string input_name = from_stdin ? "<stdin>" : options.input;
  ParsedBatch batch;
  if (!ReadBatch(options, codec, format, &batch)) {
    return Fail("cannot read " + input_name + ": " + std::strerror(errno));
  }
  if (batch.bad_lines > 0) return ReportBadLines(input_name, batch);
  return InsertAll(records, options, input_name, batch);
}

}  // namespace recfile::tools
