// open_files.h - what every open of one file in this process shares: its
// store, its writers' gate, its format version and its stored definition.
//
// A process keeps at most one SharedFile per file (by its StoreFiles and
// identity): LMDB's locks break when one process opens the same file
// twice, and a shared store makes further opens cheap.
#ifndef RECFILE_STORAGE_TABLE_OPEN_FILES_H
#define RECFILE_STORAGE_TABLE_OPEN_FILES_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine.h"
#include "function_ref.h"
#include "record_format.h"
#include "store.h"
#include "store_files.h"

namespace recfile {

class SharedFile {
 public:
  SharedFile(StoreFiles* files, std::string path, std::string definition, uint16_t format_version,
             size_t keys, bool unsynced, std::unique_ptr<Storage> storage, bool writable)
      : files_(files),
        path_(std::move(path)),
        writer_(files->NewGate(path_, writable)),
        definition_(std::move(definition)),
        format_version_(format_version),
        keys_(keys),
        unsynced_(unsynced),
        storage_(std::move(storage)),
        writable_(writable) {}

  // Where the file lives.
  StoreFiles& files() const { return *files_; }
  // The name the file was first opened by in this process.
  const std::string& path() const { return path_; }
  WriterGate& writer() { return *writer_; }
  // The record layer's definition bytes, as stored at create.
  const std::string& definition() const { return definition_; }
  size_t keys() const { return keys_; }
  // Where this file's format keeps its counters (record_format.h).
  TableId counters_table() const { return CountersTable(format_version_); }
  Storage& storage() { return *storage_; }
  // False when the file could only be opened for reading.
  bool writable() const { return writable_; }
  // Commits are flushed only when an open closes.
  bool unsynced() const { return unsynced_; }
  // The number (StorageTxn::Serial) of the latest commit known to have
  // been a change of this process that left no transaction log in the
  // file, 0 for none: a write transaction numbered one above it sees the
  // file as that change left it, with no log to resolve.
  uint64_t resolved_serial() const { return resolved_serial_.load(std::memory_order_relaxed); }
  // With the counters that commit left in the file, where known (null:
  // not known). Under the writer gate, as is every use of counters().
  void set_resolved_serial(uint64_t serial, const Counters* counters) {
    resolved_serial_.store(serial, std::memory_order_relaxed);
    has_counters_ = counters != nullptr;
    if (has_counters_) counters_ = *counters;
  }
  // The counters the commit numbered resolved_serial() left, or null.
  const Counters* counters() const { return has_counters_ ? &counters_ : nullptr; }

 private:
  StoreFiles* files_;
  std::string path_;
  std::unique_ptr<WriterGate> writer_;
  std::string definition_;
  uint16_t format_version_;
  size_t keys_;
  bool unsynced_;
  std::unique_ptr<Storage> storage_;
  bool writable_;
  std::atomic<uint64_t> resolved_serial_{0};
  Counters counters_;
  bool has_counters_ = false;
};

// Answers the process's SharedFile for the file of `files` at `path`
// (identity `id`), opening it when no open holds it yet, and the shape
// `shape_of` makes of its definition. The file is checked first and
// answers RM_NOT_A_RECORD_FILE unless it is a record file of this format
// whose definition `shape_of` accepts. `writable` asks for a file that can
// be changed (else RM_ACCESS_DENIED when it is already open for reading
// only); `only_reading` tells that the open asking only reads, so that
// setting the file up changes nothing in it. Every RM_OK must be paired
// with ReleaseSharedFile.
int16_t AcquireSharedFile(StoreFiles& files, const std::string& path, FileIdentity id,
                          bool writable, bool only_reading, ShapeOf shape_of, FileShape* shape,
                          SharedFile** out);
void ReleaseSharedFile(SharedFile* file);
// Runs `use` on this process's SharedFile of the file of `files` at
// `path` when one is open, and answers whether one was.
bool WithOpenFile(StoreFiles& files, const std::string& path, FunctionRef<void(SharedFile&)> use);
// Another hold on a file already held, released by ReleaseSharedFile: a
// transaction keeps the files it changed open until it ends.
void RetainSharedFile(SharedFile* file);

}  // namespace recfile

#endif  // RECFILE_STORAGE_TABLE_OPEN_FILES_H
