// system.h - one storage system under test, reduced to the logical
// operations the workloads need. Every operation is one transaction of its
// own (a read transaction for the gets), as an application calling the
// record manager once per record gets it.
//
// Key paths: Number (unique in the benchmark file, duplicates allowed in the
// demonstration file), Name and SurName (duplicates). Stepping runs along
// SurName, in key order, duplicates in insertion order.
#ifndef RECFILE_BENCH_SYSTEM_H
#define RECFILE_BENCH_SYSTEM_H

#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "customer.h"

namespace bench {

// How far each commit is flushed before the call returns. Comparisons only
// ever put systems of the same tier side by side.
enum class Durability {
  kSynced,    // data and meta flushed at each commit
  kOneFlush,  // one flush per commit; a machine crash may undo the latest
  kUnsynced,  // no flush per commit; a machine crash may lose recent work
};

const char* DurabilityName(Durability d);

// Which file layout to create.
enum class Layout {
  kBenchmark,      // Number unique
  kDemonstration,  // every key allows duplicates, as the customer file has it
};

class System {
 public:
  virtual ~System() = default;

  virtual const char* name() const = 0;
  // Whether this system offers the tier at all.
  virtual bool Supports(Durability d) const {
    (void)d;
    return true;
  }

  // Creates a fresh, empty file at `path` (replacing any) and opens it.
  virtual bool Create(const std::string& path, Layout layout, Durability d) = 0;
  // Opens an existing file made by Create with the same layout and tier.
  virtual bool Open(const std::string& path, Layout layout, Durability d) = 0;
  // Closes the file; all data is on disk afterwards.
  virtual void Close() = 0;
  // The files that make up the open database (for sizes and copies).
  virtual std::vector<std::string> Files(const std::string& path) const = 0;
  // Called after Open when other processes insert into the same file
  // meanwhile: a system that keeps counters of its own takes them from the
  // file in each transaction, one that refuses a busy file waits instead.
  virtual void ShareWithOtherWriters() {}

  virtual bool Insert(const Customer& c) = 0;
  // The record with this Number.
  virtual bool FindNumber(int32_t number, Customer* out) = 0;
  // Replaces the Name of the record with this Number.
  virtual bool UpdateName(int32_t number, const char* name) = 0;

  // Along SurName: the first record; the next one after the current record;
  // the first record with this surname; the next record if it still has
  // the surname of `surname` (false at a different surname or the end).
  virtual bool First(Customer* out) = 0;
  virtual bool Next(Customer* out) = 0;
  virtual bool FirstEqual(const char* surname, Customer* out) = 0;
  virtual bool NextEqual(const char* surname, Customer* out) = 0;

  // Removes the current record (the last one a get above delivered).
  virtual bool DeleteCurrent() = 0;
  // The number of records.
  virtual int64_t Count() = 0;

  // Deletes up to `limit` records as a loop of single deletions: ask the
  // count, take the first record along SurName, delete it, one transaction
  // each time. Answers how many were deleted, or -1 on a failure.
  virtual int64_t DeleteFirst(int64_t limit);
  // The same until the file is empty.
  virtual int64_t DeleteAll() { return DeleteFirst(INT64_MAX); }
  // Deletes every record with this surname, each found afresh by a search
  // and deleted in its own transaction. Answers the count, or -1.
  virtual int64_t DeleteWhereSurname(const char* surname);

  // The customer demonstration's job on an empty demonstration file, with
  // the calls the demonstration makes where the system has them. Adds
  // every record it read to *read; false when a step failed.
  virtual bool RunDemonstration(Tally* read);
};

using SystemFactory = std::unique_ptr<System> (*)();

}  // namespace bench

#endif  // RECFILE_BENCH_SYSTEM_H
