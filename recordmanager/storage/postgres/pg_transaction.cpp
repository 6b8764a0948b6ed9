// pg_transaction.cpp - a transaction across calls on server files: one
// server transaction on its owner's connection, which every other open
// taking part sends its statements through.
#include <algorithm>

#include "pg_open.h"

namespace recfile {
namespace postgres {

Conn& PgTransaction::conn() { return owner_->conn_; }

bool PgTransaction::Usable(const PgOpen* open) {
  if (owner_ == nullptr || open->txn_ != this) return false;
  return owner_->conn_.Alive() && owner_->generation_ == generation_;
}

int16_t PgTransaction::Join(PgOpen* open) {
  if (open->txn_ == this) return Usable(open) ? RM_OK : RM_COMMUNICATION_ERROR;
  if (open->txn_ != nullptr || lost_) return RM_TRANSACTION_ERROR;
  if (owner_ != nullptr) {
    // Statements of a file on another server could not be in this
    // server's transaction.
    if (!(open->target() == owner_->target())) return RM_TRANSACTION_ERROR;
    if (!Usable(owner_)) return RM_COMMUNICATION_ERROR;
    open->txn_ = this;
    joined_.push_back(open);
    return RM_OK;
  }
  if (int16_t s = open->Ensure(); s != RM_OK) return s;
  Result r;
  if (int16_t s = open->conn_.Run1(Query{"", &kBeginChange, {}}, &r); s != RM_OK) {
    if (open->conn_.Connected()) open->conn_.SendLater(kRollback);
    return s;
  }
  owner_ = open;
  generation_ = open->generation_;
  open->txn_ = this;
  return RM_OK;
}

int16_t PgTransaction::TakeWriter(PgOpen* open) {
  if (writers_.count(open->sql_.id) > 0) return RM_OK;
  if (!Usable(open)) return RM_COMMUNICATION_ERROR;
  // Waits for the transaction holding the file, up to the connection's
  // lock timeout; a circle of transactions waiting for each other's
  // files, on any machines, is found by the server within its deadlock
  // timeout. Either way this transaction is the one given up.
  Result r;
  const int16_t status = conn().Run1(Query{"", &open->sql_.lock_writer, {}}, &r);
  if (status == RM_FILE_LOCKED || status == RM_DEADLOCK) return RM_DEADLOCK;
  if (status != RM_OK) return status;
  writers_.insert(open->sql_.id);
  return RM_OK;
}

void PgTransaction::Leave(PgOpen* open) {
  open->txn_ = nullptr;
  if (open != owner_) {
    joined_.erase(std::remove(joined_.begin(), joined_.end(), open), joined_.end());
    return;
  }
  // The server transaction ends with the owner's connection.
  for (PgOpen* other : joined_) other->txn_ = nullptr;
  joined_.clear();
  lost_ = !writers_.empty();
  owner_ = nullptr;
}

int16_t PgTransaction::End(bool keep) {
  PgOpen* owner = owner_;
  for (PgOpen* other : joined_) other->txn_ = nullptr;
  joined_.clear();
  writers_.clear();
  owner_ = nullptr;
  const bool lost = lost_;
  lost_ = false;
  if (owner == nullptr) return keep && lost ? RM_TRANSACTION_ERROR : RM_OK;
  owner->txn_ = nullptr;
  Conn& conn = owner->conn_;
  if (!conn.Connected() || owner->generation_ != generation_) {
    return keep ? RM_COMMUNICATION_ERROR : RM_OK;
  }
  if (!keep) {
    conn.SendLater(kRollback);
    return RM_OK;
  }
  Result r;
  const int16_t status = conn.Run1(Query{"", &kCommit, {}}, &r);
  if (status != RM_OK) return status;
  // A transaction that failed is rolled back by its COMMIT, without error.
  return r.CommandTag() == "COMMIT" ? RM_OK : RM_TRANSACTION_ERROR;
}

int16_t PgTransaction::Commit() { return End(true); }

void PgTransaction::Abort() { End(false); }

}  // namespace postgres
}  // namespace recfile
