// writer_wait.h - how long a change waits for a file's writer that
// another transaction holds.
//
// A transaction holds each file it changed until it ends, so other
// changes of those files wait:
// - A change outside any transaction waits up to ChangeWait(), then
//   answers RM_FILE_LOCKED.
// - A transaction's first change of a file waits up to TransactionWait(),
//   then answers RM_DEADLOCK and the transaction is aborted. The bound has
//   a random part, so that two transactions waiting for each other's files
//   give up at different moments: the first to give up lets go of its
//   files, and the other goes on before its own bound runs out. Within one
//   process wait_graph.h finds such a circle before anyone waits.
#ifndef RECFILE_RECORDMANAGER_STORAGE_WRITER_WAIT_H
#define RECFILE_RECORDMANAGER_STORAGE_WRITER_WAIT_H

#include <chrono>
#include <random>

namespace recfile {

inline std::chrono::milliseconds ChangeWait() { return std::chrono::milliseconds(10000); }

inline std::chrono::milliseconds TransactionWait() {
  thread_local std::minstd_rand random(std::random_device{}());
  return std::chrono::milliseconds(1000 + static_cast<int>(random() % 2000));
}

}  // namespace recfile

#endif  // RECFILE_RECORDMANAGER_STORAGE_WRITER_WAIT_H
