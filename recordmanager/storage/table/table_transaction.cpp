// table_transaction.cpp - transactions across calls, and the commit over
// several files that tx_log.h describes.
#include "table_transaction.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>

#include "out_of_memory.h"
#include "record_format.h"
#include "tx_log.h"
#include "wait_graph.h"
#include "writer_wait.h"

namespace recfile {

namespace {

// How often a step is tried again after the store grew.
constexpr int kMaxAttempts = 16;

uint64_t NewTransactionId() {
  std::random_device device;
  uint64_t id = 0;
  while (id == 0) id = (uint64_t{device()} << 32) ^ device() ^ static_cast<uint64_t>(::getpid());
  return id;
}

// The coordinator's decisions as `txn` sees them; none when it has none.
int16_t LoadDecisions(StorageTxn& txn, std::vector<TxDecision>* decisions) {
  Bytes stored;
  const int16_t status = txn.Get(kMetaTable, BytesOf(kDecisionsKey), &stored);
  decisions->clear();
  if (status == RM_KEY_NOT_FOUND) return RM_OK;
  if (status != RM_OK) return status;
  const std::string bytes(reinterpret_cast<const char*>(stored.data), stored.size);
  return DecodeDecisions(bytes, decisions) ? RM_OK : RM_IO_ERROR;
}

int16_t SaveDecisions(StorageTxn& txn, const std::vector<TxDecision>& decisions) {
  if (decisions.empty()) {
    const int16_t status = txn.Del(kMetaTable, BytesOf(kDecisionsKey));
    return status == RM_KEY_NOT_FOUND ? RM_OK : status;
  }
  return txn.Put(kMetaTable, BytesOf(kDecisionsKey), BytesOf(EncodeDecisions(decisions)));
}

// What the committed meta entry `key` of another file holds ("" when
// none). RM_TRANSACTION_LOG_ERROR when the file cannot be read.
int16_t PeekMeta(StoreFiles& files, const std::string& path, const char* key,
                 FunctionRef<bool(const std::string&)> sound, std::string* value) {
  // A file this process has open is read through its open: a second
  // environment on it would break LMDB's locks (closing it frees every
  // reader slot of the process).
  int16_t status = RM_OK;
  if (WithOpenFile(files, path, [&](SharedFile& file) {
        std::unique_ptr<StorageReader> reader = file.storage().NewReader();
        StorageTxn* txn = nullptr;
        status = reader->Begin(&txn);
        if (status != RM_OK) return;
        Bytes stored;
        status = txn->Get(kMetaTable, BytesOf(key), &stored);
        if (status == RM_OK) {
          value->assign(reinterpret_cast<const char*>(stored.data), stored.size);
        } else {
          value->clear();
        }
        if (status == RM_KEY_NOT_FOUND) status = RM_OK;
        reader->End();
        if (status == RM_OK && !sound(*value)) status = RM_IO_ERROR;
      })) {
    return status == RM_OK ? RM_OK : RM_TRANSACTION_LOG_ERROR;
  }
  std::vector<std::string> values;
  auto whole = [&](const std::vector<std::string>& read) {
    return read.size() == 1 && sound(read[0]);
  };
  status = files.Peek(path, "meta", {key}, whole, &values);
  if (status != RM_OK || values.size() != 1) return RM_TRANSACTION_LOG_ERROR;
  *value = std::move(values[0]);
  return RM_OK;
}

// Whether `path` may still hold the log of transaction `id`: also when it
// cannot be read now, since dropping the decision too early would turn its
// log into an undecided one.
bool MayStillHoldLog(StoreFiles& files, const std::string& path, uint64_t id) {
  TxPending pending;
  std::string bytes;
  auto sound = [&](const std::string& read) {
    return read.empty() || DecodePending(read, &pending);
  };
  if (PeekMeta(files, path, kPendingKey, sound, &bytes) != RM_OK) return true;
  return !bytes.empty() && pending.id == id;
}

// Drops the decisions whose files all resolved their logs.
int16_t PruneDecisions(StoreFiles& files, StorageTxn& txn) {
  std::vector<TxDecision> decisions;
  int16_t status = LoadDecisions(txn, &decisions);
  if (status != RM_OK || decisions.empty()) return status;
  std::vector<TxDecision> kept;
  for (TxDecision& d : decisions) {
    bool pending = false;
    for (const std::string& f : d.files) pending = pending || MayStillHoldLog(files, f, d.id);
    if (pending) kept.push_back(std::move(d));
  }
  if (kept.size() == decisions.size()) return RM_OK;
  return SaveDecisions(txn, kept);
}

}  // namespace

int16_t ReadPending(StorageTxn& txn, TxPending* pending) {
  Bytes stored;
  const int16_t status = txn.Get(kMetaTable, BytesOf(kPendingKey), &stored);
  if (status != RM_OK) return status;
  // Copied out: the stored bytes may move once the transaction writes.
  const std::string bytes(reinterpret_cast<const char*>(stored.data), stored.size);
  return DecodePending(bytes, pending) ? RM_OK : RM_IO_ERROR;
}

int16_t LogDecided(StoreFiles& files, const TxPending& pending, bool* decided) {
  std::vector<TxDecision> decisions;
  std::string bytes;
  const int16_t status = PeekMeta(
      files, pending.coordinator, kDecisionsKey,
      [&](const std::string& read) { return DecodeDecisions(read, &decisions); }, &bytes);
  if (status != RM_OK) return status;
  *decided = false;
  for (const TxDecision& d : decisions) *decided = *decided || d.id == pending.id;
  return RM_OK;
}

int16_t ResolvePending(StoreFiles& files, StorageTxn& txn) {
  TxPending pending;
  int16_t status = ReadPending(txn, &pending);
  if (status == RM_KEY_NOT_FOUND) return RM_OK;
  if (status != RM_OK) return status;
  bool decided = false;
  status = LogDecided(files, pending, &decided);
  if (status == RM_OK && decided) status = ReplayWrites(pending.writes, txn);
  if (status == RM_OK) status = txn.Del(kMetaTable, BytesOf(kPendingKey));
  return status;
}

bool MayHoldLog(StorageTxn& txn) {
  Bytes stored;
  return txn.Get(kMetaTable, BytesOf(kPendingKey), &stored) != RM_KEY_NOT_FOUND;
}

HeldFile* TableTransaction::Find(const SharedFile* file) const {
  for (const auto& held : files_) {
    if (held->file == file) return held.get();
  }
  return nullptr;
}

int16_t TableTransaction::Join(SharedFile* file, HeldFile** out) {
  if (HeldFile* held = Find(file)) {
    *out = held;
    return RM_OK;
  }
  if (!file->writable()) return RM_OPERATION_NOT_ALLOWED;
  // What the part needs is allocated before the writer is taken: running
  // out of memory from then on must not leave the writer held.
  auto held = std::make_unique<HeldFile>();
  held->file = file;
  files_.reserve(files_.size() + 1);
  if (!file->writer().Lock(std::chrono::milliseconds(0))) {
    WaitGraph& graph = WaitGraph::Instance();
    if (!graph.StartWaiting(this, &file->writer())) return RM_DEADLOCK;
    const bool taken = file->writer().Lock(TransactionWait());
    graph.StopWaiting(this);
    if (!taken) return RM_DEADLOCK;
  }
  const int16_t status = UnlessOutOfMemory([&] {
    WaitGraph::Instance().Held(&file->writer(), this);
    const int16_t begun = file->storage().BeginHeld(&held->write);
    return begun == RM_OK ? Tidy(held.get()) : begun;
  });
  if (status != RM_OK) {
    held->write.reset();
    WaitGraph::Instance().Released(&file->writer());
    file->writer().Unlock();
    return status;
  }
  RetainSharedFile(file);
  files_.push_back(std::move(held));
  *out = files_.back().get();
  // Decisions this file keeps as an earlier transaction's coordinator go
  // once their files are done with them.
  StoreFiles& where = file->files();
  return Run(*out, WriteKind::kFrees,
             [&where](StorageTxn& txn) { return PruneDecisions(where, txn); });
}

// A log a killed or failed commit left is resolved first, as by every
// change: in a commit of its own before the transaction's first write, so
// that resolving it is no part of the writes the transaction records,
// which its commit may log in the file (a log that removed the file's log
// would remove itself once made). Logs are left only by commits cut short,
// so this costs a commit only then.
int16_t TableTransaction::Tidy(HeldFile* held) {
  StorageTxn* txn = nullptr;
  int16_t status = held->write->BeginRead(&txn);
  if (status != RM_OK) return status;
  const bool log = MayHoldLog(*txn);
  held->write->EndRead();
  if (!log) return RM_OK;
  held->write.reset();
  Storage& storage = held->file->storage();
  StoreFiles& where = held->file->files();
  status = storage.Write(WriteKind::kFrees,
                         [&where](StorageTxn& t) { return ResolvePending(where, t); });
  return status == RM_OK ? storage.BeginHeld(&held->write) : status;
}

// Runs `change` in the held write, recording what it writes.
static int16_t RunRecorded(HeldFile* held, WriteKind kind,
                           FunctionRef<int16_t(StorageTxn&)> change) {
  if (held->write == nullptr) return RM_IO_ERROR;
  return held->write->Run(kind, [&](StorageTxn& txn) {
    held->recording.Reset(&txn, &held->writes);
    return change(held->recording);
  });
}

// Begins the file's held write again with the first `mark` bytes of its
// writes: after a refused change that wrote part of itself, or (with
// `grow`) after the store ran full, which leaves the held write unusable.
static int16_t Rebuild(HeldFile* held, size_t mark, bool grow) {
  Storage& storage = held->file->storage();
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    held->write.reset();
    held->writes.resize(mark);
    int16_t status = grow ? storage.Grow() : RM_OK;
    if (status == RM_OK) status = storage.BeginHeld(&held->write);
    if (status != RM_OK) return status;
    status = held->write->Run(WriteKind::kFrees,
                              [&](StorageTxn& txn) { return ReplayWrites(held->writes, txn); });
    if (status != kStoreFull) return status;
    grow = true;
  }
  return RM_DISK_FULL;
}

int16_t TableTransaction::Run(HeldFile* held, WriteKind kind,
                              FunctionRef<int16_t(StorageTxn&)> change) {
  const size_t mark = held->writes.size();
  try {
    return RunFrom(held, mark, kind, change);
  } catch (const std::bad_alloc&) {
    // Out of memory part-way: the part is put back as after a refused
    // change, or, when that runs out of memory too, given up (every later
    // use of it answers RM_IO_ERROR, and the transaction can only abort).
    if (UnlessOutOfMemory([&] { return Rebuild(held, mark, false); }) != RM_OK) {
      held->write.reset();
    }
    return RM_DISK_FULL;
  }
}

int16_t TableTransaction::RunFrom(HeldFile* held, size_t mark, WriteKind kind,
                                  FunctionRef<int16_t(StorageTxn&)> change) {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    const int16_t status = RunRecorded(held, kind, change);
    if (status == RM_OK) return RM_OK;
    if (status == kStoreFull) {
      const int16_t rebuilt = Rebuild(held, mark, true);
      if (rebuilt != RM_OK) return rebuilt == RM_DISK_FULL ? rebuilt : RM_IO_ERROR;
      continue;
    }
    if (held->writes.size() == mark) return status;
    // The change wrote part of itself before it was refused.
    const int16_t undone = Rebuild(held, mark, false);
    return undone == RM_OK ? status : RM_IO_ERROR;
  }
  return RM_DISK_FULL;
}

// Commits one file's part, growing the store when the commit needs it.
static int16_t CommitPart(HeldFile* held) {
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    if (held->write == nullptr) return RM_IO_ERROR;
    const int16_t status = held->write->Commit();
    held->write.reset();
    if (status != kStoreFull) return status;
    const int16_t rebuilt = Rebuild(held, held->writes.size(), true);
    if (rebuilt != RM_OK) return rebuilt;
  }
  return RM_DISK_FULL;
}

void TableTransaction::Release() {
  for (auto& held : files_) {
    held->write.reset();
    WaitGraph::Instance().Released(&held->file->writer());
    held->file->writer().Unlock();
    ReleaseSharedFile(held->file);
  }
  files_.clear();
}

void TableTransaction::Abort() { Release(); }

int16_t TableTransaction::Commit() {
  const int16_t status = UnlessOutOfMemory([&]() -> int16_t {
    if (files_.size() == 1) return CommitPart(files_[0].get());
    return files_.size() > 1 ? CommitAcross() : RM_OK;
  });
  Release();
  return status;
}

// Step 1 of tx_log.h for one file: its log committed in place of its
// writes, which are then made again in a new held write, whose commit
// (step 3) removes the log again.
static int16_t Prepare(HeldFile* held, const TxPending& pending) {
  held->write.reset();
  const std::string log = EncodePending(pending);
  int16_t status = held->file->storage().Write(WriteKind::kFrees, [&](StorageTxn& txn) {
    return txn.Put(kMetaTable, BytesOf(kPendingKey), BytesOf(log));
  });
  if (status == RM_OK) status = Rebuild(held, held->writes.size(), false);
  if (status == RM_OK) {
    status = RunRecorded(held, WriteKind::kFrees,
                         [](StorageTxn& txn) { return txn.Del(kMetaTable, BytesOf(kPendingKey)); });
  }
  return status;
}

// The steps of tx_log.h.
int16_t TableTransaction::CommitAcross() {
  TxPending pending;
  pending.id = NewTransactionId();
  pending.coordinator = files().LastingName(files_[0]->file->path());
  TxDecision decision;
  decision.id = pending.id;
  int16_t status = pending.coordinator.empty() ? RM_TRANSACTION_LOG_ERROR : RM_OK;
  for (size_t i = 1; status == RM_OK && i < files_.size(); ++i) {
    const std::string name = files().LastingName(files_[i]->file->path());
    if (name.empty()) return RM_TRANSACTION_LOG_ERROR;
    decision.files.push_back(name);
    pending.writes = files_[i]->writes;
    status = Prepare(files_[i].get(), pending);
  }
  // A failure up to here leaves prepared files with undecided logs, which
  // their next change drops.
  HeldFile* coordinator = files_[0].get();
  if (status == RM_OK) {
    status = Run(coordinator, WriteKind::kFrees, [&](StorageTxn& txn) -> int16_t {
      std::vector<TxDecision> decisions;
      const int16_t s = LoadDecisions(txn, &decisions);
      if (s != RM_OK) return s;
      decisions.push_back(decision);
      return SaveDecisions(txn, decisions);
    });
  }
  if (status == RM_OK) status = CommitPart(coordinator);
  if (status != RM_OK) return status;
  // Decided: what follows only completes it. A file whose commit fails
  // here keeps its log, and its next change or open for writing makes it.
  for (size_t i = 1; i < files_.size(); ++i) {
    static_cast<void>(UnlessOutOfMemory([&] { return CommitPart(files_[i].get()); }));
  }
  return RM_OK;
}

}  // namespace recfile
