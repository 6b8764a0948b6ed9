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
    {FileAccess::kRead, On::kSchema, "USAGE"},     {FileAccess::kRead, On::kFiles, "SELECT"},
    {FileAccess::kRead, On::kCounts, "SELECT"},    {FileAccess::kRead, On::kTable, "SELECT"},
    {FileAccess::kRead, On::kPositions, "SELECT"}, {FileAccess::kRead, On::kVersions, "SELECT"},
    {FileAccess::kWrite, On::kTable, "INSERT"},    {FileAccess::kWrite, On::kTable, "UPDATE"},
    {FileAccess::kWrite, On::kTable, "DELETE"},    {FileAccess::kWrite, On::kCounts, "INSERT"},
    {FileAccess::kWrite, On::kCounts, "UPDATE"},   {FileAccess::kWrite, On::kCounts, "DELETE"},
    {FileAccess::kWrite, On::kPositions, "USAGE"}, {FileAccess::kWrite, On::kVersions, "USAGE"},
};

constexpr char kFiles[] = "recfile.\"$files\"";
constexpr char kCounts[] = "recfile.\"$counts\"";

// Each relation by its oid, NULL when it is missing (a table missing is
// then a right missing, not an error that ends the open's batch). The
// file's table and sequences are the parameters from $`first` on.
std::string RightsFrom(int first) {
  auto p = [first](int n) { return "$" + std::to_string(first + n) + "::text"; };
  return " FROM (SELECT to_regclass(" + p(0) + ") AS t, to_regclass(" + p(1) +
         ") AS p, to_regclass(" + p(2) +
         ") AS v, to_regclass('recfile.\"$files\"') AS f,"
         " to_regclass('recfile.\"$counts\"') AS c) r";
}

std::string Check(const Right& right, const char* option = "") {
  const std::string p = std::string("'") + right.privilege + option + "'";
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

// Whether the role holds every right `access` needs (`option`: and may
// give it).
std::string Holds(FileAccess access, const char* option = "") {
  std::string all;
  for (const Right& right : kRights) {
    if (right.needed_for > access) continue;
    all += (all.empty() ? "" : " AND ") + Check(right, option);
  }
  return "coalesce(" + all + ", false)";
}

std::string LockIfAllowed(FileAccess access, const char* lock) {
  return "SELECT CASE WHEN " + Holds(access) + " THEN " + lock + "(" + std::to_string(kOpenLock) +
         ", $1::int4) END, " + Holds(FileAccess::kWrite) + RightsFrom(2);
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

// The server answers a grant or revoke of rights the role may not give
// with a warning alone, as if it had worked: asked first.
const std::string kMayGrant =
    "SELECT " + Holds(FileAccess::kWrite, " WITH GRANT OPTION") + RightsFrom(1);

const std::string& OpenLockSql(OpenMode mode) {
  static const std::string read = LockIfAllowed(FileAccess::kRead, "pg_try_advisory_lock_shared");
  static const std::string shared =
      LockIfAllowed(FileAccess::kWrite, "pg_try_advisory_lock_shared");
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
  std::vector<std::string> out = {
      "REVOKE ALL ON TABLE " + names.table + " FROM " + role,
      "REVOKE ALL ON SEQUENCE " + names.positions + ", " + names.versions + " FROM " + role};
  for (const Right& right : kRights) {
    if (right.needed_for > access) continue;
    out.push_back(std::string("GRANT ") + right.privilege + " ON " + NameOf(right.on, names) +
                  " TO " + role);
  }
  return out;
}

}  // namespace postgres
}  // namespace recfile
