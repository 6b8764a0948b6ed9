/*
 * Makes random changes to an open record file while keeping a copy in memory of what the file
 * should hold. Each change runs in a fixed order: a kBegin message, the call on the file, a kAck
 * message, then the update of the LiveSet. The set thus follows only acknowledged changes, and a
 * later update or delete compares the stored record with it first. A failed call or a mismatch is
 * reported on stderr and comes back as 4.
 */
#include "random_changes.h"

#include <unistd.h>

#include <cstdio>

namespace recfile::reliability {

namespace {

// Ids live between 1 and kIdRange; the writer keeps the file around
// kTargetRecords records so that deletes and inserts both stay common.
constexpr int32_t kIdRange = 100000;
constexpr size_t kTargetRecords = 300;

int Fail(const char* what, int16_t status) {
  fprintf(stderr, "writer: %s answered %d\n", what, status);
  return 4;
}

// Reads `id` and makes it current; it must hold what this writer last wrote.
int ReadCurrent(OpenFile* file, const LiveSet& live, int32_t id) {
  TestRecord stored{};
  int16_t status = file->GetById(id, &stored);
  if (status != RM_OK) return Fail("get equal", status);
  if (stored != live.at(id)) {
    fprintf(stderr, "writer: %s differs from %s\n", Describe(stored).c_str(),
            Describe(live.at(id)).c_str());
    return 4;
  }
  return 0;
}

}  // namespace

void SendMessage(CrashMessageKind kind, uint8_t op, const TestRecord& after) {
  CrashMessage message{kind, op, after};
  if (write(kCrashPipeFd, &message, sizeof message) != static_cast<ssize_t>(sizeof message)) {
    _exit(5);
  }
}

void LiveSet::put(const TestRecord& record) {
  // The id must be added before the map is written: afterwards contains() is true and pick() would
  // never see it.
  if (!contains(record.id)) ids_.push_back(record.id);
  records_[record.id] = record;
}

void LiveSet::erase(int32_t id) {
  for (size_t i = 0; i < ids_.size(); ++i) {
    if (ids_[i] == id) {
      // The last id fills the gap, so order is not kept: erasing 4 from {4, 7, 9} leaves {9, 7}.
      ids_[i] = ids_.back();
      ids_.pop_back();
      break;
    }
  }
  records_.erase(id);
}

int LoadLiveSet(OpenFile* file, LiveSet* live) {
  TestRecord record{};
  int16_t status = file->Step(RM_OP_GET_FIRST, kKeyId, &record);
  while (status == RM_OK) {
    live->put(record);
    status = file->Step(RM_OP_GET_NEXT, kKeyId, &record);
  }
  return status == RM_END_OF_FILE ? 0 : Fail("walk", status);
}

int MakeRandomChange(OpenFile* file, LiveSet* live, Random* random) {
  for (;;) {
    const unsigned roll = (*random)() % 100;
    // Below the target inserts win, above it deletes.
    const unsigned insert_share = live->size() < kTargetRecords ? 55 : 20;
    // An empty set must insert, since pick() would divide by zero.
    if (live->size() == 0 || roll < insert_share) {
      int32_t id = static_cast<int32_t>((*random)() % kIdRange) + 1;
      // A taken id starts over with a new roll, so the retry may become an update or delete.
      if (live->contains(id)) continue;
      TestRecord record = MakeRecord(id, 1);
      SendMessage(CrashMessageKind::kBegin, RM_OP_INSERT, record);
      int16_t status = file->Insert(&record);
      if (status != RM_OK) return Fail("insert", status);
      SendMessage(CrashMessageKind::kAck, RM_OP_INSERT, record);
      live->put(record);
    } else if (roll < insert_share + 30) {
      int32_t id = live->pick(random);
      if (int failed = ReadCurrent(file, *live, id)) return failed;
      TestRecord record = MakeRecord(id, live->at(id).version + 1);
      SendMessage(CrashMessageKind::kBegin, RM_OP_UPDATE, record);
      int16_t status = file->Update(&record);
      if (status != RM_OK) return Fail("update", status);
      SendMessage(CrashMessageKind::kAck, RM_OP_UPDATE, record);
      live->put(record);
    } else {
      int32_t id = live->pick(random);
      if (int failed = ReadCurrent(file, *live, id)) return failed;
      SendMessage(CrashMessageKind::kBegin, RM_OP_DELETE, live->at(id));
      // Delete() takes no id; it relies on the position ReadCurrent set.
      int16_t status = file->Delete();
      if (status != RM_OK) return Fail("delete", status);
      SendMessage(CrashMessageKind::kAck, RM_OP_DELETE, live->at(id));
      live->erase(id);
    }
    return 0;
  }
}

}  // namespace recfile::reliability
