// faulty_files.h - stores that fail on purpose, for tests: any StoreFiles
// wrapped so that the k-th write, commit or flush fails as a full disk or
// a failing disk would make it fail, or so that a commit is dropped as a
// process killed while committing would drop it.
//
// With the table engine over them (table_engine.h), every path that meets
// ENOSPC or EIO below the record layout runs as a normal user, on every
// run, without filling a real disk:
//
//   FaultPlan plan;
//   FaultyFiles files(&LocalFiles(), &plan);
//   std::unique_ptr<Engine> engine = NewTableEngine(&files);
//   plan.FailAt(FaultPoint::kWrite, 3, RM_DISK_FULL);  // the third Put or Del from now
//
// Counting is over every store the FaultyFiles opened, and over a create's
// first transaction. A file must not be open through a FaultyFiles and
// another StoreFiles at once (the LMDB store allows one environment per
// file per process): close every open of one before opening with the
// other.
#ifndef RECFILE_STORAGE_FAULTY_FAULTY_FILES_H
#define RECFILE_STORAGE_FAULTY_FAULTY_FILES_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store.h"
#include "store_files.h"

namespace recfile {

enum class FaultPoint : uint8_t {
  kWrite,   // a Put or Del of a transaction, or a Put through a cursor
  kCommit,  // the end of a Storage::Write, or a HeldWrite's Commit
  kSync,    // Storage::Sync
};

// Which faults come, shared by the stores of one FaultyFiles. Safe to use
// from several threads.
class FaultPlan {
 public:
  // The `nth` (1 for the next) `point` from now answers `status` instead
  // of happening; one fault per point at a time, the last call winning.
  // A write that fails leaves the transaction as it was before that
  // write; a commit that fails keeps nothing of its transaction.
  void FailAt(FaultPoint point, uint64_t nth, int16_t status);
  // The `nth` `point` from now throws std::bad_alloc instead of happening,
  // as an allocation failing there would (sharing FailAt's one fault per
  // point).
  void RunOutOfMemoryAt(FaultPoint point, uint64_t nth);
  // The `nth` commit from now is dropped as a kill during that commit
  // would drop it: nothing of it is kept, it answers RM_IO_ERROR, and from
  // then on every call of every store of the FaultyFiles answers
  // RM_IO_ERROR, as if its process had died. Reopen the files through
  // another StoreFiles to see what a restarted process would find.
  void DropCommitAt(uint64_t nth);
  // No fault is planned any more, and stores a dropped commit "killed"
  // answer again (for the next test, once every open of them has ended).
  void Clear();

  // How many of `point` have passed so far, failed ones included.
  uint64_t Count(FaultPoint point) const;
  // Whether a dropped commit has "killed" the stores.
  bool dead() const { return dead_.load(); }

  // For the stores: counts one `point` and answers RM_OK, or the status
  // planned for it (or throws the std::bad_alloc planned).
  int16_t Pass(FaultPoint point);

 private:
  struct Planned {
    uint64_t at = 0;  // the count that fails; 0 none
    int16_t status = 0;
    bool out_of_memory = false;  // throws instead of answering `status`
  };
  static size_t IndexOf(FaultPoint point) { return static_cast<size_t>(point); }

  mutable std::mutex mutex_;
  uint64_t counts_[3] = {0, 0, 0};
  Planned planned_[3];
  uint64_t drop_at_ = 0;  // the commit count that is dropped; 0 none
  std::atomic<bool> dead_{false};
};

class FaultyFiles final : public StoreFiles {
 public:
  // `inner` and `plan` must outlive this.
  FaultyFiles(StoreFiles* inner, FaultPlan* plan) : inner_(inner), plan_(plan) {}

  int16_t Hold(const std::string& name, OpenMode mode, HeldFileInfo* info,
               std::unique_ptr<FileHold>* out) override {
    return inner_->Hold(name, mode, info, out);
  }
  int16_t Peek(const std::string& name, const std::string& table,
               const std::vector<std::string>& keys,
               FunctionRef<bool(const std::vector<std::string>&)> sound,
               std::vector<std::string>* values) override {
    return inner_->Peek(name, table, keys, sound, values);
  }
  int16_t OpenStore(const std::string& name, const StorageOptions& options,
                    std::unique_ptr<Storage>* out) override;
  std::unique_ptr<WriterGate> NewGate(const std::string& name, bool writable) override {
    return inner_->NewGate(name, writable);
  }
  int16_t Create(const std::string& name, const std::vector<std::string>& tables, bool replace,
                 FunctionRef<int16_t(StorageTxn&)> fill,
                 FunctionRef<int16_t(const std::string& made)> finish) override;
  std::string LastingName(const std::string& name) override { return inner_->LastingName(name); }
  bool IdentityOf(const std::string& name, FileIdentity* id) override {
    return inner_->IdentityOf(name, id);
  }

 private:
  StoreFiles* inner_;
  FaultPlan* plan_;
};

}  // namespace recfile

#endif  // RECFILE_STORAGE_FAULTY_FAULTY_FILES_H
