// dump_format.h - the one stream `recfile dump` writes and `recfile load`
// reads: a record file's description and all its records, as JSON Lines.
//
//   {"recfile_dump": 1, "description": {...}}    the first line: the format
//                                                version and the description,
//                                                as `recfile describe` gives it
//   {"record": "<base64>"}                        one line per record, whole,
//                                                in the order of key 0
//   {"records": N}                                the last line: how many
//                                                records came before it
//
// Records travel whole, so every byte of them comes back, whatever the
// fields say. The last line tells a complete dump from one cut short at a
// line end.
#ifndef RECFILE_TOOLS_DUMP_FORMAT_H
#define RECFILE_TOOLS_DUMP_FORMAT_H

#include <cstdint>
#include <string>

#include "description.h"
#include "outcome.h"

namespace recfile::tools {

// The version this utility writes and the only one it reads.
constexpr int kDumpVersion = 1;

// The first and last lines, without their line end.
std::string DumpHeader(const Description& description);
std::string DumpTrailer(int64_t records);

// Read them back; fail saying what the line should have been.
Outcome ParseDumpHeader(const std::string& line, Description* description);
Outcome ParseDumpTrailer(const std::string& line, int64_t* records);

}  // namespace recfile::tools

#endif  // RECFILE_TOOLS_DUMP_FORMAT_H
