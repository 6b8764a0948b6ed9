// cmd_import.cpp - `recfile import FILE [INPUT]`: records from JSON Lines or
// CSV. All or nothing: every line is checked before the first insert, and
// the inserts are one transaction.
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
#include "rmcall.h"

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

int Transaction(int16_t op) { return RMCALL(op, nullptr, nullptr, nullptr, nullptr, 0); }

// Every insert runs in one transaction: a failed insert aborts it, and a
// killed import leaves nothing of it, so the file is as it was unless the
// whole import is kept by the end.
int InsertAll(UtilityFile& records, const ImportOptions& options, const std::string& input_name,
              const ParsedBatch& batch) {
  Progress progress("importing", static_cast<int64_t>(batch.records.size()));
  int status = Transaction(RM_OP_BEGIN_TRANSACTION);
  if (status != RM_OK) return FailStatus("cannot begin the import's transaction", status);
  size_t inserted = 0;
  for (const ParsedRecord& record : batch.records) {
    status = records.Insert(record.bytes);
    if (status != RM_OK) {
      Transaction(RM_OP_ABORT_TRANSACTION);  // answers 38 when the failure ended it already
      Warn(input_name + ": line " + std::to_string(record.line) +
           ": cannot insert: " + StatusText(status));
      return Fail("nothing imported; the " + std::to_string(inserted) +
                  " records inserted before line " + std::to_string(record.line) +
                  " were dropped with the import's transaction");
    }
    ++inserted;
    progress.Advance();
  }
  status = Transaction(RM_OP_END_TRANSACTION);
  if (status != RM_OK) return FailStatus("nothing imported: the import could not be kept", status);
  std::cout << "imported " << batch.records.size()
            << (batch.records.size() == 1 ? " record" : " records") << " into " << options.file
            << "\n";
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
