// out_of_memory.h - running out of memory answers as a full disk does.
//
// A change that cannot allocate (std::bad_alloc from the record layer, a
// transaction's log of its writes, a store) is refused like one the disk
// cannot hold: RM_DISK_FULL, with nothing of it kept. The steps that hold
// a writer gate, a write transaction or a transaction's part catch it
// where they can still let go of them and put things back.
#ifndef RECFILE_STORAGE_INTERFACE_OUT_OF_MEMORY_H
#define RECFILE_STORAGE_INTERFACE_OUT_OF_MEMORY_H

#include <cstdint>
#include <new>

#include "rmcall.h"

namespace recfile {

// Runs `step` (answering an RM_* status); RM_DISK_FULL when it ran out of
// memory.
template <typename Step>
int16_t UnlessOutOfMemory(Step&& step) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    return RM_DISK_FULL;
  }
}

}  // namespace recfile

#endif  // RECFILE_STORAGE_INTERFACE_OUT_OF_MEMORY_H
