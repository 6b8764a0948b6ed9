// memory_store.h - an ordered key-value store (store.h) held in the
// process's memory, for files that need no disk.
//
// Each table is a persistent tree (persistent_tree.h), and a commit is the
// set of table roots it leaves. What the store's calls do, beyond the
// interface's own contract:
// - A reader's Begin takes the latest commit by copying its roots under a
//   lock held only for that copy: readers never wait for a writer, and a
//   snapshot stays whole while later commits land.
// - Write runs one change at a time (a second writer waits for the first,
//   or for a held write to end). The change reads its own writes. Get, Put, Del and every cursor
//   move take O(log n); Count takes constant time. A change copies only the tree paths it touches,
//   once each per change, so an aborted change and an old snapshot cost only what differs from the
//   latest commit.
// - When memory runs out inside a write, the call that ran out answers
//   RM_DISK_FULL, so does every later call of the same change, and Write
//   answers RM_DISK_FULL with nothing of the change kept. No exception
//   leaves the store.
// - A held write (BeginHeld) is a change kept open: it holds the writer's
//   place from BeginHeld until Commit or its destruction, on any thread.
//   Its reads (BeginRead) see its writes. After memory ran out in it, Run
//   and the reads answer RM_DISK_FULL and Commit keeps nothing and answers
//   RM_DISK_FULL; the caller begins again. kStoreFull is never answered
//   (and Grow answers RM_DISK_FULL: there is no more memory to make).
// - WriteKind does not matter (there is no room to keep back); Sync and
//   SyncMode have nothing to flush; FreePages answers 0.
// - The root table (kRootTable) takes Get, Put and Del. Cursor and Count
//   on it, and any call on a table that was not named, answer RM_IO_ERROR.
// - A cursor that is on no entry (unpositioned, or after a move that found
//   none) moves as First for Next and as Last for Prev. In a write
//   transaction a cursor keeps its place across the change's other writes:
//   Next and Prev move from the key it is on, even if that entry is gone.
// - What a transaction or cursor hands out (values, keys) stays valid as
//   the interface says, and in a write transaction also across the
//   change's other writes, until the cursor moves or the next Get.
// Readers must end, and be destroyed, before their store.
#ifndef RECFILE_STORAGE_MEMORY_MEMORY_STORE_H
#define RECFILE_STORAGE_MEMORY_MEMORY_STORE_H

#include <memory>
#include <string>
#include <vector>

#include "store.h"

namespace recfile {

// A new, empty store whose tables are `tables`, by index (TableId), as
// StorageOptions::tables names them (fewer than kRootTable). Answers null
// for too many tables or when memory is short. NewReader on it answers null
// when memory is short.
std::unique_ptr<Storage> NewMemoryStore(const std::vector<std::string>& tables);

}  // namespace recfile

#endif  // RECFILE_STORAGE_MEMORY_MEMORY_STORE_H
