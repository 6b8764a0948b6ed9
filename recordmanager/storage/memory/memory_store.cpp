// memory_store.cpp - the memory store: the latest commit, the readers that
// take it, and the one writer that replaces it.
#include "memory_store.h"

#include <mutex>
#include <new>
#include <utility>

#include "memory_txn.h"
#include "rmcall.h"

namespace recfile {
namespace memory {
namespace {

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

  // The latest commit. The lock is held for the copy of one pointer.
  std::shared_ptr<const Snapshot> Latest() const {
    std::lock_guard<std::mutex> hold(latest_mu_);
    return latest_;
  }

 private:
  // Makes the change's tables the latest commit.
  int16_t Publish();

  const size_t tables_;
  mutable std::mutex latest_mu_;
  std::shared_ptr<const Snapshot> latest_;  // guarded by latest_mu_

  std::mutex writer_mu_;    // one change at a time
  uint64_t last_edit_ = 0;  // guarded by writer_mu_
  MemoryTxn writer_;        // guarded by writer_mu_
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

std::unique_ptr<StorageReader> MemoryStore::NewReader() {
  try {
    return std::make_unique<MemoryReader>(this, tables_);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Whatever way the change leaves (an exception of the caller's own
// included), its copy of the tables is dropped with it.
int16_t MemoryStore::Write(WriteKind /*kind*/, FunctionRef<int16_t(StorageTxn&)> change) {
  std::lock_guard<std::mutex> writing(writer_mu_);
  struct Ending {
    MemoryTxn* txn;
    ~Ending() { txn->End(); }
  } ending{&writer_};
  writer_.BeginWrite(*Latest(), ++last_edit_);
  int16_t status = RM_OK;
  try {
    status = change(writer_);
  } catch (const std::bad_alloc&) {
    status = RM_DISK_FULL;
  }
  // A change that ignored a write refused for want of memory would keep
  // a part of itself.
  if (status == RM_OK && writer_.out_of_memory()) status = RM_DISK_FULL;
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
