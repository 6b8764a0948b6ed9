// pg_locks.cpp - record locks of an open of a server file.
//
// A lock is a session advisory lock of the open's own connection: every
// other session on any machine sees it, and it goes when the connection
// does (close, a killed process, a server restart). Waiting is a bounded
// series of tries rather than a blocking lock, so that no wait ever ends
// in an error that would abort a read or a transaction the connection is
// running.
#include <algorithm>
#include <chrono>
#include <thread>

#include "pg_open.h"
#include "writer_wait.h"

namespace recfile {
namespace postgres {

int16_t PgOpen::LockRecord(uint32_t position, bool wait) {
  if (closed_) return RM_FILE_NOT_OPEN;
  if (HoldsLock(position)) return RM_OK;
  if (!may_write_) return RM_ACCESS_DENIED;
  if (position > kLastPosition) return RM_INVALID_RECORD_ADDRESS;
  const auto deadline = std::chrono::steady_clock::now() + ChangeWait();
  std::chrono::microseconds pause(500);
  for (;;) {
    std::vector<Query> batch = {
        Query{"lr", &sql_.lock_record, {Int4(static_cast<int32_t>(position))}}};
    std::vector<Result> results;
    if (int16_t s = Run(batch, &results); s != RM_OK) return s;
    if (results[0].GetBool(0, 0)) {
      record_locks_.insert(position);
      return RM_OK;
    }
    if (!wait || std::chrono::steady_clock::now() >= deadline) return RM_RECORD_LOCKED;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(20000));
  }
}

void PgOpen::UnlockRecord(uint32_t position) {
  if (record_locks_.erase(position) == 0 || closed_) return;
  // Waited for: once unlock answers, another open's lock must succeed. A
  // connection that broke meanwhile has let go of it already.
  if (!conn_.Connected()) return;
  Result r;
  conn_.Run1(Query{"ur", &sql_.unlock_record, {Int4(static_cast<int32_t>(position))}}, &r);
}

}  // namespace postgres
}  // namespace recfile
