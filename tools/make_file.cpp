// make_file.cpp - RM_OP_CREATE from a description, then the description.
#include "make_file.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "failure.h"
#include "layout_codec.h"
#include "link_info.h"
#include "rmadmin.h"
#include "utility_file.h"

namespace recfile::tools {
namespace {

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

Outcome MakeRecordFile(const std::string& path, const Description& description, bool replace) {
  if (!FileNameFits(path)) {
    return Outcome::Error(path + ": a file name must be shorter than " +
                          std::to_string(RM_KEYBUF_SIZE) + " bytes");
  }
  const Outcome folder = NotAFolder(path);
  if (!folder.ok()) return folder;
  const int status = CreateFile(path, description, replace);
  if (status != RM_OK) {
    return Outcome::Error("cannot create " + path + ": " + OpenStatusText(path, status),
                          ExitCodeForOpen(status));
  }
  // describe and export need the fields; a file without them would only
  // half exist, so a local one goes again. A server or memory name, or a
  // link, names nothing on this disk to remove (a local file that merely
  // bears such a name is not the one made).
  const std::string stored_text = DescriptionText(description);
  const int stored = rm_write_description(path.c_str(), stored_text.data(), stored_text.size());
  if (stored != RM_OK) {
    if (IsLocalPath(path) && LookAtLink(path).target.empty()) std::remove(path.c_str());
    return Outcome::Error("cannot store the description in " + path + ": " + StatusText(stored));
  }
  return Outcome::Ok();
}

}  // namespace recfile::tools
