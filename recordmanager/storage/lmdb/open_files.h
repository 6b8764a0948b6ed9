// record_file.h - what every open of one record file in this process
// shares: its definition, decoded once, and its storage.
//
// A process keeps at most one RecordFile per file (by device and inode):
// LMDB's locks break when one process opens the same file twice, and a
// shared environment makes further opens cheap.
#ifndef RECFILE_RECORDMANAGER_RECORD_FILE_H
#define RECFILE_RECORDMANAGER_RECORD_FILE_H

#include <cstdint>
#include <memory>
#include <string>

#include "file_definition.h"
#include "record_format.h"
#include "storage.h"

namespace recfile {

class RecordFile {
 public:
  RecordFile(FileDefinition definition, uint16_t format_version, std::unique_ptr<Storage> storage,
             bool writable)
      : definition_(std::move(definition)),
        format_version_(format_version),
        storage_(std::move(storage)),
        writable_(writable) {}

  const FileDefinition& definition() const { return definition_; }
  size_t keys() const { return definition_.keys.size(); }
  // Where this file's format keeps its counters (record_format.h).
  TableId counters_table() const { return CountersTable(format_version_); }
  Storage& storage() { return *storage_; }
  // False when the file could only be opened for reading.
  bool writable() const { return writable_; }
  // Commits are flushed only when an open closes (RM_FILE_NOSYNC).
  bool unsynced() const;

 private:
  FileDefinition definition_;
  uint16_t format_version_;
  std::unique_ptr<Storage> storage_;
  bool writable_;
};

// Identity of a file: device and inode.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  bool operator<(const FileIdentity& o) const {
    return device != o.device ? device < o.device : inode < o.inode;
  }
};

// Answers the process's RecordFile for the file at `path` (identity `id`),
// opening it when no open holds it yet: the file is checked first and
// answers RM_NOT_A_RECORD_FILE unless it is a record file of this format.
// `writable` asks for a file that can be changed (else RM_ACCESS_DENIED
// when it is already open for reading only); `only_reading` tells that the
// open asking only reads, so that setting the file up changes nothing in
// it. Every RM_OK must be paired with ReleaseRecordFile.
int16_t AcquireRecordFile(const std::string& path, FileIdentity id, bool writable,
                          bool only_reading, RecordFile** out);
void ReleaseRecordFile(RecordFile* file);

}  // namespace recfile

#endif  // RECFILE_RECORDMANAGER_RECORD_FILE_H
