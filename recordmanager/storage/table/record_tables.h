// record_tables.h - records, finds and changes on the table engine's
// tables (record_format.h): the engine interface's RecordView and Change
// over one table transaction.
#ifndef RECFILE_STORAGE_TABLE_RECORD_TABLES_H
#define RECFILE_STORAGE_TABLE_RECORD_TABLES_H

#include <array>
#include <cstdint>
#include <string>

#include "engine.h"
#include "record_format.h"
#include "store.h"

namespace recfile {

// One transaction's view of a record file's tables. Reused from call to
// call (Reset) so that its scratch strings keep their room and the hot
// paths allocate nothing. A view over a read transaction answers
// RM_OPERATION_NOT_ALLOWED to every change (the transaction refuses them).
class RecordTables final : public Change {
 public:
  RecordTables();

  // `shape` must outlive the use of this view.
  void Reset(StorageTxn* txn, const FileShape* shape, TableId counters_table) {
    txn_ = txn;
    shape_ = shape;
    counters_table_ = counters_table;
    known_ = nullptr;
    saved_any_ = false;
  }
  // The file's counters as the transaction finds them, known without
  // reading them (null: read them). `known` must outlive the transaction.
  void KnowCounters(const Counters* known) { known_ = known; }
  // The counters the transaction last wrote, if it wrote them.
  const Counters* saved_counters() const { return saved_any_ ? &saved_ : nullptr; }

  int16_t Find(size_t key, Seek seek, Bytes value, uint64_t sequence, Found* out) override;
  int16_t Read(uint32_t position, size_t key, Found* out) override;
  int16_t ReadNext(uint32_t position, size_t key, Found* out) override;
  int16_t Stats(FileStats* out) override;
  int16_t Description(std::string* text) override;

  int16_t Insert(const uint8_t* record, const Bytes* values, uint32_t* position,
                 uint64_t* version) override;
  int16_t InsertCopied(const uint8_t* record, const Bytes* values, const uint64_t* sequences,
                       uint32_t place, uint32_t* position, uint64_t* version) override;
  int16_t Replace(uint32_t position, uint64_t version, const uint8_t* record, const Bytes* values,
                  uint64_t* new_version, uint32_t* changed_keys) override;
  int16_t Remove(uint32_t position, uint64_t version) override;
  int16_t SetDescription(Bytes text) override;

 private:
  int16_t LoadCounters(Counters* out) const;
  int16_t SaveCounters(const Counters& counters);
  // Reads the record at `position` for a change and checks it is still at
  // `version`; copies its sequences and bytes out, since the stored bytes
  // may move once the transaction writes.
  int16_t ReadForChange(uint32_t position, uint64_t version, uint64_t* sequences,
                        uint8_t* record) const;
  // Delivers a stored record with its value and sequence on `key`.
  int16_t Deliver(Bytes stored_bytes, uint32_t position, size_t key, Found* out);
  // Counts a value out of key `key`'s distinct values.
  int16_t CountOut(size_t key, Bytes value, Counters* counters);
  int16_t PutRecord(uint32_t position, uint64_t version, const uint64_t* sequences,
                    const uint8_t* record);
  // Puts an entry through its table's cursor, left on the entry in
  // *cursor when asked.
  int16_t PutEntry(size_t key, const std::string& entry, uint32_t position,
                   StorageCursor** cursor = nullptr);
  // Puts a new record's entry of `value` and counts the value in when no
  // other entry holds it (index_ops.h: ValueBesideNew).
  int16_t PutCounted(size_t key, const std::string& entry, Bytes value, uint32_t position,
                     Counters* counters);
  // Insert and InsertCopied; `given` null and `place` 0 for the insert's
  // own sequence and position.
  int16_t InsertAt(const uint8_t* record, const Bytes* values, const uint64_t* given,
                   uint32_t place, uint32_t* position, uint64_t* version);
  // Whether the record table holds a record at `position`.
  int16_t PositionTaken(uint32_t position, bool* taken) const;
  // Removes an entry; one that is missing means a damaged index.
  int16_t DeleteEntry(size_t key, const std::string& entry);
  size_t keys() const { return shape_->keys; }

  StorageTxn* txn_ = nullptr;
  const FileShape* shape_ = nullptr;
  TableId counters_table_ = kRootTable;
  const Counters* known_ = nullptr;
  Counters saved_;
  bool saved_any_ = false;
  std::string probe_;
  std::string value_;
  std::array<std::string, RM_MAX_KEYS> entries_;
};

}  // namespace recfile

#endif  // RECFILE_STORAGE_TABLE_RECORD_TABLES_H
