// session.h - one open of a record file: its mode, its currency and the
// operations of RMCALL on it, over the file's storage engine.
//
// Every operation checks its arguments and answers a status before it
// changes anything; a failing operation leaves the caller's buffers, the
// currency and the file as they were.
#ifndef RECFILE_RECORD_SESSION_H
#define RECFILE_RECORD_SESSION_H

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine.h"
#include "file_definition.h"
#include "file_shape.h"
#include "rmcall.h"

namespace recfile {

// Where an open stands. A delete clears has_record but keeps the place, so
// that next and previous step from where the deleted record stood.
struct Currency {
  bool has_record = false;  // update, delete and get position need one
  bool has_place = false;   // next and previous need one
  int16_t key_number = 0;   // the key the place was reached on
  uint32_t position = 0;
  uint64_t version = 0;  // the record's version as this open read it
  // The place along key_number: the record's encoded value and sequence.
  std::string value;
  uint64_t sequence = 0;
};

// What a get asks of record locks (rmcall.h: the locking gets).
struct LockRequest {
  bool lock = false;
  bool single = true;  // else one of multiple locks
  bool wait = false;
};

class Session {
 public:
  // Opens `name` in `mode` (RM_MODE_*).
  static int16_t Open(const std::string& name, int16_t mode, std::unique_ptr<Session>* out);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Makes every change durable that the file's mode left to the close; the
  // session is then destroyed whatever this answers.
  int16_t Close();

  int16_t Insert(uint8_t* data, const int16_t* length, uint8_t* key, int16_t key_number);
  int16_t Update(const uint8_t* data, const int16_t* length, uint8_t* key);
  int16_t Delete();
  // Gets 5 to 13: `op` is the RM_OP_GET_* code.
  int16_t Get(int16_t op, uint8_t* data, int16_t* length, uint8_t* key, int16_t key_number,
              LockRequest lock = {});
  int16_t GetDirect(uint8_t* data, int16_t* length, uint8_t* key, int16_t key_number,
                    LockRequest lock = {});
  // RM_OP_UNLOCK: every lock (key_number -1) or the one on the position in
  // the data buffer.
  int16_t Unlock(const uint8_t* data, const int16_t* length, int16_t key_number);
  // Lets go of every record lock of this open.
  void ReleaseLocks();
  // A number no other session of this process has had.
  uint64_t serial() const { return serial_; }
  // ReleaseLocks on each session named (pointer and serial) that still
  // lives.
  static void ReleaseLocksOf(const std::vector<std::pair<Session*, uint64_t>>& sessions);
  int16_t GetPosition(uint8_t* data, int16_t* length) const;
  int16_t Stat(uint8_t* data, int16_t* length);

  const FileDefinition& definition() const { return def_; }
  StoredFile& stored() { return *stored_; }

  // In a forked child: lets go of what the parent's open holds. The
  // session is then left alone, never used or destroyed there.
  void AbandonAfterFork() { stored_->AbandonAfterFork(); }

 private:
  explicit Session(bool read_only);

  // The checks every get makes before it looks at the file.
  int16_t CheckGetArguments(const uint8_t* data, const int16_t* length, const uint8_t* key,
                            int16_t key_number) const;
  // Encodes every key of `record` into values_ and *values.
  void EncodeValues(const uint8_t* record, Bytes* values);
  // Gives an autoincrement segment holding 0 the key's highest value plus
  // one.
  int16_t AssignAutoincrement(Change& change, size_t key, uint8_t* record);
  // Whether a record that a search along `key_number` found carries the
  // value its index entry gave: a damaged index can lead to another
  // record, and a walk by the entries' values would then deliver records
  // out of order, or the same ones again and again.
  bool HoldsItsValue(const Found& found, int16_t key_number);
  // Copies a found record out to the caller and makes it current.
  void Deliver(const Found& found, int16_t key_number, uint8_t* data, int16_t* length,
               uint8_t* key);
  void MakeCurrent(int16_t key_number, uint32_t position, uint64_t version, Bytes value,
                   uint64_t sequence);
  bool ValidKey(int16_t key_number) const {
    return key_number >= 0 && static_cast<size_t>(key_number) < def_.keys.size();
  }

  // Takes the lock a get asks for on the record it found, before the get
  // delivers anything; a single lock then lets go of the one before.
  int16_t TakeLock(uint32_t position, LockRequest lock);
  // RM_RECORD_LOCKED when another open locks the current record.
  int16_t CheckCurrentUnlocked();

  // Runs `change` as one change of the file: inside the thread's
  // transaction when it runs one, else committed before this returns.
  int16_t Write(ChangeKind kind, FunctionRef<int16_t(Change&)> change);

  FileDefinition def_;
  DefinitionKeys keys_{&def_};
  Engine* engine_ = nullptr;
  // The record locks this open holds, all single or all multiple.
  std::mutex locks_mutex_;
  std::set<uint32_t> locks_;
  bool single_locks_ = true;
  uint64_t serial_ = 0;
  std::unique_ptr<StoredFile> stored_;
  bool read_only_;
  Currency currency_;
  // Scratch space kept between calls so the hot paths allocate nothing.
  std::string probe_;
  std::string found_value_;  // a found record's own value, to hold against its index's
  std::array<std::string, RM_MAX_KEYS> values_;
  std::vector<int32_t> distinct_;  // the statistics' distinct counts
};

}  // namespace recfile

#endif  // RECFILE_RECORD_SESSION_H
