// pg_sql.cpp - the text of every statement the engine sends.
#include "pg_sql.h"

namespace recfile {
namespace postgres {

const std::string kBeginRead = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";
const std::string kBeginChange = "BEGIN ISOLATION LEVEL READ COMMITTED";
const std::string kCommit = "COMMIT";
const std::string kRollback = "ROLLBACK";
const std::string kSavepoint = "SAVEPOINT recfile_change";
const std::string kReleaseSavepoint = "RELEASE SAVEPOINT recfile_change";
const std::string kRollbackToSavepoint = "ROLLBACK TO SAVEPOINT recfile_change";
const std::string kCatalogExists = "SELECT to_regclass('recfile.\"$files\"') IS NOT NULL";
const std::string kMakeCatalog[2] = {
    "CREATE SCHEMA IF NOT EXISTS recfile",
    "CREATE TABLE IF NOT EXISTS recfile.\"$files\" (id serial PRIMARY KEY,"
    " name text COLLATE \"C\" NOT NULL UNIQUE, definition bytea NOT NULL,"
    " description bytea NOT NULL DEFAULT ''::bytea, record_length int4 NOT NULL,"
    " keys int4 NOT NULL, shape bytea NOT NULL)"};
const std::string kMakeCounts =
    "CREATE TABLE IF NOT EXISTS recfile.\"$counts\" (file int4 NOT NULL, slot int4 NOT NULL,"
    " n int8 NOT NULL, changes int8 NOT NULL, PRIMARY KEY (file, slot))";
const std::string kCountsExist = "SELECT to_regclass('recfile.\"$counts\"') IS NOT NULL";
const std::string kLockCatalog =
    "SELECT pg_advisory_xact_lock(" + std::to_string(kCatalogLock) + ", 0)";
const std::string kFileByName =
    "SELECT id, definition, record_length, keys, shape FROM recfile.\"$files\""
    " WHERE name = $1::text";
const std::string kDeleteFile = "DELETE FROM recfile.\"$files\" WHERE id = $1::int4";
const std::string kAddFile =
    "INSERT INTO recfile.\"$files\" (name, definition, record_length, keys, shape)"
    " VALUES ($1::text, $2::bytea, $3::int4, $4::int4, $5::bytea) RETURNING id";
const std::string kFileExists =
    "SELECT EXISTS (SELECT 1 FROM recfile.\"$files\" WHERE id = $1::int4)";
const std::string kTryLockForReplace =
    "SELECT pg_try_advisory_xact_lock(" + std::to_string(kOpenLock) + ", $1::int4)";

namespace {

std::string K(size_t k) { return "k" + std::to_string(k); }
std::string S(size_t k) { return "s" + std::to_string(k); }
std::string P(int n) { return "$" + std::to_string(n); }

std::string Sequence(const char* kind, int32_t id) {
  return "recfile.\"$" + std::string(kind) + std::to_string(id) + "\"";
}

// The advisory lock key of a record: the file's id in the high half, the
// position (an int4 expression) in the low one.
std::string RecordLockKey(int32_t id, const std::string& position) {
  return "((" + std::to_string(id) + "::int8 << 32) | " + position + "::int8)";
}

constexpr char kCounts[] = "recfile.\"$counts\"";

// The CTE "cnt" that, for every row `rows` (a FROM clause) gives, adds
// `delta` to this session's count of file `id`'s records and one to its
// count of changes. Each server session counts in a row of its own (its
// backend's pid), so that writers never wait on one shared count; the
// file's counts are the sums of its rows.
std::string CountRows(int32_t id, const char* rows, int delta) {
  return std::string("cnt AS (INSERT INTO ") + kCounts + " AS c (file, slot, n, changes) SELECT " +
         std::to_string(id) + ", pg_backend_pid(), " + std::to_string(delta) + ", 1 FROM " + rows +
         " ON CONFLICT (file, slot) DO UPDATE SET n = c.n + EXCLUDED.n, changes = c.changes + 1)";
}

std::string NextVal(const char* kind, int32_t id) {
  return "nextval('" + Sequence(kind, id) + "'::regclass)";
}

// What a find or a read answers: position, version, sequence, value, record.
std::string Columns(size_t key, uint16_t keys) {
  if (keys == 0) return "pos, ver, ver, ''::bytea, rec";
  return "pos, ver, " + S(key) + ", " + K(key) + ", rec";
}

// On a unique key a value is a record's whole place: its one index is on
// the value alone, and the order by value needs no sequence after it.
// (The server bounds a scan of that index for a place (value, sequence)
// by the value, and filters the one row of that value by its sequence.)
std::string FindSql(const std::string& table, size_t k, uint16_t keys, bool unique, Seek seek) {
  const std::string head = "SELECT " + Columns(k, keys) + " FROM " + table;
  const std::string by = unique ? K(k) : K(k) + ", " + S(k);
  const std::string by_down = unique ? K(k) + " DESC" : K(k) + " DESC, " + S(k) + " DESC";
  const std::string up = " ORDER BY " + by + " LIMIT 1";
  const std::string down = " ORDER BY " + by_down + " LIMIT 1";
  const std::string place = "(" + K(k) + ", " + S(k) + ")";
  switch (seek) {
    case Seek::kFirst:
      return head + up;
    case Seek::kLast:
      return head + down;
    case Seek::kEqual:
      return head + " WHERE " + K(k) + " = $1::bytea" + up;
    case Seek::kAtLeast:
      return head + " WHERE " + K(k) + " >= $1::bytea" + up;
    case Seek::kGreater:
      return head + " WHERE " + K(k) + " > $1::bytea" + up;
    case Seek::kAtMost:
      return head + " WHERE " + K(k) + " <= $1::bytea" + down;
    case Seek::kLess:
      return head + " WHERE " + K(k) + " < $1::bytea" + down;
    case Seek::kAfter:
      return head + " WHERE " + place + " > ($1::bytea, $2::int8)" + up;
    case Seek::kBefore:
      return head + " WHERE " + place + " < ($1::bytea, $2::int8)" + down;
  }
  return std::string();
}

}  // namespace

FileRelations RelationsOf(const std::string& table, int32_t id) {
  return FileRelations{"recfile." + table, Sequence("pos", id), Sequence("ver", id)};
}

std::string ShapeBytes(const FileShape& shape) {
  std::string out;
  for (size_t k = 0; k < shape.keys; ++k) {
    out += shape.key[k].unique ? 'u' : 'd';
    out += shape.key[k].modifiable ? 'm' : 'f';
  }
  return out;
}

std::string FindName(size_t key, Seek seek) {
  return "f" + std::to_string(key) + "_" + std::to_string(static_cast<int>(seek));
}

void BuildFileSql(const std::string& table, int32_t id, const FileShape& shape, FileSql* out) {
  const uint16_t keys = shape.keys;
  out->table = "recfile." + table;
  out->id = id;
  out->keys = keys;
  const std::string& t = out->table;
  out->find.assign(keys, {});
  for (size_t k = 0; k < keys; ++k) {
    for (int s = 0; s < 9; ++s)
      out->find[k][static_cast<size_t>(s)] =
          FindSql(t, k, keys, shape.key[k].unique, static_cast<Seek>(s));
  }
  const size_t views = keys == 0 ? 1 : keys;
  out->read.assign(views, {});
  out->read_next.assign(views, {});
  for (size_t k = 0; k < views; ++k) {
    out->read[k] = "SELECT " + Columns(k, keys) + " FROM " + t + " WHERE pos = $1::int4";
    out->read_next[k] =
        "SELECT " + Columns(k, keys) + " FROM " + t + " WHERE pos > $1::int4 ORDER BY pos LIMIT 1";
  }

  // Per key with duplicates, what a change does to its number of values
  // when `want` (a parameter) asks: +1 for a value no other record held,
  // -1 for one no other record holds any more, NULL when not asked. Only
  // exact when no other session changed the file meanwhile, which is when
  // the engine uses it (pg_open.h, KnownCounts).
  const std::string ids = std::to_string(id);
  uint32_t with_duplicates = 0;
  for (size_t k = 0; k < keys; ++k) {
    if (!shape.key[k].unique) with_duplicates |= uint32_t{1} << k;
  }
  out->with_duplicates = with_duplicates;
  auto none_else = [&](size_t k, const std::string& value) {
    return "(NOT EXISTS (SELECT 1 FROM " + t + " AS o WHERE o." + K(k) + " = " + value +
           " AND o.pos <> $1::int4))::int4";
  };

  // One statement each: the version is drawn once and is every key's
  // sequence too.
  std::string names = "pos, ver, rec", values = "v.v, $1::bytea";
  for (size_t k = 0; k < keys; ++k) {
    names += ", " + K(k) + ", " + S(k);
    values += ", " + P(static_cast<int>(k) + 2) + "::bytea, v.v";
  }
  std::string insert_changes;
  const std::string insert_want = P(static_cast<int>(keys) + 2) + "::bool";
  for (size_t k = 0; k < keys; ++k) {
    // The statement does not see its own row: any row with the value is
    // another's.
    insert_changes += (with_duplicates >> k & 1) == 0
                          ? std::string(", NULL::int4")
                          : ", CASE WHEN " + insert_want + " THEN (NOT EXISTS (SELECT 1 FROM " + t +
                                " AS o WHERE o." + K(k) + " = " + P(static_cast<int>(k) + 2) +
                                "::bytea))::int4 END";
  }
  out->insert = "WITH v AS (SELECT " + NextVal("ver", id) + " AS v), ins AS (INSERT INTO " + t +
                " (" + names + ") SELECT " + NextVal("pos", id) + "::int4, " + values +
                " FROM v RETURNING pos, ver), " + CountRows(id, "ins", 1) + " SELECT pos, ver" +
                insert_changes + " FROM ins";

  // An update is one UPDATE of the row at the version read, which the
  // server checks again on the newest row: a change made meanwhile leaves
  // nothing to update, never a lost update. It runs only when no
  // unmodifiable key changes and no other open's record lock is on the
  // row. The keys whose value changes are those whose sequence it sets to
  // the new version (every earlier sequence is below it). Only when it
  // updated nothing does the answer look at the row as the statement
  // found it, to tell a conflict from a key that may not change. A
  // version is drawn for every update tried, so a refused one leaves a
  // gap in the versions, which only need to grow.
  std::string old_mask = "0", new_mask = "0", keep_fixed;
  uint32_t fixed = 0;
  std::string set = "ver = nv.v, rec = $3::bytea";
  for (size_t k = 0; k < keys; ++k) {
    const std::string bit = std::to_string(uint32_t{1} << k);
    const std::string param = P(static_cast<int>(k) + 4) + "::bytea";
    old_mask += " + CASE WHEN o." + K(k) + " <> " + param + " THEN " + bit + " ELSE 0 END";
    new_mask += " + CASE WHEN t." + S(k) + " = nv.v THEN " + bit + " ELSE 0 END";
    if (!shape.key[k].modifiable) {
      fixed |= uint32_t{1} << k;
      keep_fixed += " AND t." + K(k) + " = " + param;
    }
    set += ", " + K(k) + " = " + param + ", " + S(k) + " = CASE WHEN t." + K(k) + " <> " + param +
           " THEN nv.v ELSE t." + S(k) + " END";
  }
  const std::string replace_want = P(static_cast<int>(keys) + 5) + "::bool";
  std::string replace_changes;
  for (size_t k = 0; k < keys; ++k) {
    const std::string bit = std::to_string(uint32_t{1} << k);
    // The outer query sees the row as it was: its old value.
    replace_changes += (with_duplicates >> k & 1) == 0
                           ? std::string(", NULL::int4")
                           : ", CASE WHEN " + replace_want + " THEN (SELECT CASE WHEN upd.mask & " +
                                 bit + " = 0 THEN 0 ELSE " +
                                 none_else(k, P(static_cast<int>(k) + 4) + "::bytea") + " - " +
                                 none_else(k, "o." + K(k)) + " END FROM upd, " + t +
                                 " AS o WHERE o.pos = $1::int4) END";
  }
  // Another open's record lock on the row keeps it as it is: the change
  // takes the lock's key shared for its transaction, which the holder's
  // own session (or the flag `held`, when the change runs on another
  // connection of the holder's transaction) passes, and which keeps
  // anyone from locking the row until the change is kept. (The file's
  // writer lock is the table's own lock, which the statement takes as it
  // starts: see lock_writer.) A change of a key with duplicates is counted
  // as a change (the number of values may move); other updates leave the
  // counts alone.
  const std::string held = P(static_cast<int>(keys) + 4) + "::bool";
  // Without keys that take duplicates no update counts, and the statement
  // goes without the count's part (whose setting up costs the server even
  // when it inserts nothing).
  const std::string count_changes =
      with_duplicates == 0
          ? std::string()
          : ", " +
                CountRows(
                    id,
                    ("upd WHERE upd.mask & " + std::to_string(with_duplicates) + " <> 0").c_str(),
                    0);
  out->replace = "WITH nv AS (SELECT " + held + " OR pg_try_advisory_xact_lock_shared(" +
                 RecordLockKey(id, "$1::int4") + ") AS free, " + NextVal("ver", id) +
                 " AS v), upd AS (UPDATE " + t + " AS t SET " + set +
                 " FROM nv WHERE nv.free AND t.pos = $1::int4 AND t.ver = $2::int8" + keep_fixed +
                 " RETURNING (" + new_mask + ")::int4 AS mask, t.ver)" + count_changes +
                 " SELECT coalesce((SELECT mask FROM upd), (SELECT (" + old_mask + ")::int4 FROM " +
                 t +
                 " AS o WHERE o.pos = $1::int4 AND o.ver = $2::int8)), (SELECT ver FROM upd), " +
                 std::to_string(fixed) + ", (SELECT free FROM nv)" + replace_changes;
  std::string old_values;
  for (size_t k = 0; k < keys; ++k) old_values += ", " + K(k);
  std::string remove_changes;
  for (size_t k = 0; k < keys; ++k) {
    remove_changes += (with_duplicates >> k & 1) == 0
                          ? std::string(", NULL::int4")
                          : ", CASE WHEN $4::bool THEN (SELECT -" + none_else(k, "del." + K(k)) +
                                " FROM del) END";
  }
  out->remove = "WITH lk AS (SELECT $3::bool OR pg_try_advisory_xact_lock_shared(" +
                RecordLockKey(id, "$1::int4") + ") AS free), del AS (DELETE FROM " + t +
                " WHERE pos = $1::int4 AND ver = $2::int8 AND (SELECT free FROM lk) RETURNING pos" +
                old_values + "), " + CountRows(id, "del", -1) +
                " SELECT (SELECT pos FROM del), (SELECT free FROM lk)" + remove_changes;
  // The file's writer lock is its table's lock. Every change of the table
  // takes it ROW EXCLUSIVE as the statement starts (from the backend's own
  // slots, touching no memory other sessions share), before the snapshot
  // it runs on; a transaction across calls takes it SHARE ROW EXCLUSIVE,
  // which conflicts with every change of the table and with itself, not
  // with reads. (It also keeps vacuum off the table until it ends.)
  out->lock_writer = "LOCK TABLE " + t + " IN SHARE ROW EXCLUSIVE MODE";
  out->writer_shared = "LOCK TABLE " + t + " IN ROW EXCLUSIVE MODE";
  out->lock_record = "SELECT pg_try_advisory_lock(" + RecordLockKey(id, "$1::int4") + ")";
  out->unlock_record = "SELECT pg_advisory_unlock(" + RecordLockKey(id, "$1::int4") + ")";

  // The number of records is read from the counts, at once whatever the
  // file's size; so is a unique key's number of values. A key with
  // duplicates is counted from its index, unless $1 is the sum of the
  // changes counted, which tells that no change was made since the
  // statistics that saw that sum; then its columns are NULL and the
  // engine goes on from what it knew.
  const std::string file_counts = std::string(kCounts) + " WHERE file = " + ids;
  std::string counts = "r.n, r.c, r.c = $1::int8";
  for (size_t k = 0; k < keys; ++k) {
    counts += shape.key[k].unique
                  ? ", r.n"
                  : ", CASE WHEN r.c = $1::int8 THEN NULL ELSE (SELECT count(DISTINCT " + K(k) +
                        ") FROM " + t + ") END";
  }
  out->stats =
      "WITH r AS (SELECT coalesce(sum(n), 0)::int8 AS n, coalesce(sum(changes), 0)::int8"
      " AS c FROM " +
      file_counts + ") SELECT " + counts + " FROM r";
  out->count_check = "SELECT (SELECT count(*) FROM " + t +
                     "), (SELECT coalesce(sum(n), 0)::int8 FROM " + file_counts + ")";
  out->has_counts = "SELECT EXISTS (SELECT 1 FROM " + file_counts + " AND slot = 0)";
  out->count_from_table = std::string("INSERT INTO ") + kCounts +
                          " (file, slot, n, changes) SELECT " + ids + ", 0, count(*), 0 FROM " + t +
                          " ON CONFLICT DO NOTHING";
  // A session that ended leaves its row; a closing open adds its own row
  // and every ended session's into the file's first row, so that the rows
  // stay about as many as the sessions changing the file at once. Both
  // sums stay as they were.
  out->fold_counts = "WITH gone AS (DELETE FROM " + file_counts +
                     " AND slot <> 0 AND (slot = pg_backend_pid() OR slot NOT IN"
                     " (SELECT pid FROM pg_stat_activity WHERE pid IS NOT NULL)) RETURNING n,"
                     " changes) UPDATE " +
                     kCounts +
                     " SET n = n + (SELECT sum(n) FROM gone), changes = changes + (SELECT"
                     " sum(changes) FROM gone) WHERE file = " +
                     ids + " AND slot = 0 AND EXISTS (SELECT 1 FROM gone)";
  out->description = "SELECT description FROM recfile.\"$files\" WHERE id = " + ids;
  out->set_description =
      "UPDATE recfile.\"$files\" SET description = $1::bytea WHERE id = " + ids + " RETURNING id";
  std::string all = "pos, ver, rec";
  for (size_t k = 0; k < keys; ++k) all += ", " + K(k) + ", " + S(k);
  out->examine = "SELECT " + all + " FROM " + t + " ORDER BY pos";
  out->lock_change =
      "SELECT pg_advisory_xact_lock(" + std::to_string(kChangeLock) + ", " + ids + ")";

  out->create.clear();
  out->create.push_back("CREATE SEQUENCE " + Sequence("pos", id) +
                        " AS int4 MINVALUE 1 MAXVALUE 2147483647 NO CYCLE");
  out->create.push_back("CREATE SEQUENCE " + Sequence("ver", id) + " AS int8 MINVALUE 1");
  std::string columns = "pos int4 PRIMARY KEY, ver int8 NOT NULL, rec bytea NOT NULL";
  for (size_t k = 0; k < keys; ++k)
    columns += ", " + K(k) + " bytea NOT NULL, " + S(k) + " int8 NOT NULL";
  out->create.push_back("CREATE TABLE " + t + " (" + columns + ")");
  // A key with duplicates is ordered by (value, sequence); a unique key
  // by its value alone (FindSql). Files made before kept both indexes on a
  // unique key, which the same statements use as well.
  for (size_t k = 0; k < keys; ++k) {
    if (shape.key[k].unique) {
      out->create.push_back("CREATE UNIQUE INDEX \"$" + ids + "u" + std::to_string(k) + "\" ON " +
                            t + " (" + K(k) + ")");
    } else {
      out->create.push_back("CREATE INDEX \"$" + ids + "k" + std::to_string(k) + "\" ON " + t +
                            " (" + K(k) + ", " + S(k) + ")");
    }
  }
  out->create.push_back(std::string("INSERT INTO ") + kCounts +
                        " (file, slot, n, changes) VALUES (" + ids + ", 0, 0, 0)");
  out->pos_seq = Sequence("pos", id);
  out->ver_seq = Sequence("ver", id);
  out->fields_view = std::string(kFieldsSchema) + "." + table;
  out->drop[0] = "DROP VIEW IF EXISTS " + out->fields_view;
  out->drop[1] = "DROP TABLE IF EXISTS " + t;
  out->drop[2] = "DROP SEQUENCE IF EXISTS " + Sequence("pos", id);
  out->drop[3] = "DROP SEQUENCE IF EXISTS " + Sequence("ver", id);
  out->drop[4] = std::string("DELETE FROM ") + kCounts + " WHERE file = " + ids;
}

void CopyFromSql(const FileSql& source, FileSql* out) {
  std::string all = "pos, ver, rec";
  for (size_t k = 0; k < out->keys; ++k) all += ", " + K(k) + ", " + S(k);
  out->copy_from = {
      "INSERT INTO " + out->table + " (" + all + ") SELECT " + all + " FROM " + source.table +
          " ORDER BY pos",
      "SELECT setval('" + out->pos_seq + "'::regclass, s.last_value, s.is_called) FROM " +
          source.pos_seq + " s",
      "SELECT setval('" + out->ver_seq + "'::regclass, s.last_value, s.is_called) FROM " +
          source.ver_seq + " s",
      "UPDATE recfile.\"$files\" SET description = (SELECT description FROM recfile.\"$files\""
      " WHERE id = " +
          std::to_string(source.id) + ") WHERE id = " + std::to_string(out->id),
      std::string("UPDATE ") + kCounts + " SET n = (SELECT count(*) FROM " + out->table +
          ") WHERE file = " + std::to_string(out->id) + " AND slot = 0"};
}

}  // namespace postgres
}  // namespace recfile
