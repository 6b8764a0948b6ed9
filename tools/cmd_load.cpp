// cmd_load.cpp - `recfile load FILE [INPUT] [--replace]`: FILE made from a
// dump (dump_format.h). All or nothing: the whole stream is checked first,
// the records are inserted into a file in memory, in one transaction, and
// that file is copied to FILE as a new file put in place only once it is
// complete, so that a failure leaves no FILE, or the replaced one as it was.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "commands.h"
#include "dump_format.h"
#include "failure.h"
#include "insert_records.h"
#include "make_file.h"
#include "quiet.h"
#include "rmadmin.h"
#include "utility_file.h"

namespace recfile::tools {
namespace {

// Where the records are gathered and checked against the keys before FILE
// is made: a file in this process's memory.
constexpr const char* kStaged = "mem:recfile-load-staged";

struct Dump {
  Description description;
  ParsedBatch batch;
};

// Splits off the last line that is not blank.
std::string TakeLastLine(std::string* text) {
  size_t end = text->find_last_not_of(" \t\r\n");
  if (end == std::string::npos) {
    text->clear();
    return "";
  }
  const size_t start = text->find_last_of('\n', end);
  const size_t from = start == std::string::npos ? 0 : start + 1;
  std::string line = text->substr(from, end + 1 - from);
  text->erase(from);
  return line;
}

// Reads and checks the whole dump; a failure names the input and the line.
int ReadDump(std::istream& in, const std::string& input_name, Dump* dump) {
  std::string header;
  std::getline(in, header);
  if (in.bad()) {
    return FailWith(kExitCannotOpen, "cannot read " + input_name + ": " + std::strerror(errno));
  }
  const Outcome described = ParseDumpHeader(header, &dump->description);
  if (!described.ok()) return Fail(input_name + ": line 1: " + described.message());
  std::ostringstream rest;
  rest << in.rdbuf();
  if (in.bad()) return Fail("cannot read " + input_name + ": " + std::strerror(errno));
  std::string lines = rest.str();
  int64_t promised = 0;
  const Outcome ended = ParseDumpTrailer(TakeLastLine(&lines), &promised);
  if (!ended.ok()) return Fail(input_name + ": " + ended.message());
  std::istringstream records(lines);
  dump->batch =
      ReadRecords(records, TextFormat::kJsonLines, RecordCodec(dump->description, true), 2);
  if (dump->batch.bad_lines > 0) return ReportBadLines(input_name, dump->batch);
  const auto held = static_cast<int64_t>(dump->batch.records.size());
  if (held != promised) {
    return Fail(input_name + ": the dump's last line counts " + std::to_string(promised) +
                " records, but it holds " + std::to_string(held));
  }
  return kExitOk;
}

int ReadDumpFrom(const LoadOptions& options, const std::string& input_name, Dump* dump) {
  if (options.input.empty() || options.input == "-") return ReadDump(std::cin, input_name, dump);
  std::ifstream in(options.input, std::ios::binary);
  if (!in) {
    return FailWith(kExitCannotOpen, "cannot read " + input_name + ": " + std::strerror(errno));
  }
  return ReadDump(in, input_name, dump);
}

// Inserts the dump's records into the staged file, where the keys check
// them (a duplicate on a unique key fails here, naming its line).
int Stage(const std::string& input_name, const Dump& dump) {
  const Outcome made = MakeRecordFile(kStaged, dump.description, true);
  if (!made.ok()) return Fail(made);
  UtilityFile staged;
  const int status = staged.Open(kStaged, RM_MODE_NORMAL);
  if (status != RM_OK) return Fail(OpenFailure(kStaged, status));
  return InsertAll(staged, input_name, dump.batch);
}

}  // namespace

int RunLoad(const LoadOptions& options) {
  if (!FileNameFits(options.file)) {
    return Fail(options.file + ": a file name must be shorter than " +
                std::to_string(RM_KEYBUF_SIZE) + " bytes");
  }
  const Outcome folder = NotAFolder(options.file);
  if (!folder.ok()) return Fail(folder);
  struct stat st;
  if (!options.replace && ::lstat(options.file.c_str(), &st) == 0) {
    return Fail("not loading into " + options.file + ": it exists; add --replace to replace it");
  }
  const bool from_stdin = options.input.empty() || options.input == "-";
  const std::string input_name = from_stdin ? "<stdin>" : options.input;
  Dump dump;
  int exit_code = ReadDumpFrom(options, input_name, &dump);
  if (exit_code == kExitOk) exit_code = Stage(input_name, dump);
  if (exit_code != kExitOk) return exit_code;
  const unsigned flags = options.replace ? RM_COPY_REPLACE : 0u;
  const int status = rm_copy_file(kStaged, options.file.c_str(), flags, nullptr);
  if (status != RM_OK) {
    return FailWith(ExitCodeForOpen(status), "cannot load into " + options.file + ": " +
                                                 OpenStatusText(options.file, status));
  }
  if (!Quiet()) {
    const size_t loaded = dump.batch.records.size();
    std::cout << "loaded " << loaded << (loaded == 1 ? " record" : " records") << " into "
              << options.file << "\n";
  }
  return kExitOk;
}

}  // namespace recfile::tools
