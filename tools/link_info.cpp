// link_info.cpp - looking at a path for a server link.
#include "link_info.h"

#include "rmadmin.h"
#include "rmcall.h"
#include "shown_names.h"

namespace recfile::tools {

LinkInfo LookAtLink(const std::string& path) {
  LinkInfo info;
  char target[RM_KEYBUF_SIZE];
  rm_read_link(path.c_str(), target, sizeof target, &info.refusal);
  info.target = target;
  KnowName(info.target);
  return info;
}

bool IsLocalPath(const std::string& name) {
  for (const char* prefix : {"pg:", "postgresql://", "postgres://", "mem:"}) {
    // Matches at position 0 only: "pg:orders" is not local, while "data/pg:orders" is an ordinary
    // path.
    if (name.rfind(prefix, 0) == 0) return false;
  }
  return true;
}

}  // namespace recfile::tools
