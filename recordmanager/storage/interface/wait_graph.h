// wait_graph.h - which transaction of this process holds which file
// writer, and which writer each waits for: two transactions of one
// process that want each other's files are told at once, rather than when
// the wait's bound runs out.
//
// Writers and transactions are named by address; an engine registers a
// writer when a transaction takes it and lets go of it when it ends.
// Transactions in different processes are not seen here: between them the
// bound of writer_wait.h decides.
#ifndef RECFILE_RECORDMANAGER_STORAGE_WAIT_GRAPH_H
#define RECFILE_RECORDMANAGER_STORAGE_WAIT_GRAPH_H

#include <map>
#include <mutex>

namespace recfile {

class WaitGraph {
 public:
  static WaitGraph& Instance() {
    static WaitGraph* graph = new WaitGraph();  // never destroyed
    return *graph;
  }

  void Held(const void* writer, const void* transaction) {
    std::lock_guard<std::mutex> hold(mutex_);
    holder_[writer] = transaction;
  }
  void Released(const void* writer) {
    std::lock_guard<std::mutex> hold(mutex_);
    holder_.erase(writer);
  }

  // Records that `transaction` is about to wait for `writer`. False when
  // that wait would close a circle (the writer's holder waits, directly or
  // through others, for a writer `transaction` holds): a deadlock, and
  // nothing is recorded.
  bool StartWaiting(const void* transaction, const void* writer) {
    std::lock_guard<std::mutex> hold(mutex_);
    const void* want = writer;
    for (size_t steps = 0; steps <= holder_.size(); ++steps) {
      auto held = holder_.find(want);
      if (held == holder_.end()) break;
      if (held->second == transaction) return false;
      auto waits = waiting_.find(held->second);
      if (waits == waiting_.end()) break;
      want = waits->second;
    }
    waiting_[transaction] = writer;
    return true;
  }
  void StopWaiting(const void* transaction) {
    std::lock_guard<std::mutex> hold(mutex_);
    waiting_.erase(transaction);
  }

 private:
  std::mutex mutex_;
  std::map<const void*, const void*> holder_;   // writer -> transaction
  std::map<const void*, const void*> waiting_;  // transaction -> writer
};

}  // namespace recfile

#endif  // RECFILE_RECORDMANAGER_STORAGE_WAIT_GRAPH_H
