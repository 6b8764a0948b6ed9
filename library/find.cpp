// find.cpp - key search along the current key number.
#include <cstring>

#include "dbfile.h"
#include "rmcall.h"

namespace {

// The record manager's key-get operation for an operator string, or -1 when
// the first character is none of '<', '=', '>'. Only the characters that
// decide the operation are examined.
int KeyGetOperation(const char* op) {
  switch (op[0]) {
    case '<':
      return op[1] == '=' ? RM_OP_GET_LESS_OR_EQUAL : RM_OP_GET_LESS;
    case '=':
      return RM_OP_GET_EQUAL;
    case '>':
      return op[1] == '=' ? RM_OP_GET_GREATER_OR_EQUAL : RM_OP_GET_GREATER;
    default:
      return -1;
  }
}

// Writes the numeric value's little-endian bytes to the start of the key
// buffer; the rest of the buffer keeps what the last call left there.
template <typename Number>
bool PlaceKey(RM_STRUCT& block, Number value) {
  memcpy(block.Keybuffer, &value, sizeof value);
  return true;
}

// A string goes in with its NUL; one that cannot fit is not placed at all.
bool PlaceKey(RM_STRUCT& block, const char* value) {
  size_t length = strnlen(value, sizeof block.Keybuffer);
  if (length == sizeof block.Keybuffer) return false;
  memcpy(block.Keybuffer, value, length + 1);
  return true;
}

}  // namespace

// The one search all four overloads share; `Value` only decides how the key
// value is placed.
template <typename Value>
int Databasefile::FindKey(const char* op, Value value) {
  if (ALLCHLOR == 0 || hasRecords == 0) return 0;
  SaveCallBlock();
  int operation = KeyGetOperation(op);
  if (operation < 0) {
    rmstr.result = kInvalidOperatorStatus;
    return error("find.cpp", __LINE__);
  }
  rmstr.OPCode = static_cast<uint16_t>(operation);
  if (!PlaceKey(rmstr, value)) {
    rmstr.result = kKeyBufferTooShortStatus;
    return error("find.cpp", __LINE__);
  }
  rmsyscall();
  return error("find.cpp", __LINE__);
}

int Databasefile::Find(const char* op, const char* value) { return FindKey(op, value); }
int Databasefile::Find(const char* op, int32_t value) { return FindKey(op, value); }
int Databasefile::Find(const char* op, int16_t value) { return FindKey(op, value); }
int Databasefile::Find(const char* op, double value) { return FindKey(op, value); }
