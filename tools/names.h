// names.h - the names the utility's JSON and output use for key types, key
// flags and file flags, and the codes they stand for.
#ifndef RECFILE_TOOLS_NAMES_H
#define RECFILE_TOOLS_NAMES_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace recfile::tools {

// Key types ("string", "integer", ... "autoincrement") <-> RM_TYPE_*.
std::optional<uint8_t> TypeFromName(const std::string& name);
// The name of a type code; nullptr for a code without one.
const char* TypeName(uint8_t type);
// "string, integer, ..." for messages.
std::string TypeNameList();

// Key segment flags ("duplicates", "modifiable", "descending", "nocase")
// <-> RM_KEY_*. The segmented bit has no name: it follows from a key's
// number of segments.
std::optional<uint16_t> KeyFlagFromName(const std::string& name);
std::string KeyFlagNameList();
// The names of the named bits set in `flags`, in a fixed order; bits
// without a name (other than the segmented bit) are left in *unnamed.
std::vector<std::string> KeyFlagNames(uint16_t flags, uint16_t* unnamed);

// File flags ("nosync", "sync_data_only") <-> bits.
std::optional<uint16_t> FileFlagFromName(const std::string& name);
std::string FileFlagNameList();
std::vector<std::string> FileFlagNames(uint16_t flags, uint16_t* unnamed);

}  // namespace recfile::tools

#endif  // RECFILE_TOOLS_NAMES_H
