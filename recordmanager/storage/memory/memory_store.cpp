// memory_store.cpp - the memory store: the latest commit, the readers that
// take it, and the one writer that replaces it.
#include "memory_store.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <utility>

#include "memory_txn.h"
#include "rmcall.h"

namespace recfile {
namespace memory {
namespace {

// The right to change the store, one holder at a time. Unlike a mutex it
// may be given back by another thread than the one that took it: a held
// write may end on any thread.
class WriterSlot {
 public:
  void Take() {
    std::unique_lock<std::mutex> hold(mu_);
    free_.wait(hold, [this] { return !taken_; });
    taken_ = true;
  }
  void Give() {
    {
      std::lock_guard<std::mutex> hold(mu_);
      taken_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable free_;
  bool taken_ = false;  // guarded by mu_
};

class MemoryStore final : public Storage {
 public:
  // Throws std::bad_alloc.
  explicit MemoryStore(size_t tables)
      : tables_(tables),
        latest_(
            std::make_shared<const Snapshot>(Snapshot{std::vector<PersistentTree>(tables + 1)})),
        writer_(tables, /*writer=*/true) {}

  std::unique_ptr<StorageReader> NewReader() override;
  int16_t Write(WriteKind kind, FunctionRef<int16_t(StorageTxn&)> change) override;
  int16_t Sync() override { return RM_OK; }
  int16_t BeginHeld(std::unique_ptr<HeldWrite>* out) override;

  // The latest commit. The lock is held for the copy of one pointer.
  std::shared_ptr<const Snapshot> Latest() const {
    std::lock_guard<std::mutex> hold(latest_mu_);
    return latest_;
  }

  // The steps of a change, Write's and a held write's. Begin takes the
  // writer slot and End gives it back; between them the caller is the one
  // writer, and the others are called in between.
  MemoryTxn* BeginChange();
  int16_t RunChange(FunctionRef<int16_t(StorageTxn&)> change);
  // Makes the change's tables the latest commit.
  int16_t Publish();
  void EndChange();

 private:
  const size_t tables_;
  mutable std::mutex latest_mu_;
  std::shared_ptr<const Snapshot> latest_;  // guarded by latest_mu_

  WriterSlot slot_;         // one change at a time
  uint64_t last_edit_ = 0;  // only the slot's holder uses these two
  MemoryTxn writer_;
};

class MemoryReader final : public StorageReader {
 public:
  MemoryReader(const MemoryStore* store, size_t tables)
      : store_(store), txn_(tables, /*writer=*/false) {}

  int16_t Begin(StorageTxn** txn) override {
    txn_.BeginRead(store_->Latest());
    *txn = &txn_;
    return RM_OK;
  }
  void End() override { txn_.End(); }

 private:
  const MemoryStore* const store_;
  MemoryTxn txn_;
};

// A change kept open across calls: it holds the writer slot from Begin
// until Commit or its destruction.
class MemoryHeldWrite final : public HeldWrite {
 public:
  explicit MemoryHeldWrite(MemoryStore* store) : store_(store), txn_(store->BeginChange()) {}
  ~MemoryHeldWrite() override {
    if (txn_ != nullptr) store_->EndChange();
  }
  MemoryHeldWrite(const MemoryHeldWrite&) = delete;
  MemoryHeldWrite& operator=(const MemoryHeldWrite&) = delete;

  int16_t Run(WriteKind /*kind*/, FunctionRef<int16_t(StorageTxn&)> change) override {
    if (txn_ == nullptr) return RM_IO_ERROR;
    return store_->RunChange(change);
  }
  int16_t Commit() override {
    if (txn_ == nullptr) return RM_IO_ERROR;
    const int16_t status = txn_->out_of_memory() ? RM_DISK_FULL : store_->Publish();
    store_->EndChange();
    txn_ = nullptr;
    return status;
  }
  int16_t BeginRead(StorageTxn** txn) override {
    if (txn_ == nullptr) return RM_IO_ERROR;
    *txn = txn_;
    return RM_OK;
  }
  void EndRead() override {}

 private:
  MemoryStore* const store_;
  MemoryTxn* txn_;  // null once committed
};

std::unique_ptr<StorageReader> MemoryStore::NewReader() {
  try {
    return std::make_unique<MemoryReader>(this, tables_);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

MemoryTxn* MemoryStore::BeginChange() {
  slot_.Take();
  writer_.BeginWrite(*Latest(), ++last_edit_);
  return &writer_;
}

int16_t MemoryStore::RunChange(FunctionRef<int16_t(StorageTxn&)> change) {
  int16_t status = RM_OK;
  try {
    status = change(writer_);
  } catch (const std::bad_alloc&) {
    status = RM_DISK_FULL;
  }
  // A change that ignored a write refused for want of memory would keep
  // a part of itself.
  if (status == RM_OK && writer_.out_of_memory()) status = RM_DISK_FULL;
  return status;
}

void MemoryStore::EndChange() {
  writer_.End();
  slot_.Give();
}

// Whatever way the change leaves (an exception of the caller's own
// included), its copy of the tables is dropped with it.
int16_t MemoryStore::Write(WriteKind /*kind*/, FunctionRef<int16_t(StorageTxn&)> change) {
  BeginChange();
  struct Ending {
    MemoryStore* store;
    ~Ending() { store->EndChange(); }
  } ending{this};
  int16_t status = RunChange(change);
  if (status == RM_OK) status = Publish();
  return status;
}

int16_t MemoryStore::Publish() {
  std::shared_ptr<const Snapshot> next;
  try {
    next = std::make_shared<const Snapshot>(Snapshot{writer_.changed_tables()});
  } catch (const std::bad_alloc&) {
    return RM_DISK_FULL;
  }
  {
    std::lock_guard<std::mutex> hold(latest_mu_);
    latest_.swap(next);
  }
  // `next` now holds the commit replaced; when no reader holds it either,
  // what only it held is freed here, outside the readers' lock.
  return RM_OK;
}

int16_t MemoryStore::BeginHeld(std::unique_ptr<HeldWrite>* out) {
  // The slot is taken only once the room for the held write was found.
  auto* held = new (std::nothrow) MemoryHeldWrite(this);
  if (held == nullptr) return RM_DISK_FULL;
  out->reset(held);
  return RM_OK;
}

}  // namespace
}  // namespace memory

std::unique_ptr<Storage> NewMemoryStore(const std::vector<std::string>& tables) {
  // Table numbers stop below the root table's.
  if (tables.size() >= kRootTable) return nullptr;
  try {
    return std::make_unique<memory::MemoryStore>(tables.size());
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace recfile
