// cmd_create.cpp - `recfile create FILE DESC.json|- [--replace]`.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "commands.h"
#include "description.h"
#include "failure.h"
#include "layout_codec.h"
#include "link_info.h"
#include "rmadmin.h"
#include "utility_file.h"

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

int CreateFile(const std::string& path, const Description& description, bool replace) {
  std::vector<uint8_t> layout = BuildCreateLayout(description);
  uint8_t position_block[RM_POSBLOCK_SIZE] = {};
  uint8_t name[RM_KEYBUF_SIZE] = {};
  std::memcpy(name, path.data(), path.size());
  auto length = static_cast<int16_t>(layout.size());
  return RMCALL(RM_OP_CREATE, position_block, layout.data(), &length, name,
                replace ? RM_CREATE_REPLACE : RM_CREATE_NO_REPLACE);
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
  if (!FileNameFits(options.file)) {
    return Fail(options.file + ": a file name must be shorter than " +
                std::to_string(RM_KEYBUF_SIZE) + " bytes");
  }
  const int status = CreateFile(options.file, description, options.replace);
  if (status != RM_OK) {
    return Fail("cannot create " + options.file + ": " + OpenStatusText(options.file, status));
  }
  // describe and export need the fields; a file without them would only
  // half exist, so a local one goes again. A server or memory name, or a
  // link, names nothing on this disk to remove (a local file that merely
  // bears such a name is not the one made).
  const std::string stored_text = DescriptionText(description);
  const int stored =
      rm_write_description(options.file.c_str(), stored_text.data(), stored_text.size());
  if (stored != RM_OK) {
    if (IsLocalPath(options.file) && LookAtLink(options.file).target.empty()) {
      std::remove(options.file.c_str());
    }
    return FailStatus("cannot store the description in " + options.file, stored);
  }
  return kExitOk;
}

}  // namespace recfile::tools
