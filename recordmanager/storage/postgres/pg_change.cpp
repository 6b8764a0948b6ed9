// pg_change.cpp - changes: one statement for a change of one write, a
// transaction for the others.
#include "pg_fields.h"
#include "pg_open.h"

namespace recfile {
namespace postgres {

// Carries a change callback's writes to the server, alone or inside a transaction. On its own, a
// callback first runs against a PgChange that records: a single write is then sent as one
// statement, and the callback runs again over a Replayer made from its results. A second write
// spoils the recording, and the callback starts over on a live change with a transaction of its
// own. Inside a PgTransaction the change is live from the start and guarded by a savepoint. Either
// way PgOpen::Send builds the statement and turns the returned row into a status.
int16_t CheckValues(uint16_t keys, const Bytes* values) {
  for (size_t k = 0; k < keys; ++k) {
    if (values[k].size > kMaxEncodedValue) return RM_INVALID_KEY_LENGTH;
    if (values[k].size > 0 && values[k].data == nullptr) return RM_INVALID_KEY_LENGTH;
  }
  return RM_OK;
}

// `outer_` is settled here for the whole change: it decides between a savepoint in the open's
// transaction and a transaction begun by the change itself.
PgChange::PgChange(PgOpen* open, bool live)
    : PgReads(open), live_(live), outer_(open->txn_ != nullptr) {}

int16_t PgChange::RunRead(Query q, Result* r) {
  if (outer_) {
    // Inside the open's transaction: a savepoint first, so that a change
    // refused halfway leaves the transaction as it was.
    if (!open_->txn_->Usable(open_)) return RM_COMMUNICATION_ERROR;
    std::vector<Query> batch;
    if (!savepoint_) batch.push_back(Query{"", &kSavepoint, {}});
    batch.push_back(std::move(q));
    std::vector<Result> results;
    const int16_t status = open_->txn_->conn().Run(batch, &results);
    if (!savepoint_ && !results.empty() && results[0].ok()) savepoint_ = true;
    *r = results.empty() ? Result() : results.back();
    return status;
  }
  std::vector<Query> batch;
  if (!txn_) {
    batch.push_back(Query{"", &kBeginChange, {}});
    batch.push_back(Query{"", &open_->sql_.lock_change, {}});
    batch.push_back(Query{"", &open_->sql_.writer_shared, {}});
  }
  batch.push_back(std::move(q));
  return RunInOwn(std::move(batch), r);
}

// While recording, keeps the first write unsent and refuses from the second on; a live change
// sends at once.
int16_t PgChange::Take(Write1* w) {
  if (spoilt_) return RM_INVALID_OPERATION;
  if (!live_) {
    if (recorded_.kind != Write1::Kind::kNone) {
      // Nothing recorded has been sent yet, so the callback can simply be run again. The error
      // serves to make it stop.
      spoilt_ = true;
      return RM_INVALID_OPERATION;
    }
    recorded_ = std::move(*w);
    *w = Write1{};  // no outputs until the write is sent
    // This says that the write was recorded, not that it succeeded; the real status comes when the
    // callback runs again.
    return RM_OK;
  }
  // A change of several steps: its effect on the counts is not followed.
  open_->known_.valid = false;
  return open_->Send(
      w, [this](Query q, Result* r) { return RunRead(std::move(q), r); }, false);
}

namespace {

// The key values of a write, owned by it.
std::vector<std::string> CopyValues(size_t keys, const Bytes* values) {
  std::vector<std::string> copies;
  copies.reserve(keys);
  for (size_t k = 0; k < keys; ++k) {
    copies.push_back(values[k].size > 0 ? std::string(reinterpret_cast<const char*>(values[k].data),
                                                      values[k].size)
                                        : std::string());
  }
  return copies;
}

}  // namespace

int16_t PgChange::Insert(const uint8_t* record, const Bytes* values, uint32_t* position,
                         uint64_t* version) {
  if (record == nullptr || (open_->sql_.keys > 0 && values == nullptr)) {
    return RM_INVALID_OPERATION;
  }
  if (int16_t s = CheckValues(open_->sql_.keys, values); s != RM_OK) return s;
  Write1 w;
  w.kind = Write1::Kind::kInsert;
  // Record and values are copied because a recorded write is sent after the callback has returned,
  // when its buffers may be gone.
  w.record.assign(reinterpret_cast<const char*>(record), open_->shape_.record_length);
  w.values = CopyValues(open_->sql_.keys, values);
  const int16_t status = Take(&w);
  *position = w.new_position;
  *version = w.new_version;
  return status;
}

int16_t PgChange::Replace(uint32_t position, uint64_t version, const uint8_t* record,
                          const Bytes* values, uint64_t* new_version, uint32_t* changed_keys) {
  if (record == nullptr || (open_->sql_.keys > 0 && values == nullptr)) {
    return RM_INVALID_OPERATION;
  }
  Write1 w;
  w.kind = Write1::Kind::kReplace;
  w.position = position;
  w.version = version;
  w.record.assign(reinterpret_cast<const char*>(record), open_->shape_.record_length);
  if (int16_t s = CheckValues(open_->sql_.keys, values); s != RM_OK) {
    // A stale version answers first, as everywhere.
    if (!Reading()) return RM_INVALID_OPERATION;
    Found f;
    const int16_t read = PgReads::Read(position, 0, &f);
    // A missing record or another version is a conflict. If the read fails in some other way, the
    // value error is returned.
    if (read == RM_KEY_NOT_FOUND || (read == RM_OK && f.version != version)) return RM_CONFLICT;
    return s;
  }
  w.values = CopyValues(open_->sql_.keys, values);
  const int16_t status = Take(&w);
  *new_version = w.new_version;
  *changed_keys = w.changed;
  return status;
}

int16_t PgChange::Remove(uint32_t position, uint64_t version) {
  Write1 w;
  w.kind = Write1::Kind::kRemove;
  w.position = position;
  w.version = version;
  // Nothing is checked here: a stale version or a held lock shows in the row the statement
  // returns.
  return Take(&w);
}

int16_t PgChange::SetDescription(Bytes text) {
  Write1 w;
  w.kind = Write1::Kind::kDescription;
  // A size without data is stored as an empty description. The text travels in the write's
  // `record` field.
  if (text.size > 0 && text.data != nullptr) {
    w.record.assign(reinterpret_cast<const char*>(text.data), text.size);
  }
  return Take(&w);
}

int16_t PgChange::Finish(bool keep) {
  if (outer_) {
    if (savepoint_ && open_->txn_ != nullptr && open_->txn_->Usable(open_)) {
      open_->txn_->conn().SendLater(keep ? kReleaseSavepoint : kRollbackToSavepoint);
    }
    savepoint_ = false;
    return RM_OK;
  }
  if (!txn_) return RM_OK;
  txn_ = false;
  if (!OwnConnectionHolds()) {
    return keep ? RM_COMMUNICATION_ERROR : RM_OK;
  }
  if (!keep) {
    open_->conn_.SendLater(kRollback);
    return RM_OK;
  }
  Result r;
  return open_->conn_.Run1(Query{"", &kCommit, {}}, &r);
}

namespace {

// Reads what a write did to each key's number of values, from `first` on.
void TakeValueChanges(const Result& r, int first, uint16_t keys, Write1* w) {
  // One column per key: with `first` 2 and three keys, columns 2, 3 and 4.
  for (size_t k = 0; k < keys; ++k) w->value_changes[k] = r.GetInt(0, first + static_cast<int>(k));
}

}  // namespace

// `run` decides how the statement travels, so a lone write and a live change share this code.
// Parameters are positional: their order here has to match the statement's text, with `want` last
// and present only when `ask` is set.
int16_t PgOpen::Send(Write1* w, Runner run, bool want) {
  Result r;
  int16_t status = RM_OK;
  const uint16_t keys = sql_.keys;
  const bool ask = sql_.with_duplicates != 0;  // the statements take `want`
  switch (w->kind) {
    case Write1::Kind::kInsert: {
      Query q{"ins", &sql_.insert, {Blob(w->record)}};
      for (size_t k = 0; k < keys; ++k) q.params.push_back(Blob(w->values[k]));
      if (ask) q.params.push_back(Bool(want));
      status = run(std::move(q), &r);
      // The position sequence ends at the last position there is.
      if (status == RM_OK && r.rows() != 1) status = RM_IO_ERROR;
      if (status == RM_OK) {
        w->new_position = static_cast<uint32_t>(r.GetInt(0, 0));
        w->new_version = static_cast<uint64_t>(r.GetInt(0, 1));
        TakeValueChanges(r, 2, keys, w);
        w->counted = true;
      }
      break;
    }
    case Write1::Kind::kReplace: {
      // Such a position names no record, and the cast below would turn 0x80000000 into a negative
      // number.
      if (w->position > kLastPosition) {
        status = RM_CONFLICT;
        break;
      }
      Query q{"rep",
              &sql_.replace,
              {Int4(static_cast<int32_t>(w->position)), Int8(static_cast<int64_t>(w->version)),
               Blob(w->record)}};
      for (size_t k = 0; k < keys; ++k) q.params.push_back(Blob(w->values[k]));
      q.params.push_back(Bool(HoldsLock(w->position)));
      if (ask) q.params.push_back(Bool(want));
      status = run(std::move(q), &r);
      if (status != RM_OK) break;
      // Column 0 is the mask of changed keys, 1 the new version, 2 the keys that may not change, 3
      // whether the lock check passed, and value changes start at 4. The lock is looked at first,
      // and nulls are tested before the numbers are used.
      if (r.rows() == 1 && !r.GetBool(0, 3)) {
        status = RM_RECORD_LOCKED;
      } else if (r.rows() != 1 || r.IsNull(0, 0)) {
        status = RM_CONFLICT;
      } else if ((r.GetInt(0, 0) & r.GetInt(0, 2)) != 0) {
        // For example, changed mask 5 and forbidden mask 4 share bit 2, so key 2 was changed
        // against the rules.
        status = RM_MODIFIABLE_KEY_ERROR;
      } else if (r.IsNull(0, 1)) {
        status = RM_CONFLICT;  // changed by another open since the read
      } else {
        w->new_version = static_cast<uint64_t>(r.GetInt(0, 1));
        w->changed = static_cast<uint32_t>(r.GetInt(0, 0));
        TakeValueChanges(r, 4, keys, w);
        // The followed counts cover just the keys in `with_duplicates`, so a replace that leaves
        // those alone has nothing to add.
        w->counted = (w->changed & sql_.with_duplicates) != 0;
      }
      break;
    }
    case Write1::Kind::kRemove: {
      if (w->position > kLastPosition) {
        status = RM_CONFLICT;
        break;
      }
      Query q{"rem",
              &sql_.remove,
              {Int4(static_cast<int32_t>(w->position)), Int8(static_cast<int64_t>(w->version)),
               Bool(HoldsLock(w->position))}};
      if (ask) q.params.push_back(Bool(want));
      status = run(std::move(q), &r);
      // Column 1 is the lock check, and a null in column 0 means that no record matched position
      // and version.
      if (status == RM_OK && r.rows() == 1 && !r.GetBool(0, 1)) {
        status = RM_RECORD_LOCKED;
      } else if (status == RM_OK && (r.rows() != 1 || r.IsNull(0, 0))) {
        status = RM_CONFLICT;
      } else if (status == RM_OK) {
        TakeValueChanges(r, 2, keys, w);
        w->counted = true;
      }
      break;
    }
    case Write1::Kind::kDescription:
      status = run(Query{"sd", &sql_.set_description, {Blob(w->record)}}, &r);
      if (status == RM_OK && r.rows() != 1) status = RM_SESSION_INVALID;
      if (status == RM_OK) {
        // The view is not touched yet. The text is noted for AfterWrite, which runs when the
        // change has ended; of several descriptions the last one counts.
        fields_pending_ = true;
        fields_text_ = w->record;
      }
      break;
    case Write1::Kind::kNone:
      status = RM_INVALID_OPERATION;
      break;
  }
  // Kept in the write as well, because WriteAlone ignores the return value and FollowCounts reads
  // the status from here.
  w->status = status;
  return status;
}

int16_t PgOpen::AfterWrite(int16_t status) {
  if (!fields_pending_) return status;
  // Cleared on failure too, so that a refused description is not applied after some later write.
  fields_pending_ = false;
  // The view follows the description it was made from; a view the server
  // refuses leaves the description stored all the same.
  if (status == RM_OK) {
    // Inside a transaction the refresh uses that transaction's connection, where the uncommitted
    // description is visible.
    RefreshFieldsView(txn_ != nullptr ? txn_->conn() : conn_, sql_, shape_.record_length,
                      fields_text_, txn_ != nullptr);
  }
  return status;
}

int16_t PgOpen::Write(ChangeKind kind, FunctionRef<int16_t(Change&)> change) {
  if (closed_) return RM_FILE_NOT_OPEN;
  if (mode_ == OpenMode::kReadOnly) return RM_OPERATION_NOT_ALLOWED;
  // WriteIn calls AfterWrite itself, so its result is returned as it is.
  if (txn_ != nullptr) return WriteIn(*txn_, kind, change);
  fields_pending_ = false;
  return AfterWrite(WriteAlone(kind, change));
}

int16_t PgOpen::WriteAlone(ChangeKind, FunctionRef<int16_t(Change&)> change) {
  if (int16_t s = Ensure(); s != RM_OK) return s;
  wrote_ = true;
  PgChange first(this, false);
  int16_t status = change(first);
  switch (first.state()) {
    case PgChange::State::kEmpty:
      return status;
    case PgChange::State::kSingle: {
      if (status != RM_OK) return status;  // nothing was sent, nothing is kept
      // One statement, a transaction of its own: one round trip.
      Write1& w = first.recorded();
      Send(
          &w,
          [this](Query q, Result* r) {
            std::vector<Query> batch;
            batch.push_back(std::move(q));
            std::vector<Result> results;
            // The connection was checked at the call's start (Ensure), and
            // checking it again would cost a system call for nothing;
            // one the change's reads gave up is made again all the same.
            const int16_t s = conn_.Connected() ? conn_.Run(batch, &results) : Run(batch, &results);
            *r = results.empty() ? Result() : results[0];
            return s;
          },
          known_.valid);
      Recheck(&w);
      FollowCounts(w);
      Replayer replay(w);
      return change(replay);
    }
    case PgChange::State::kLive: {
      const int16_t finished = first.Finish(status == RM_OK);
      return status != RM_OK ? status : finished;
    }
    case PgChange::State::kSpoilt:
      break;
  }
  first.Finish(false);
  PgChange live(this, true);
  status = change(live);
  const int16_t finished = live.Finish(status == RM_OK);
  return status != RM_OK ? status : finished;
}

void PgOpen::FollowCounts(const Write1& w) {
  // A write that failed may or may not have been kept (an answer lost on
  // the way): the next statistics count again.
  if (!known_.valid || w.status != RM_OK) {
    known_.valid = false;
    return;
  }
  if (!w.counted) return;
  ++known_.changes;
  for (size_t k = 0; k < sql_.keys; ++k) {
    if ((sql_.with_duplicates >> k & 1) == 0) continue;
    // Added as signed numbers because a change can be negative: 10 distinct values and a change of
    // -1 give 9.
    known_.distinct[k] =
        static_cast<uint64_t>(static_cast<int64_t>(known_.distinct[k]) + w.value_changes[k]);
  }
}

int16_t PgOpen::WriteIn(Transaction& txn, ChangeKind, FunctionRef<int16_t(Change&)> change) {
  if (closed_) return RM_FILE_NOT_OPEN;
  if (mode_ == OpenMode::kReadOnly) return RM_OPERATION_NOT_ALLOWED;
  auto* pg = dynamic_cast<PgTransaction*>(&txn);
  if (pg == nullptr) return RM_TRANSACTION_ERROR;
  // The open has to belong to the transaction before it can take the writer there. A failure of
  // either leaves the callback unrun.
  if (int16_t s = pg->Join(this); s != RM_OK) return s;
  if (int16_t s = pg->TakeWriter(this); s != RM_OK) return s;
  wrote_ = true;
  fields_pending_ = false;
  known_.valid = false;  // its changes count once the transaction ends, if it keeps them
  PgChange work(this, true);
  const int16_t status = change(work);
  // Here Finish settles the savepoint and reports RM_OK; whether the writes last is decided when
  // the transaction ends.
  work.Finish(status == RM_OK);
  return AfterWrite(status);
}

// Takes no writer and does not look at the open mode, so read-only opens can be read within a
// transaction too.
int16_t PgOpen::BeginReadIn(Transaction& txn, RecordView** view) {
  if (closed_) return RM_FILE_NOT_OPEN;
  auto* pg = dynamic_cast<PgTransaction*>(&txn);
  if (pg == nullptr) return RM_TRANSACTION_ERROR;
  // A file on another server is read as outside the transaction, which
  // cannot have changed it.
  if (int16_t s = pg->Join(this); s != RM_OK && s != RM_TRANSACTION_ERROR) return s;
  return BeginRead(view);
}

}  // namespace postgres
}  // namespace recfile
