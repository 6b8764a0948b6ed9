// commands.h - the utility's subcommands. Each answers the process's exit
// code: kExitOk, or kExitFailure after reporting on stderr (failure.h).
#ifndef RECFILE_TOOLS_COMMANDS_H
#define RECFILE_TOOLS_COMMANDS_H

#include <cstdint>
#include <string>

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
  bool raw = false;  // whole records as base64, whatever the fields
};
int RunExport(const ExportOptions& options);

struct ImportOptions {
  std::string file;
  std::string input;  // empty or "-": standard input
  std::string format = "jsonl";
  bool raw = false;
};
int RunImport(const ImportOptions& options);

int RunCheck(const std::string& file);

int RunCompact(const std::string& file, const std::string& destination);

// Makes `path` a server link to `target` (rmadmin.h), replacing a link but
// nothing else.
int RunLink(const std::string& path, const std::string& target);

}  // namespace recfile::tools

#endif  // RECFILE_TOOLS_COMMANDS_H
