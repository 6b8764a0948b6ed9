// session_locks.cpp - an open's record locks.
//
// The engine keeps the locks where every open of the file sees them; the
// session knows which it holds, so that a single lock moves on and unlock,
// close and the end of a transaction let go of them.
#include <cstring>
#include <map>

#include "byte_order.h"
#include "session.h"
#include "transaction.h"

namespace recfile {

namespace {

// The live sessions by serial, so that the end of a transaction reaches
// only sessions that still exist (a closed one let go of its locks).
struct LiveSessions {
  std::mutex mutex;
  std::map<Session*, uint64_t> serials;
  uint64_t next = 1;
};

LiveSessions& Live() {
  static LiveSessions* live = new LiveSessions();  // never destroyed
  return *live;
}

}  // namespace

uint64_t RegisterSession(Session* session) {
  LiveSessions& live = Live();
  std::lock_guard<std::mutex> hold(live.mutex);
  const uint64_t serial = live.next++;
  live.serials[session] = serial;
  return serial;
}

void ForgetSession(Session* session) {
  LiveSessions& live = Live();
  std::lock_guard<std::mutex> hold(live.mutex);
  live.serials.erase(session);
}

void Session::ReleaseLocksOf(const std::vector<std::pair<Session*, uint64_t>>& sessions) {
  LiveSessions& live = Live();
  // Held throughout, so that none of them is destroyed meanwhile.
  std::lock_guard<std::mutex> hold(live.mutex);
  for (const auto& named : sessions) {
    auto it = live.serials.find(named.first);
    if (it != live.serials.end() && it->second == named.second) named.first->ReleaseLocks();
  }
}

int16_t Session::TakeLock(uint32_t position, LockRequest lock) {
  if (!lock.lock) return RM_OK;
  std::lock_guard<std::mutex> hold(locks_mutex_);
  if (!locks_.empty() && single_locks_ != lock.single) return RM_INCOMPATIBLE_LOCK;
  const int16_t status = stored_->LockRecord(position, lock.wait);
  if (status != RM_OK) return status;
  if (lock.single) {
    for (uint32_t held : locks_) {
      if (held != position) stored_->UnlockRecord(held);
    }
    locks_.clear();
  }
  locks_.insert(position);
  single_locks_ = lock.single;
  if (InThreadTransaction()) NoteLocksInTransaction(this);
  return RM_OK;
}

int16_t Session::CheckCurrentUnlocked() { return stored_->CheckUnlocked(currency_.position); }

int16_t Session::Unlock(const uint8_t* data, const int16_t* length, int16_t key_number) {
  if (key_number == -1) {
    ReleaseLocks();
    return RM_OK;
  }
  if (data == nullptr || length == nullptr || *length < 4) return RM_DATABUFFER_LENGTH;
  const uint32_t position = GetLittle32(data);
  std::lock_guard<std::mutex> hold(locks_mutex_);
  if (locks_.erase(position) > 0) stored_->UnlockRecord(position);
  return RM_OK;
}

void Session::ReleaseLocks() {
  std::lock_guard<std::mutex> hold(locks_mutex_);
  for (uint32_t held : locks_) stored_->UnlockRecord(held);
  locks_.clear();
}

}  // namespace recfile
