// file_writer.h - the writers' gate of a local file as the store interface
// asks for it (store_files.h). The gate itself, a mutex in the file
// NAME-gate beside the data file, and what it guarantees are in
// storage/gate/writer_gate.h.
#ifndef RECFILE_STORAGE_LMDB_FILE_WRITER_H
#define RECFILE_STORAGE_LMDB_FILE_WRITER_H

#include <chrono>
#include <string>

#include "store_files.h"
#include "writer_gate.h"

namespace recfile {

class FileWriter final : public WriterGate {
 public:
  // `path` is the data file; without write access to it nothing writes,
  // and the gate is the in-process mutex alone.
  FileWriter(const std::string& path, bool writable) : gate_(path, writable) {}

  bool Lock(std::chrono::milliseconds wait) override { return gate_.Lock(wait); }
  void Unlock() override { gate_.Unlock(); }

 private:
  LocalWriterGate gate_;
};

}  // namespace recfile

#endif  // RECFILE_STORAGE_LMDB_FILE_WRITER_H
