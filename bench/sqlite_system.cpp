// sqlite_system.cpp - the SQLite baseline.
//
// Stepping along SurName keeps (surname, rowid) of the current row. SQLite
// 3.40 plans the row-value form `(surname, rowid) > (?, ?)` as a seek on
// surname alone and rescans the rest of the run on every step, so the step
// is written as the two seeks it stands for: the next row of the same
// surname, else the first row of a greater one.
#include "sqlite_system.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace bench {
namespace {

const char* const kSchemaBenchmark =
    "CREATE TABLE customer(number INTEGER NOT NULL, name TEXT NOT NULL, surname TEXT NOT NULL);"
    "CREATE UNIQUE INDEX customer_number ON customer(number);"
    "CREATE INDEX customer_name ON customer(name);"
    "CREATE INDEX customer_surname ON customer(surname);";
const char* const kSchemaDemonstration =
    "CREATE TABLE customer(number INTEGER NOT NULL, name TEXT NOT NULL, surname TEXT NOT NULL);"
    "CREATE INDEX customer_number ON customer(number);"
    "CREATE INDEX customer_name ON customer(name);"
    "CREATE INDEX customer_surname ON customer(surname);";

#define ROW "SELECT rowid, number, name, surname FROM customer "
const char* const kInsert = "INSERT INTO customer(number, name, surname) VALUES(?1, ?2, ?3)";
const char* const kFindNumber = ROW "WHERE number = ?1 ORDER BY rowid LIMIT 1";
const char* const kUpdateName = "UPDATE customer SET name = ?2 WHERE number = ?1";
const char* const kFirst = ROW "ORDER BY surname, rowid LIMIT 1";
const char* const kNext = "SELECT * FROM (" ROW
                          "WHERE surname = ?1 AND rowid > ?2 ORDER BY rowid LIMIT 1) "
                          "UNION ALL SELECT * FROM (" ROW
                          "WHERE surname > ?1 ORDER BY surname, rowid LIMIT 1) "
                          "LIMIT 1";
const char* const kFirstEqual = ROW "WHERE surname = ?1 ORDER BY rowid LIMIT 1";
const char* const kNextEqual = ROW "WHERE surname = ?1 AND rowid > ?2 ORDER BY rowid LIMIT 1";
const char* const kDelete = "DELETE FROM customer WHERE rowid = ?1";
const char* const kDeleteFirst =
    "DELETE FROM customer WHERE rowid = "
    "(SELECT rowid FROM customer ORDER BY surname, rowid LIMIT 1)";
const char* const kCount = "SELECT count(*) FROM customer";
#undef ROW

class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  bool Prepare(sqlite3* db, const char* sql) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "sqlite: %s: %s\n", sql, sqlite3_errmsg(db));
      return false;
    }
    return true;
  }
  void Release() {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

class SqliteSystem : public System {
 public:
  ~SqliteSystem() override { Close(); }

  const char* name() const override { return "SQLite"; }

  bool Create(const std::string& path, Layout layout, Durability d) override {
    for (const std::string& f : Files(path)) std::remove(f.c_str());
    if (!OpenDb(path, d)) return false;
    const char* schema = layout == Layout::kBenchmark ? kSchemaBenchmark : kSchemaDemonstration;
    return Exec(schema) && PrepareAll();
  }

  bool Open(const std::string& path, Layout, Durability d) override {
    return OpenDb(path, d) && PrepareAll();
  }

  void Close() override {
    for (Statement* s : statements()) s->Release();
    if (db_ != nullptr) sqlite3_close(db_);
    db_ = nullptr;
  }

  std::vector<std::string> Files(const std::string& path) const override {
    return {path, path + "-wal", path + "-shm"};
  }

  bool Insert(const Customer& c) override {
    sqlite3_stmt* s = insert_.get();
    sqlite3_bind_int(s, 1, c.Number);
    sqlite3_bind_text(s, 2, c.Name, -1, SQLITE_STATIC);
    sqlite3_bind_text(s, 3, c.SurName, -1, SQLITE_STATIC);
    return Done(s);
  }

  bool FindNumber(int32_t number, Customer* out) override {
    sqlite3_stmt* s = find_number_.get();
    sqlite3_bind_int(s, 1, number);
    return Row(s, out);
  }

  bool UpdateName(int32_t number, const char* name) override {
    sqlite3_stmt* s = update_name_.get();
    sqlite3_bind_int(s, 1, number);
    sqlite3_bind_text(s, 2, name, -1, SQLITE_STATIC);
    return Done(s) && sqlite3_changes(db_) == 1;
  }

  bool First(Customer* out) override { return Row(first_.get(), out); }

  bool Next(Customer* out) override {
    sqlite3_stmt* s = next_.get();
    sqlite3_bind_text(s, 1, current_surname_, -1, SQLITE_STATIC);
    sqlite3_bind_int64(s, 2, current_rowid_);
    return Row(s, out);
  }

  bool FirstEqual(const char* surname, Customer* out) override {
    sqlite3_stmt* s = first_equal_.get();
    sqlite3_bind_text(s, 1, surname, -1, SQLITE_STATIC);
    return Row(s, out);
  }

  bool NextEqual(const char* surname, Customer* out) override {
    sqlite3_stmt* s = next_equal_.get();
    sqlite3_bind_text(s, 1, surname, -1, SQLITE_STATIC);
    sqlite3_bind_int64(s, 2, current_rowid_);
    return Row(s, out);
  }

  bool DeleteCurrent() override {
    sqlite3_stmt* s = delete_.get();
    sqlite3_bind_int64(s, 1, current_rowid_);
    return Done(s) && sqlite3_changes(db_) == 1;
  }

  int64_t Count() override {
    sqlite3_stmt* s = count_.get();
    int64_t n = -1;
    if (sqlite3_step(s) == SQLITE_ROW) n = sqlite3_column_int64(s, 0);
    sqlite3_reset(s);
    return n;
  }

  // SQLite's count(*) walks a whole index, so an expert deletes the first
  // row until there is none rather than counting before every deletion.
  int64_t DeleteAll() override {
    int64_t deleted = 0;
    for (;;) {
      if (!Done(delete_first_.get())) return -1;
      if (sqlite3_changes(db_) == 0) return deleted;
      ++deleted;
    }
  }

 private:
  std::vector<Statement*> statements() {
    return {&insert_,      &find_number_, &update_name_, &first_,        &next_,
            &first_equal_, &next_equal_,  &delete_,      &delete_first_, &count_};
  }

  bool OpenDb(const std::string& path, Durability d) {
    Close();
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      std::fprintf(stderr, "sqlite: cannot open %s\n", path.c_str());
      return false;
    }
    // Another process may be opening the same file (the several-writers
    // mode): a locked database is waited for, not refused. Alone on a
    // file, this never waits.
    sqlite3_busy_timeout(db_, 60000);
    const char* sync = d == Durability::kSynced     ? "PRAGMA synchronous=FULL;"
                       : d == Durability::kOneFlush ? "PRAGMA synchronous=NORMAL;"
                                                    : "PRAGMA synchronous=OFF;";
    // A 64 MiB page cache, as one would give a file of this size; the
    // default 2 MiB would make SQLite read from the OS cache at 1e6.
    return Exec("PRAGMA journal_mode=WAL;") && Exec(sync) && Exec("PRAGMA cache_size=-65536;");
  }

  bool PrepareAll() {
    return insert_.Prepare(db_, kInsert) && find_number_.Prepare(db_, kFindNumber) &&
           update_name_.Prepare(db_, kUpdateName) && first_.Prepare(db_, kFirst) &&
           next_.Prepare(db_, kNext) && first_equal_.Prepare(db_, kFirstEqual) &&
           next_equal_.Prepare(db_, kNextEqual) && delete_.Prepare(db_, kDelete) &&
           delete_first_.Prepare(db_, kDeleteFirst) && count_.Prepare(db_, kCount);
  }

  bool Exec(const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) != SQLITE_OK) {
      std::fprintf(stderr, "sqlite: %s: %s\n", sql, message != nullptr ? message : "?");
      sqlite3_free(message);
      return false;
    }
    return true;
  }

  // Runs a statement that returns no row, then resets it for reuse.
  static bool Done(sqlite3_stmt* s) {
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    return rc == SQLITE_DONE;
  }

  // Runs a statement of the ROW form; on a row, fills *out and remembers
  // the row as the current one.
  bool Row(sqlite3_stmt* s, Customer* out) {
    bool found = sqlite3_step(s) == SQLITE_ROW;
    int64_t rowid = 0;
    if (found) {
      rowid = sqlite3_column_int64(s, 0);
      out->Number = sqlite3_column_int(s, 1);
      SetText(out->Name, reinterpret_cast<const char*>(sqlite3_column_text(s, 2)));
      SetText(out->SurName, reinterpret_cast<const char*>(sqlite3_column_text(s, 3)));
    }
    // The step statement binds current_surname_ as static text: change it
    // only once the statement is reset.
    sqlite3_reset(s);
    if (found) {
      current_rowid_ = rowid;
      std::memcpy(current_surname_, out->SurName, kNameSize);
    }
    return found;
  }

  sqlite3* db_ = nullptr;
  Statement insert_, find_number_, update_name_, first_, next_, first_equal_, next_equal_, delete_,
      delete_first_, count_;
  int64_t current_rowid_ = 0;
  char current_surname_[kNameSize] = {};
};

}  // namespace

std::unique_ptr<System> MakeSqliteSystem() { return std::make_unique<SqliteSystem>(); }

}  // namespace bench
