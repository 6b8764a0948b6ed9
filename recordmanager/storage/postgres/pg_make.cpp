// pg_make.cpp - the catalog, and the tables of one file.
#include "pg_make.h"

namespace recfile {
namespace postgres {

int16_t RunAll(Conn& conn, const std::vector<std::string>& statements) {
  std::vector<Query> batch;
  for (const std::string& s : statements) batch.push_back(Query{"", &s, {}});
  std::vector<Result> results;
  return conn.Run(batch, &results);
}

int16_t KeepCounts(Conn& conn, const FileSql& sql, bool counts_table) {
  std::vector<Query> batch;
  std::vector<Result> results;
  int16_t status = RM_OK;
  if (counts_table) {
    batch = {Query{"", &sql.has_counts, {}}};
    if ((status = conn.Run(batch, &results)) != RM_OK) return status;
    if (results[0].GetBool(0, 0)) return RM_OK;
  }
  // The count is made from the table while no change of the file runs:
  // the writer lock (the table's, as a transaction across calls takes it)
  // waits for changes under way and keeps new ones out until the count is
  // in.
  batch = {Query{"", &kBeginChange, {}},         Query{"", &kLockCatalog, {}},
           Query{"", &kMakeCounts, {}},          Query{"", &sql.lock_writer, {}},
           Query{"", &sql.count_from_table, {}}, Query{"", &kCommit, {}}};
  status = conn.Run(batch, &results);
  if (status != RM_OK && conn.Connected()) {
    Result r;
    conn.Run1(Query{"", &kRollback, {}}, &r);
  }
  return status;
}

int16_t MakeFile(Conn& conn, const std::string& file, const std::string& definition,
                 const FileShape& shape, bool replace, FileSql* sql) {
  const std::string quoted = conn.QuoteIdentifier(file);
  if (quoted.empty()) return RM_INVALID_FILENAME;
  // Creates take turns, so that two first creates do not both make the
  // catalog and a replace sees no file half made.
  std::vector<Query> batch = {Query{"", &kLockCatalog, {}}, Query{"", &kCatalogExists, {}},
                              Query{"", &kCountsExist, {}}};
  std::vector<Result> results;
  int16_t status = conn.Run(batch, &results);
  if (status != RM_OK) return status;
  if (!results[1].GetBool(0, 0)) {
    status = RunAll(conn, {kMakeCatalog[0], kMakeCatalog[1]});
    if (status != RM_OK) return status;
  }
  // A catalog made before the counts were kept gains their table.
  if (!results[2].GetBool(0, 0)) {
    status = RunAll(conn, {kMakeCounts});
    if (status != RM_OK) return status;
  }
  Result r;
  status = conn.Run1(Query{"", &kFileByName, {Blob(file)}}, &r);
  if (status != RM_OK) return status;
  if (r.rows() > 0) {
    if (!replace) return RM_FILE_EXISTS;
    const int32_t old_id = static_cast<int32_t>(r.GetInt(0, 0));
    Result locked;
    status = conn.Run1(Query{"", &kTryLockForReplace, {Int4(old_id)}}, &locked);
    if (status != RM_OK) return status;
    if (!locked.GetBool(0, 0)) return RM_FILE_LOCKED;
    FileSql old;
    BuildFileSql(quoted, old_id, shape, &old);
    std::vector<Query> drop;
    for (const std::string& s : old.drop) drop.push_back(Query{"", &s, {}});
    drop.push_back(Query{"", &kDeleteFile, {Int4(old_id)}});
    status = conn.Run(drop, &results);
    if (status != RM_OK) return status;
  }
  const std::string shape_bytes = ShapeBytes(shape);
  status = conn.Run1(Query{"",
                           &kAddFile,
                           {Blob(file), Blob(definition), Int4(shape.record_length),
                            Int4(shape.keys), Blob(shape_bytes)}},
                     &r);
  if (status != RM_OK) return status;
  BuildFileSql(quoted, static_cast<int32_t>(r.GetInt(0, 0)), shape, sql);
  status = RunAll(conn, sql->create);
  // A table of that name that is no record file of ours.
  return status;
}

}  // namespace postgres
}  // namespace recfile
