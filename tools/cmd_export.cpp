// cmd_export.cpp - `recfile export FILE [--key N] [--format jsonl|csv]`:
// every record in the order of key N, one per line on stdout.
#include <iostream>

#include "commands.h"
#include "failure.h"
#include "file_info.h"
#include "progress.h"
#include "record_codec.h"
#include "records_io.h"

namespace recfile::tools {
namespace {

// Walks key `key` from its first record to its last, writing each.
int WriteAll(UtilityFile& records, const FileInfo& info, const ExportOptions& options,
             RecordWriter& writer) {
  Progress progress("exporting", info.stats.records);
  int64_t number = 0;
  int status = records.First(options.key);
  for (; status == RM_OK; status = records.Next(options.key)) {
    ++number;
    const Outcome written = writer.Write(records.record());
    if (!written.ok()) {
      return Fail(options.file + ": record " + std::to_string(number) + " on key " +
                  std::to_string(options.key) + ": " + written.message());
    }
    progress.Advance();
  }
  if (status != RM_END_OF_FILE) {
    return FailStatus("cannot read " + options.file + " on key " + std::to_string(options.key) +
                          " after " + std::to_string(number) + " records",
                      status);
  }
  return kExitOk;
}

}  // namespace

int RunExport(const ExportOptions& options) {
  TextFormat format{};
  const Outcome known = ParseTextFormat(options.format, &format);
  if (!known.ok()) return Fail(known.message());
  UtilityFile records;
  FileInfo info;
  const Outcome opened = OpenWithInfo(options.file, RM_MODE_READONLY, &records, &info);
  if (!opened.ok()) return Fail(opened.message());

  const RecordCodec codec(info.description, options.raw);
  std::unique_ptr<RecordWriter> writer = MakeRecordWriter(format, codec, std::cout);
  const int exit_code = WriteAll(records, info, options, *writer);
  std::cout.flush();
  if (exit_code == kExitOk && !std::cout) return Fail("cannot write the exported records");
  return exit_code;
}

}  // namespace recfile::tools
