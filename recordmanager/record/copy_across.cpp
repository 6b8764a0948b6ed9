// copy_across.cpp - a record file copied record by record, walking its
// records in position order.
#include "copy_across.h"

#include <array>
#include <cstring>
#include <memory>

#include "file_shape.h"
#include "key_codec.h"
#include "server_link.h"

namespace recfile {

namespace {

// Ends a read view however the copy ends.
class ViewScope {
 public:
  explicit ViewScope(StoredFile& file) : file_(file) { status_ = file.BeginRead(&view_); }
  ~ViewScope() {
    if (status_ == RM_OK) file_.EndRead();
  }
  ViewScope(const ViewScope&) = delete;
  ViewScope& operator=(const ViewScope&) = delete;
  int16_t status() const { return status_; }
  RecordView& view() { return *view_; }

 private:
  StoredFile& file_;
  RecordView* view_ = nullptr;
  int16_t status_;
};

// Inserts `record` into `change` with its encoded value on every key.
class RecordInserter {
 public:
  explicit RecordInserter(const FileDefinition& def) : def_(def) {}
  // `sequences` (one per key, or null) keeps the record's place among
  // its duplicates on each key, and `place` its position (0: a new one).
  int16_t Insert(Change& change, const uint8_t* record, const uint64_t* sequences, uint32_t place) {
    for (size_t k = 0; k < def_.keys.size(); ++k) {
      text_[k].clear();
      EncodeRecordKey(def_, static_cast<int>(k), record, &text_[k]);
      values_[k] = BytesOf(text_[k]);
    }
    uint32_t position = 0;
    uint64_t version = 0;
    if (sequences == nullptr) return change.Insert(record, values_.data(), &position, &version);
    return change.InsertCopied(record, values_.data(), sequences, place, &position, &version);
  }

 private:
  const FileDefinition& def_;
  std::array<std::string, RM_MAX_KEYS> text_;
  std::array<Bytes, RM_MAX_KEYS> values_;
};

// The record `f` found (on key 0) copied out, with its sequence on every
// key: reading the others ends what `f` points to.
int16_t ReadWhole(RecordView& view, const Found& f, size_t keys, size_t length, uint8_t* record,
                  uint64_t* sequences) {
  std::memcpy(record, f.record, length);
  sequences[0] = f.sequence;
  for (size_t k = 1; k < keys; ++k) {
    Found on_key;
    const int16_t read = view.Read(f.position, k, &on_key);
    if (read != RM_OK) return read == RM_KEY_NOT_FOUND ? RM_IO_ERROR : read;
    if (std::memcmp(on_key.record, record, length) != 0) return RM_IO_ERROR;
    sequences[k] = on_key.sequence;
  }
  return RM_OK;
}

// Walks `view` in position order, inserting every record into `change`.
// Every step must move forward: damaged storage that leads back stops the
// walk instead of turning it round for ever.
int16_t CopyRecords(RecordView& view, const FileDefinition& def, RecordInserter& inserter,
                    Change& change, bool salvage, CopyReport* report) {
  *report = CopyReport{};  // the engine may run the change again
  const size_t keys = def.keys.size();
  const size_t length = static_cast<size_t>(def.record_length);
  std::array<uint8_t, RM_MAX_RECORD> record;
  std::array<uint64_t, RM_MAX_KEYS> sequences;
  uint32_t at = 0;
  for (;;) {
    Found f;
    const int16_t read = view.ReadNext(at, 0, &f);
    if (read == RM_KEY_NOT_FOUND) return RM_OK;
    const bool forward = f.position > at;
    if (read == RM_IO_ERROR && salvage && forward) {
      ++report->skipped;
      at = f.position;
      continue;
    }
    if (read == RM_IO_ERROR || (read == RM_OK && !forward)) {
      if (!salvage) return RM_IO_ERROR;
      report->complete = false;
      return RM_OK;
    }
    if (read != RM_OK) return read;
    // A salvage takes the records as they come; a copy of a sound file
    // keeps each key's order of duplicates.
    int16_t inserted = RM_OK;
    if (salvage) {
      inserted = inserter.Insert(change, f.record, nullptr, 0);
    } else {
      inserted = ReadWhole(view, f, keys, length, record.data(), sequences.data());
      if (inserted == RM_OK) {
        inserted = inserter.Insert(change, record.data(), sequences.data(), f.position);
      }
    }
    if (inserted != RM_OK) return inserted;
    ++report->records;
    at = f.position;
  }
}

}  // namespace

int16_t CopyAcross(Session& source, const std::string& destination, const CopyOptions& options,
                   CopyReport* report) {
  Engine* engine = nullptr;
  std::string engine_name;
  int16_t status = EngineForFile(destination, &engine, &engine_name);
  if (status != RM_OK) return status;
  ViewScope scope(source.stored());
  if (scope.status() != RM_OK) return scope.status();
  std::string description;
  status = scope.view().Description(&description);
  if (status != RM_OK) return status;
  const FileDefinition& def = source.definition();
  const DefinitionKeys keys(&def);
  const FileShape shape = ShapeFor(def, &keys);
  const std::string serialized = def.Serialize();
  // The file opened to be filled is the one just made of `def`.
  auto shape_of = [&](const std::string& stored, FileShape* out) -> int16_t {
    if (stored != serialized) return RM_NOT_A_RECORD_FILE;
    *out = shape;
    return RM_OK;
  };
  RecordInserter inserter(def);
  return engine->CreateFilled(
      engine_name, serialized, shape, options.replace, shape_of, [&](Change& change) -> int16_t {
        const int16_t copied =
            CopyRecords(scope.view(), def, inserter, change, options.salvage, report);
        if (copied != RM_OK) return copied;
        return description.empty() ? RM_OK : change.SetDescription(BytesOf(description));
      });
}

}  // namespace recfile
