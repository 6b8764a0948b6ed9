// failure.h - how the utility reports a failure: one line on stderr,
// "recfile: ...", and an exit code.
#ifndef RECFILE_TOOLS_FAILURE_H
#define RECFILE_TOOLS_FAILURE_H

#include <string>

#include "outcome.h"

namespace recfile::tools {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;     // the work failed: bad input, a status, a refused change
constexpr int kExitUsage = 2;       // the command line was wrong
constexpr int kExitCannotOpen = 3;  // no such file, no permission, no record file, a folder
constexpr int kExitDamaged = 4;     // check found damage, or salvage left records out

// kExitCannotOpen for the statuses that say a file could not be opened as a
// record file at all, kExitFailure for every other.
int ExitCodeForOpen(int status);

// A failure to open `path`: "cannot open PATH: status ...", with the exit
// code ExitCodeForOpen gives.
Outcome OpenFailure(const std::string& path, int status);

// Refuses a folder named where a record file belongs, before the record
// manager answers something less plain for it.
Outcome NotAFolder(const std::string& path);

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

// Prints "recfile: <what>" on stderr; answers `exit_code`.
int FailWith(int exit_code, const std::string& what);

// Prints the outcome's message as Fail does; answers its exit code.
int Fail(const Outcome& failed);

// Prints "recfile: <what>" on stderr and carries on.
void Warn(const std::string& what);

// Warn for what is only information (which server file a link stands
// for): left out with --quiet.
void Inform(const std::string& what);

}  // namespace recfile::tools

#endif  // RECFILE_TOOLS_FAILURE_H
