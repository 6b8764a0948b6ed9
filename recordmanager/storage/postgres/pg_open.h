// pg_open.h - the parts of an open of a server file (pg_file.h): its
// read views, its changes and the open itself, which own the connection.
//
// A view or change reads through PgReads, one statement per read; where
// that statement goes (the view's snapshot, the change's transaction) is
// the view's or the change's own RunRead.
#ifndef RECFILE_RECORDMANAGER_STORAGE_POSTGRES_PG_OPEN_H
#define RECFILE_RECORDMANAGER_STORAGE_POSTGRES_PG_OPEN_H

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "engine.h"
#include "pg_conn.h"
#include "pg_sql.h"

namespace recfile {
namespace postgres {

// Positions run 1 up to this, never reused.
constexpr uint32_t kLastPosition = 0x7FFFFFFF;

using Runner = FunctionRef<int16_t(Query, Result*)>;

// RM_INVALID_KEY_LENGTH for a value no index takes.
int16_t CheckValues(uint16_t keys, const Bytes* values);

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
  // When asked for: what the write did to each key's number of values,
  // and whether it counts as a change (pg_sql.h, stats).
  std::array<int64_t, RM_MAX_KEYS> value_changes{};
  bool counted = false;
};

// What the last statistics read in a snapshot of the open's own found,
// with the sum of changes it saw. While no other session changes the
// file, that sum grows only by this open's own changes, which answer what
// they did to the numbers of values; the next statistics then need no
// pass over the keys. Any other change of the file moves the sum, and
// the statistics count again.
struct KnownCounts {
  bool valid = false;
  int64_t changes = 0;
  std::array<uint64_t, RM_MAX_KEYS> distinct{};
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
  // Whether reads see a snapshot of committed changes alone, the open's
  // own statistics may go on from KnownCounts and update them.
  virtual bool CommittedSnapshot() const { return false; }
  int16_t Fill(Found* out);
  // Runs `batch` in the view's or change's own server transaction on the
  // open's connection, a batch that begins it when none has begun, and
  // answers the last statement's result in *r. A transaction lives on one
  // connection: once that broke, this answers RM_COMMUNICATION_ERROR.
  int16_t RunInOwn(std::vector<Query> batch, Result* r);
  // Whether the open still has the connection the own transaction began on.
  bool OwnConnectionHolds() const;
  PgOpen* open_;
  Result last_;              // what Found points into
  bool txn_ = false;         // the own transaction has begun
  uint64_t generation_ = 0;  // of the open's connection, when it began
};

// A read view. Its snapshot is a server transaction begun with its first
// read and ended without a wait; a view of one read (BeginOneRead) sends
// that read alone, a statement being a snapshot of its own.
class PgView final : public PgReads<RecordView> {
 public:
  using PgReads::PgReads;
  void Begin(bool one_read) {
    active = true;
    one_read_ = one_read;
    reads_ = 0;
  }
  void End();
  bool active = false;

 private:
  int16_t RunRead(Query q, Result* r) override;
  bool CommittedSnapshot() const override;
  bool one_read_ = false;
  int reads_ = 0;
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
  PgChange(PgOpen* open, bool live);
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
  bool outer_;              // inside the open's transaction across calls
  bool savepoint_ = false;  // the outer transaction's savepoint is set
  bool spoilt_ = false;
  Write1 recorded_;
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

// A transaction across calls. One server transaction runs it, on the
// connection of the first open it reached (its owner); every other open
// that joins it must name the same server (the same connection target),
// and sends its statements through the owner's connection, so that the
// files' changes commit together or not at all. Begun on the server by
// the first change or read in it. The first change of each file takes
// that file's writer lock (pg_sql.h) until the transaction ends.
class PgTransaction final : public Transaction {
 public:
  ~PgTransaction() override { Abort(); }
  int16_t Commit() override;
  void Abort() override;
  // Makes `open` take part: the first one begins the transaction on its
  // connection. RM_TRANSACTION_ERROR for an open of another server, or
  // once the owner was closed.
  int16_t Join(PgOpen* open);
  // Whether `open` may read and change through the transaction: it
  // joined, and the owner's connection is the one the transaction began
  // on.
  bool Usable(const PgOpen* open);
  // `open` is closing: it takes no further part. The owner's close ends
  // the server transaction with its connection, undone.
  void Leave(PgOpen* open);
  // Takes the writer lock of `open`'s file for the transaction, once.
  int16_t TakeWriter(PgOpen* open);
  Conn& conn();

 private:
  int16_t End(bool keep);
  PgOpen* owner_ = nullptr;
  uint64_t generation_ = 0;  // of the owner's connection, when it began
  std::vector<PgOpen*> joined_;
  std::set<int32_t> writers_;  // the files whose writer lock it holds
  bool lost_ = false;          // the owner closed while it ran
};

class PgOpen final : public StoredFile {
 public:
  PgOpen(Target target, std::string file, OpenMode mode)
      : target_(std::move(target)), file_(std::move(file)), mode_(mode), view_(this) {}
  ~PgOpen() override { Close(); }

  int16_t Start(ShapeOf shape_of);

  int16_t BeginRead(RecordView** view) override { return Begin(false, view); }
  int16_t BeginOneRead(RecordView** view) override { return Begin(true, view); }
  void EndRead() override { view_.End(); }
  int16_t Write(ChangeKind kind, FunctionRef<int16_t(Change&)> change) override;
  int16_t WriteIn(Transaction& txn, ChangeKind kind, FunctionRef<int16_t(Change&)> change) override;
  int16_t BeginReadIn(Transaction& txn, RecordView** view) override;
  int16_t Close() override;
  int16_t Examine(CheckReport* report) override;
  int16_t CopyCompacted(const std::string& destination) override;
  void AbandonAfterFork() override {
    conn_.Abandon();
    record_locks_.clear();
    closed_ = true;
  }

  // Record locks (pg_locks.cpp): session advisory locks of this open's
  // connection, so that they go with the open, its process or its
  // connection. Changes check them in their own statement (pg_sql.h), so
  // CheckUnlocked keeps the default and costs no round trip. A lock keeps
  // other opens' changes of the record out, so it is the right of a role
  // that may write the file (RM_ACCESS_DENIED for the others).
  int16_t LockRecord(uint32_t position, bool wait) override;
  void UnlockRecord(uint32_t position) override;
  bool HoldsLock(uint32_t position) const { return record_locks_.count(position) > 0; }

  // Connects again when the connection broke, taking the open lock again.
  int16_t Ensure();
  // Runs `batch` after Ensure; answers Run's status.
  int16_t Run(std::vector<Query>& batch, std::vector<Result>* results) {
    if (int16_t s = Ensure(); s != RM_OK) return s;
    return conn_.Run(batch, results);
  }
  // One write as one statement, through `run`; `want` asks for what it
  // does to the numbers of values (Write1::value_changes).
  int16_t Send(Write1* w, Runner run, bool want);
  // After a write sent alone (Send) whose connection was given up on its
  // way: connects again, which ends the session that got it (pg_lost.h),
  // and learns from the file whether it was kept. w->status becomes RM_OK,
  // with the write's outputs, when the file holds what it would have left
  // (an insert is found by its first unique key; the record an update
  // left, at a new version; the record a removal went for gone), and
  // RM_CONFLICT when another open changed the record first. It stays
  // RM_COMMUNICATION_ERROR when the write was not kept, when the server is
  // out of reach (the next call that reaches it settles the write before
  // it proceeds), and for an insert into a file without a unique key.
  void Recheck(Write1* w);

  Conn conn_;
  uint64_t generation_ = 0;  // counts connections made
  FileSql sql_;
  FileShape shape_;
  bool closed_ = false;
  // The transaction across calls this open takes part in.
  PgTransaction* txn_ = nullptr;
  const Target& target() const { return target_; }
  KnownCounts known_;
  // The record locks this open's session holds (each once: a session's
  // advisory locks count, so a second take would need a second unlock).
  std::set<uint32_t> record_locks_;

 private:
  int16_t Begin(bool one_read, RecordView** view) {
    if (closed_) return RM_FILE_NOT_OPEN;
    if (view_.active) return RM_INVALID_OPERATION;
    view_.Begin(one_read);
    *view = &view_;
    return RM_OK;
  }
  // The statement that takes the open lock of file `id` when the role
  // holds the rights this open's mode needs (pg_rights.h).
  Query OpenLock(int32_t id, const FileRelations& names) const;
  // Write outside a transaction.
  int16_t WriteAlone(ChangeKind kind, FunctionRef<int16_t(Change&)> change);
  // Remakes the view of named fields after a change that stored a
  // description; answers `status`.
  int16_t AfterWrite(int16_t status);
  // Carries KnownCounts past a write of this open's own, sent alone.
  void FollowCounts(const Write1& w);
  Target target_;
  std::string file_;
  std::string quoted_;      // file_ as the server quotes an identifier
  bool may_write_ = false;  // the role held the rights to write at the open
  bool fields_pending_ = false;
  std::string fields_text_;
  OpenMode mode_;
  std::string definition_;
  bool wrote_ = false;
  PgView view_;
};

}  // namespace postgres
}  // namespace recfile

#endif  // RECFILE_RECORDMANAGER_STORAGE_POSTGRES_PG_OPEN_H
