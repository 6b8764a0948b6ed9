// pg_engine.cpp - the PostgreSQL engine: files on a server, named by a
// connection and a file name (pg_name.h).
#include <memory>
#include <string>

#include "engines.h"
#include "pg_conn.h"
#include "pg_file.h"
#include "pg_make.h"
#include "pg_name.h"
#include "pg_open.h"
#include "pg_rights.h"
#include "pg_sql.h"

namespace recfile {
namespace postgres {

namespace {

class PgEngine final : public Engine {
 public:
  int16_t Create(const std::string& name, const std::string& definition, const FileShape& shape,
                 bool replace) override {
    if (shape.record_length == 0 || shape.record_length > RM_MAX_RECORD) {
      return RM_INVALID_RECORD_LENGTH;
    }
    if (shape.keys > RM_MAX_KEYS) return RM_NUMBER_OF_KEYS;
    Target target;
    std::string file;
    if (int16_t s = ParseName(name, &target, &file); s != RM_OK) return s;
    Conn conn;
    if (int16_t s = conn.Connect(target); s != RM_OK) return s;
    // The whole create is one transaction: a failed one leaves nothing, a
    // replace is seen all at once.
    Result r;
    int16_t status = conn.Run1(Query{"", &kBeginChange, {}}, &r);
    FileSql sql;
    if (status == RM_OK) status = MakeFile(conn, file, definition, shape, replace, &sql);
    if (status == RM_OK) return conn.Run1(Query{"", &kCommit, {}}, &r);
    return status;  // the connection's end rolls the rest back
  }

  int16_t Open(const std::string& name, OpenMode mode, ShapeOf shape_of,
               std::unique_ptr<StoredFile>* out) override {
    Target target;
    std::string file;
    if (int16_t s = ParseName(name, &target, &file); s != RM_OK) return s;
    return OpenServerFile(target, file, mode, shape_of, out);
  }

  // One transaction: the role's rights on the file are taken and given at
  // once, so that no open meets them half changed.
  int16_t Grant(const std::string& name, const std::string& role, FileAccess access) override {
    Target target;
    std::string file;
    if (int16_t s = ParseName(name, &target, &file); s != RM_OK) return s;
    Conn conn;
    if (int16_t s = conn.Connect(target); s != RM_OK) return s;
    const std::string table = conn.QuoteIdentifier(file);
    const std::string grantee = conn.QuoteIdentifier(role);
    if (table.empty() || grantee.empty()) return RM_INVALID_OPERATION;
    std::vector<Query> look = {Query{"", &kBeginChange, {}}, Query{"", &kFileByName, {Blob(file)}},
                               Query{"", &kRoleExists, {Blob(role)}}};
    std::vector<Result> results;
    if (int16_t s = conn.Run(look, &results); s != RM_OK) return s;
    if (results[1].rows() == 0) return RM_FILE_NOT_FOUND;
    if (!results[2].GetBool(0, 0)) return RM_INVALID_OWNER;
    const int32_t id = static_cast<int32_t>(results[1].GetInt(0, 0));
    const FileRelations names = RelationsOf(table, id);
    Result may;
    if (int16_t s = conn.Run1(
            Query{"", &kMayGrant, {Blob(names.table), Blob(names.positions), Blob(names.versions)}},
            &may);
        s != RM_OK) {
      return s;
    }
    if (!may.GetBool(0, 0)) return RM_ACCESS_DENIED;
    std::vector<std::string> grants = GrantSql(names, grantee, access);
    grants.push_back(kCommit);
    return RunAll(conn, grants);  // a failure is rolled back with the connection's end
  }

  // Begun on the server by its first change or read (pg_open.h).
  int16_t BeginTransaction(std::unique_ptr<Transaction>* out) override {
    *out = std::make_unique<PgTransaction>();
    return RM_OK;
  }
};

}  // namespace

}  // namespace postgres

Engine& PostgresEngine() {
  static postgres::PgEngine* engine = new postgres::PgEngine();
  return *engine;
}

}  // namespace recfile
