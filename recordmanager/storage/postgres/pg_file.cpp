// pg_file.cpp - an open of a server file: its views, its changes, and the
// file-wide services.
#include "pg_file.h"

#include <unistd.h>

#include <vector>

#include "pg_make.h"
#include "pg_name.h"
#include "pg_sql.h"

namespace recfile {
namespace postgres {

namespace {

const std::string kSyncOn = "SET synchronous_commit TO on";
const std::string kSyncOff = "SET synchronous_commit TO off";
const std::string kLockShared =
    "SELECT pg_try_advisory_lock_shared(" + std::to_string(kOpenLock) + ", $1::int4)";
const std::string kLockExclusive =
    "SELECT pg_try_advisory_lock(" + std::to_string(kOpenLock) + ", $1::int4)";
const std::string kFileById =
    "SELECT definition, record_length, keys, shape FROM recfile.\"$files\""
    " WHERE id = $1::int4 AND name = $2::text";
// A commit that writes and waits for the log: every earlier commit of
// this connection made without waiting is on disk when it returns.
const std::string kFlush = "SELECT txid_current()";
const std::string kBeginCopy = "BEGIN ISOLATION LEVEL REPEATABLE READ";

constexpr uint32_t kLastPosition = 0x7FFFFFFF;

using Runner = FunctionRef<int16_t(Query, Result*)>;

int16_t CheckValues(uint16_t keys, const Bytes* values) {
  for (size_t k = 0; k < keys; ++k) {
    if (values[k].size > kMaxEncodedValue) return RM_INVALID_KEY_LENGTH;
    if (values[k].size > 0 && values[k].data == nullptr) return RM_INVALID_KEY_LENGTH;
  }
  return RM_OK;
}

// One write, as the engine sends it and as its answer comes back.
struct Write1 {
  enum class Kind : uint8_t { kNone, kInsert, kReplace, kRemove, kDescription };
  Kind kind = Kind::kNone;
  uint32_t position = 0;
  uint64_t version = 0;
  std::string record;               // or the description
  std::vector<std::string> values;  // per key
  // The answer.
  int16_t status = RM_OK;
  uint32_t new_position = 0;
  uint64_t new_version = 0;
  uint32_t changed = 0;
};

class PgOpen;

// The reads every view and change makes, over a way to run a statement.
template <class Base>
class PgReads : public Base {
 public:
  explicit PgReads(PgOpen* open) : open_(open) {}
  int16_t Find(size_t key, Seek seek, Bytes value, uint64_t sequence, Found* out) override;
  int16_t Read(uint32_t position, size_t key, Found* out) override;
  int16_t ReadNext(uint32_t position, size_t key, Found* out) override;
  int16_t Stats(FileStats* out) override;
  int16_t Description(std::string* text) override;

 protected:
  virtual int16_t RunRead(Query q, Result* r) = 0;
  int16_t Fill(Found* out);
  PgOpen* open_;
  Result last_;  // what Found points into
};

class PgView final : public PgReads<RecordView> {
 public:
  using PgReads::PgReads;
  void End();
  bool active = false;

 private:
  int16_t RunRead(Query q, Result* r) override;
  bool txn_ = false;
  uint64_t generation_ = 0;
};

// A change. It begins by recording: a function whose one step is a write
// has that write recorded, answered RM_OK with no outputs, and then sent
// as one statement (Write). A function that reads first goes live at once:
// a transaction begins with that read and every step runs on the server.
// A function that takes a second step after recording a write has been
// answered wrongly; every step from there answers RM_INVALID_OPERATION,
// and Write runs the function again on a change that is live from the
// start.
class PgChange final : public PgReads<Change> {
 public:
  enum class State : uint8_t { kEmpty, kSingle, kLive, kSpoilt };
  PgChange(PgOpen* open, bool live) : PgReads(open), live_(live) {}
  State state() const {
    if (spoilt_) return State::kSpoilt;
    if (live_) return State::kLive;
    return recorded_.kind == Write1::Kind::kNone ? State::kEmpty : State::kSingle;
  }
  Write1& recorded() { return recorded_; }

  int16_t Find(size_t key, Seek seek, Bytes value, uint64_t sequence, Found* out) override {
    return Reading() ? PgReads::Find(key, seek, value, sequence, out) : RM_INVALID_OPERATION;
  }
  int16_t Read(uint32_t position, size_t key, Found* out) override {
    return Reading() ? PgReads::Read(position, key, out) : RM_INVALID_OPERATION;
  }
  int16_t ReadNext(uint32_t position, size_t key, Found* out) override {
    return Reading() ? PgReads::ReadNext(position, key, out) : RM_INVALID_OPERATION;
  }
  int16_t Stats(FileStats* out) override {
    return Reading() ? PgReads::Stats(out) : RM_INVALID_OPERATION;
  }
  int16_t Description(std::string* text) override {
    return Reading() ? PgReads::Description(text) : RM_INVALID_OPERATION;
  }
  int16_t Insert(const uint8_t* record, const Bytes* values, uint32_t* position,
                 uint64_t* version) override;
  int16_t Replace(uint32_t position, uint64_t version, const uint8_t* record, const Bytes* values,
                  uint64_t* new_version, uint32_t* changed_keys) override;
  int16_t Remove(uint32_t position, uint64_t version) override;
  int16_t SetDescription(Bytes text) override;
  // Commits when `keep`, else rolls back; the commit's status.
  int16_t Finish(bool keep);

 private:
  bool Reading() {
    if (spoilt_) return false;
    if (recorded_.kind != Write1::Kind::kNone) {
      spoilt_ = true;
      return false;
    }
    live_ = true;
    return true;
  }
  // A write: sent when live, else recorded when it is the first step.
  int16_t Take(Write1* w);
  int16_t RunRead(Query q, Result* r) override;
  bool live_;
  bool spoilt_ = false;
  Write1 recorded_;
  bool txn_ = false;
  uint64_t generation_ = 0;
};

// Hands a change function the answer of the write it recorded.
class Replayer final : public Change {
 public:
  explicit Replayer(const Write1& w) : w_(w) {}
  int16_t Find(size_t, Seek, Bytes, uint64_t, Found*) override { return RM_INVALID_OPERATION; }
  int16_t Read(uint32_t, size_t, Found*) override { return RM_INVALID_OPERATION; }
  int16_t ReadNext(uint32_t, size_t, Found*) override { return RM_INVALID_OPERATION; }
  int16_t Stats(FileStats*) override { return RM_INVALID_OPERATION; }
  int16_t Description(std::string*) override { return RM_INVALID_OPERATION; }
  int16_t Insert(const uint8_t*, const Bytes*, uint32_t* position, uint64_t* version) override {
    if (w_.kind != Write1::Kind::kInsert) return RM_INVALID_OPERATION;
    *position = w_.new_position;
    *version = w_.new_version;
    return w_.status;
  }
  int16_t Replace(uint32_t, uint64_t, const uint8_t*, const Bytes*, uint64_t* new_version,
                  uint32_t* changed_keys) override {
    if (w_.kind != Write1::Kind::kReplace) return RM_INVALID_OPERATION;
    *new_version = w_.new_version;
    *changed_keys = w_.changed;
    return w_.status;
  }
  int16_t Remove(uint32_t, uint64_t) override {
    return w_.kind == Write1::Kind::kRemove ? w_.status : RM_INVALID_OPERATION;
  }
  int16_t SetDescription(Bytes) override {
    return w_.kind == Write1::Kind::kDescription ? w_.status : RM_INVALID_OPERATION;
  }

 private:
  const Write1& w_;
};

class PgOpen final : public StoredFile {
 public:
  PgOpen(Target target, std::string file, OpenMode mode)
      : target_(std::move(target)), file_(std::move(file)), mode_(mode), view_(this) {}
  ~PgOpen() override { Close(); }

  int16_t Start(ShapeOf shape_of);

  int16_t BeginRead(RecordView** view) override {
    if (closed_) return RM_FILE_NOT_OPEN;
    if (view_.active) return RM_INVALID_OPERATION;
    view_.active = true;
    *view = &view_;
    return RM_OK;
  }
  void EndRead() override { view_.End(); }
  int16_t Write(ChangeKind kind, FunctionRef<int16_t(Change&)> change) override;
  int16_t Close() override;
  int16_t Examine(CheckReport* report) override;
  int16_t CopyCompacted(const std::string& destination) override;
  void AbandonAfterFork() override {
    conn_.Abandon();
    closed_ = true;
  }

  // Connects again when the connection broke, taking the open lock again.
  int16_t Ensure();
  // Runs `batch` after Ensure; answers Run's status.
  int16_t Run(std::vector<Query>& batch, std::vector<Result>* results) {
    if (int16_t s = Ensure(); s != RM_OK) return s;
    return conn_.Run(batch, results);
  }
  // One write as one statement, through `run`.
  int16_t Send(Write1* w, Runner run);

  Conn conn_;
  uint64_t generation_ = 0;  // counts connections made
  FileSql sql_;
  FileShape shape_;
  bool closed_ = false;

 private:
  Target target_;
  std::string file_;
  OpenMode mode_;
  std::string definition_;
  bool wrote_ = false;
  PgView view_;
};

template <class Base>
int16_t PgReads<Base>::Fill(Found* out) {
  if (last_.rows() == 0) return RM_KEY_NOT_FOUND;
  const Bytes record = last_.Get(0, 4);
  if (record.size != open_->shape_.record_length) return RM_IO_ERROR;
  out->position = static_cast<uint32_t>(last_.GetInt(0, 0));
  out->version = static_cast<uint64_t>(last_.GetInt(0, 1));
  out->sequence = static_cast<uint64_t>(last_.GetInt(0, 2));
  out->value = last_.Get(0, 3);
  out->record = record.data;
  return RM_OK;
}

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
  if (position >= kLastPosition) return RM_KEY_NOT_FOUND;
  const size_t k = keys == 0 ? 0 : key;
  Query q{
      "n" + std::to_string(k), &open_->sql_.read_next[k], {Int4(static_cast<int32_t>(position))}};
  if (int16_t status = RunRead(std::move(q), &last_); status != RM_OK) return status;
  return Fill(out);
}

template <class Base>
int16_t PgReads<Base>::Stats(FileStats* out) {
  Result r;
  if (int16_t status = RunRead(Query{"st", &open_->sql_.stats, {}}, &r); status != RM_OK) {
    return status;
  }
  if (r.rows() != 1) return RM_IO_ERROR;
  *out = FileStats{};
  out->records = static_cast<uint64_t>(r.GetInt(0, 0));
  for (size_t k = 0; k < open_->sql_.keys; ++k) {
    out->distinct[k] = static_cast<uint64_t>(r.GetInt(0, static_cast<int>(k) + 1));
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
  // A snapshot lives on one connection: once that broke, this view has
  // nothing more to show.
  if (txn_ && (!open_->conn_.Connected() || generation_ != open_->generation_)) {
    return RM_COMMUNICATION_ERROR;
  }
  std::vector<Query> batch;
  if (!txn_) batch.push_back(Query{"", &kBeginRead, {}});
  batch.push_back(std::move(q));
  std::vector<Result> results;
  const int16_t status = open_->Run(batch, &results);
  if (!txn_ && !results.empty() && results[0].ok() && open_->conn_.Connected()) {
    txn_ = true;
    generation_ = open_->generation_;
  }
  *r = results.empty() ? Result() : results.back();
  return status;
}

void PgView::End() {
  if (txn_ && open_->conn_.Connected() && generation_ == open_->generation_) {
    open_->conn_.SendLater(kCommit);
  }
  txn_ = false;
  active = false;
  last_ = Result();
}

int16_t PgChange::RunRead(Query q, Result* r) {
  if (txn_ && (!open_->conn_.Connected() || generation_ != open_->generation_)) {
    return RM_COMMUNICATION_ERROR;
  }
  std::vector<Query> batch;
  if (!txn_) {
    batch.push_back(Query{"", &kBeginChange, {}});
    batch.push_back(Query{"", &open_->sql_.lock_change, {}});
  }
  batch.push_back(std::move(q));
  std::vector<Result> results;
  const int16_t status = open_->Run(batch, &results);
  if (!txn_ && !results.empty() && results[0].ok() && open_->conn_.Connected()) {
    txn_ = true;
    generation_ = open_->generation_;
  }
  *r = results.empty() ? Result() : results.back();
  return status;
}

int16_t PgChange::Take(Write1* w) {
  if (spoilt_) return RM_INVALID_OPERATION;
  if (!live_) {
    if (recorded_.kind != Write1::Kind::kNone) {
      spoilt_ = true;
      return RM_INVALID_OPERATION;
    }
    recorded_ = std::move(*w);
    *w = Write1{};  // no outputs until the write is sent
    return RM_OK;
  }
  return open_->Send(w, [this](Query q, Result* r) { return RunRead(std::move(q), r); });
}

int16_t PgChange::Insert(const uint8_t* record, const Bytes* values, uint32_t* position,
                         uint64_t* version) {
  if (record == nullptr || (open_->sql_.keys > 0 && values == nullptr)) {
    return RM_INVALID_OPERATION;
  }
  if (int16_t s = CheckValues(open_->sql_.keys, values); s != RM_OK) return s;
  Write1 w;
  w.kind = Write1::Kind::kInsert;
  w.record.assign(reinterpret_cast<const char*>(record), open_->shape_.record_length);
  for (size_t k = 0; k < open_->sql_.keys; ++k) {
    w.values.push_back(
        values[k].size > 0
            ? std::string(reinterpret_cast<const char*>(values[k].data), values[k].size)
            : std::string());
  }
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
    if (read == RM_KEY_NOT_FOUND || (read == RM_OK && f.version != version)) return RM_CONFLICT;
    return s;
  }
  for (size_t k = 0; k < open_->sql_.keys; ++k) {
    w.values.push_back(
        values[k].size > 0
            ? std::string(reinterpret_cast<const char*>(values[k].data), values[k].size)
            : std::string());
  }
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
  return Take(&w);
}

int16_t PgChange::SetDescription(Bytes text) {
  Write1 w;
  w.kind = Write1::Kind::kDescription;
  if (text.size > 0 && text.data != nullptr) {
    w.record.assign(reinterpret_cast<const char*>(text.data), text.size);
  }
  return Take(&w);
}

int16_t PgChange::Finish(bool keep) {
  if (!txn_) return RM_OK;
  txn_ = false;
  if (!open_->conn_.Connected() || generation_ != open_->generation_) {
    return keep ? RM_COMMUNICATION_ERROR : RM_OK;
  }
  if (!keep) {
    open_->conn_.SendLater(kRollback);
    return RM_OK;
  }
  Result r;
  return open_->conn_.Run1(Query{"", &kCommit, {}}, &r);
}

int16_t PgOpen::Send(Write1* w, Runner run) {
  Result r;
  int16_t status = RM_OK;
  const uint16_t keys = sql_.keys;
  switch (w->kind) {
    case Write1::Kind::kInsert: {
      Query q{"ins", &sql_.insert, {Blob(w->record)}};
      for (size_t k = 0; k < keys; ++k) q.params.push_back(Blob(w->values[k]));
      status = run(std::move(q), &r);
      // The position sequence ends at the last position there is.
      if (status == RM_OK && r.rows() != 1) status = RM_IO_ERROR;
      if (status == RM_OK) {
        w->new_position = static_cast<uint32_t>(r.GetInt(0, 0));
        w->new_version = static_cast<uint64_t>(r.GetInt(0, 1));
      }
      break;
    }
    case Write1::Kind::kReplace: {
      if (w->position > kLastPosition) {
        status = RM_CONFLICT;
        break;
      }
      Query q{"rep",
              &sql_.replace,
              {Int4(static_cast<int32_t>(w->position)), Int8(static_cast<int64_t>(w->version)),
               Blob(w->record)}};
      for (size_t k = 0; k < keys; ++k) q.params.push_back(Blob(w->values[k]));
      status = run(std::move(q), &r);
      if (status != RM_OK) break;
      if (r.rows() != 1 || r.IsNull(0, 0)) {
        status = RM_CONFLICT;
      } else if ((r.GetInt(0, 0) & r.GetInt(0, 2)) != 0) {
        status = RM_MODIFIABLE_KEY_ERROR;
      } else if (r.IsNull(0, 1)) {
        status = RM_CONFLICT;  // changed by another open since the read
      } else {
        w->new_version = static_cast<uint64_t>(r.GetInt(0, 1));
        w->changed = static_cast<uint32_t>(r.GetInt(0, 0));
      }
      break;
    }
    case Write1::Kind::kRemove: {
      if (w->position > kLastPosition) {
        status = RM_CONFLICT;
        break;
      }
      status = run(
          Query{"rem",
                &sql_.remove,
                {Int4(static_cast<int32_t>(w->position)), Int8(static_cast<int64_t>(w->version))}},
          &r);
      if (status == RM_OK && r.rows() != 1) status = RM_CONFLICT;
      break;
    }
    case Write1::Kind::kDescription:
      status = run(Query{"sd", &sql_.set_description, {Blob(w->record)}}, &r);
      if (status == RM_OK && r.rows() != 1) status = RM_SESSION_INVALID;
      break;
    case Write1::Kind::kNone:
      status = RM_INVALID_OPERATION;
      break;
  }
  w->status = status;
  return status;
}

int16_t PgOpen::Write(ChangeKind, FunctionRef<int16_t(Change&)> change) {
  if (closed_) return RM_FILE_NOT_OPEN;
  if (mode_ == OpenMode::kReadOnly) return RM_OPERATION_NOT_ALLOWED;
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
      Send(&w, [this](Query q, Result* r) {
        std::vector<Query> batch;
        batch.push_back(std::move(q));
        std::vector<Result> results;
        const int16_t s = Run(batch, &results);
        *r = results.empty() ? Result() : results[0];
        return s;
      });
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

int16_t PgOpen::Ensure() {
  if (closed_) return RM_FILE_NOT_OPEN;
  // A connection the server closed meanwhile is made again now, so that
  // the first call after the server is back already works.
  if (conn_.Alive()) return RM_OK;
  if (int16_t s = conn_.Connect(target_); s != RM_OK) return s;
  ++generation_;
  const bool everything = shape_.durability != Durability::kAtClose;
  std::vector<Query> batch = {
      Query{"", everything ? &kSyncOn : &kSyncOff, {}},
      Query{"", mode_ == OpenMode::kExclusive ? &kLockExclusive : &kLockShared, {Int4(sql_.id)}},
      Query{"", &kFileExists, {Int4(sql_.id)}}};
  std::vector<Result> results;
  int16_t status = conn_.Run(batch, &results);
  if (status == RM_OK && !results[1].GetBool(0, 0)) status = RM_FILE_LOCKED;
  if (status == RM_OK && !results[2].GetBool(0, 0)) status = RM_SESSION_INVALID;
  if (status != RM_OK) conn_.Close();
  return status;
}

int16_t PgOpen::Start(ShapeOf shape_of) {
  int16_t status = conn_.Connect(target_);
  if (status != RM_OK) return status;
  ++generation_;
  const std::string quoted = conn_.QuoteIdentifier(file_);
  if (quoted.empty()) return RM_INVALID_FILENAME;
  // The id by name, then the open lock on it, then the definition again by
  // id and name: a create that replaced the file in between is seen, and
  // once the lock is held no create can replace it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    Result r;
    status = conn_.Run1(Query{"", &kFileByName, {Blob(file_)}}, &r);
    if (status != RM_OK) return status;
    if (r.rows() == 0) return RM_FILE_NOT_FOUND;
    const int32_t id = static_cast<int32_t>(r.GetInt(0, 0));
    std::vector<Query> batch = {
        Query{"", mode_ == OpenMode::kExclusive ? &kLockExclusive : &kLockShared, {Int4(id)}},
        Query{"", &kFileById, {Int4(id), Blob(file_)}}};
    std::vector<Result> results;
    status = conn_.Run(batch, &results);
    if (status != RM_OK) return status;
    if (!results[0].GetBool(0, 0)) return RM_FILE_LOCKED;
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
    BuildFileSql(quoted, id, shape_, &sql_);
    Result set;
    return conn_.Run1(
        Query{"", shape_.durability != Durability::kAtClose ? &kSyncOn : &kSyncOff, {}}, &set);
  }
  return RM_FILE_LOCKED;
}

int16_t PgOpen::Close() {
  if (closed_) return RM_OK;
  view_.End();
  int16_t status = RM_OK;
  if (wrote_ && shape_.durability == Durability::kAtClose && conn_.Connected()) {
    std::vector<Query> batch = {Query{"", &kSyncOn, {}}, Query{"", &kFlush, {}}};
    std::vector<Result> results;
    status = conn_.Run(batch, &results);
  }
  conn_.Close();  // the open lock goes with the connection
  closed_ = true;
  return status;
}

int16_t PgOpen::Examine(CheckReport* report) {
  if (closed_) return RM_FILE_NOT_OPEN;
  *report = CheckReport{};
  Result r;
  std::vector<Query> batch = {Query{"", &sql_.examine, {}}};
  std::vector<Result> results;
  if (int16_t s = Run(batch, &results); s != RM_OK) return s;
  r = results[0];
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
  if (status == RM_OK) return conn_.Run1(Query{"", &kCommit, {}}, &r);
  if (conn_.Connected()) conn_.Run1(Query{"", &kRollback, {}}, &r);
  return status;
}

}  // namespace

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
