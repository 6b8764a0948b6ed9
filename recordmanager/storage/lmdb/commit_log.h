// commit_log.h - the commit log kept beside a synced record file,
// NAME-log: one flush per commit instead of LMDB's two, and one flush for
// several commits made at once.
//
// STATUS. This header holds the log file itself (framing, checksums, the
// checkpoint header, the scan that recovery reads, and the group flush)
// and the design of the commit mode built on it, with the argument for its
// safety. logged_env.h runs the mode's algorithm on its own, over a plain
// LMDB environment in one process: the power-cut test holds it to the
// promise below (and shows that acknowledging before the log's flush, or
// leaving a checkpoint unpinned, breaks it), and bench/one_flush.cpp
// measures it. The storage does not use the log yet: a synced record file
// still commits as LMDB does by default (data pages flushed, then the meta
// page). What the storage still needs is listed at the end ("Not done").
//
// WHY. A synced LMDB commit writes its pages, flushes the data file, writes
// the meta page and flushes again: two device flushes, where a write-ahead
// log needs one. On this project's disk a flush is most of a synced
// commit's time, so the second one is most of the gap to a log-based store.
//
// THE MODE. A synced file opened in the log mode commits so:
//   1. The change runs in an LMDB write transaction, as now, while every
//      put and delete is also recorded (the layout of write_log.h).
//   2. The transaction commits with MDB_NOSYNC: its pages and its meta page
//      are written to the file, nothing is flushed.
//   3. Still under the file's writer lock, the commit's record is appended
//      to the log (Append): its LMDB transaction id, the checkpoint it
//      follows, the writes, and a CRC-32C over all of it.
//   4. The writer lock is let go, and the commit waits until the log is on
//      disk up to its record (WaitDurable): ONE flush, of the log. Commits
//      appended meanwhile by other threads are flushed by the same call
//      (group commit). Only then is the change acknowledged.
// A checkpoint (when the log passes a size, and at the last close) makes
// the data file stand on its own again:
//   a. Under the writer lock, so that no commit is between: begin a read
//      transaction at the newest commit C (the new pin, below), then
//      mdb_env_sync(force) flushes every page and both meta pages.
//   b. The log's header is written (Restart) with C and a copy of C's meta
//      page, into the header slot that does not hold the newest header,
//      and flushed. The records before it are void from here on.
//   c. The previous pin is let go.
//
// THE DANGER, and why the mode is still safe. With MDB_NOSYNC the kernel
// writes pages back in any order: after a power cut the file may hold the
// meta page of a commit whose tree pages never reached the disk (torn). And
// LMDB reuses pages: a page of the tree of commit C may be overwritten by a
// later commit, so C cannot simply be taken back as it can in LMDB's own
// synced mode. Both are answered so:
//   - THE PIN. A record freed by transaction T (the pages of snapshot T-1
//     that T replaced) is reused by a writer only when T < oldest, where
//     oldest is the least snapshot any reader slot holds, or the writer's
//     own id minus one (mdb_find_oldest and the freelist walk in
//     mdb_page_alloc; a page freed by T lies in no snapshot >= T). A read
//     transaction held on C therefore keeps every page of C, and of every
//     later snapshot, from reuse, in every process: the reader table is the
//     lock file's, shared by all. Pages LMDB already took into its own list
//     of reusable pages before the pin (me_pghead) were free in C. Pages of
//     C's tree are thus on disk as the checkpoint's flush left them for as
//     long as the pin is held, whatever order later writes reach the disk.
//   - RECOVERY, at an open that has the file alone (no other process has
//     LMDB's lock file open: its byte 0 can be locked for writing), before
//     LMDB maps the file: whenever the log has a checkpoint C in force (a
//     log is left behind only by a process that did not close), both meta
//     pages are overwritten with the saved copy of C (the other slot with
//     C's trees under id C-1) and flushed - also when no sound record
//     follows C, since the newest meta page may be that of a commit whose
//     record never reached the disk. LMDB then opens snapshot C, whose
//     pages the pin kept. The records C+1, C+2, ...
//     are made again, in order, each in its own write transaction (which
//     LMDB numbers C+1, C+2, ... again), stopping at the first record that
//     is torn, fails its checksum, follows another checkpoint or is not the
//     next id: a record is written only after all before it, and the flush
//     that acknowledged a commit covered all records before it, so every
//     acknowledged commit is among the sound ones. A checkpoint ends the
//     recovery. A commit in flight (appended, not flushed) comes back whole
//     or not at all. Recovery holds a pin on C while it replays, since the
//     replay's own commits would otherwise reuse C's pages.
//     Restoring C when nothing was torn (a process killed, no power cut) is
//     equally right: the pages of C are there, and every record after it is
//     replayed.
//   - THE RULE THAT MAKES RECOVERY SOUND: a commit is acknowledged only
//     once its record is flushed, or when it is itself a checkpoint. Hence
//     every acknowledged commit is C or after it in the log, and no
//     acknowledged commit lies past the last sound record without a newer
//     checkpoint. A commit that cannot be logged (the log's write or flush
//     failed) makes a checkpoint instead (a flush of the data file, then
//     the header); only if that fails too does it answer RM_IO_ERROR. Note
//     that such an error then reports a change that LMDB has committed and
//     that this process's readers see but whose survival of a power cut is
//     not known - where LMDB's synced commit, failing, never committed.
//
// SEVERAL PROCESSES. The pin must outlive any one process: a reader slot
// belongs to a process, and when it dies the stale-reader check
// (mdb_reader_check) frees the slot and its pin. The rule that keeps the
// current checkpoint pinned: before its first logged commit, and whenever
// its pin is newer than the log's checkpoint, a process must hold a pin on
// a snapshot no newer than the log's checkpoint. Since a pin on S protects
// every snapshot >= S (above), an older pin is as good as one on the
// checkpoint itself; a process that has no such pin (it began logging after
// the checkpoint, and LMDB begins read transactions only at the newest
// commit) makes a checkpoint first, under the writer lock, and pins that.
// So, whichever process dies, every live logging process holds its own pin
// no newer than the checkpoint, and a writer of the file can only reuse
// pages of the checkpoint while no logging process lives - when no commit
// after the checkpoint is made except by a process that checkpoints first.
// A process advances its pin at each checkpoint it makes; one whose pin
// stays far behind the checkpoint keeps freed pages from reuse (the file
// grows, as under a long reader), so it checkpoints itself after a bound.
// Records of several processes go to one log, appended under the writer
// lock (LMDB's own lock is let go inside mdb_txn_commit, so the log is
// appended under the file's writers' gate, writer_gate.h, held from before
// the transaction until the record is written), hence in transaction
// order. A flush by any process flushes every process's records (one page
// cache); sharing the flushed offset between processes (a word of the gate
// file) makes group commit reach across processes too.
//
// A COMMIT BY A WRITER THAT DOES NOT LOG, between logged ones, is what
// would break recovery: it would lie after records that recovery replays
// on top of C, and be lost. Two cases:
//   - This build, in another commit mode or with the log unusable: it
//     follows the rule above (a checkpoint, then its synced commit).
//   - An earlier build, which knows nothing of the log. It must never
//     commit while the log holds records after its checkpoint. Earlier
//     builds refuse a file whose `format` entry (docs/format.md) is not a
//     version they know (RM_NOT_A_RECORD_FILE), and read it at every open.
//     So the log mode is entered only by a commit that (i) finds the file
//     open by no other open (local_files.h: the lock on byte 2 of the data
//     file, and for the earliest builds the flock, are held by every open
//     from before it reads the format; the open's own descriptor probes
//     for another holder with F_OFD_GETLK, and by changing its shared
//     flock to an exclusive one without waiting and back), (ii) marks the
//     format as logged (a version earlier builds do not know) and makes
//     that a checkpoint, and (iii) looks again and still finds no other
//     open; when it does, it takes the mark back with a synced commit and
//     does not log. The last close checkpoints and takes the mark back;
//     after a crash the mark stays until a process of this build has
//     recovered the file, and until then earlier builds refuse the file
//     rather than read a torn one. A process of this build that opens a
//     marked file follows the pin rule above.
//
// THE FILE. Little-endian throughout.
//   bytes 0..4095, 4096..8191: two header slots, the newest sound one in
//     force (a header is rewritten into the other slot, so a torn write
//     leaves the previous one): "RFCL", version (u32, 1), checkpoint id
//     (u64), image length (u32), zero (u32), CRC-32C of everything before
//     it and the image (u32), then the image (the checkpoint's meta page,
//     at most kMaxImage bytes).
//   from 8192: records, each: payload length (u32), CRC-32C (u32) of the
//     bytes after it, checkpoint id (u64), transaction id (u64), payload.
//     After a checkpoint the records are written over from 8192 again:
//     what is left of older ones follows another checkpoint or breaks the
//     sequence of ids, so the scan stops there. The file is written with
//     zeros ahead of its records (Reserve) and never shortened, so that a
//     record's flush is one of data alone, as a fixed-size log's is.
// The log's name is made to last (the folder flushed) before the first
// record relies on it, and removed, the folder flushed again, only after
// the last close's checkpoint: a file without a log is opened as it is.
// The file is a companion (companion_owner.h): opened without following a
// link, made with the data file's permission bits and group, refused
// (RM_ACCESS_DENIED) when it is a link, not a regular file, or of an owner
// not trusted to write the data file.
//
// NOT DONE in the storage (the mode stays off until each is, with its
// test; logged_env.cpp has the first three for a plain environment):
//   - the storage's use of the log: MDB_NOSYNC for the commit, the record
//     of each LMDB transaction's writes (LmdbTxn::Put/Del/PutThrough, so
//     that held writes and the commits of transactions over several files
//     are logged as well), the pin, checkpoints, and recovery at an open
//     that has the file alone;
//   - the format mark and the checks against other processes above;
//   - opens that cannot recover: a read-only open (MDB_RDONLY, a user who
//     may only read the file), `recfile check` and the hand reading of an
//     open (lmdb_peek.cpp) see the newest meta page, which after a power
//     cut may be torn while a log is in force. They must refuse such a
//     file with a status (or read it as of the checkpoint) until a writer
//     has recovered it; the mark above already makes earlier builds do so;
//   - the power-cut test of the record file's own writer in this mode
//     (the one of logged_env.h cuts both files, inside its recovery too,
//     and shows the broken variants fail), and cuts of commits that
//     several threads make at once (the group flush is tested without
//     cuts: commit_log_test.cpp).
//
// MEASURED (bench/one_flush.cpp, docs/benchmarks.md; N = 1e4 and 1e5,
// one record per commit, this project's disk): 0.41-0.55x of LMDB's
// synced commit for inserts, updates and deletes alike; 8 threads at once
// commit 9,564-16,552 times a second where LMDB's synced commits of 8
// threads make 1,785-3,207 (about 3.8 commits share a flush).
#ifndef RECFILE_STORAGE_LMDB_COMMIT_LOG_H
#define RECFILE_STORAGE_LMDB_COMMIT_LOG_H

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "store.h"

namespace recfile {
namespace lmdb {

class CommitLog {
 public:
  static constexpr uint32_t kSlotBytes = 4096;
  static constexpr uint64_t kRecordsStart = 2 * kSlotBytes;
  static constexpr uint32_t kSlotFields = 28;  // a slot's bytes before its image
  static constexpr uint32_t kMaxImage = kSlotBytes - kSlotFields;
  static constexpr uint32_t kRecordFields = 24;  // a record's bytes before its payload
  // A payload longer than this is refused (RM_INVALID_OPERATION) by Append
  // and ends the scan: no commit of a record file comes near it.
  static constexpr uint32_t kMaxPayload = uint32_t{1} << 30;

  // A commit as the log holds it.
  struct Record {
    uint64_t txn = 0;
    std::string writes;
  };
  // What a scan found: the checkpoint in force (0 and no image when the
  // log has no sound header) and the sound records after it, in order.
  struct Contents {
    uint64_t checkpoint = 0;
    std::string image;
    std::vector<Record> records;
  };

  CommitLog() = default;
  ~CommitLog() { Close(); }
  CommitLog(const CommitLog&) = delete;
  CommitLog& operator=(const CommitLog&) = delete;

  // Opens `data_path` + "-log", making it when missing (empty: no header)
  // as a companion of the data file (above). RM_ACCESS_DENIED for a
  // companion not to be trusted; RM_FILE_NOT_FOUND without the data file;
  // what the system said otherwise.
  int16_t Open(const std::string& data_path);
  void Close();
  bool open() const { return fd_ >= 0; }

  // Reads the whole log: the newest sound header and the sound records
  // that follow it (see THE FILE), and sets the place of the next Append
  // after the last of them. RM_IO_ERROR when the file cannot be read.
  int16_t Scan(Contents* out);

  // Starts the log afresh at checkpoint `checkpoint` with `image` (at most
  // kMaxImage bytes): writes the header into the slot that does not hold
  // the one in force, and flushes it. From its return, records before it
  // are void and the next Append writes at kRecordsStart. The checkpoint's
  // id must be greater than the one in force. REQUIRES: no Append runs
  // (the caller holds the writer lock); waits for a flush in progress.
  int16_t Restart(uint64_t checkpoint, Bytes image);

  // Makes the file at least kRecordsStart + `bytes` long, the new part
  // written with zeros and flushed, so that records written within it
  // change no size: their flush is then one of data alone, where a file
  // that grows has the file system commit its journal as well (about half
  // again as long per flush on this project's disk). Zeros are no record.
  int16_t Reserve(uint64_t bytes);

  // Writes the record of commit `txn` (the id after the last one appended,
  // or the checkpoint's plus one first) and sets *end to what WaitDurable
  // must reach for it. Nothing is flushed. RM_INVALID_OPERATION
  // for a payload over kMaxPayload or an id out of sequence; RM_IO_ERROR
  // (RM_DISK_FULL when there was no room) when the write failed: the
  // record is then void, and so is every later one until Restart.
  // REQUIRES: Scan or Restart before; callers append one at a time, in
  // the order of their transactions.
  int16_t Append(uint64_t txn, Bytes writes, uint64_t* end);

  // Returns once the log is on disk up to `end` (as Append set it): one
  // thread flushes, and every commit appended before its flush began is
  // served by it. RM_IO_ERROR when a flush failed: the log is then void
  // past the last flush that succeeded, until Restart.
  int16_t WaitDurable(uint64_t end);

  // The bytes of records appended since the checkpoint: what tells when to
  // make the next one.
  uint64_t record_bytes() const;
  uint64_t checkpoint() const;
  // How many flushes of the log have been made since Open: a test sees
  // commits share them.
  uint64_t flushes() const;

 private:
  bool ReadSlot(uint32_t slot, uint64_t* checkpoint, std::string* image);
  void ScanRecords(uint64_t checkpoint, std::vector<Record>* records, uint64_t* end);

  int fd_ = -1;
  // The header in force: its slot (0 or 1) and checkpoint; -1 when none.
  int slot_ = -1;
  uint64_t checkpoint_ = 0;
  uint64_t last_txn_ = 0;  // of the last record appended, or the checkpoint

  // The group flush, under mutex_: where the next record goes, the bytes
  // appended since Open and how many of them are durable (counted across
  // restarts, so that a commit waiting across a checkpoint is served by
  // it), and whether a flush is under way.
  mutable std::mutex mutex_;
  std::condition_variable flushed_cv_;
  uint64_t at_ = kRecordsStart;
  uint64_t written_ = 0;
  uint64_t durable_ = 0;
  bool flushing_ = false;
  bool failed_ = false;  // a write or a flush failed since the last Restart
  uint64_t flushes_ = 0;
};

}  // namespace lmdb
}  // namespace recfile

#endif  // RECFILE_STORAGE_LMDB_COMMIT_LOG_H
