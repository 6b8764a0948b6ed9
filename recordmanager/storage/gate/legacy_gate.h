// legacy_gate.h - the writers' gate of earlier builds, which a process of
// such a build may still use on the same file while this one does.
//
// Earlier builds kept the gate in a shared memory object named after the
// data file's device and inode, /dev/shm/recfile-gate-DEV-INO (88 bytes:
// a mark "RFGW", its size, the writer and the line, two robust mutexes),
// and took the same locks on the data file's byte 1 as this build: a read
// lock while an open uses the object, a write lock while a writer without
// it (their fallback) writes. This build never makes the object. It
// keeps such a fallback writer out by its own read lock on byte 1, and
// takes the object's writer too, after its own, while the object exists:
// looked for when the gate opens and again at most every 100 ms when a
// writer takes the gate. An object that no open of any build uses (no
// other open holds byte 1) is a leftover and is removed.
//
// What stays open: an earlier build's open that makes the object after
// this build last looked can let one of its writers in beside one of this
// build's for up to that 100 ms, or until this build's writer lets go of
// a transaction it held; LMDB's own writer lock still keeps their
// commits apart (the later waits in it). Opens of earlier builds in
// another mount namespace never saw each other's objects either.
#ifndef RECFILE_STORAGE_GATE_LEGACY_GATE_H
#define RECFILE_STORAGE_GATE_LEGACY_GATE_H

#include <sys/stat.h>

#include <chrono>
#include <string>

namespace recfile {
namespace gate {

struct LegacyLayout;

class LegacyGate {
 public:
  LegacyGate() = default;
  ~LegacyGate();
  LegacyGate(const LegacyGate&) = delete;
  LegacyGate& operator=(const LegacyGate&) = delete;

  // Looks for the object of the data file whose status is `data`; `fd`
  // is that file, read-locked on byte 1. Maps an object that earlier
  // builds would trust, or removes it when no other open holds byte 1.
  // Allocates nothing: it runs with the file's writer held, which an
  // exception out of memory would otherwise leave held.
  void Look(int fd, const struct stat& data);
  bool found() const { return gate_ != nullptr; }
  // Takes its writer until `deadline`; a holder that died leaves it.
  bool Take(std::chrono::steady_clock::time_point deadline);
  void Give();
  // At this open's close: removes the object when no other open holds
  // byte 1 (`fd` as above), and unmaps it.
  void Leave(int fd);

 private:
  LegacyLayout* gate_ = nullptr;
  // "/dev/shm/recfile-gate-" and two 64-bit numbers in hexadecimal.
  char path_[64] = {};
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

}  // namespace gate
}  // namespace recfile

#endif  // RECFILE_STORAGE_GATE_LEGACY_GATE_H
