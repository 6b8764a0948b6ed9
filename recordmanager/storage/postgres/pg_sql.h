// pg_sql.h - the statements the engine sends, and the layout they imply.
//
// The schema "recfile" holds, for each record file:
//   recfile.NAME            its records: pos int4 (the position), ver int8
//                           (the version), rec bytea (the record), and per
//                           key k: kK bytea (the encoded value) and sK int8
//                           (the sequence on that key); one btree per key
//                           on (kK, sK), and a unique one on kK for a
//                           unique key. bytea compares as unsigned bytes,
//                           which is the order of encoded values.
//   recfile."$posID"        the positions handed out (never reused)
//   recfile."$verID"        the versions handed out
// and, when the file's description names fields, the view
//   recfile_fields.NAME     pos and one column per named field, decoded
//                           from rec (pg_fields.h)
// and one catalog, recfile."$files": per file its id, name, definition,
// description and shape; and recfile."$counts": per file and server
// session (slot: the backend's pid; 0 for sessions that ended) the records
// that session added less those it removed (n), which sum to the file's
// number of records, and the changes it made that may move a number of
// values (changes: inserts, removes, updates of a key with duplicates),
// whose sum only grows. Names starting with '$' are the engine's own.
//
// Every identifier that comes from a caller is quoted by the server's
// rules (PQescapeIdentifier); every value is a parameter. The only other
// text put into a statement is the file's id, an integer the server gave.
#ifndef RECFILE_RECORDMANAGER_STORAGE_POSTGRES_PG_SQL_H
#define RECFILE_RECORDMANAGER_STORAGE_POSTGRES_PG_SQL_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "engine.h"

namespace recfile {
namespace postgres {

// Advisory lock classes: (kOpenLock, id) is held by every open of a file,
// shared or exclusive as the open is; (kChangeLock, id) for the length of
// a change of several statements; (kCatalogLock, 0) while a create runs.
// A record lock is the one-key advisory lock (id << 32 | position), held
// by the locking open's session; a change of the record takes it shared
// for its own transaction, so that it passes only where no other session
// holds it. (One-key and two-key advisory locks never meet.)
constexpr int32_t kOpenLock = 0x72660001;
constexpr int32_t kChangeLock = 0x72660002;
constexpr int32_t kCatalogLock = 0x72660003;
// A file's writer lock is its table's own lock (FileSql::lock_writer): a
// transaction across calls holds it from its first change of the file to
// its end; every other change of the file waits for such a transaction
// (up to the connection's lock timeout). Builds before kept it as the
// advisory lock (0x72660004, id), which this build neither takes nor
// waits for: the clients changing one file should be of one kind.

// The schema of the views of named fields.
constexpr char kFieldsSchema[] = "recfile_fields";

extern const std::string kBeginRead;    // a snapshot for a read view
extern const std::string kBeginChange;  // a change of several statements
extern const std::string kCommit;
extern const std::string kRollback;
extern const std::string kSavepoint;  // and its release and rollback
extern const std::string kReleaseSavepoint;
extern const std::string kRollbackToSavepoint;
extern const std::string kCatalogExists;  // one bool
extern const std::string kMakeCatalog[2];
extern const std::string kMakeCounts;   // recfile."$counts", if it is missing
extern const std::string kCountsExist;  // one bool
extern const std::string kLockCatalog;
extern const std::string kFileByName;  // $1 name: id, definition, record_length, keys, shape
extern const std::string kDeleteFile;  // $1 id
extern const std::string
    kAddFile;  // $1 name, $2 definition, $3 record length, $4 keys, $5 shape: id
extern const std::string kFileExists;         // $1 id: one bool
extern const std::string kTryLockForReplace;  // $1 id: one bool

// The names a file's own rights are on, quoted, with their schema.
struct FileRelations {
  std::string table, positions, versions;
};
// `table` is the file's name, quoted.
FileRelations RelationsOf(const std::string& table, int32_t id);

// The shape as the catalog keeps it: two bytes per key.
std::string ShapeBytes(const FileShape& shape);

// The statements of one file, built once per open.
struct FileSql {
  std::string table;  // quoted, with its schema
  int32_t id = 0;
  uint16_t keys = 0;
  std::vector<std::array<std::string, 9>> find;  // [key][Seek]
  std::vector<std::string> read, read_next;      // [key]; one entry for a file without keys
  // insert: $1 record, $2... the keys' values, then (when the file has a
  // key with duplicates) `want`; answers the position, the version and
  // per key the change in its number of values when `want` (NULL
  // otherwise). replace: $1 position, $2 version, $3 record, $4... the
  // keys' values, then whether the changing open holds the record's lock,
  // then `want`; answers the changed keys' mask, the new version, the
  // unmodifiable keys' mask, whether the record was free of other opens'
  // locks, and the changes per key. remove: $1 position, $2 version, $3
  // held, $4 `want`; answers the position removed, free and the changes
  // per key. A change's counts of values are exact only when no other
  // session changed the file since the statistics the open goes on from.
  // stats: $1 the sum of changes the open expects; answers the number of
  // records, the sum of changes, whether it was the one expected, and per
  // key the number of values (NULL for a key with duplicates when it was).
  std::string insert, replace, remove, stats, description, set_description, examine;
  uint32_t with_duplicates = 0;  // the keys that take duplicates, as a mask
  std::string lock_change;
  std::string lock_record, unlock_record;  // $1 position: one bool
  // The writer lock for a transaction across calls, and for a change of
  // several statements.
  std::string lock_writer, writer_shared;
  std::vector<std::string> create;  // the table, its sequences and indexes
  // The count of records against the table (two int8, in one snapshot);
  // whether the file's counts are there (files made before the counts
  // were kept have none); the counts made from the table; an open's fold
  // of ended sessions' counts (pg_sql.cpp).
  std::string count_check, has_counts, count_from_table, fold_counts;
  std::string drop[5];                 // the view of fields, the table, its sequences, its counts
  std::string fields_view;             // quoted, with its schema (pg_fields.h)
  std::string pos_seq, ver_seq;        // the sequences, quoted
  std::vector<std::string> copy_from;  // filled by CopyFromSql
};

// `table` is the file's name, quoted.
void BuildFileSql(const std::string& table, int32_t id, const FileShape& shape, FileSql* out);
// Fills out->copy_from: copies every row of `source` (a quoted table)
// and its sequences' places into this file.
void CopyFromSql(const FileSql& source, FileSql* out);

// The statement name of Find along `key` by `seek`.
std::string FindName(size_t key, Seek seek);

}  // namespace postgres
}  // namespace recfile

#endif  // RECFILE_RECORDMANAGER_STORAGE_POSTGRES_PG_SQL_H
