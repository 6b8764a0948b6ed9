// command_line.h - the words of a command line that the parser would only
// answer "A subcommand is required" for: an unknown subcommand, or an
// option before the subcommand that the program does not have.
#ifndef RECFILE_TOOLS_COMMAND_LINE_H
#define RECFILE_TOOLS_COMMAND_LINE_H

#include <string>
#include <vector>

namespace recfile::tools {

// The first word before the subcommand of `words` (the arguments after the
// program's name) that is neither one of `subcommands` nor one of
// `options`, as a message naming it: "unknown subcommand \"stats\" (did
// you mean stat?)", "unknown option --bogus". Empty when there is none.
std::string UnknownWord(const std::vector<std::string>& words,
                        const std::vector<std::string>& subcommands,
                        const std::vector<std::string>& options);

// Of `candidates`, the one within two edits of `word` that is closest, or
// empty when none is that close.
std::string NearestWord(const std::string& word, const std::vector<std::string>& candidates);

}  // namespace recfile::tools

#endif  // RECFILE_TOOLS_COMMAND_LINE_H
