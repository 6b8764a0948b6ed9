// index_damage.cpp - direct LMDB surgery on a record file.
#include "index_damage.h"

#include <lmdb.h>

#include <filesystem>

namespace {

// An environment opened on the file itself (no lock-file directory), closed
// when it goes.
class Environment {
 public:
  // The first failing call keeps its code in rc and the later steps are skipped. Callers must
  // check ok() before using get().
  Environment(const std::string& path, std::string* error) {
    int rc = mdb_env_create(&env_);
    // The map must cover the whole file; leave room for the commit.
    const auto size = std::filesystem::file_size(path);
    // Twice the file size plus 64 MiB: a 10 MiB file gets a map of 84 MiB.
    if (rc == 0) rc = mdb_env_set_mapsize(env_, static_cast<size_t>(size) * 2 + (64u << 20));
    // LMDB opens named tables only if this is set before mdb_env_open.
    if (rc == 0) rc = mdb_env_set_maxdbs(env_, 256);
    if (rc == 0) rc = mdb_env_open(env_, path.c_str(), MDB_NOSUBDIR, 0644);
    if (rc != 0) *error = path + ": " + mdb_strerror(rc);
    ok_ = rc == 0;
  }
  // LMDB wants the handle closed even when mdb_env_open failed, so ok_ is not consulted.
  ~Environment() { mdb_env_close(env_); }
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  bool ok() const { return ok_; }
  MDB_env* get() const { return env_; }

 private:
  MDB_env* env_ = nullptr;
  bool ok_ = false;
};

}  // namespace

// LMDB keeps the names of its tables as keys in the unnamed main table, which is what the cursor
// walks.
std::vector<std::string> ListTables(const std::string& path, std::string* error) {
  std::vector<std::string> names;
  Environment env(path, error);
  if (!env.ok()) return names;
  MDB_txn* txn = nullptr;
  MDB_dbi main_table = 0;
  MDB_cursor* cursor = nullptr;
  int rc = mdb_txn_begin(env.get(), nullptr, MDB_RDONLY, &txn);
  if (rc == 0) rc = mdb_dbi_open(txn, nullptr, 0, &main_table);
  if (rc == 0) rc = mdb_cursor_open(txn, main_table, &cursor);
  MDB_val key{}, value{};
  while (rc == 0 && mdb_cursor_get(cursor, &key, &value, MDB_NEXT) == 0) {
    // The key points into the map and has no terminator, so it is copied by size before the
    // transaction ends.
    names.emplace_back(static_cast<const char*>(key.mv_data), key.mv_size);
  }
  if (rc != 0) *error = mdb_strerror(rc);
  if (cursor != nullptr) mdb_cursor_close(cursor);
  if (txn != nullptr) mdb_txn_abort(txn);
  return names;
}

bool DeleteFirstEntry(const std::string& path, const std::string& table, std::string* error) {
  Environment env(path, error);
  if (!env.ok()) return false;
  MDB_txn* txn = nullptr;
  MDB_dbi dbi = 0;
  MDB_cursor* cursor = nullptr;
  MDB_val key{}, value{};
  int rc = mdb_txn_begin(env.get(), nullptr, 0, &txn);
  if (rc == 0) rc = mdb_dbi_open(txn, table.c_str(), 0, &dbi);
  if (rc == 0) rc = mdb_cursor_open(txn, dbi, &cursor);
  // An empty table gives MDB_NOTFOUND here, so the function returns false with a message.
  if (rc == 0) rc = mdb_cursor_get(cursor, &key, &value, MDB_FIRST);
  if (rc == 0) rc = mdb_cursor_del(cursor, 0);
  // In a write transaction the cursor must be closed while the transaction is still live.
  if (cursor != nullptr) mdb_cursor_close(cursor);
  if (rc == 0) {
    // A commit frees the transaction even when it fails, so no abort may follow it.
    rc = mdb_txn_commit(txn);
  } else if (txn != nullptr) {
    mdb_txn_abort(txn);
  }
  if (rc != 0) *error = path + ": table " + table + ": " + mdb_strerror(rc);
  return rc == 0;
}
