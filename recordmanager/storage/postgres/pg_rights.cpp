// pg_rights.cpp - one list of the rights a file needs, read two ways: as
// the check an open makes and as the grants that give them.
#include "pg_rights.h"

namespace recfile {
namespace postgres {

namespace {

// What a right is on. The check names each by a column of its FROM list
// (RightsFrom), a grant by its quoted name.
enum class On : uint8_t { kSchema, kFiles, kCounts, kTable, kPositions, kVersions };

struct Right {
  FileAccess needed_for;
  On on;
  const char* privilege;
};

constexpr Right kRights[] = {
    {FileAccess::kRead, On::kSchema, "USAGE"},        {FileAccess::kRead, On::kFiles, "SELECT"},
    {FileAccess::kRead, On::kCounts, "SELECT"},       {FileAccess::kRead, On::kTable, "SELECT"},
    {FileAccess::kRead, On::kPositions, "SELECT"},    {FileAccess::kRead, On::kVersions, "SELECT"},
    {FileAccess::kWrite, On::kTable, "INSERT"},       {FileAccess::kWrite, On::kTable, "UPDATE"},
    {FileAccess::kWrite, On::kTable, "DELETE"},       {FileAccess::kWrite, On::kCounts, "INSERT"},
    {FileAccess::kWrite, On::kCounts, "UPDATE"},      {FileAccess::kWrite, On::kCounts, "DELETE"},
    {FileAccess::kWrite, On::kPositions, "USAGE"},    {FileAccess::kWrite, On::kVersions, "USAGE"},
};

constexpr char kFiles[] = "recfile.\"$files\"";
constexpr char kCounts[] = "recfile.\"$counts\"";

// Each relation by its oid, NULL when it is missing (a table missing is
// then a right missing, not an error that ends the open's batch).
const std::string kRightsFrom =
    " FROM (SELECT to_regclass($2::text) AS t, to_regclass($3::text) AS p,"
    " to_regclass($4::text) AS v, to_regclass('recfile.\"$files\"') AS f,"
    " to_regclass('recfile.\"$counts\"') AS c) r";

std::string Check(const Right& right) {
  const std::string p = std::string("'") + right.privilege + "'";
  switch (right.on) {
    case On::kSchema:
      return "has_schema_privilege('recfile', " + p + ")";
    case On::kFiles:
      return "has_table_privilege(r.f, " + p + ")";
    case On::kCounts:
      return "has_table_privilege(r.c, " + p + ")";
    case On::kTable:
      return "has_table_privilege(r.t, " + p + ")";
    case On::kPositions:
      return "has_sequence_privilege(r.p, " + p + ")";
    case On::kVersions:
      return "has_sequence_privilege(r.v, " + p + ")";
  }
  return "false";
}

std::string LockIfAllowed(FileAccess access, const char* lock) {
  std::string allowed;
  for (const Right& right : kRights) {
    if (right.needed_for > access) continue;
    allowed += (allowed.empty() ? "" : " AND ") + Check(right);
  }
  return "SELECT CASE WHEN coalesce(" + allowed + ", false) THEN " + lock + "(" +
         std::to_string(kOpenLock) + ", $1::int4) END" + kRightsFrom;
}

std::string NameOf(On on, const FileRelations& names) {
  switch (on) {
    case On::kSchema:
      return "SCHEMA recfile";
    case On::kFiles:
      return std::string("TABLE ") + kFiles;
    case On::kCounts:
      return std::string("TABLE ") + kCounts;
    case On::kTable:
      return "TABLE " + names.table;
    case On::kPositions:
      return "SEQUENCE " + names.positions;
    case On::kVersions:
      return "SEQUENCE " + names.versions;
  }
  return std::string();
}

}  // namespace

const std::string kRoleExists = "SELECT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = $1::text)";

const std::string& OpenLockSql(OpenMode mode) {
  static const std::string read = LockIfAllowed(FileAccess::kRead, "pg_try_advisory_lock_shared");
  static const std::string shared = LockIfAllowed(FileAccess::kWrite, "pg_try_advisory_lock_shared");
  static const std::string exclusive = LockIfAllowed(FileAccess::kWrite, "pg_try_advisory_lock");
  switch (mode) {
    case OpenMode::kReadOnly:
      return read;
    case OpenMode::kShared:
      return shared;
    case OpenMode::kExclusive:
      return exclusive;
  }
  return exclusive;
}

std::vector<std::string> GrantSql(const FileRelations& names, const std::string& role,
                                  FileAccess access) {
  std::vector<std::string> out = {"REVOKE ALL ON TABLE " + names.table + " FROM " + role,
                                  "REVOKE ALL ON SEQUENCE " + names.positions + ", " +
                                      names.versions + " FROM " + role};
  for (const Right& right : kRights) {
    if (right.needed_for > access) continue;
    out.push_back(std::string("GRANT ") + right.privilege + " ON " + NameOf(right.on, names) +
                  " TO " + role);
  }
  return out;
}

}  // namespace postgres
}  // namespace recfile
