// cmd_create.cpp - `recfile create FILE DESC.json|- [--replace]`.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "commands.h"
#include "description.h"
#include "failure.h"
#include "make_file.h"

namespace recfile::tools {
namespace {

bool ReadAll(std::istream& in, std::string* text) {
  std::ostringstream content;
  content << in.rdbuf();
  *text = content.str();
  return !in.bad();
}

// "-" is standard input, so a description can come from a pipe or a
// here-document without a file of its own.
bool ReadDescriptionText(const std::string& path, std::string* text) {
  if (path == "-") return ReadAll(std::cin, text);
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  return ReadAll(in, text);
}

}  // namespace

int RunCreate(const CreateOptions& options) {
  std::string text;
  const std::string source = options.description == "-" ? "stdin" : options.description;
  if (!ReadDescriptionText(options.description, &text)) {
    return Fail("cannot read " + source + ": " + std::strerror(errno));
  }
  Description description;
  const Outcome parsed = ParseDescription(text, &description);
  if (!parsed.ok()) return Fail(source + ": " + parsed.message());
  const Outcome made = MakeRecordFile(options.file, description, options.replace);
  return made.ok() ? kExitOk : Fail(made);
}

}  // namespace recfile::tools
