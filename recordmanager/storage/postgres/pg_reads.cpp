// pg_reads.cpp - the reads of views and changes, and the read view: a
// snapshot begun with its first statement and ended without a wait, or
// for a view of one read, that statement alone.
#include "pg_open.h"

namespace recfile {
namespace postgres {

// Turns the row in last_ into a Found: position, version, sequence, value and record, in that
// column order. The value and record point into last_, so they hold only until the next read
// replaces it or End clears it.
template <class Base>
int16_t PgReads<Base>::Fill(Found* out) {
  if (last_.rows() == 0) return RM_KEY_NOT_FOUND;
  const Bytes record = last_.Get(0, 4);
  // Checked before anything is stored, so a record of the wrong length leaves *out as it was.
  if (record.size != open_->shape_.record_length) return RM_IO_ERROR;
  out->position = static_cast<uint32_t>(last_.GetInt(0, 0));
  out->version = static_cast<uint64_t>(last_.GetInt(0, 1));
  out->sequence = static_cast<uint64_t>(last_.GetInt(0, 2));
  out->value = last_.Get(0, 3);
  out->record = record.data;
  return RM_OK;
}

// The Seek's number picks the statement, and the parameters must match it: none for kFirst and
// kLast, value and sequence for kAfter and kBefore, the value alone for the rest.
template <class Base>
int16_t PgReads<Base>::Find(size_t key, Seek seek, Bytes value, uint64_t sequence, Found* out) {
  if (key >= open_->sql_.keys) return RM_INVALID_KEY_NUMBER;
  const size_t s = static_cast<size_t>(seek);
  if (s >= 9) return RM_INVALID_OPERATION;
  if (value.size > kMaxEncodedValue) return RM_INVALID_KEY_LENGTH;
  Query q{FindName(key, seek), &open_->sql_.find[key][s], {}};
  if (seek != Seek::kFirst && seek != Seek::kLast) q.params.push_back(Blob(value));
  if (seek == Seek::kAfter || seek == Seek::kBefore) {
    q.params.push_back(Int8(static_cast<int64_t>(sequence)));
  }
  if (int16_t status = RunRead(std::move(q), &last_); status != RM_OK) return status;
  return Fill(out);
}

template <class Base>
int16_t PgReads<Base>::Read(uint32_t position, size_t key, Found* out) {
  const uint16_t keys = open_->sql_.keys;
  if (key >= keys && keys != 0) return RM_INVALID_KEY_NUMBER;
  // Keeps the cast to int4 below from turning negative: 0x80000000 would.
  if (position > kLastPosition) return RM_KEY_NOT_FOUND;
  const size_t k = keys == 0 ? 0 : key;
  Query q{"r" + std::to_string(k), &open_->sql_.read[k], {Int4(static_cast<int32_t>(position))}};
  if (int16_t status = RunRead(std::move(q), &last_); status != RM_OK) return status;
  return Fill(out);
}

template <class Base>
int16_t PgReads<Base>::ReadNext(uint32_t position, size_t key, Found* out) {
  const uint16_t keys = open_->sql_.keys;
  if (key >= keys && keys != 0) return RM_INVALID_KEY_NUMBER;
  // The last position itself is refused here, though Read takes it, as none can follow it.
  if (position >= kLastPosition) return RM_KEY_NOT_FOUND;
  const size_t k = keys == 0 ? 0 : key;
  Query q{
      "n" + std::to_string(k), &open_->sql_.read_next[k], {Int4(static_cast<int32_t>(position))}};
  if (int16_t status = RunRead(std::move(q), &last_); status != RM_OK) return status;
  return Fill(out);
}

// Sends the sum of changes last seen, so that the server can leave out counts that still hold.
template <class Base>
int16_t PgReads<Base>::Stats(FileStats* out) {
  KnownCounts& known = open_->known_;
  const bool committed = CommittedSnapshot();
  // -1 is a sum no file reaches: count again.
  const int64_t expected = committed && known.valid ? known.changes : -1;
  Result r;
  if (int16_t status = RunRead(Query{"st", &open_->sql_.stats, {Int8(expected)}}, &r);
      status != RM_OK) {
    return status;
  }
  if (r.rows() != 1) return RM_IO_ERROR;
  const bool same = r.GetBool(0, 2);
  *out = FileStats{};
  out->records = static_cast<uint64_t>(r.GetInt(0, 0));
  for (size_t k = 0; k < open_->sql_.keys; ++k) {
    const int column = static_cast<int>(k) + 3;
    // Key 0's count is in column 3, key 1's in column 4. A NULL there with the sum unchanged keeps
    // the known number, say 40.
    out->distinct[k] = same && r.IsNull(0, column) ? known.distinct[k]
                                                   : static_cast<uint64_t>(r.GetInt(0, column));
  }
  // Counts read inside a change or a transaction may still be rolled back, so they are never kept.
  if (committed) {
    known.valid = true;
    known.changes = r.GetInt(0, 1);
    known.distinct = out->distinct;
  }
  return RM_OK;
}

template <class Base>
int16_t PgReads<Base>::Description(std::string* text) {
  Result r;
  if (int16_t status = RunRead(Query{"ds", &open_->sql_.description, {}}, &r); status != RM_OK) {
    return status;
  }
  if (r.rows() != 1) return RM_SESSION_INVALID;
  const Bytes b = r.Get(0, 0);
  text->assign(reinterpret_cast<const char*>(b.data), b.size);
  return RM_OK;
}

int16_t PgView::RunRead(Query q, Result* r) {
  if (open_->txn_ != nullptr) {
    // Inside the open's transaction: its reads see its changes.
    if (!open_->txn_->Usable(open_)) return RM_COMMUNICATION_ERROR;
    // This may be another open's connection, the one the transaction began on.
    return open_->txn_->conn().Run1(std::move(q), r);
  }
  if (one_read_) {
    // A second statement would see another snapshot. A failed first read uses up the view too.
    if (reads_++ > 0) return RM_INVALID_OPERATION;
    if (int16_t s = open_->Ensure(); s != RM_OK) return s;
    return open_->conn_.Run1(std::move(q), r);
  }
  // The view's snapshot, begun with its first read.
  std::vector<Query> batch;
  // Must come first in the batch: RunInOwn judges by the first result whether the transaction
  // began.
  if (!txn_) batch.push_back(Query{"", &kBeginRead, {}});
  batch.push_back(std::move(q));
  return RunInOwn(std::move(batch), r);
}

bool PgView::CommittedSnapshot() const { return open_->txn_ == nullptr; }

void PgView::End() {
  // After a reconnect the transaction is gone, and the new connection must not get its commit.
  if (txn_ && OwnConnectionHolds()) open_->conn_.SendLater(kCommit);
  txn_ = false;
  active = false;
  last_ = Result();
}

template <class Base>
int16_t PgReads<Base>::RunInOwn(std::vector<Query> batch, Result* r) {
  // Tested before Run, whose Ensure would connect again and run the statement outside the
  // transaction.
  if (txn_ && !OwnConnectionHolds()) return RM_COMMUNICATION_ERROR;
  std::vector<Result> results;
  const int16_t status = open_->Run(batch, &results);
  // Looks at the begin alone: when it succeeds and the read after it fails, the transaction is
  // still open and End has to finish it.
  if (!txn_ && !results.empty() && results[0].ok() && open_->conn_.Connected()) {
    txn_ = true;
    generation_ = open_->generation_;
  }
  *r = results.empty() ? Result() : results.back();
  return status;
}

template <class Base>
bool PgReads<Base>::OwnConnectionHolds() const {
  // A transaction begun at generation 3 is lost once a reconnect makes it 4, even though the open
  // is connected.
  return open_->conn_.Connected() && generation_ == open_->generation_;
}

// The template bodies are in this source only, so each base in use needs its instantiation here to
// link.
template class PgReads<RecordView>;
template class PgReads<Change>;

}  // namespace postgres
}  // namespace recfile
