// lmdb_transaction.cpp - transactions across calls on LMDB files, and the
// commit over several files that tx_log.h describes.
#include "lmdb_transaction.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <random>
#include <set>

#include "lmdb_storage.h"
#include "record_format.h"
#include "tx_log.h"
#include "writer_wait.h"

namespace recfile {

namespace {

using lmdb::LmdbStorage;
using lmdb::LmdbTxn;

// Aborts a resolving write without an error: the log needs no writes.
constexpr int16_t kNothingToApply = -50;

// Two 32-bit draws fill the high and low halves, and the process id is mixed into the low bits. A
// result of zero is drawn again, so no transaction carries id 0.
uint64_t NewTransactionId() {
  std::random_device device;
  uint64_t id = 0;
  while (id == 0) id = (uint64_t{device()} << 32) ^ device() ^ static_cast<uint64_t>(::getpid());
  return id;
}

// The name goes into logs and decisions that another process may read from another working
// directory, so it is made absolute with links resolved. The file must exist for realpath to
// succeed; an empty result means failure, which CommitAcross turns into RM_TRANSACTION_LOG_ERROR.
std::string AbsoluteName(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return std::string();
  return resolved;
}

// Least significant byte first, whatever the host's byte order: id 0x0102 gives the bytes 02 01
// followed by six zeros.
std::string IdBytes(uint64_t id) {
  std::string out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((id >> (8 * i)) & 0xFF));
  return out;
}

// The coordinator's decisions as `txn` sees them; none when it has none.
int16_t LoadDecisions(StorageTxn& txn, std::vector<TxDecision>* decisions) {
  Bytes stored;
  const int16_t status = txn.Get(kMetaTable, BytesOf(kDecisionsKey), &stored);
  decisions->clear();
  if (status == RM_KEY_NOT_FOUND) return RM_OK;
  if (status != RM_OK) return status;
  const std::string bytes(reinterpret_cast<const char*>(stored.data), stored.size);
  // A stored list that does not decode is an error, so a damaged entry is not taken for "no
  // decisions".
  return DecodeDecisions(bytes, decisions) ? RM_OK : RM_IO_ERROR;
}

// An empty list is kept as an absent entry, which LoadDecisions reads back as empty; deleting an
// entry that is not there therefore counts as success.
int16_t SaveDecisions(StorageTxn& txn, const std::vector<TxDecision>& decisions) {
  if (decisions.empty()) {
    const int16_t status = txn.Del(kMetaTable, BytesOf(kDecisionsKey));
    return status == RM_KEY_NOT_FOUND ? RM_OK : status;
  }
  return txn.Put(kMetaTable, BytesOf(kDecisionsKey), BytesOf(EncodeDecisions(decisions)));
}

// Whether the coordinator's committed decisions name `id`.
int16_t Decided(const std::string& coordinator, uint64_t id, bool* decided) {
  std::vector<std::string> values;
  std::vector<TxDecision> decisions;
  auto sound = [&](const std::vector<std::string>& read) {
    return read.size() == 1 && DecodeDecisions(read[0], &decisions);
  };
  // The coordinator is only peeked at, since this process may already have it open and LMDB's
  // locks break on a second open. A failure to read it must not pass for "not decided": ResolveLog
  // would then delete a log that may still be needed.
  const int16_t status = PeekLmdbFile(coordinator, "meta", {kDecisionsKey}, sound, &values);
  if (status != RM_OK) return RM_TRANSACTION_LOG_ERROR;
  *decided = false;
  for (const TxDecision& d : decisions) *decided = *decided || d.id == id;
  return RM_OK;
}

// Drops the decisions whose files all resolved their logs.
int16_t PruneDecisions(StorageTxn& txn) {
  std::vector<TxDecision> decisions;
  int16_t status = LoadDecisions(txn, &decisions);
  if (status != RM_OK || decisions.empty()) return status;
  std::vector<TxDecision> kept;
  for (TxDecision& d : decisions) {
    bool pending = false;
    for (const std::string& f : d.files) {
      TxLog log;
      const int16_t read = ReadTxLog(LogPathOf(f), &log);
      // One file is enough to keep a decision: with decision 7 over A and B, A's log gone and B's
      // log still carrying id 7, it stays. A log that could not be judged counts as pending too; a
      // log with another id does not.
      pending = pending || (read == RM_OK && log.id == d.id) || read == RM_TRANSACTION_LOG_ERROR;
    }
    if (pending) kept.push_back(std::move(d));
  }
  // Moving elements out leaves the size of `decisions` unchanged, so equal sizes mean nothing was
  // dropped and the write can be spared.
  if (kept.size() == decisions.size()) return RM_OK;
  return SaveDecisions(txn, kept);
}

}  // namespace

LmdbStorage& HeldFile::storage() const { return static_cast<LmdbStorage&>(file->storage()); }

// Uses a write transaction of its own, so Join calls it with the writer locked but before
// BeginHeld: LMDB allows one write transaction at a time per environment.
int16_t ResolveLog(SharedFile* file) {
  const std::string log_path = LogPathOf(file->path());
  TxLog log;
  int16_t status = ReadTxLog(log_path, &log);
  if (status == RM_KEY_NOT_FOUND) return RM_OK;
  if (status == RM_IO_ERROR) {  // torn: its commit never reached the decision
    ::unlink(log_path.c_str());
    return RM_OK;
  }
  if (status != RM_OK) return status;
  status = file->storage().Write(WriteKind::kFrees, [&](StorageTxn& txn) -> int16_t {
    Bytes applied;
    const int16_t s = txn.Get(kMetaTable, BytesOf(kAppliedKey), &applied);
    const std::string id = IdBytes(log.id);
    // The same id here means an earlier commit stored the writes but its log was not removed. Only
    // the log is left to delete.
    if (s == RM_OK && applied.size == id.size() &&
        id.compare(0, id.size(), reinterpret_cast<const char*>(applied.data), applied.size) == 0) {
      return kNothingToApply;
    }
    if (s != RM_OK && s != RM_KEY_NOT_FOUND) return s;
    bool decided = false;
    const int16_t d = Decided(log.coordinator, log.id, &decided);
    // Returning the error keeps the log, so a later attempt can ask the coordinator again.
    if (d != RM_OK) return d;
    if (!decided) return kNothingToApply;
    const int16_t r = lmdb::ReplayWrites(log.writes, txn);
    if (r != RM_OK) return r;
    // The id is stored in the same transaction as the replayed writes, so a crash before the
    // unlink leaves either both or neither in the file.
    return txn.Put(kMetaTable, BytesOf(kAppliedKey), BytesOf(IdBytes(log.id)));
  });
  if (status != RM_OK && status != kNothingToApply) return status;
  ::unlink(log_path.c_str());
  return RM_OK;
}

HeldFile* LmdbTransaction::Find(const SharedFile* file) const {
  for (const auto& held : files_) {
    if (held->file == file) return held.get();
  }
  return nullptr;
}

int16_t LmdbTransaction::Join(SharedFile* file, HeldFile** out) {
  if (HeldFile* held = Find(file)) {
    *out = held;
    return RM_OK;
  }
  if (!file->writable()) return RM_OPERATION_NOT_ALLOWED;
  if (!file->writer().Lock(TransactionWait())) return RM_DEADLOCK;
  int16_t status = ResolveLog(file);
  auto held = std::make_unique<HeldFile>();
  held->file = file;
  held->txn = std::make_unique<LmdbTxn>(&held->storage(), true);
  if (status == RM_OK) status = held->storage().BeginHeld(held->txn.get());
  // The file is neither retained nor in files_ yet, so the writer lock has to be given back here;
  // Release would not see it.
  if (status != RM_OK) {
    file->writer().Unlock();
    return status;
  }
  RetainSharedFile(file);
  held->txn->RecordInto(&held->writes);
  // From here Release cleans up, even if the pruning below fails. The first file to join becomes
  // the coordinator in CommitAcross. The vector stores pointers, so a HeldFile keeps its address,
  // and the recorder its target, as more files join.
  files_.push_back(std::move(held));
  *out = files_.back().get();
  // Decisions this file keeps as an earlier transaction's coordinator go
  // once their files are done with them.
  return Run(*out, WriteKind::kFrees, [](StorageTxn& txn) { return PruneDecisions(txn); });
}

// Begins the file's LMDB transaction again with the first `mark` bytes of
// its writes: after a refused change that wrote part of itself, or (with
// `grow`) after the map ran full, which leaves LMDB's transaction unusable.
static int16_t Rebuild(HeldFile* held, size_t mark, bool grow) {
  LmdbStorage& storage = held->storage();
  for (int attempt = 0; attempt < lmdb::kMaxAttempts; ++attempt) {
    storage.AbortHeld(held->txn.get());
    held->writes.resize(mark);
    int16_t status = grow ? storage.GrowMap() : RM_OK;
    if (status == RM_OK) status = storage.BeginHeld(held->txn.get());
    if (status != RM_OK) return status;
    // Recording is off during the replay, which reads held->writes: otherwise the replayed writes
    // would be appended to the very string being read.
    held->txn->RecordInto(nullptr);
    status = storage.RunHeld(held->txn.get(), WriteKind::kFrees, [&](StorageTxn& txn) {
      return lmdb::ReplayWrites(held->writes, txn);
    });
    held->txn->RecordInto(&held->writes);
    // The replay itself can fill the map; the next attempt then grows it, even when the caller
    // asked for no growth.
    if (status != kStorageMapFull) return status;
    grow = true;
  }
  return RM_DISK_FULL;
}

int16_t LmdbTransaction::Run(HeldFile* held, WriteKind kind,
                             FunctionRef<int16_t(StorageTxn&)> change) {
  // Marks where this change's records begin. If 300 bytes are recorded and the change adds 80
  // before it is refused, Rebuild cuts back to 300 and replays those. After a full map `change`
  // runs again from its start, so it must tolerate being called more than once.
  const size_t mark = held->writes.size();
  for (int attempt = 0; attempt < lmdb::kMaxAttempts; ++attempt) {
    const int16_t status = held->storage().RunHeld(held->txn.get(), kind, change);
    if (status == RM_OK) return RM_OK;
    if (status == kStorageMapFull) {
      const int16_t rebuilt = Rebuild(held, mark, true);
      if (rebuilt != RM_OK) return rebuilt == RM_DISK_FULL ? rebuilt : RM_IO_ERROR;
      continue;
    }
    // Nothing was recorded, so the transaction is as it was and needs no rebuild.
    if (held->writes.size() == mark) return status;
    // The change wrote part of itself before it was refused.
    const int16_t undone = Rebuild(held, mark, false);
    return undone == RM_OK ? status : RM_IO_ERROR;
  }
  return RM_DISK_FULL;
}

// Commits one file's part, growing the map when the commit needs it.
static int16_t CommitPart(HeldFile* held) {
  for (int attempt = 0; attempt < lmdb::kMaxAttempts; ++attempt) {
    const int16_t status = held->storage().CommitHeld(held->txn.get());
    if (status != kStorageMapFull) return status;
    // The whole length is the mark: all recorded writes are replayed before the commit is tried
    // again.
    const int16_t rebuilt = Rebuild(held, held->writes.size(), true);
    if (rebuilt != RM_OK) return rebuilt;
  }
  return RM_DISK_FULL;
}

void LmdbTransaction::Release() {
  for (auto& held : files_) {
    // The LMDB transaction ends before the writer is unlocked, so the next holder does not meet it
    // still open. The file is let go last, since the storage and the writer are reached through
    // it.
    held->storage().AbortHeld(held->txn.get());
    held->txn.reset();
    held->file->writer().Unlock();
    ReleaseSharedFile(held->file);
  }
  // With the list empty, the destructor's Abort after a Commit finds nothing to do.
  files_.clear();
}

void LmdbTransaction::Abort() { Release(); }

int16_t LmdbTransaction::Commit() {
  int16_t status = RM_OK;
  // A single file needs no log, as LMDB's own commit is atomic; a transaction that changed nothing
  // succeeds.
  if (files_.size() == 1) {
    status = CommitPart(files_[0].get());
  } else if (files_.size() > 1) {
    status = CommitAcross();
  }
  Release();
  return status;
}

// The steps of tx_log.h.
int16_t LmdbTransaction::CommitAcross() {
  const uint64_t id = NewTransactionId();
  TxDecision decision;
  decision.id = id;
  TxLog log;
  log.id = id;
  log.coordinator = AbsoluteName(files_[0]->file->path());
  int16_t status = log.coordinator.empty() ? RM_TRANSACTION_LOG_ERROR : RM_OK;
  std::vector<std::string> written;
  std::set<std::string> folders;
  // Starts at 1 because the coordinator's writes are not logged: they commit together with the
  // decision.
  for (size_t i = 1; status == RM_OK && i < files_.size(); ++i) {
    const std::string name = AbsoluteName(files_[i]->file->path());
    if (name.empty()) {
      status = RM_TRANSACTION_LOG_ERROR;
      break;
    }
    decision.files.push_back(name);
    log.writes = files_[i]->writes;
    status = WriteTxLog(LogPathOf(name), log);
    if (status == RM_OK) {
      written.push_back(LogPathOf(name));
      // Keeps the trailing slash: "/data/a" gives "/data/", synced below as "/data/.". The set
      // syncs a shared folder once.
      folders.insert(name.substr(0, name.find_last_of('/') + 1));
    }
  }
  for (const std::string& folder : folders) {
    // The folders are synced before the decision, so that a crash cannot leave a decision whose
    // logs have lost their directory entries.
    if (status == RM_OK) status = SyncFolderOf(folder + ".");
  }
  // The decision.
  HeldFile* coordinator = files_[0].get();
  if (status == RM_OK) {
    status = Run(coordinator, WriteKind::kFrees, [&](StorageTxn& txn) -> int16_t {
      std::vector<TxDecision> decisions;
      const int16_t s = LoadDecisions(txn, &decisions);
      if (s != RM_OK) return s;
      // Added to the list, not replacing it: earlier decisions may still have files with
      // unresolved logs.
      decisions.push_back(decision);
      return SaveDecisions(txn, decisions);
    });
  }
  if (status == RM_OK) status = CommitPart(coordinator);
  if (status != RM_OK) {
    // Without a decision the logs have no effect, so they are removed; Commit then aborts the
    // parts.
    for (const std::string& path : written) ::unlink(path.c_str());
    return status;
  }
  // Decided: what follows only completes it. A file whose commit fails
  // here keeps its log, and its next change or open applies it.
  for (size_t i = 1; i < files_.size(); ++i) {
    HeldFile* held = files_[i].get();
    int16_t s = Run(held, WriteKind::kFrees, [&](StorageTxn& txn) {
      // Commits with the file's own writes, so if the log outlives this commit, ResolveLog
      // recognises the id and does not replay it.
      return txn.Put(kMetaTable, BytesOf(kAppliedKey), BytesOf(IdBytes(id)));
    });
    if (s == RM_OK) s = CommitPart(held);
    // `written` has no entry for the coordinator, hence the shift: files_[1] has its log at
    // written[0].
    if (s == RM_OK) ::unlink(written[i - 1].c_str());
  }
  return RM_OK;
}

}  // namespace recfile
