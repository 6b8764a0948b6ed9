// failure.h - how the utility reports a failure: one line on stderr,
// "recfile: ...", and an exit code.
#ifndef RECFILE_TOOLS_FAILURE_H
#define RECFILE_TOOLS_FAILURE_H

#include <string>

namespace recfile::tools {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // the work failed, or a check found problems
constexpr int kExitUsage = 2;    // the command line was wrong

// "status 12 (File not found)".
std::string StatusText(int status);

// StatusText for a failed open of `path`; a 45 that the file's lock file
// caused (every open, a read-only one too, registers its readers in the
// lock file, name + "-lock") names the lock file. When `path` is a server
// link, the text says which server file failed, or why the link was
// refused.
std::string OpenStatusText(const std::string& path, int status);

// Prints "recfile: <what>" on stderr; answers kExitFailure.
int Fail(const std::string& what);

// Prints "recfile: <what>: status N (message)" on stderr; answers
// kExitFailure.
int FailStatus(const std::string& what, int status);

// Prints "recfile: <what>" on stderr and carries on.
void Warn(const std::string& what);

}  // namespace recfile::tools

#endif  // RECFILE_TOOLS_FAILURE_H
