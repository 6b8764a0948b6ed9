// pg_file.cpp - an open of a server file: connecting and reconnecting,
// the open lock, and the file-wide services.
#include "pg_file.h"

#include <memory>
#include <vector>

#include "pg_fields.h"
#include "pg_make.h"
#include "pg_name.h"
#include "pg_open.h"
#include "pg_rights.h"
#include "pg_sql.h"

namespace recfile {
namespace postgres {

namespace {

const std::string kSyncOn = "SET synchronous_commit TO on";
const std::string kSyncOff = "SET synchronous_commit TO off";
// Every lock wait of the connection (a change waiting for a transaction
// that holds the file, or for a row) ends within the bound local files
// keep, with an error that the engine answers as a status.
// Every advisory lock of the session: the record locks and the open lock,
// let go of just before the connection closes.
const std::string kUnlockAll = "SELECT pg_advisory_unlock_all()";
const std::string kLockTimeout = "SET lock_timeout TO 10000";
const std::string kFileById =
    "SELECT definition, record_length, keys, shape FROM recfile.\"$files\""
    " WHERE id = $1::int4 AND name = $2::text";
// A commit that writes and waits for the log: every earlier commit of
// this connection made without waiting is on disk when it returns.
const std::string kFlush = "SELECT txid_current()";
const std::string kBeginCopy = "BEGIN ISOLATION LEVEL REPEATABLE READ";

// What the open lock's statement answered (OpenLockSql): RM_ACCESS_DENIED
// when the role lacks a right the open needs, RM_FILE_LOCKED when another
// open holds the file so that this one may not.
int16_t OpenLockStatus(const Result& r) {
  if (r.IsNull(0, 0)) return RM_ACCESS_DENIED;
  return r.GetBool(0, 0) ? RM_OK : RM_FILE_LOCKED;
}

}  // namespace

Query PgOpen::OpenLock(int32_t id, const FileRelations& names) const {
  return Query{"",
               &OpenLockSql(mode_),
               {Int4(id), Blob(names.table), Blob(names.positions), Blob(names.versions)}};
}

int16_t PgOpen::Ensure() {
  if (closed_) return RM_FILE_NOT_OPEN;
  // A connection the server closed meanwhile is made again now, so that
  // the first call after the server is back already works.
  if (conn_.Alive()) return RM_OK;
  if (int16_t s = conn_.Connect(target_); s != RM_OK) return s;
  ++generation_;
  const bool everything = shape_.durability != Durability::kAtClose;
  std::vector<Query> batch = {Query{"", everything ? &kSyncOn : &kSyncOff, {}},
                              OpenLock(sql_.id, RelationsOf(quoted_, sql_.id)),
                              Query{"", &kFileExists, {Int4(sql_.id)}}};
  // The record locks went with the old session: taken again where no
  // other open took them meanwhile, and forgotten where one did (whose
  // lock then keeps this open's changes of the record out).
  const std::vector<uint32_t> relock(record_locks_.begin(), record_locks_.end());
  for (uint32_t position : relock) {
    batch.push_back(Query{"", &sql_.lock_record, {Int4(static_cast<int32_t>(position))}});
  }
  batch.push_back(Query{"", &kLockTimeout, {}});
  std::vector<Result> results;
  int16_t status = conn_.Run(batch, &results);
  if (status == RM_OK) status = OpenLockStatus(results[1]);
  if (status == RM_OK) may_write_ = results[1].GetBool(0, 1);
  if (status == RM_OK && !results[2].GetBool(0, 0)) status = RM_SESSION_INVALID;
  if (status != RM_OK) {
    conn_.Close();
    return status;
  }
  for (size_t i = 0; i < relock.size(); ++i) {
    if (!results[3 + i].GetBool(0, 0)) record_locks_.erase(relock[i]);
  }
  return status;
}

int16_t PgOpen::Start(ShapeOf shape_of) {
  int16_t status = conn_.Connect(target_);
  if (status != RM_OK) return status;
  ++generation_;
  quoted_ = conn_.QuoteIdentifier(file_);
  if (quoted_.empty()) return RM_INVALID_FILENAME;
  // The id by name, then the open lock on it, then the definition again by
  // id and name: a create that replaced the file in between is seen, and
  // once the lock is held no create can replace it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    Result r;
    status = conn_.Run1(Query{"", &kFileByName, {Blob(file_)}}, &r);
    if (status != RM_OK) return status;
    if (r.rows() == 0) return RM_FILE_NOT_FOUND;
    const int32_t id = static_cast<int32_t>(r.GetInt(0, 0));
    std::vector<Query> batch = {OpenLock(id, RelationsOf(quoted_, id)),
                                Query{"", &kFileById, {Int4(id), Blob(file_)}}};
    std::vector<Result> results;
    status = conn_.Run(batch, &results);
    if (status != RM_OK) return status;
    if ((status = OpenLockStatus(results[0])) != RM_OK) return status;
    may_write_ = results[0].GetBool(0, 1);
    if (results[1].rows() == 0) {
      conn_.Close();  // lets go of the lock on the file that went
      if ((status = conn_.Connect(target_)) != RM_OK) return status;
      ++generation_;
      continue;
    }
    const Result& file = results[1];
    const Bytes definition = file.Get(0, 0);
    definition_.assign(reinterpret_cast<const char*>(definition.data), definition.size);
    if (shape_of(definition_, &shape_) != RM_OK) return RM_NOT_A_RECORD_FILE;
    const Bytes stored_shape = file.Get(0, 3);
    if (file.GetInt(0, 1) != shape_.record_length || file.GetInt(0, 2) != shape_.keys ||
        std::string(reinterpret_cast<const char*>(stored_shape.data), stored_shape.size) !=
            ShapeBytes(shape_)) {
      return RM_NOT_A_RECORD_FILE;
    }
    BuildFileSql(quoted_, id, shape_, &sql_);
    std::vector<Query> settings = {
        Query{"", shape_.durability != Durability::kAtClose ? &kSyncOn : &kSyncOff, {}},
        Query{"", &kLockTimeout, {}}, Query{"", &kCountsExist, {}}};
    if ((status = conn_.Run(settings, &results)) != RM_OK) return status;
    return KeepCounts(conn_, sql_, results[2].GetBool(0, 0));
  }
  return RM_FILE_LOCKED;
}

int16_t PgOpen::Close() {
  if (closed_) return RM_OK;
  view_.End();
  // A transaction still running here ends with the connection, undone.
  if (txn_ != nullptr) txn_->Leave(this);
  int16_t status = RM_OK;
  if (wrote_ && shape_.durability == Durability::kAtClose && conn_.Connected()) {
    std::vector<Query> batch = {Query{"", &kSyncOn, {}}, Query{"", &kFlush, {}}};
    std::vector<Result> results;
    status = conn_.Run(batch, &results);
  }
  // The server lets go of a closed connection's locks only once its
  // session has ended, a moment after the close: they are let go of first
  // (the open lock and the record locks), so that another open may take
  // the file alone, or lock the records, as soon as the close answers.
  // The unlock goes first: a session's locks are no part of its
  // transactions, and a failed fold (which leaves rows, not a wrong count)
  // would keep the statements after it from running.
  if (conn_.Connected()) {
    std::vector<Query> batch = {Query{"", &kUnlockAll, {}}};
    if (wrote_) batch.push_back(Query{"", &sql_.fold_counts, {}});
    std::vector<Result> results;
    conn_.Run(batch, &results);
  }
  record_locks_.clear();
  conn_.Close();  // the open lock goes with the connection
  closed_ = true;
  return status;
}

int16_t PgOpen::Examine(CheckReport* report) {
  if (closed_) return RM_FILE_NOT_OPEN;
  *report = CheckReport{};
  Result r;
  std::vector<Query> batch = {Query{"", &sql_.examine, {}}, Query{"", &sql_.count_check, {}}};
  std::vector<Result> results;
  if (int16_t s = Run(batch, &results); s != RM_OK) return s;
  r = results[0];
  if (results[1].GetInt(0, 0) != results[1].GetInt(0, 1)) {
    report->problems.push_back("the file counts " + std::to_string(results[1].GetInt(0, 1)) +
                               " records, its table holds " +
                               std::to_string(results[1].GetInt(0, 0)));
  }
  const uint16_t keys = sql_.keys;
  std::string encoded;
  for (int row = 0; row < r.rows(); ++row) {
    const int64_t position = r.GetInt(row, 0);
    const uint64_t version = static_cast<uint64_t>(r.GetInt(row, 1));
    const Bytes record = r.Get(row, 2);
    const std::string at = "record at position " + std::to_string(position);
    if (record.size != shape_.record_length) {
      report->problems.push_back(at + ": " + std::to_string(record.size) + " bytes, not " +
                                 std::to_string(shape_.record_length));
      continue;
    }
    for (size_t k = 0; k < keys; ++k) {
      const Bytes value = r.Get(row, 3 + 2 * static_cast<int>(k));
      const uint64_t sequence = static_cast<uint64_t>(r.GetInt(row, 4 + 2 * static_cast<int>(k)));
      if (sequence == 0 || sequence > version) {
        report->problems.push_back(at + ": key " + std::to_string(k) + " has sequence " +
                                   std::to_string(sequence) + " past its version");
      }
      if (shape_.encoder == nullptr) continue;
      encoded.clear();
      shape_.encoder->Encode(k, record.data, &encoded);
      if (encoded.size() != value.size ||
          (value.size > 0 &&
           encoded.compare(0, value.size, reinterpret_cast<const char*>(value.data), value.size) !=
               0)) {
        report->problems.push_back(at + ": key " + std::to_string(k) +
                                   " holds a value that is not the record's");
      }
    }
  }
  report->records = r.rows();
  report->consistent = report->problems.empty();
  return RM_OK;
}

int16_t PgOpen::CopyCompacted(const std::string& destination) {
  if (closed_) return RM_FILE_NOT_OPEN;
  Target target;
  std::string file;
  if (int16_t s = ParseName(destination, &target, &file); s != RM_OK) return s;
  // The copy is made by the server, in one transaction on this open's
  // connection: so only onto the same server.
  if (!(target == target_)) return RM_INVALID_OPERATION;
  if (int16_t s = Ensure(); s != RM_OK) return s;
  Result r;
  int16_t status = conn_.Run1(Query{"", &kBeginCopy, {}}, &r);
  FileSql copy;
  if (status == RM_OK) status = MakeFile(conn_, file, definition_, shape_, false, &copy);
  if (status == RM_OK) {
    CopyFromSql(sql_, &copy);
    status = RunAll(conn_, copy.copy_from);
  }
  // The copy's description came with its rows, and its view of named
  // fields comes with it as a stored description's does.
  if (status == RM_OK) status = conn_.Run1(Query{"", &sql_.description, {}}, &r);
  if (status == RM_OK && r.rows() == 1 && r.Get(0, 0).size > 0) {
    const Bytes text = r.Get(0, 0);
    RefreshFieldsView(conn_, copy, shape_.record_length,
                      std::string(reinterpret_cast<const char*>(text.data), text.size), true);
  }
  if (status == RM_OK) return conn_.Run1(Query{"", &kCommit, {}}, &r);
  if (conn_.Connected()) conn_.Run1(Query{"", &kRollback, {}}, &r);
  return status;
}

int16_t OpenServerFile(const Target& target, const std::string& file, OpenMode mode,
                       ShapeOf shape_of, std::unique_ptr<StoredFile>* out) {
  auto open = std::make_unique<PgOpen>(target, file, mode);
  const int16_t status = open->Start(shape_of);
  if (status != RM_OK) return status;
  *out = std::move(open);
  return RM_OK;
}

}  // namespace postgres
}  // namespace recfile
