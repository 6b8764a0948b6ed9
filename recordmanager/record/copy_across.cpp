// copy_across.cpp - a record file copied record by record, walking its
// records in position order.
#include "copy_across.h"

#include <array>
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
  int16_t Insert(Change& change, const uint8_t* record) {
    for (size_t k = 0; k < def_.keys.size(); ++k) {
      text_[k].clear();
      EncodeRecordKey(def_, static_cast<int>(k), record, &text_[k]);
      values_[k] = BytesOf(text_[k]);
    }
    uint32_t position = 0;
    uint64_t version = 0;
    return change.Insert(record, values_.data(), &position, &version);
  }

 private:
  const FileDefinition& def_;
  std::array<std::string, RM_MAX_KEYS> text_;
  std::array<Bytes, RM_MAX_KEYS> values_;
};

// Walks `view` in position order, inserting every record into `change`.
// Every step must move forward: damaged storage that leads back stops the
// walk instead of turning it round for ever.
int16_t CopyRecords(RecordView& view, RecordInserter& inserter, Change& change, bool salvage,
                    CopyReport* report) {
  *report = CopyReport{};  // the engine may run the change again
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
    const int16_t inserted = inserter.Insert(change, f.record);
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
        const int16_t copied = CopyRecords(scope.view(), inserter, change, options.salvage, report);
        if (copied != RM_OK) return copied;
        return description.empty() ? RM_OK : change.SetDescription(BytesOf(description));
      });
}

}  // namespace recfile
