// cmd_dump.cpp - `recfile dump FILE [OUTPUT]`: the description and every
// record of FILE in one stream (dump_format.h), for `recfile load`.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>

#include "commands.h"
#include "dump_format.h"
#include "failure.h"
#include "file_info.h"

namespace recfile::tools {
namespace {

int WriteDump(const DumpOptions& options, std::ostream& out) {
  UtilityFile records;
  FileInfo info;
  const Outcome opened = OpenWithInfo(options.file, RM_MODE_READONLY, &records, &info);
  if (!opened.ok()) return Fail(opened);
  out << DumpHeader(info.description) << '\n';
  ExportOptions whole;
  whole.file = options.file;
  whole.raw = true;
  int64_t count = 0;
  const int exit_code = WriteRecords(records, info, whole, out, &count);
  if (exit_code != kExitOk) return exit_code;
  out << DumpTrailer(count) << '\n';
  out.flush();
  return out ? kExitOk : Fail("cannot write the dump of " + options.file);
}

}  // namespace

int RunDump(const DumpOptions& options) {
  if (options.output.empty() || options.output == "-") return WriteDump(options, std::cout);
  std::ofstream out(options.output, std::ios::binary | std::ios::trunc);
  if (!out) {
    return FailWith(kExitCannotOpen,
                    "cannot write " + options.output + ": " + std::strerror(errno));
  }
  const int exit_code = WriteDump(options, out);
  out.close();
  // Half a dump is no dump: load would refuse it, so it goes.
  if (exit_code != kExitOk) std::remove(options.output.c_str());
  return exit_code;
}

}  // namespace recfile::tools
