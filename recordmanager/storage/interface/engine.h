// engine.h - the storage engine interface: everything the record layer
// needs from the place where a record file's records live.
//
// An engine keeps, for each file, its records (fixed length, addressed by
// a position the engine assigns) and one index per key over the records'
// encoded key values (key_codec.h: plain byte order is the key's order).
// The record layer turns calls into key values, currency and statuses; it
// never sees how an engine lays records or indexes out.
//
// Why records and keys rather than ordered key-value tables
// ----------------------------------------------------------
// An interface of ordered tables would make the record layer build the
// indexes itself: a get would be two dependent reads (the index entry,
// then the record it names), and every change would rewrite one shared
// counters entry. On an embedded engine both are cheap; on a database
// server each dependent read is a round trip and the shared entry makes
// every pair of writers wait for each other. This interface is one level
// up instead: "find the record that this search selects along this key",
// "insert this record with these key values", "replace or remove the
// record at this position if it is still at this version", "count".
// Each of these is one request to a server, and each engine keeps its
// indexes and counts its own way (the LMDB engine: a table of records and
// one table per key; a server: a table with an index per key).
//
// What every engine guarantees
// ----------------------------
// - Along each key, records are ordered by encoded value and, among equal
//   values, by their sequence on that key: the version of the change that
//   last gave the record that value. Duplicates thus stay in the order they
//   were inserted, and a record whose key changes moves to the end of its
//   new run.
// - Every change gives the record it touches a new version, greater than
//   every version the file has held. Replace and Remove take the version
//   the caller read and answer RM_CONFLICT when the record has changed or
//   gone since: no update is ever lost between two opens.
// - Unique keys (KeyShape::unique) never hold a value twice: RM_DUPLICATE_KEY.
//   A key that is not modifiable never changes its value in a Replace:
//   RM_MODIFIABLE_KEY_ERROR.
// - A read view is a snapshot: it sees every change committed before it
//   began and nothing after. Readers never wait for writers. (An engine on
//   a server may take the snapshot with the view's first read rather than
//   at BeginRead, saving a round trip: the record layer reads at once.)
// - A change is atomic and durable as the file's Durability says, before
//   Write returns; a change that answers anything but RM_OK leaves nothing.
// - Every call answers an RM_* status (rmcall.h); RM_KEY_NOT_FOUND is the
//   ordinary answer "no such record". An engine translates its own errors
//   at this boundary: nothing of the engine's own error codes passes it.
//
// Threads: one open (StoredFile) is used by one thread at a time; opens of
// the same file may be used by different threads at once.
//
// Transactions across calls
// -------------------------
// An engine that keeps them answers Engine::BeginTransaction with a
// Transaction, which the record layer then passes to the opens' WriteIn
// and BeginReadIn for every change and read of the thread that owns it,
// on any of the engine's files. What an engine must guarantee:
// - A file's first change in a transaction takes that file's writer for
//   the transaction until Commit or Abort: other changes of the file, by
//   any open in any process, wait for it (bounded) or answer a status.
//   Readers never wait; they see none of the transaction until Commit.
// - Reads in the transaction see its own changes.
// - Commit keeps every file's changes, or none of them, even when the
//   process is killed during Commit; a process killed before Commit
//   leaves nothing of the transaction.
// - A change refused inside a transaction (a duplicate, a conflict)
//   leaves the transaction as it was before that change.
// The defaults answer RM_TRANSACTION_ERROR: an engine without
// transactions is still a complete engine for single calls. Record locks
// (StoredFile::LockRecord) are optional the same way.
#ifndef RECFILE_RECORDMANAGER_STORAGE_ENGINE_H
#define RECFILE_RECORDMANAGER_STORAGE_ENGINE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "function_ref.h"
#include "rmcall.h"

namespace recfile {

// Bytes owned by someone else. What an engine hands out stays valid until
// the next call on the same view or change, or until it ends.
struct Bytes {
  const uint8_t* data = nullptr;
  size_t size = 0;
};

inline Bytes BytesOf(const std::string& s) {
  return Bytes{reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Encodes key `key` of a record (record_length bytes) as the index orders
// it. Given by the record layer, so that an engine can find the index
// entries of a stored record without knowing the key types.
class KeyEncoder {
 public:
  virtual ~KeyEncoder() = default;
  // Appends the encoding to *out: never more than kMaxEncodedValue bytes.
  virtual void Encode(size_t key, const uint8_t* record, std::string* out) const = 0;
};

// The longest encoded key value an engine must accept.
constexpr size_t kMaxEncodedValue = 300;

struct KeyShape {
  bool unique = false;      // no value twice
  bool modifiable = false;  // Replace may change the value
};

// How durable a change is when Write returns.
enum class Durability : uint8_t {
  kEveryChange,   // survives a machine crash
  kAllButLatest,  // a machine crash may undo the latest change, never more
  kAtClose,       // nothing is promised for a machine crash before Close
};

// What an engine must know of a file to keep it. Stays valid while the
// file is open.
struct FileShape {
  uint16_t record_length = 0;
  uint16_t keys = 0;
  std::array<KeyShape, RM_MAX_KEYS> key{};
  const KeyEncoder* encoder = nullptr;
  Durability durability = Durability::kEveryChange;
};

enum class OpenMode : uint8_t {
  kShared,     // reads and changes, beside other shared and read-only opens
  kReadOnly,   // reads only; changes answer RM_OPERATION_NOT_ALLOWED
  kExclusive,  // reads and changes; every other open answers RM_FILE_LOCKED
};

// Which record a search selects along a key.
enum class Seek : uint8_t {
  kFirst,    // the first record in key order
  kLast,     // the last
  kEqual,    // the first whose value equals `value`
  kAtLeast,  // the first whose value is >= `value`
  kGreater,  // the first whose value is > `value`
  kAtMost,   // the last whose value is <= `value`
  kLess,     // the last whose value is < `value`
  kAfter,    // the first after the place (value, sequence); the place
  kBefore,   // the last before it   (need hold no record any more)
};

// A record as a search or a read found it. `value` and `record` point into
// the engine's memory: valid until the next call on the same view or
// change, or until it ends; copy what must outlive that.
struct Found {
  uint32_t position = 0;
  uint64_t version = 0;
  uint64_t sequence = 0;            // on the key searched
  Bytes value;                      // the encoded value on the key searched
  const uint8_t* record = nullptr;  // record_length bytes
};

struct FileStats {
  uint64_t records = 0;
  std::array<uint64_t, RM_MAX_KEYS> distinct{};  // distinct values per key
  int64_t unused_pages = 0;  // room the engine holds free for reuse; 0 if it keeps none
};

// Reads: a snapshot, or what a change sees (its own writes included).
class RecordView {
 public:
  virtual ~RecordView() = default;
  // The record that `seek` selects along key `key` (< FileShape::keys).
  // `value` is an encoded value of that key (ignored for kFirst and kLast):
  // the KeyEncoder's encodings are self-delimiting, no value being a proper
  // prefix of another, and an engine may rely on it. For kAfter and
  // kBefore, `sequence` completes the place. RM_KEY_NOT_FOUND when no
  // record qualifies; RM_IO_ERROR when the engine finds damage.
  virtual int16_t Find(size_t key, Seek seek, Bytes value, uint64_t sequence, Found* out) = 0;
  // The live record at `position`, with its value and sequence on `key`.
  // RM_KEY_NOT_FOUND when the position holds no record.
  virtual int16_t Read(uint32_t position, size_t key, Found* out) = 0;
  // The record after `position` in position order (0: the first), for
  // whole-file walks. RM_KEY_NOT_FOUND past the last. `key` as for Read.
  // RM_IO_ERROR for a record that fails the engine's own check; an engine
  // that knows where that record is sets out->position to it (and leaves
  // it 0 otherwise), so that a walk that salvages what it can may step
  // past it.
  virtual int16_t ReadNext(uint32_t position, size_t key, Found* out) = 0;
  virtual int16_t Stats(FileStats* out) = 0;
  // The description text an application stored with the file; empty when
  // none.
  virtual int16_t Description(std::string* text) = 0;
};

// One atomic change. Everything it writes is kept only when the function
// given to StoredFile::Write answers RM_OK.
class Change : public RecordView {
 public:
  // Adds a record with its encoded key values (`values[k]` for every key).
  // The engine assigns its position (answered in *position; RM_DISK_FULL
  // when positions are used up) and its version, which is also its
  // sequence on every key. RM_DUPLICATE_KEY on a unique key.
  virtual int16_t Insert(const uint8_t* record, const Bytes* values, uint32_t* position,
                         uint64_t* version) = 0;
  // Insert for a copy of another file: the record takes `place`, its
  // position in the file copied, and on each key k the place among its
  // duplicates that `sequences[k]`, its sequence there, gives it, where
  // Insert would put it after them all; so a copy keeps every record's
  // position and every key's order of duplicates, even where updates had
  // moved records. Its version is new, past every sequence given.
  // RM_IO_ERROR when the position is taken or a key already holds that
  // value at that sequence (a damaged source). An engine that cannot take
  // places given inserts as Insert does.
  virtual int16_t InsertCopied(const uint8_t* record, const Bytes* values,
                               const uint64_t* sequences, uint32_t place, uint32_t* position,
                               uint64_t* version) {
    (void)sequences;
    (void)place;
    return Insert(record, values, position, version);
  }
  // Replaces the record at `position`, read at `version`, with `record`
  // (its encoded values in `values`). Keys whose value changes get the new
  // version as their sequence; their bits are set in *changed_keys.
  // RM_CONFLICT (changed or gone since), RM_MODIFIABLE_KEY_ERROR,
  // RM_DUPLICATE_KEY, checked in that order.
  virtual int16_t Replace(uint32_t position, uint64_t version, const uint8_t* record,
                          const Bytes* values, uint64_t* new_version, uint32_t* changed_keys) = 0;
  // Removes the record at `position`, read at `version`. RM_CONFLICT as
  // for Replace.
  virtual int16_t Remove(uint32_t position, uint64_t version) = 0;
  // Stores the description text; an empty text removes it.
  virtual int16_t SetDescription(Bytes text) = 0;
};

// Whether a change may need more room or makes room: an engine that runs
// short of room refuses the first kind (RM_DISK_FULL) and keeps room back
// so that the second still works.
enum class ChangeKind : uint8_t { kMayGrow, kFrees };

// What a role may do with a file, on an engine that keeps roles (a
// server's): nothing, read it, or read and change it.
enum class FileAccess : uint8_t { kNone, kRead, kWrite };

struct CheckReport {
  bool consistent = false;
  int64_t records = 0;
  std::vector<std::string> problems;  // one line per problem found
};

// A transaction of one thread across calls and across files of one engine.
// Used by the thread that began it only; destroying it aborts it.
class Transaction {
 public:
  virtual ~Transaction() = default;
  // Keeps every change of the transaction on every file, all or nothing,
  // durable as each file's Durability says. The transaction is over
  // whatever this answers; on anything but RM_OK nothing of it is kept.
  virtual int16_t Commit() = 0;
  // Drops every change; the transaction is over.
  virtual void Abort() = 0;
};

// One open of a file.
class StoredFile {
 public:
  virtual ~StoredFile() = default;
  // Begins a snapshot; every RM_OK must be followed by EndRead before the
  // next BeginRead on this open.
  virtual int16_t BeginRead(RecordView** view) = 0;
  // BeginRead for a view that serves exactly one read (one Find, Read,
  // ReadNext, Stats or Description) before its EndRead, as one call's get
  // does. That read is the whole snapshot, so an engine on a server may
  // send it as a statement of its own instead of beginning and ending a
  // snapshot around it. A second read on such a view is a caller's fault
  // and may answer RM_INVALID_OPERATION. The default is BeginRead.
  virtual int16_t BeginOneRead(RecordView** view) { return BeginRead(view); }
  virtual void EndRead() = 0;
  // Runs `change` as one atomic change and makes it durable before
  // returning. `change` may run more than once (after the engine made room
  // or met a passing conflict), so it must have no effect outside the
  // Change until Write returns.
  virtual int16_t Write(ChangeKind kind, FunctionRef<int16_t(Change&)> change) = 0;
  // Makes every change durable (Durability::kAtClose) before the open ends.
  virtual int16_t Close() = 0;
  // Examines the engine's own structures: every index against the records,
  // the counts, every record's integrity. Fills *report; answers RM_OK
  // when the file could be examined.
  virtual int16_t Examine(CheckReport* report) = 0;
  // Writes a compacted copy to `destination`, a new name of the same
  // engine (RM_FILE_EXISTS when it exists). The copy is durable and in
  // place only when this answers RM_OK. RM_INVALID_OPERATION: the engine
  // cannot copy onto that name itself (a server onto another server), or
  // never copies its own structures (the local engine, whose pages may be
  // damaged); the record layer then copies the file record by record.
  virtual int16_t CopyCompacted(const std::string& destination) = 0;
  // In a forked child: lets go of what the parent's open holds without
  // touching the file. The open is then left alone, never used there.
  virtual void AbandonAfterFork() = 0;

  // Write inside `txn` (made by this file's engine): the change joins the
  // transaction and is kept only by its Commit. The file's first change in
  // `txn` takes the file's writer; when another transaction holds it past
  // the engine's bound this answers RM_DEADLOCK, and the caller must then
  // abort `txn`. A change answering anything else but RM_OK leaves `txn`
  // as it was; RM_IO_ERROR and RM_DISK_FULL may have left it unusable, so
  // the caller aborts it then too.
  virtual int16_t WriteIn(Transaction& txn, ChangeKind kind, FunctionRef<int16_t(Change&)> change) {
    (void)txn, (void)kind, (void)change;
    return RM_TRANSACTION_ERROR;
  }
  // BeginRead inside `txn`: the view sees the transaction's own changes of
  // this file. Ended by EndRead like any view.
  virtual int16_t BeginReadIn(Transaction& txn, RecordView** view) {
    (void)txn, (void)view;
    return RM_TRANSACTION_ERROR;
  }

  // Record locks. A lock belongs to this open: every other open of the
  // file, in this process or another, sees it, and it ends with the open
  // or its process. LockRecord takes the lock on `position` (holding it
  // already is no error); when another open holds it, answers
  // RM_RECORD_LOCKED at once, or with `wait` after waiting up to the
  // engine's bound for it. The default keeps no locks:
  // RM_INVALID_OPERATION.
  virtual int16_t LockRecord(uint32_t position, bool wait) {
    (void)position, (void)wait;
    return RM_INVALID_OPERATION;
  }
  virtual void UnlockRecord(uint32_t position) { (void)position; }
  // RM_RECORD_LOCKED when another open holds a lock on `position`, else
  // RM_OK (also for an engine that keeps no locks).
  virtual int16_t CheckUnlocked(uint32_t position) {
    (void)position;
    return RM_OK;
  }
};

// Decodes the definition bytes stored with a file into the shape the
// engine keeps it by. Answers RM_OK, or RM_NOT_A_RECORD_FILE for bytes that
// are no definition. Called by Open while the open holds the file, so the
// shape is that of the file opened even when a create replaces it meanwhile.
using ShapeOf = FunctionRef<int16_t(const std::string& definition, FileShape* shape)>;

// An engine: the names it keeps files under, and their lifecycle.
class Engine {
 public:
  virtual ~Engine() = default;
  // Creates an empty file with `definition` (the record layer's own bytes)
  // stored in it, all at once: a failed create leaves nothing, a replace
  // is atomic. RM_FILE_EXISTS without `replace`; RM_FILE_LOCKED when an
  // open holds the file; RM_ACCESS_DENIED, RM_INVALID_FILENAME,
  // RM_DISK_FULL, RM_CREATE_IO_ERROR.
  virtual int16_t Create(const std::string& name, const std::string& definition,
                         const FileShape& shape, bool replace) = 0;
  // Create, with the new file filled before it is published: `fill` runs
  // as one change on it (as StoredFile::Write runs it, so it may run more
  // than once), and the file appears under `name`, or replaces the one
  // there, only when `fill` answered RM_OK. On any other answer nothing is
  // left and a replaced file stays as it was. `shape_of` as for Open.
  // The default creates, then fills an exclusive open: a failed fill then
  // leaves the file created and empty, and a replaced file is gone; an
  // engine that can build a file aside overrides it.
  virtual int16_t CreateFilled(const std::string& name, const std::string& definition,
                               const FileShape& shape, bool replace, ShapeOf shape_of,
                               FunctionRef<int16_t(Change&)> fill) {
    int16_t status = Create(name, definition, shape, replace);
    std::unique_ptr<StoredFile> file;
    if (status == RM_OK) status = Open(name, OpenMode::kExclusive, shape_of, &file);
    if (status == RM_OK) status = file->Write(ChangeKind::kMayGrow, fill);
    const int16_t closed = file != nullptr ? file->Close() : RM_OK;
    return status != RM_OK ? status : closed;
  }
  // Opens a file: reads its definition, has `shape_of` decode it, and keeps
  // the file by that shape. RM_FILE_NOT_FOUND, RM_NOT_A_RECORD_FILE (no file
  // of this engine, or `shape_of` refused it), RM_ACCESS_DENIED,
  // RM_FILE_LOCKED, RM_INVALID_FILENAME, RM_IO_ERROR.
  virtual int16_t Open(const std::string& name, OpenMode mode, ShapeOf shape_of,
                       std::unique_ptr<StoredFile>* out) = 0;
  // Starts a transaction across calls (above). RM_TRANSACTION_ERROR when
  // the engine keeps none.
  virtual int16_t BeginTransaction(std::unique_ptr<Transaction>* out) {
    (void)out;
    return RM_TRANSACTION_ERROR;
  }
  // Gives `role` exactly `access` to file `name`, taking any other access
  // it had to that file. RM_INVALID_OPERATION for an engine without roles
  // (local files answer to the file system's permissions); RM_INVALID_OWNER
  // for a role that does not exist; RM_FILE_NOT_FOUND; RM_ACCESS_DENIED
  // when the caller may not grant rights on the file.
  virtual int16_t Grant(const std::string& name, const std::string& role, FileAccess access) {
    (void)name, (void)role, (void)access;
    return RM_INVALID_OPERATION;
  }
};

}  // namespace recfile

#endif  // RECFILE_RECORDMANAGER_STORAGE_ENGINE_H
