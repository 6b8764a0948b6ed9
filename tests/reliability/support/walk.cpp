/*
 * Reads a record file along each key in both directions and checks that the views agree. The
 * forward walk on key 0 gives the reference set of records; the other walks, the count from the
 * statistics call and a pass that rereads records by position are compared with it. A Walker
 * writes its findings into the WalkResult it was given. A call that fails ends the walk with its
 * status, while a disagreement in order or content is noted and the walk goes on where it can.
 */
#include "walk.h"

#include <cstring>
#include <vector>

namespace recfile::reliability {

namespace {

// Compares two records by key `key` in the file's order: ids and groups as
// signed numbers, names as texts up to the first NUL, unsigned bytes.
int CompareOnKey(int16_t key, const TestRecord& a, const TestRecord& b) {
  // Subtracting the values could overflow; the two comparisons give -1, 0 or 1 for any pair.
  if (key == kKeyId) return (a.id > b.id) - (a.id < b.id);
  if (key == kKeyGroup) return (a.group > b.group) - (a.group < b.group);
  return strncmp(a.name, b.name, sizeof a.name);
}

class Walker {
 public:
  explicit Walker(WalkResult* result) : result_(result) {}

  // Returns false so that a caller can record the failure and stop in one statement.
  bool Fail(int16_t status, const std::string& call) {
    result_->status = status;
    result_->failed_call = call;
    return false;
  }

  // Steps from first to last (or last to first) on `key`, collecting the
  // records in the order reached.
  bool Run(OpenFile* file, int16_t key, bool forward, std::vector<TestRecord>* reached) {
    const int16_t start = forward ? RM_OP_GET_FIRST : RM_OP_GET_LAST;
    const int16_t step = forward ? RM_OP_GET_NEXT : RM_OP_GET_PREVIOUS;
    const std::string where =
        std::string(forward ? " forward" : " backward") + " on key " + std::to_string(key);
    TestRecord record{};
    int16_t status = file->Step(start, key, &record);
    // A walk longer than the count can only be a loop in damaged pages.
    const size_t limit = static_cast<size_t>(result_->counted) + 1;
    while (status == RM_OK) {
      reached->push_back(record);
      if (reached->size() > limit) {
        Disagree("walk longer than the record count" + where);
        return false;
      }
      status = file->Step(step, key, &record);
    }
    // Only the end of the file completes a walk. When the first step already answers it, the walk
    // succeeds with nothing reached.
    if (status != RM_END_OF_FILE) return Fail(status, "step" + where);
    return true;
  }

  void CheckOrder(int16_t key, bool forward, const std::vector<TestRecord>& reached) {
    for (size_t i = 1; i < reached.size(); ++i) {
      int order = CompareOnKey(key, reached[i - 1], reached[i]);
      // Equal neighbours pass in both directions, since groups and names may repeat. Repeated ids
      // are caught by WalkFile instead.
      if (forward ? order > 0 : order < 0) {
        Disagree("key " + std::to_string(key) + " out of order at " + Describe(reached[i]));
        return;
      }
    }
  }

  void CheckSameRecords(int16_t key, const std::vector<TestRecord>& reached) {
    // The loop below looks only at records that were reached, so a walk that comes up short has to
    // be caught by its size.
    if (reached.size() != result_->records.size()) {
      Disagree("key " + std::to_string(key) + " reaches " + std::to_string(reached.size()) +
               " records, key 0 " + std::to_string(result_->records.size()));
      return;
    }
    for (const TestRecord& record : reached) {
      auto found = result_->records.find(record.id);
      if (found == result_->records.end() || found->second != record) {
        Disagree("key " + std::to_string(key) + " reaches " + Describe(record));
        return;
      }
    }
  }

  // Reads every record again by its position.
  bool CheckPositions(OpenFile* file) {
    TestRecord record{};
    int16_t status = file->Step(RM_OP_GET_FIRST, kKeyId, &record);
    // Damage can make a position lead back to an earlier record, and the
    // walk round in a circle: stop at the count, or at the first such record.
    for (size_t steps = 0; status == RM_OK; ++steps) {
      if (steps > static_cast<size_t>(result_->counted)) {
        Disagree("walk by positions longer than the record count");
        return false;
      }
      int32_t position = 0;
      status = file->GetPosition(&position);
      if (status != RM_OK) return Fail(status, "get position");
      TestRecord direct{};
      // Reading on key 0 also sets the place from which the next step goes on, so this tests that
      // a position restores the path as well as the record.
      status = file->GetDirect(position, kKeyId, &direct);
      if (status != RM_OK) return Fail(status, "get direct");
      if (direct != record) {
        Disagree("get direct reads " + Describe(direct));
        return false;
      }
      status = file->Step(RM_OP_GET_NEXT, kKeyId, &record);
    }
    if (status != RM_END_OF_FILE) return Fail(status, "step after get direct");
    return true;
  }

  void Disagree(const std::string& what) {
    // The first disagreement is kept, as later ones may only follow from it.
    if (result_->disagreement.empty()) result_->disagreement = what;
  }

 private:
  WalkResult* result_;
};

}  // namespace

std::string WalkResult::Summary() const {
  // A failed call takes precedence over a disagreement noted before it.
  if (status != RM_OK) return failed_call + " answered " + std::to_string(status);
  if (!disagreement.empty()) return disagreement;
  return std::to_string(records.size()) + " records, consistent";
}

WalkResult WalkFile(const std::string& path, int16_t mode) {
  WalkResult result;
  Walker walker(&result);
  OpenFile file;
  int16_t status = file.Open(path, mode);
  if (status != RM_OK) {
    walker.Fail(status, "open");
    return result;
  }
  // The count has to be known before any walk, because it bounds the loops.
  status = file.Count(&result.counted);
  if (status != RM_OK) {
    walker.Fail(status, "statistics");
    return result;
  }
  // Key 0 forward must come first: it fills result.records, with which each later walk is
  // compared. On an early return the OpenFile destructor closes the file.
  for (int16_t key = 0; key < kKeyCount; ++key) {
    for (bool forward : {true, false}) {
      std::vector<TestRecord> reached;
      if (!walker.Run(&file, key, forward, &reached)) return result;
      walker.CheckOrder(key, forward, reached);
      if (key == kKeyId && forward) {
        for (const TestRecord& record : reached) result.records[record.id] = record;
        // The map keeps one record per id, so reaching ids 1, 2, 2 leaves two entries for three
        // records.
        if (result.records.size() != reached.size()) walker.Disagree("key 0 repeats a record");
      } else {
        walker.CheckSameRecords(key, reached);
      }
    }
  }
  if (static_cast<size_t>(result.counted) != result.records.size())
    walker.Disagree("count " + std::to_string(result.counted) + " but " +
                    std::to_string(result.records.size()) + " records reached");
  if (!walker.CheckPositions(&file)) return result;
  // Closed explicitly, since the destructor would drop a failing status.
  status = file.Close();
  if (status != RM_OK) walker.Fail(status, "close");
  return result;
}

}  // namespace recfile::reliability
