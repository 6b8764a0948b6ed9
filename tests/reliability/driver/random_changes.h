// random_changes.h - the random inserts, updates and deletes the crash and
// power-cut writers make, each announced to the parent before its call and
// acknowledged after it (crash_protocol.h).
#ifndef RECFILE_TESTS_RELIABILITY_RANDOM_CHANGES_H
#define RECFILE_TESTS_RELIABILITY_RANDOM_CHANGES_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "crash_protocol.h"
#include "random.h"
#include "test_records.h"

namespace recfile::reliability {

// Writes one message to the parent on kCrashPipeFd; ends the process when
// the parent is gone (nothing left to prove).
void SendMessage(CrashMessageKind kind, uint8_t op, const TestRecord& after);

// The live records, with random access by index.
class LiveSet {
 public:
  bool contains(int32_t id) const { return records_.count(id) != 0; }
  size_t size() const { return ids_.size(); }
  int32_t pick(Random* random) const { return ids_[(*random)() % ids_.size()]; }
  const TestRecord& at(int32_t id) const { return records_.at(id); }

  void put(const TestRecord& record);
  void erase(int32_t id);

 private:
  std::vector<int32_t> ids_;
  std::map<int32_t, TestRecord> records_;
};

// Reads every record of `file` into *live. Answers 0, or the exit code of
// a failure (reported on stderr).
int LoadLiveSet(OpenFile* file, LiveSet* live);

// Makes one random change (the file kept around a few hundred records, so
// that deletes and inserts both stay common), announced and acknowledged.
// Before an update or delete it reads the record, which must hold what
// this writer last wrote. Answers 0, or the exit code of a failure.
int MakeRandomChange(OpenFile* file, LiveSet* live, Random* random);

}  // namespace recfile::reliability

#endif  // RECFILE_TESTS_RELIABILITY_RANDOM_CHANGES_H
