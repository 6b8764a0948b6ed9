// names.cpp - name tables for key types and flags.
#include "names.h"

#include <iterator>

#include "rmcall.h"

namespace recfile::tools {
namespace {

struct TypeEntry {
  const char* name;
  uint8_t code;
};

// One row serves both directions, TypeFromName and TypeName. The order of the rows is the order of
// the names in TypeNameList.
constexpr TypeEntry kTypes[] = {
    {"string", RM_TYPE_STRING},         {"integer", RM_TYPE_INTEGER},
    {"float", RM_TYPE_FLOAT},           {"lstring", RM_TYPE_LSTRING},
    {"zstring", RM_TYPE_ZSTRING},       {"unsigned", RM_TYPE_UNSIGNED},
    {"autoincrement", RM_TYPE_AUTOINC},
};

struct FlagEntry {
  const char* name;
  uint16_t bit;
};

// Row order also fixes the order of the names KeyFlagNames returns.
constexpr FlagEntry kKeyFlags[] = {
    {"duplicates", RM_KEY_DUPLICATES},
    {"modifiable", RM_KEY_MODIFIABLE},
    {"descending", RM_KEY_DESCENDING},
    {"nocase", RM_KEY_NOCASE},
};

constexpr FlagEntry kFileFlags[] = {
    {"nosync", RM_FILE_NOSYNC},
    {"sync_data_only", RM_FILE_SYNC_DATA_ONLY},
};

// Works on any table whose entries have a `name`, so types and flags share it.
template <typename Table>
std::string NameList(const Table& table) {
  std::string list;
  for (const auto& entry : table) {
    if (!list.empty()) list += ", ";
    list += entry.name;
  }
  return list;
}

// The comparison is exact and case-sensitive: "Nosync" finds nothing.
template <typename Table>
std::optional<uint16_t> BitFromName(const Table& table, const std::string& name) {
  for (const auto& entry : table) {
    if (name == entry.name) return entry.bit;
  }
  return std::nullopt;
}

// Each named bit is cleared from the local copy of `flags` once its name is listed, so what
// remains is exactly the bits without a name. `unnamed` may be null when the caller has no use for
// them.
template <typename Table>
std::vector<std::string> BitNames(const Table& table, uint16_t flags, uint16_t* unnamed) {
  std::vector<std::string> names;
  for (const auto& entry : table) {
    if (flags & entry.bit) {
      names.emplace_back(entry.name);
      flags = static_cast<uint16_t>(flags & ~entry.bit);
    }
  }
  if (unnamed != nullptr) *unnamed = flags;
  return names;
}

}  // namespace

std::optional<uint8_t> TypeFromName(const std::string& name) {
  for (const auto& entry : kTypes) {
    if (name == entry.name) return entry.code;
  }
  return std::nullopt;
}

// The result points to a string literal and stays valid for the whole run.
const char* TypeName(uint8_t type) {
  for (const auto& entry : kTypes) {
    if (type == entry.code) return entry.name;
  }
  return nullptr;
}

std::string TypeNameList() { return NameList(kTypes); }

std::optional<uint16_t> KeyFlagFromName(const std::string& name) {
  return BitFromName(kKeyFlags, name);
}

std::string KeyFlagNameList() { return NameList(kKeyFlags); }

std::vector<std::string> KeyFlagNames(uint16_t flags, uint16_t* unnamed) {
  // Masked out first, or every key of several segments would report a leftover bit.
  return BitNames(kKeyFlags, static_cast<uint16_t>(flags & ~RM_KEY_SEGMENTED), unnamed);
}

std::optional<uint16_t> FileFlagFromName(const std::string& name) {
  return BitFromName(kFileFlags, name);
}

std::string FileFlagNameList() { return NameList(kFileFlags); }

std::vector<std::string> FileFlagNames(uint16_t flags, uint16_t* unnamed) {
  return BitNames(kFileFlags, flags, unnamed);
}

}  // namespace recfile::tools
