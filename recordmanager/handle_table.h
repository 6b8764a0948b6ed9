// handle_table.h - the process's table of opens, reached through the
// caller's position block.
//
// Position block layout (the first 24 of its RM_POSBLOCK_SIZE bytes; the
// rest is left as the caller had it):
//    0  4  marker "RMPB"
//    4  4  slot number in this table
//    8  8  check value, unique to one open of one process
//   16  8  its complement, so a damaged block is told from a sound one
// Nothing else lives in the block: a caller may copy it and restore an old
// copy freely.
#ifndef RECFILE_RECORDMANAGER_HANDLE_TABLE_H
#define RECFILE_RECORDMANAGER_HANDLE_TABLE_H

#include <cstdint>
#include <memory>
#include <mutex>

namespace recfile {

class Session;

// A session found in the table, locked against other threads until this
// goes out of scope.
class LockedSession {
 public:
  LockedSession() = default;
  LockedSession(std::unique_lock<std::mutex> lock, Session* session)
      : lock_(std::move(lock)), session_(session) {}
  Session* get() const { return session_; }
  explicit operator bool() const { return session_ != nullptr; }

 private:
  std::unique_lock<std::mutex> lock_;
  Session* session_ = nullptr;
};

// Stores the session and fills the position block. Answers RM_OK, or
// RM_HANDLE_TABLE_FULL when the table is full (the session is then
// destroyed).
int16_t AddSession(std::unique_ptr<Session> session, uint8_t* position_block);

// The opens the table holds at most (65,536; tests make it smaller, 0
// restores it). One more answers RM_HANDLE_TABLE_FULL.
void SetOpenLimitForTesting(uint32_t opens);

// The session a position block names, or an empty LockedSession for a
// block that names none (zeroed, foreign, damaged, closed, or inherited
// from the parent process).
LockedSession FindSession(const uint8_t* position_block);

// Takes the session out of the table; the block then names nothing.
std::unique_ptr<Session> RemoveSession(const uint8_t* position_block);

}  // namespace recfile

#endif  // RECFILE_RECORDMANAGER_HANDLE_TABLE_H
