// rmcall.cpp - the call entry: decodes a call, checks what it can without
// the file, and hands it to the open's session.
//
// No exception crosses this C entry: anything thrown (allocation failure)
// answers RM_IO_ERROR, and the call has then changed nothing that a
// successful call would not.
#include "rmcall.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "create_file.h"
#include "file_definition.h"
#include "handle_table.h"
#include "session.h"
#include "transaction.h"

namespace recfile {

namespace {

// A file name: NUL-terminated within the key buffer, not empty.
bool NameFrom(const void* key_buffer, std::string* name) {
  const char* text = static_cast<const char*>(key_buffer);
  const void* end = std::memchr(text, '\0', RM_KEYBUF_SIZE);
  if (end == nullptr || end == text) return false;
  name->assign(text, static_cast<const char*>(end));
  return true;
}

int16_t OpenCall(void* position_block, void* key_buffer, int16_t mode) {
  if (position_block == nullptr || key_buffer == nullptr) return RM_DATABUFFER_LENGTH;
  std::string name;
  if (!NameFrom(key_buffer, &name)) return RM_INVALID_FILENAME;
  std::unique_ptr<Session> session;
  const int16_t status = Session::Open(name, mode, &session);
  if (status != RM_OK) return status;
  return AddSession(std::move(session), static_cast<uint8_t*>(position_block));
}

int16_t CreateCall(const void* data, const int16_t* length, const void* key_buffer, int16_t mode) {
  if (data == nullptr || length == nullptr || key_buffer == nullptr || *length < 0) {
    return RM_DATABUFFER_LENGTH;
  }
  if (mode != RM_CREATE_REPLACE && mode != RM_CREATE_NO_REPLACE) return RM_INVALID_OPERATION;
  std::string name;
  if (!NameFrom(key_buffer, &name)) return RM_INVALID_FILENAME;
  FileDefinition def;
  const int16_t status = FileDefinition::FromLayout(static_cast<const uint8_t*>(data),
                                                    static_cast<size_t>(*length), &def);
  if (status != RM_OK) return status;
  return CreateRecordFile(name, def, mode == RM_CREATE_REPLACE);
}

int16_t CloseCall(const void* position_block) {
  std::unique_ptr<Session> session = RemoveSession(static_cast<const uint8_t*>(position_block));
  if (!session) return RM_FILE_NOT_OPEN;
  return session->Close();
}

bool IsGet(int16_t op) { return op >= RM_OP_GET_EQUAL && op <= RM_OP_GET_LAST; }

// A locking get: a get's code plus one of the RM_LOCK_* biases.
bool IsLockingGet(int16_t op) {
  const int16_t base = static_cast<int16_t>(op % 100);
  return op >= 100 && op < 500 && (IsGet(base) || base == RM_OP_GET_DIRECT);
}

LockRequest LockOf(int16_t op) {
  LockRequest lock;
  if (!IsLockingGet(op)) return lock;
  lock.lock = true;
  lock.single = op < RM_LOCK_MULTIPLE_WAIT;
  lock.wait = op / 100 == 1 || op / 100 == 3;
  return lock;
}

bool NeedsOpenFile(int16_t op) {
  return op == RM_OP_CLOSE || op == RM_OP_INSERT || op == RM_OP_UPDATE || op == RM_OP_DELETE ||
         IsGet(op) || op == RM_OP_STAT || op == RM_OP_GET_POSITION || op == RM_OP_GET_DIRECT ||
         op == RM_OP_UNLOCK || IsLockingGet(op);
}

int16_t SessionCall(int16_t op, void* position_block, void* data, int16_t* length, void* key,
                    int16_t key_number) {
  LockedSession locked = FindSession(static_cast<const uint8_t*>(position_block));
  if (!locked) return RM_FILE_NOT_OPEN;
  Session& session = *locked.get();
  uint8_t* data_bytes = static_cast<uint8_t*>(data);
  uint8_t* key_bytes = static_cast<uint8_t*>(key);
  const LockRequest lock = LockOf(op);
  if (lock.lock) op = static_cast<int16_t>(op % 100);
  switch (op) {
    case RM_OP_INSERT:
      return session.Insert(data_bytes, length, key_bytes, key_number);
    case RM_OP_UPDATE:
      return session.Update(data_bytes, length, key_bytes);
    case RM_OP_DELETE:
      return session.Delete();
    case RM_OP_STAT:
      return session.Stat(data_bytes, length);
    case RM_OP_GET_POSITION:
      return session.GetPosition(data_bytes, length);
    case RM_OP_GET_DIRECT:
      return session.GetDirect(data_bytes, length, key_bytes, key_number, lock);
    case RM_OP_UNLOCK:
      return session.Unlock(data_bytes, length, key_number);
    default:
      return session.Get(op, data_bytes, length, key_bytes, key_number, lock);
  }
}

int16_t Dispatch(int16_t op, void* position_block, void* data, int16_t* length, void* key,
                 int16_t key_number) {
  if (op == RM_OP_OPEN) return OpenCall(position_block, key, key_number);
  if (op == RM_OP_CREATE) return CreateCall(data, length, key, key_number);
  // The transaction belongs to the calling thread, not to an open: no
  // buffer is read.
  if (op == RM_OP_BEGIN_TRANSACTION) return BeginThreadTransaction();
  if (op == RM_OP_END_TRANSACTION) return EndThreadTransaction();
  if (op == RM_OP_ABORT_TRANSACTION) return AbortThreadTransaction();
  if (!NeedsOpenFile(op)) return RM_INVALID_OPERATION;
  if (position_block == nullptr) return RM_DATABUFFER_LENGTH;
  // Lengths are judged by the operations that use one: close and delete
  // read none.
  if (op == RM_OP_CLOSE) return CloseCall(position_block);
  return SessionCall(op, position_block, data, length, key, key_number);
}

}  // namespace

}  // namespace recfile

extern "C" int RMCALL(short OP, void* POS_BLK, void* DATA_BUF, short* DATA_LEN, void* KEY_BUF,
                      short KEY_NUM) {
  try {
    const int status = recfile::Dispatch(OP, POS_BLK, DATA_BUF, DATA_LEN, KEY_BUF, KEY_NUM);
    return status >= 0 ? status : RM_IO_ERROR;  // the storage's own codes never leave it
  } catch (const std::bad_alloc&) {
    return RM_DISK_FULL;  // out of memory, as a change refused for room
  } catch (...) {
    return RM_IO_ERROR;
  }
}

extern "C" int rm_type_allows_length(int type, int length) {
  if (type < 0 || type > UINT8_MAX) return 0;
  return recfile::TypeAllowsLength(static_cast<uint8_t>(type), length) ? 1 : 0;
}
