// filter.cpp - filter tests and filtered stepping.
#include <cmath>
#include <cstring>

#include "dbfile.h"

namespace {

// Compares NUL-terminated strings as unsigned bytes, reading at most `limit`
// bytes of `key`; a key that reaches the limit ends there.
int16_t CompareStrings(const char* key, const char* value, size_t limit) {
  for (size_t i = 0;; ++i) {
    unsigned char k = i < limit ? static_cast<unsigned char>(key[i]) : 0;
    unsigned char v = static_cast<unsigned char>(value[i]);
    if (k != v || k == 0) return static_cast<int16_t>(k - v);
  }
}

template <typename Number>
int16_t CompareNumbers(Number key, Number value) {
  if (key < value) return -1;
  if (key > value) return 1;
  return 0;
}

// NaN takes the place the record manager gives it in a float key's order:
// after every number, all NaNs together.
int16_t CompareNumbers(double key, double value) {
  bool key_nan = std::isnan(key);
  bool value_nan = std::isnan(value);
  if (key_nan || value_nan) return static_cast<int16_t>(key_nan - value_nan);
  if (key < value) return -1;
  if (key > value) return 1;
  return 0;
}

// The key the record manager left in the key buffer, read as the filter's
// key type.
template <typename Number>
int TestKey(const RM_STRUCT& block, const char* op, Number value) {
  Number key;
  memcpy(&key, block.Keybuffer, sizeof key);
  return checkfiltervalue(op, CompareNumbers(key, value));
}

int TestKey(const RM_STRUCT& block, const char* op, const char* value) {
  const char* key = reinterpret_cast<const char*>(block.Keybuffer);
  return checkfiltervalue(op, CompareStrings(key, value, sizeof block.Keybuffer));
}

// A step that the object refuses makes no call; testing the guard first
// tells such a refusal apart from a step whose status must be judged.
bool CanStep(const Databasefile& db) { return db.ALLCHLOR != 0 && db.hasRecords != 0; }

template <typename Value>
int NextFilter(Databasefile& db, const char* op, Value value) {
  if (!CanStep(db)) return 0;
  if (op[0] == '<') {
    db.GetPrevious();
  } else {
    db.GetNext();
  }
  if (db.rmstr.result != 0) return 0;
  return TestKey(db.rmstr, op, value);
}

template <typename Value>
int PreviousFilter(Databasefile& db, const char* op, Value value) {
  if (!CanStep(db)) return 0;
  if (op[0] == '>') {
    db.GetPrevious();
  } else {
    db.GetNext();
  }
  if (db.rmstr.result != 0) return 0;
  if (TestKey(db.rmstr, op, value) == 1) return 0;
  return db.GetFirstFilter(op, value);
}

}  // namespace

int checkfiltervalue(const char* op, int16_t result) {
  switch (op[0]) {
    case '=':
      return result == 0;
    case '>':
      return op[1] == '=' ? result >= 0 : result > 0;
    case '<':
      return op[1] == '=' ? result <= 0 : result < 0;
    default:
      return 0;
  }
}

int checkfilter(const char* key, const char* op, const char* value) {
  return checkfiltervalue(op, CompareStrings(key, value, static_cast<size_t>(-1)));
}
int checkfilter(const int16_t* key, const char* op, int16_t value) {
  return checkfiltervalue(op, CompareNumbers(*key, value));
}
int checkfilter(const int32_t* key, const char* op, int32_t value) {
  return checkfiltervalue(op, CompareNumbers(*key, value));
}
int checkfilter(const double* key, const char* op, double value) {
  return checkfiltervalue(op, CompareNumbers(*key, value));
}

int Databasefile::GetFirstFilter(const char* op, const char* value) { return Find(op, value); }
int Databasefile::GetFirstFilter(const char* op, int32_t value) { return Find(op, value); }
int Databasefile::GetFirstFilter(const char* op, int16_t value) { return Find(op, value); }
int Databasefile::GetFirstFilter(const char* op, double value) { return Find(op, value); }

int Databasefile::GetNextFilter(const char* op, const char* value) {
  return NextFilter(*this, op, value);
}
int Databasefile::GetNextFilter(const char* op, int32_t value) {
  return NextFilter(*this, op, value);
}
int Databasefile::GetNextFilter(const char* op, int16_t value) {
  return NextFilter(*this, op, value);
}
int Databasefile::GetNextFilter(const char* op, double value) {
  return NextFilter(*this, op, value);
}

int Databasefile::GetPreviousFilter(const char* op, const char* value) {
  return PreviousFilter(*this, op, value);
}
int Databasefile::GetPreviousFilter(const char* op, int32_t value) {
  return PreviousFilter(*this, op, value);
}
int Databasefile::GetPreviousFilter(const char* op, int16_t value) {
  return PreviousFilter(*this, op, value);
}
int Databasefile::GetPreviousFilter(const char* op, double value) {
  return PreviousFilter(*this, op, value);
}
