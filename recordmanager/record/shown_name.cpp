// shown_name.cpp - passwords taken out of a file name before it is shown.
#include "shown_name.h"

#include <cctype>

namespace recfile {

namespace {

constexpr char kHidden[] = "***";

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// A key as libpq reads it from a URI: %XX decoded, and case folded so that
// no spelling of a password key is missed.
std::string DecodedKey(const std::string& raw) {
  std::string key;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%' && i + 2 < raw.size() && HexDigit(raw[i + 1]) >= 0 && HexDigit(raw[i + 2]) >= 0) {
      c = static_cast<char>(HexDigit(raw[i + 1]) * 16 + HexDigit(raw[i + 2]));
      i += 2;
    }
    key += Lower(c);
  }
  return key;
}

bool IsPasswordKey(const std::string& key) { return key == "password" || key == "sslpassword"; }

// "scheme://[user[:password]@]hosts[/db][?k=v&...]". The user information
// ends at the last '@' before the first '/', as far as libpq may read it.
std::string ShownUri(const std::string& name, size_t scheme_end) {
  const size_t start = scheme_end + 3;
  const size_t slash = name.find('/', start);
  const size_t query = name.find('?', start);
  const size_t authority_end = slash == std::string::npos ? name.size() : slash;
  std::string out = name.substr(0, start);
  const size_t at = name.rfind('@', authority_end - 1);
  size_t from = start;
  if (at != std::string::npos && at >= start) {
    const size_t colon = name.find(':', start);
    if (colon < at) {
      out += name.substr(start, colon + 1 - start) + kHidden;
      from = at;
    }
  }
  if (query == std::string::npos || query < from) return out + name.substr(from);
  out += name.substr(from, query + 1 - from);
  for (size_t part = query + 1; part <= name.size();) {
    size_t end = name.find('&', part);
    if (end == std::string::npos) end = name.size();
    const size_t equals = name.find('=', part);
    if (equals < end && IsPasswordKey(DecodedKey(name.substr(part, equals - part)))) {
      out += name.substr(part, equals + 1 - part) + kHidden;
    } else {
      out += name.substr(part, end - part);
    }
    if (end < name.size()) out += '&';
    part = end + 1;
  }
  return out;
}

bool KeyCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// "key = value ..." as libpq reads a connection string: a value is quoted
// ('...' with backslash escapes) or runs up to white space.
std::string ShownKeyValues(const std::string& name) {
  std::string out;
  size_t i = 0;
  while (i < name.size()) {
    if (!KeyCharacter(name[i]) || (i > 0 && KeyCharacter(name[i - 1]))) {
      out += name[i++];
      continue;
    }
    size_t key_end = i;
    while (key_end < name.size() && KeyCharacter(name[key_end])) ++key_end;
    size_t equals = key_end;
    while (equals < name.size() && std::isspace(static_cast<unsigned char>(name[equals]))) ++equals;
    std::string key;
    for (size_t k = i; k < key_end; ++k) key += Lower(name[k]);
    if (equals >= name.size() || name[equals] != '=' || !IsPasswordKey(key)) {
      out += name.substr(i, key_end - i);
      i = key_end;
      continue;
    }
    size_t value = equals + 1;
    while (value < name.size() && std::isspace(static_cast<unsigned char>(name[value]))) ++value;
    size_t value_end = value;
    if (value_end < name.size() && name[value_end] == '\'') {
      for (++value_end; value_end < name.size() && name[value_end] != '\''; ++value_end) {
        if (name[value_end] == '\\') ++value_end;
      }
      value_end = value_end < name.size() ? value_end + 1 : name.size();  // the closing quote
    } else {
      while (value_end < name.size() && !std::isspace(static_cast<unsigned char>(name[value_end])))
        ++value_end;
    }
    out += name.substr(i, value - i) + kHidden;
    i = value_end;
  }
  return out;
}

}  // namespace

std::string ShownName(const std::string& name) {
  const size_t scheme_end = name.find("://");
  if (scheme_end != std::string::npos) return ShownUri(name, scheme_end);
  return ShownKeyValues(name);
}

}  // namespace recfile
