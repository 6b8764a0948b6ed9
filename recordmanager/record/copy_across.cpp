// copy_across.cpp - a record file copied record by record onto another
// engine, where no engine can copy its own structures.
#include "copy_across.h"

#include <array>
#include <memory>

#include "create_file.h"
#include "key_codec.h"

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

}  // namespace

int16_t CopyAcross(Session& source, const std::string& destination) {
  const FileDefinition& def = source.definition();
  int16_t status = CreateRecordFile(destination, def, false);
  if (status != RM_OK) return status;
  std::unique_ptr<Session> target;
  status = Session::Open(destination, RM_MODE_EXCLUSIVE, &target);
  if (status != RM_OK) return status;
  ViewScope scope(source.stored());
  if (scope.status() != RM_OK) return scope.status();
  std::string description;
  status = scope.view().Description(&description);
  if (status != RM_OK) return status;
  std::array<std::string, RM_MAX_KEYS> text;
  std::array<Bytes, RM_MAX_KEYS> values;
  // All in one change, so that a failed copy leaves the new file empty;
  // the walk starts again if the engine runs the change again.
  status = target->stored().Write(ChangeKind::kMayGrow, [&](Change& change) -> int16_t {
    Found f;
    int16_t s = RM_OK;
    for (uint32_t at = 0; (s = scope.view().ReadNext(at, 0, &f)) == RM_OK; at = f.position) {
      for (size_t k = 0; k < def.keys.size(); ++k) {
        text[k].clear();
        EncodeRecordKey(def, static_cast<int>(k), f.record, &text[k]);
        values[k] = BytesOf(text[k]);
      }
      uint32_t position = 0;
      uint64_t version = 0;
      const int16_t inserted = change.Insert(f.record, values.data(), &position, &version);
      if (inserted != RM_OK) return inserted;
    }
    if (s != RM_KEY_NOT_FOUND) return s;
    return description.empty() ? RM_OK : change.SetDescription(BytesOf(description));
  });
  const int16_t closed = target->Close();
  return status != RM_OK ? status : closed;
}

}  // namespace recfile
