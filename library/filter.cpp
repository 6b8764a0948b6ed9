// filter.cpp - filter tests and filtered stepping.
#include <cmath>
#include <cstring>
#include <type_traits>

#include "dbfile.h"
#include "rmcall.h"

namespace {

// How the current key orders its values, as the file statistics describe its
// first segment. A plain order (ascending, case kept, signed) compares as
// the free checkfilter functions do.
struct KeyOrder {
  bool nocase = false;       // ASCII letters fold to upper case first
  bool descending = false;   // the key runs from the greatest value down
  bool is_unsigned = false;  // integer bytes are an unsigned number
};

// The order of key `key_number` by the statistics in `stats`: a key's
// segments follow each other, all but its last marked as continued. A key
// the statistics do not describe is taken to be plain.
KeyOrder OrderOf(const Filestruct& stats, int16_t key_number) {
  KeyOrder order;
  if (key_number < 0 || key_number >= stats.Indices) return order;
  constexpr int kSegments = static_cast<int>(sizeof stats.key / sizeof stats.key[0]);
  int segment = 0;
  for (int key = 0; key < key_number; ++segment) {
    if (segment >= kSegments) return order;
    if ((stats.key[segment].keyflags & RM_KEY_SEGMENTED) == 0) ++key;
  }
  if (segment >= kSegments) return order;
  const KEYS& first = stats.key[segment];
  const bool text = first.extendet == RM_TYPE_STRING || first.extendet == RM_TYPE_LSTRING ||
                    first.extendet == RM_TYPE_ZSTRING;
  // The record manager folds case on text types only.
  order.nocase = text && (first.keyflags & RM_KEY_NOCASE) != 0;
  order.descending = (first.keyflags & RM_KEY_DESCENDING) != 0;
  order.is_unsigned = first.extendet == RM_TYPE_UNSIGNED;
  return order;
}

unsigned char Folded(unsigned char c, bool nocase) {
  return nocase && c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

// Compares NUL-terminated strings as unsigned bytes, letters folded when
// `nocase`, reading at most `limit` bytes of `key`; a key that reaches the
// limit ends there.
int16_t CompareStrings(const char* key, const char* value, size_t limit, bool nocase = false) {
  for (size_t i = 0;; ++i) {
    unsigned char k = Folded(i < limit ? static_cast<unsigned char>(key[i]) : 0, nocase);
    unsigned char v = Folded(static_cast<unsigned char>(value[i]), nocase);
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

// An unsigned key holds the value's bytes as an unsigned number: 0xFFFF is
// the greatest 16-bit key, not -1.
template <typename Number>
int16_t CompareInOrder(Number key, Number value, const KeyOrder& order) {
  if constexpr (std::is_integral_v<Number>) {
    if (order.is_unsigned) {
      using Unsigned = std::make_unsigned_t<Number>;
      return CompareNumbers(static_cast<Unsigned>(key), static_cast<Unsigned>(value));
    }
  }
  return CompareNumbers(key, value);
}

// The outcome as the key's order has it: "less" means earlier along the
// key, which on a descending key is the greater value. The walks step in
// that order, so this is what keeps them inside the filter.
int16_t AlongKey(int16_t outcome, const KeyOrder& order) {
  return order.descending ? static_cast<int16_t>(-outcome) : outcome;
}

// The key the record manager left in the key buffer, read as the filter's
// key type.
template <typename Number>
int TestKey(const RM_STRUCT& block, const KeyOrder& order, const char* op, Number value) {
  Number key;
  memcpy(&key, block.Keybuffer, sizeof key);
  return checkfiltervalue(op, AlongKey(CompareInOrder(key, value, order), order));
}

int TestKey(const RM_STRUCT& block, const KeyOrder& order, const char* op, const char* value) {
  const char* key = reinterpret_cast<const char*>(block.Keybuffer);
  const int16_t outcome = CompareStrings(key, value, sizeof block.Keybuffer, order.nocase);
  return checkfiltervalue(op, AlongKey(outcome, order));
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
  return TestKey(db.rmstr, OrderOf(db.file, db.rmstr.Keynumber), op, value);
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
  if (TestKey(db.rmstr, OrderOf(db.file, db.rmstr.Keynumber), op, value) == 1) return 0;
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
