// link_info.h - what the utility says of a server link (rmadmin.h): the
// server file it names, or why it is refused.
#ifndef RECFILE_TOOLS_LINK_INFO_H
#define RECFILE_TOOLS_LINK_INFO_H

#include <string>

namespace recfile::tools {

struct LinkInfo {
  std::string target;             // the server file; empty when none is followed
  const char* refusal = nullptr;  // why a link is not followed, worded to follow "the link"
};

// What is at `path`: a link that is followed, a refused one, or neither
// (both members empty).
LinkInfo LookAtLink(const std::string& path);

// Whether `name` is a path on this machine's disk, not a server file's
// ("pg:", "postgresql://", "postgres://") or a memory file's ("mem:") name.
bool IsLocalPath(const std::string& name);

}  // namespace recfile::tools

#endif  // RECFILE_TOOLS_LINK_INFO_H
