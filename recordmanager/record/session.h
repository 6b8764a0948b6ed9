// session.h - one open of a record file: its mode, its currency and the
// operations of RMCALL on it.
//
// Every operation checks its arguments and answers a status before it
// changes anything; a failing operation leaves the caller's buffers, the
// currency and the file as they were.
#ifndef RECFILE_RECORDMANAGER_SESSION_H
#define RECFILE_RECORDMANAGER_SESSION_H

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "file_definition.h"
#include "record_file.h"
#include "record_format.h"
#include "rmcall.h"
#include "storage.h"

namespace recfile {

// Where an open stands. A delete clears has_record but keeps the place, so
// that next and previous step from where the deleted record stood.
struct Currency {
  bool has_record = false;  // update, delete and get position need one
  bool has_place = false;   // next and previous need one
  int16_t key_number = 0;   // the key the place was reached on
  uint32_t position = 0;
  uint64_t version = 0;     // the record's version as this open read it
  std::string entry;        // the place: index entry on key_number
};

class Session {
 public:
  // Opens `path` in `mode` (RM_MODE_*).
  static int16_t Open(const std::string& path, int16_t mode, std::unique_ptr<Session>* out);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Flushes what an unsynced file holds; the session is then destroyed
  // whatever this answers.
  int16_t Close();

  int16_t Insert(uint8_t* data, const int16_t* length, uint8_t* key, int16_t key_number);
  int16_t Update(const uint8_t* data, const int16_t* length, uint8_t* key);
  int16_t Delete();
  // Gets 5 to 13: `op` is the RM_OP_GET_* code.
  int16_t Get(int16_t op, uint8_t* data, int16_t* length, uint8_t* key, int16_t key_number);
  int16_t GetDirect(uint8_t* data, int16_t* length, uint8_t* key, int16_t key_number);
  int16_t GetPosition(uint8_t* data, int16_t* length) const;
  int16_t Stat(uint8_t* data, int16_t* length);

  RecordFile& file() { return *file_; }
  StorageReader& reader() { return *reader_; }

  // In a forked child: lets go of the inherited lock descriptor. The
  // session is then left alone, never used or destroyed there.
  void AbandonAfterFork();

 private:
  Session(RecordFile* file, int lock_fd, bool read_only);

  // The checks every get makes before it looks at the file.
  int16_t CheckGetArguments(const uint8_t* data, const int16_t* length, const uint8_t* key,
                            int16_t key_number) const;
  // The file's counters in `txn`; a missing or damaged entry answers
  // RM_IO_ERROR.
  int16_t LoadCounters(StorageTxn& txn, Counters* out) const;
  int16_t SaveCounters(StorageTxn& txn, const Counters& counters) const;
  // Makes a record current on key_number, at index entry `entry` (copied;
  // it may point into the storage's pages).
  void MakeCurrent(int16_t key_number, uint32_t position, uint64_t version, Bytes entry);
  // Copies a found record out to the caller and makes it current.
  void Deliver(const uint8_t* record, uint32_t position, uint64_t version, int16_t key_number,
               Bytes entry, uint8_t* data, int16_t* length, uint8_t* key);
  bool ValidKey(int16_t key_number) const {
    return key_number >= 0 && static_cast<size_t>(key_number) < file_->keys();
  }

  RecordFile* file_;
  std::unique_ptr<StorageReader> reader_;
  int lock_fd_;
  bool read_only_;
  Currency currency_;
  // Scratch space kept between calls so the hot paths allocate nothing.
  std::string probe_;
  std::string found_entry_;
  std::array<std::string, RM_MAX_KEYS> old_keys_;
  std::array<std::string, RM_MAX_KEYS> new_keys_;
};

}  // namespace recfile

#endif  // RECFILE_RECORDMANAGER_SESSION_H
