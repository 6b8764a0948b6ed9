// commands.h - the utility's subcommands. Each answers the process's exit
// code: kExitOk, or after reporting on stderr one of the failure codes of
// failure.h.
#ifndef RECFILE_TOOLS_COMMANDS_H
#define RECFILE_TOOLS_COMMANDS_H

#include <cstdint>
#include <ostream>
#include <string>

#include "file_info.h"

namespace recfile::tools {

struct CreateOptions {
  std::string file;
  std::string description;  // path of the JSON description
  bool replace = false;
};
int RunCreate(const CreateOptions& options);

int RunDescribe(const std::string& file);

struct StatOptions {
  std::string file;
  bool json = false;
};
int RunStat(const StatOptions& options);

struct ExportOptions {
  std::string file;
  int16_t key = 0;
  std::string format = "jsonl";
  bool raw = false;      // whole records as base64, whatever the fields
  bool salvage = false;  // every readable record, leaving damaged ones out
};
int RunExport(const ExportOptions& options);

// Writes every record of the open `records` along options.key to `out`,
// as export does; messages name options.file. *count: the records written.
int WriteRecords(UtilityFile& records, const FileInfo& info, const ExportOptions& options,
                 std::ostream& out, int64_t* count);

// `recfile dump FILE [OUTPUT]`: the description and every record in one
// stream (dump_format.h).
struct DumpOptions {
  std::string file;
  std::string output;  // empty or "-": standard output
};
int RunDump(const DumpOptions& options);

// `recfile load FILE [INPUT] [--replace]`: FILE made from a dump, all or
// nothing.
struct LoadOptions {
  std::string file;
  std::string input;  // empty or "-": standard input
  bool replace = false;
};
int RunLoad(const LoadOptions& options);

struct ImportOptions {
  std::string file;
  std::string input;  // empty or "-": standard input
  std::string format = "jsonl";
  bool raw = false;
};
int RunImport(const ImportOptions& options);

int RunCheck(const std::string& file);

struct CheckFindings {
  size_t problems = 0;
  int64_t records = 0;
};
// Checks `file` (rm_check_file), printing its problems on stdout when
// `list`. Answers kExitOk for a consistent file, kExitDamaged when the
// check found problems (counted in *found), or a failure's exit code after
// reporting it.
int ExamineFile(const std::string& file, bool list, CheckFindings* found);

struct CompactOptions {
  std::string file;
  std::string destination;
  bool salvage = false;  // copy every readable record of a damaged file
};
int RunCompact(const CompactOptions& options);

// Makes `path` a server link to `target` (rmadmin.h), replacing a link but
// nothing else.
int RunLink(const std::string& path, const std::string& target);

// `recfile grant FILE ROLE read|write|none`.
struct GrantOptions {
  std::string file;
  std::string role;
  std::string access;  // "read", "write" or "none"
};
int RunGrant(const GrantOptions& options);

}  // namespace recfile::tools

#endif  // RECFILE_TOOLS_COMMANDS_H
