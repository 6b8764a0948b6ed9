// gate_file.h - the file beside a record file that holds its writers'
// gate and its record locks: NAME-gate, as LMDB keeps NAME-lock.
//
// It is shared exactly as widely as the data file and LMDB's lock file: a
// mapping of it is the same memory in every process that opens it, in
// another mount namespace or container sharing the volume too (LMDB's
// lock file works the same way). Only users who may write the data file
// can open it at all: it carries, for owner, group and others, read and
// write where the data file lets them write and nothing elsewhere, and
// the data file's group. So a user who may only read the data file can
// neither take the mutex nor hold a lock on the gate file, which is why
// record locks are taken here (record_locks.h).
//
// Made whole before anyone can see it: filled as a nameless file
// (O_TMPFILE, or a temporary name where the file system has none) and
// linked under its name, which fails when another opener was first.
// Opened without following a link; a link, anything but a regular file,
// an owner companion_owner.h refuses, or a file others may write where
// they may not write the data file is refused (RM_ACCESS_DENIED).
//
// Lifetime. Every open holds a read lock on its byte 0 from before it
// trusts the mapping until it closes, and looks again after taking it
// that the name still stands for the file it opened. A closer that can
// lock the byte for writing alone is the last and removes the name; an
// opener that found the name just before then sees it gone and makes a new
// one. A file left by a killed process is used again. A file of another
// layout is replaced by an opener that has it alone.
#ifndef RECFILE_STORAGE_GATE_GATE_FILE_H
#define RECFILE_STORAGE_GATE_GATE_FILE_H

#include <pthread.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace recfile {
namespace gate {

// The file's whole content. `magic` is written last before the file gets
// its name, and checked by every opener.
struct GateLayout {
  uint32_t magic;
  uint32_t size;    // sizeof(GateLayout) of the build that made it
  uint32_t region;  // where its opens show on the data file (writer_gate.h)
  // Record locks held in this file now, or more: counted up before one is
  // taken and down after it is let go of (record_locks.h), so that a check
  // that finds none need not ask. A killed holder leaves its count, which
  // costs the checks no more than asking always would. Zero in a file
  // made by a build that kept none here.
  uint32_t record_locks;
  pthread_mutex_t writer;  // robust, process-shared, error-checking
  pthread_mutex_t line;    // held by the one waiter that tries the writer
};

class GateFile {
 public:
  enum class Outcome {
    kOpened,   // mapped, byte 0 read-locked
    kRefused,  // a link or a file not to be trusted: RM_ACCESS_DENIED
    kNone,     // cannot be made or opened (no write access to the folder
               // or the file, a file system without such files)
  };

  GateFile() = default;
  ~GateFile() { Close(); }
  GateFile(const GateFile&) = delete;
  GateFile& operator=(const GateFile&) = delete;

  // Opens, or makes, the gate of the data file at `data_path` whose
  // status is `data`.
  Outcome Open(const std::string& data_path, const struct stat& data);
  GateLayout* layout() const { return layout_; }
  // The open's descriptor of the file, for locks of its own past byte 0
  // (record_locks.h); -1 when not opened.
  int fd() const { return fd_; }
  // Unmaps the file and removes its name when no other open holds it.
  void Close();
  // In a forked child: unmaps and closes the descriptor without a lock or
  // a look at the name, which belong to the description the parent holds.
  void Abandon();

 private:
  enum class Step { kDone, kAgain, kRefused, kNone };
  Step OpenExisting(const struct stat& data);
  Step Make(const struct stat& data);
  int MakeNameless(const struct stat& data, std::string* temp);
  bool StillNamed() const;

  std::string path_;
  int fd_ = -1;
  GateLayout* layout_ = nullptr;
};

// RM_ACCESS_DENIED when the gate file of the data file at `data_path`
// (status `data`) is there and GateFile would refuse it, so that an open
// can answer so before it writes anything; RM_OK otherwise (none there
// too).
int16_t CheckGateFile(const std::string& data_path, const struct stat& data);

// The mode of a gate for a data file of mode `data_mode`: read and write
// for each class that may write the data file.
inline mode_t GateMode(mode_t data_mode) {
  const mode_t write = data_mode & 0222;
  return write | (write << 1);
}

}  // namespace gate
}  // namespace recfile

#endif  // RECFILE_STORAGE_GATE_GATE_FILE_H
