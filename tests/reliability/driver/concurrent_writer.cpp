// A concurrent writer: one of several processes changing the same file at
// once. It keeps count of what it did so that the parent can prove that no
// update was lost: every successful update of a shared record adds one to
// the record's tally for this writer.
#include <sched.h>

#include <cstring>

#include "drivers.h"
#include "file_bytes.h"
#include "random.h"
#include "test_records.h"
#include "writer_report.h"

namespace recfile::reliability {

namespace {

class ConcurrentWriter {
 public:
  ConcurrentWriter(OpenFile* file, int slot, uint32_t seed)
      : file_(file), slot_(slot), random_(seed), next_own_(OwnIdBase(slot)) {}

  void Step() {
    const unsigned roll = random_() % 100;
    if (roll < 40) {
      UpdateShared();
    } else if (roll < 52) {
      ToggleContested();
    } else if (roll < 70 || report_.own_versions.empty()) {
      InsertOwn();
    } else if (roll < 80) {
      UpdateOwn();
    } else if (roll < 88) {
      DeleteOwn();
    } else {
      ReadGroup();
    }
    ++report_.ops;
  }

  WriterReport& report() { return report_; }

 private:
  void Error(const std::string& what, int16_t status) {
    if (report_.errors.size() < 20)
      report_.errors.push_back(what + " answered " + std::to_string(status));
  }

  // Read, give the others a chance to get in between, then write back one
  // more for this writer: either the update succeeds on the record as read,
  // or it answers 69 because another writer changed it meanwhile.
  void UpdateShared() {
    const int32_t id = static_cast<int32_t>(random_() % kSharedRecords) + 1;
    TestRecord record{};
    int16_t status = file_->GetById(id, &record);
    if (status != RM_OK) return Error("get shared", status);
    if (random_() % 2 == 0) sched_yield();
    record.tally[slot_] += 1;
    record.tally_total += 1;
    record.version += 1;
    status = file_->Update(&record);
    if (status == RM_OK) {
      ++report_.shared_successes[id];
    } else if (status == RM_CONFLICT) {
      ++report_.conflicts;
    } else {
      Error("update shared", status);
    }
  }

  // Contested records are deleted and inserted again by everyone: a delete
  // can meet another's change (69), an insert another's insert (5).
  void ToggleContested() {
    const int32_t id = kContestedFirst + static_cast<int32_t>(random_() % kContestedRecords);
    TestRecord record{};
    int16_t status = file_->GetById(id, &record);
    if (status == RM_OK) {
      if (random_() % 2 == 0) sched_yield();
      status = file_->Delete();
      if (status == RM_CONFLICT)
        ++report_.conflicts;
      else if (status != RM_OK)
        Error("delete contested", status);
    } else if (status == RM_KEY_NOT_FOUND) {
      record = MakeRecord(id, 1);
      status = file_->Insert(&record);
      if (status == RM_DUPLICATE_KEY)
        ++report_.duplicates;
      else if (status != RM_OK)
        Error("insert contested", status);
    } else {
      Error("get contested", status);
    }
  }

  void InsertOwn() {
    TestRecord record = MakeRecord(next_own_++, 1);
    int16_t status = file_->Insert(&record);
    if (status != RM_OK) return Error("insert own", status);
    report_.own_versions[record.id] = 1;
  }

  int32_t PickOwn() {
    auto it = report_.own_versions.begin();
    std::advance(it, static_cast<long>(random_() % report_.own_versions.size()));
    return it->first;
  }

  void UpdateOwn() {
    const int32_t id = PickOwn();
    TestRecord record{};
    int16_t status = file_->GetById(id, &record);
    if (status != RM_OK) return Error("get own", status);
    if (record != MakeRecord(id, report_.own_versions[id])) return Error("own record changed", 0);
    record = MakeRecord(id, report_.own_versions[id] + 1);
    status = file_->Update(&record);
    if (status != RM_OK) return Error("update own", status);
    report_.own_versions[id] += 1;
  }

  void DeleteOwn() {
    const int32_t id = PickOwn();
    TestRecord record{};
    int16_t status = file_->GetById(id, &record);
    if (status != RM_OK) return Error("get own", status);
    status = file_->Delete();
    if (status != RM_OK) return Error("delete own", status);
    report_.own_versions.erase(id);
  }

  // A short walk along the group key from a random group.
  void ReadGroup() {
    TestRecord record{};
    int32_t group = static_cast<int32_t>(random_() % 13) - 6;
    unsigned char key[RM_KEYBUF_SIZE] = {};
    memcpy(key, &group, sizeof group);
    short length = sizeof record;
    int16_t status = file_->Raw(RM_OP_GET_GREATER_OR_EQUAL, &record, &length, key, kKeyGroup);
    for (int i = 0; i < 5 && status == RM_OK; ++i)
      status = file_->Step(RM_OP_GET_NEXT, kKeyGroup, &record);
    if (status != RM_OK && status != RM_END_OF_FILE) Error("walk groups", status);
  }

  OpenFile* file_;
  int slot_;
  Random random_;
  int32_t next_own_;
  WriterReport report_;
};

}  // namespace

int RunConcurrentWriter(const std::string& path, int slot, int64_t ops, uint32_t seed,
                        const std::string& report_path) {
  OpenFile file;
  WriterReport failed;
  int16_t status = file.Open(path);
  if (status != RM_OK || slot < 0 || slot >= kWriterSlots) {
    failed.errors.push_back("open answered " + std::to_string(status));
    WriteFileBytes(report_path, failed.Text());
    return 1;
  }
  ConcurrentWriter writer(&file, slot, seed);
  for (int64_t i = 0; i < ops; ++i) writer.Step();
  status = file.Close();
  if (status != RM_OK) writer.report().errors.push_back("close answered " + std::to_string(status));
  return WriteFileBytes(report_path, writer.report().Text()) ? 0 : 1;
}

}  // namespace recfile::reliability
