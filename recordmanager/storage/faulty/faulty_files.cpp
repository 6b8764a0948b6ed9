// faulty_files.cpp - the stores of FaultyFiles: each call passes the plan
// before it reaches the store underneath.
#include "faulty_files.h"

#include <array>
#include <new>

#include "rmcall.h"

namespace recfile {

// Wraps a set of stores so that writes, commits and flushes first go through a shared FaultPlan,
// which counts them and decides whether one fails. FaultyFiles hands out FaultyStorage objects,
// and these wrap the readers, held writes and transactions made below them, passing the same plan
// pointer down. Put and Del ask the plan before the inner call, while a commit asks once the
// change has run and succeeded. A dropped commit sets the plan's dead flag, which Pass and the
// entry points that open, begin or write check first.
void FaultPlan::FailAt(FaultPoint point, uint64_t nth, int16_t status) {
  std::lock_guard<std::mutex> hold(mutex_);
  const size_t i = IndexOf(point);
  // Stored as an absolute count: with 5 writes passed and nth 3, at becomes 8, which the third
  // Pass from now reaches. An nth of 0 cancels the fault, since Pass compares counts that start at
  // 1.
  planned_[i].at = nth == 0 ? 0 : counts_[i] + nth;
  planned_[i].status = status;
  planned_[i].out_of_memory = false;
}

void FaultPlan::RunOutOfMemoryAt(FaultPoint point, uint64_t nth) {
  // Called before the lock below because FailAt takes the same mutex, which is not recursive. It
  // also turns nth into an absolute count.
  FailAt(point, nth, RM_OK);
  std::lock_guard<std::mutex> hold(mutex_);
  planned_[IndexOf(point)].out_of_memory = true;
}

void FaultPlan::DropCommitAt(uint64_t nth) {
  std::lock_guard<std::mutex> hold(mutex_);
  drop_at_ = nth == 0 ? 0 : counts_[IndexOf(FaultPoint::kCommit)] + nth;
}

void FaultPlan::Clear() {
  std::lock_guard<std::mutex> hold(mutex_);
  // The counts stay, so Count keeps growing across a Clear and a later nth is measured from the
  // current count.
  for (Planned& p : planned_) p = Planned{};
  drop_at_ = 0;
  dead_.store(false);
}

uint64_t FaultPlan::Count(FaultPoint point) const {
  std::lock_guard<std::mutex> hold(mutex_);
  return counts_[IndexOf(point)];
}

int16_t FaultPlan::Pass(FaultPoint point) {
  std::lock_guard<std::mutex> hold(mutex_);
  // Calls on dead stores are refused before the increment, so they do not show in Count.
  if (dead_.load()) return RM_IO_ERROR;
  const size_t i = IndexOf(point);
  const uint64_t count = ++counts_[i];
  // Tested before the planned fault, so a drop wins when both fall on the same commit.
  if (point == FaultPoint::kCommit && count == drop_at_) {
    dead_.store(true);
    return RM_IO_ERROR;
  }
  // Equality makes a fault fire once: with at 8, the ninth call passes again without the plan
  // being reset.
  if (count != planned_[i].at) return RM_OK;
  // The count has already moved on and the guard unlocks as the exception unwinds, so a retry of
  // the same call gets the next count.
  if (planned_[i].out_of_memory) throw std::bad_alloc();
  return planned_[i].status;
}

namespace {

class FaultyCursor final : public ForwardingCursor {
 public:
  FaultPlan* plan = nullptr;

  int16_t Put(Bytes key, Bytes value) override {
    const int16_t status = plan->Pass(FaultPoint::kWrite);
    return status != RM_OK ? status : inner->Put(key, value);
  }
};

// A transaction whose writes pass the plan. Reads pass through, unless
// the stores are dead.
class FaultyTxn final : public ForwardingTxn {
 public:
  FaultyTxn(StorageTxn* txn, FaultPlan* plan) : plan_(plan) { inner = txn; }

  int16_t Get(TableId table, Bytes key, Bytes* value) override {
    if (plan_->dead()) return RM_IO_ERROR;
    return inner->Get(table, key, value);
  }
  int16_t Cursor(TableId table, StorageCursor** cursor) override {
    if (plan_->dead()) return RM_IO_ERROR;
    // There is one wrapper slot per table, so a table id of 32 or more is refused before the inner
    // transaction is asked.
    if (table >= cursors_.size()) return RM_IO_ERROR;
    StorageCursor* inner_cursor = nullptr;
    const int16_t status = inner->Cursor(table, &inner_cursor);
    if (status != RM_OK) return status;
    // The wrapper lives in this transaction: asking again for the same table repoints the same
    // object, and the pointer handed out ends with the FaultyTxn.
    cursors_[table].inner = inner_cursor;
    cursors_[table].plan = plan_;
    *cursor = &cursors_[table];
    return RM_OK;
  }
  int16_t Put(TableId table, Bytes key, Bytes value) override {
    const int16_t status = plan_->Pass(FaultPoint::kWrite);
    return status != RM_OK ? status : inner->Put(table, key, value);
  }
  int16_t Del(TableId table, Bytes key) override {
    const int16_t status = plan_->Pass(FaultPoint::kWrite);
    return status != RM_OK ? status : inner->Del(table, key);
  }

 private:
  FaultPlan* plan_;
  std::array<FaultyCursor, 32> cursors_{};
};

class FaultyReader final : public StorageReader {
 public:
  FaultyReader(std::unique_ptr<StorageReader> inner, FaultPlan* plan)
      : inner_(std::move(inner)), plan_(plan) {}
  int16_t Begin(StorageTxn** txn) override {
    if (plan_->dead()) return RM_IO_ERROR;
    return inner_->Begin(txn);
  }
  // Passed on even when the plan is dead, so that the reader underneath can still finish.
  void End() override { inner_->End(); }

 private:
  std::unique_ptr<StorageReader> inner_;
  FaultPlan* plan_;
};

class FaultyHeldWrite final : public HeldWrite {
 public:
  FaultyHeldWrite(std::unique_ptr<HeldWrite> inner, FaultPlan* plan)
      : inner_(std::move(inner)), plan_(plan) {}

  int16_t Run(WriteKind kind, FunctionRef<int16_t(StorageTxn&)> change) override {
    if (plan_->dead() || inner_ == nullptr) return RM_IO_ERROR;
    return inner_->Run(kind, [&](StorageTxn& txn) {
      // Lives on the stack for this one call, so change must not keep the transaction or its
      // cursors. No commit is counted here; Commit does that.
      FaultyTxn faulty(&txn, plan_);
      return change(faulty);
    });
  }
  // A failed commit keeps nothing: the write underneath is dropped.
  int16_t Commit() override {
    if (inner_ == nullptr) return RM_IO_ERROR;
    const int16_t status = plan_->Pass(FaultPoint::kCommit);
    if (status != RM_OK) {
      // With inner_ gone, later Run, BeginRead and Commit calls answer RM_IO_ERROR and EndRead
      // does nothing.
      inner_.reset();
      return status;
    }
    return inner_->Commit();
  }
  int16_t BeginRead(StorageTxn** txn) override {
    if (plan_->dead() || inner_ == nullptr) return RM_IO_ERROR;
    return inner_->BeginRead(txn);
  }
  void EndRead() override {
    if (inner_ != nullptr) inner_->EndRead();
  }

 private:
  std::unique_ptr<HeldWrite> inner_;
  FaultPlan* plan_;
};

class FaultyStorage final : public Storage {
 public:
  FaultyStorage(std::unique_ptr<Storage> inner, FaultPlan* plan)
      : inner_(std::move(inner)), plan_(plan) {}

  std::unique_ptr<StorageReader> NewReader() override {
    return std::make_unique<FaultyReader>(inner_->NewReader(), plan_);
  }
  // The commit's fault is decided once the change has run, so that the
  // store underneath aborts its transaction: nothing of it is kept. A
  // change the store runs again (after growing) counts again.
  int16_t Write(WriteKind kind, FunctionRef<int16_t(StorageTxn&)> change) override {
    if (plan_->dead()) return RM_IO_ERROR;
    return inner_->Write(kind, [&](StorageTxn& txn) {
      FaultyTxn faulty(&txn, plan_);
      const int16_t status = change(faulty);
      // A change that fails by itself keeps its own status and does not count as a commit.
      return status != RM_OK ? status : plan_->Pass(FaultPoint::kCommit);
    });
  }
  int16_t Sync() override {
    const int16_t status = plan_->Pass(FaultPoint::kSync);
    return status != RM_OK ? status : inner_->Sync();
  }
  int16_t BeginHeld(std::unique_ptr<HeldWrite>* out) override {
    if (plan_->dead()) return RM_IO_ERROR;
    std::unique_ptr<HeldWrite> inner;
    const int16_t status = inner_->BeginHeld(&inner);
    // Set only on success; after a failure the caller's pointer is untouched.
    if (status == RM_OK) *out = std::make_unique<FaultyHeldWrite>(std::move(inner), plan_);
    return status;
  }
  int16_t Grow() override { return inner_->Grow(); }

 private:
  std::unique_ptr<Storage> inner_;
  FaultPlan* plan_;
};

}  // namespace

int16_t FaultyFiles::OpenStore(const std::string& name, const StorageOptions& options,
                               std::unique_ptr<Storage>* out) {
  if (plan_->dead()) return RM_IO_ERROR;
  std::unique_ptr<Storage> inner;
  const int16_t status = inner_->OpenStore(name, options, &inner);
  if (status == RM_OK) *out = std::make_unique<FaultyStorage>(std::move(inner), plan_);
  return status;
}

int16_t FaultyFiles::Create(const std::string& name, const std::vector<std::string>& tables,
                            bool replace, FunctionRef<int16_t(StorageTxn&)> fill,
                            FunctionRef<int16_t(const std::string& made)> finish) {
  if (plan_->dead()) return RM_IO_ERROR;
  // Only fill runs against the plan, its success counting as one commit; finish goes to the inner
  // files unwrapped.
  return inner_->Create(
      name, tables, replace,
      [&](StorageTxn& txn) {
        FaultyTxn faulty(&txn, plan_);
        const int16_t status = fill(faulty);
        return status != RM_OK ? status : plan_->Pass(FaultPoint::kCommit);
      },
      finish);
}

}  // namespace recfile
