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
#include "insert_records.h"
#include "quiet.h"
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

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// When INPUT's name says one format and --format another, the bad lines
// alone do not say why every line is bad.
void HintAtFormat(const std::string& input, TextFormat format) {
  if (format == TextFormat::kJsonLines && EndsWith(input, ".csv")) {
    Warn(input + " ends in .csv but --format is jsonl; add --format csv");
  }
  if (format == TextFormat::kCsv) {
    for (const char* end : {".jsonl", ".json"}) {
      if (EndsWith(input, end)) {
        Warn(input + " ends in " + end + " but --format is csv; add --format jsonl");
        return;
      }
    }
  }
}

}  // namespace

int RunImport(const ImportOptions& options) {
  TextFormat format{};
  const Outcome known = ParseTextFormat(options.format, &format);
  if (!known.ok()) return Fail(known.message());
  UtilityFile records;
  FileInfo info;
  const Outcome opened = OpenWithInfo(options.file, RM_MODE_NORMAL, &records, &info);
  if (!opened.ok()) return Fail(opened);

  const RecordCodec codec(info.description, options.raw);
  const bool from_stdin = options.input.empty() || options.input == "-";
  const std::string input_name = from_stdin ? "<stdin>" : options.input;
  ParsedBatch batch;
  if (!ReadBatch(options, codec, format, &batch)) {
    return FailWith(from_stdin ? kExitFailure : kExitCannotOpen,
                    "cannot read " + input_name + ": " + std::strerror(errno));
  }
  if (batch.bad_lines > 0) {
    const int failed = ReportBadLines(input_name, batch);
    if (!from_stdin) HintAtFormat(options.input, format);
    return failed;
  }
  const int inserted = InsertAll(records, input_name, batch);
  if (inserted == kExitOk && !Quiet()) {
    std::cout << "imported " << batch.records.size()
              << (batch.records.size() == 1 ? " record" : " records") << " into " << options.file
              << "\n";
  }
  return inserted;
}

}  // namespace recfile::tools
