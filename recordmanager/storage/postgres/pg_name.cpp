// pg_name.cpp - splitting a server file's name into connection and file.
#include "pg_name.h"

#include <cstring>

namespace recfile {
namespace postgres {

namespace {

constexpr size_t kMaxFileName = 63;

// A string shorter than the prefix compares unequal, so callers need no length check first.
bool StartsWith(const std::string& s, const char* prefix) {
  return s.compare(0, std::strlen(prefix), prefix) == 0;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns each %XX into one byte: in "a%2Fb" the digits give 2 * 16 + 15 = 47, so the result is
// "a/b". A '%' without two hex digits after it, as at the end of "a%2", fails the whole name. A
// '+' stays a '+'.
bool Unescape(const std::string& in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      *out += in[i];
      continue;
    }
    const int hi = i + 1 < in.size() ? HexDigit(in[i + 1]) : -1;
    const int lo = i + 2 < in.size() ? HexDigit(in[i + 2]) : -1;
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

bool FileNameAllowed(const std::string& file) {
  return !file.empty() && file.size() <= kMaxFileName && file[0] != '$' &&
         file.find('\0') == std::string::npos;
}

}  // namespace

int16_t ParseName(const std::string& name, Target* target, std::string* file) {
  if (StartsWith(name, "pg:")) {
    *target = Target{};
    *file = name.substr(3);
    return FileNameAllowed(*file) ? RM_OK : RM_INVALID_FILENAME;
  }
  if (!StartsWith(name, "postgresql://") && !StartsWith(name, "postgres://")) {
    return RM_INVALID_FILENAME;
  }
  const size_t query = name.find('?');
  if (query == std::string::npos) return RM_INVALID_FILENAME;
  std::string kept = name.substr(0, query);
  std::string found;
  bool have_file = false;
  char separator = '?';
  size_t at = query + 1;
  // The last part sets end to the size, so at becomes size + 1 and the loop stops. An at equal to
  // the size is still valid for substr and gives an empty part, which is skipped.
  while (at <= name.size()) {
    size_t end = name.find('&', at);
    if (end == std::string::npos) end = name.size();
    const std::string part = name.substr(at, end - at);
    if (StartsWith(part, "file=")) {
      // A second file= is refused rather than letting one of the two win.
      if (have_file || !Unescape(part.substr(5), &found)) return RM_INVALID_FILENAME;
      have_file = true;
    } else if (!part.empty()) {
      kept += separator;
      kept += part;
      // Only the first parameter kept follows '?', wherever file= stood among them.
      separator = '&';
    }
    at = end + 1;
  }
  if (!have_file || !FileNameAllowed(found)) return RM_INVALID_FILENAME;
  target->uri = kept;
  *file = found;
  return RM_OK;
}

}  // namespace postgres
}  // namespace recfile
