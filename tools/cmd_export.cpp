// cmd_export.cpp - `recfile export FILE [--key N] [--format jsonl|csv]
// [--salvage]`: every record in the order of key N, one per line on stdout.
#include <iostream>

#include "commands.h"
#include "failure.h"
#include "file_info.h"
#include "progress.h"
#include "record_codec.h"
#include "records_io.h"
#include "salvage.h"

namespace recfile::tools {
namespace {

// Walks key options.key of `records` from its first record to its last,
// writing each; messages name options.file.
int WriteAll(UtilityFile& records, const FileInfo& info, const ExportOptions& options,
             RecordWriter& writer, int64_t* count) {
  Progress progress("exporting", info.stats.records);
  int64_t& number = *count = 0;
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

// Where a salvaging export keeps the records it could read: a copy in this
// process's memory, whose indexes are built anew, so that the export can
// walk a key as usual.
constexpr const char* kSalvaged = "mem:recfile-export-salvaged";

// Exports the file named `name`, which is options.file or its salvaged copy.
int ExportFrom(const std::string& name, const ExportOptions& options) {
  UtilityFile records;
  FileInfo info;
  const Outcome opened = OpenWithInfo(name, RM_MODE_READONLY, &records, &info);
  if (!opened.ok()) return Fail(opened);
  int64_t count = 0;
  const int exit_code = WriteRecords(records, info, options, std::cout, &count);
  std::cout.flush();
  if (exit_code == kExitOk && !std::cout) return Fail("cannot write the exported records");
  return exit_code;
}

}  // namespace

int WriteRecords(UtilityFile& records, const FileInfo& info, const ExportOptions& options,
                 std::ostream& out, int64_t* count) {
  TextFormat format{};
  const Outcome known = ParseTextFormat(options.format, &format);
  if (!known.ok()) return Fail(known.message());
  const RecordCodec codec(info.description, options.raw);
  std::unique_ptr<RecordWriter> writer = MakeRecordWriter(format, codec, out);
  return WriteAll(records, info, options, *writer, count);
}

int RunExport(const ExportOptions& options) {
  if (!options.salvage) return ExportFrom(options.file, options);
  const int salvaged = Salvage(options.file, kSalvaged, true);
  if (salvaged != kExitOk && salvaged != kExitDamaged) return salvaged;
  const int exported = ExportFrom(kSalvaged, options);
  return exported != kExitOk ? exported : salvaged;
}

}  // namespace recfile::tools
