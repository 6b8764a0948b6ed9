// field_codec.cpp - field values by type.
#include "field_codec.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base64.h"
#include "rmcall.h"

namespace recfile::tools {
namespace {

using nlohmann::json;

// The lowest byte comes first whatever the host's own order: the bytes 34 12 (hexadecimal) give
// 0x1234. width must not exceed 8, or the shift would leave the 64 bits.
uint64_t GetUnsigned(const uint8_t* at, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) value |= static_cast<uint64_t>(at[i]) << (8 * i);
  return value;
}

int64_t GetSigned(const uint8_t* at, size_t width) {
  uint64_t value = GetUnsigned(at, width);
  const size_t bits = 8 * width;
  // Sign extension: when the top stored bit is set, all bits above it are filled with ones, so the
  // single byte 0xFE becomes -2. Eight bytes need no filling, and a shift by 64 would be
  // undefined, hence the first test.
  if (bits < 64 && ((value >> (bits - 1)) & 1) != 0) value |= ~uint64_t{0} << bits;
  return static_cast<int64_t>(value);
}

// The counterpart of GetUnsigned. It writes over bytes that exist, so *bytes must already be at
// least `width` long; EncodeField sizes it to the field.
void PutUnsigned(uint64_t value, size_t width, std::string* bytes) {
  for (size_t i = 0; i < width; ++i) (*bytes)[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

uint64_t UnsignedMax(size_t width) {
  // Eight bytes are a case of their own because a shift by 64 is undefined. Two bytes give 65535,
  // which SignedMax halves to 32767.
  return width >= 8 ? UINT64_MAX : (uint64_t{1} << (8 * width)) - 1;
}

int64_t SignedMax(size_t width) { return static_cast<int64_t>(UnsignedMax(width) >> 1); }

// The double with the fewest digits that still reads back as `value`, so a
// 4-byte 0.1 is written as 0.1 rather than 0.10000000149011612.
double ShortestForFloat(float value) {
  char text[32];
  // Nine significant digits are enough to tell any two finite 4-byte floats apart. A NaN would
  // never compare equal, so DecodeFloat sends only finite values here.
  for (int digits = 1; digits <= 9; ++digits) {
    std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(value));
    const double candidate = std::strtod(text, nullptr);
    if (static_cast<float>(candidate) == value) return candidate;
  }
  return static_cast<double>(value);
}

json FloatValue(double value) {
  // JSON has no number for these and the library would write null, so they travel as strings,
  // which FloatFromJson and FloatFromCell accept again.
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return value;
}

json DecodeFloat(const uint8_t* at, size_t width) {
  if (width == 4) {
    const auto bits = static_cast<uint32_t>(GetUnsigned(at, 4));
    float value = 0;
    std::memcpy(&value, &bits, sizeof value);
    return std::isfinite(value) ? json(ShortestForFloat(value)) : FloatValue(value);
  }
  const uint64_t bits = GetUnsigned(at, 8);
  double value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return FloatValue(value);
}

// The end of the text depends on the type: the first NUL (or the field's end if there is none), a
// length byte in front, or otherwise the last byte that is neither blank nor NUL. In that last
// case, blanks that ended the original value cannot be told from padding and are lost.
json DecodeText(const FieldDescription& field, const uint8_t* at) {
  const char* text = reinterpret_cast<const char*>(at);
  size_t size = field.length;
  if (field.type == RM_TYPE_ZSTRING) {
    const void* nul = std::memchr(text, '\0', size);
    if (nul != nullptr) size = static_cast<size_t>(static_cast<const char*>(nul) - text);
  } else if (field.type == RM_TYPE_LSTRING) {
    // A length byte larger than the field is clamped to the field.
    size = std::min<size_t>(at[0], field.length - 1u);
    text += 1;
  } else {
    while (size > 0 && (text[size - 1] == '\0' || text[size - 1] == ' ')) --size;
  }
  return std::string(text, size);
}

Outcome Unfit(const FieldDescription& field, const std::string& what) {
  return Outcome::Error(field.name + ": " + what);
}

Outcome EncodeSigned(const FieldDescription& field, const json& value, std::string* bytes) {
  if (!value.is_number_integer()) return Unfit(field, "must be an integer");
  const int64_t max = SignedMax(field.length);
  // An unsigned JSON number is compared as unsigned, so 2^63 is not mistaken for a negative value.
  // The lower bound is -max - 1, for one byte -128 against a max of 127.
  const bool fits = value.is_number_unsigned()
                        ? value.get<uint64_t>() <= static_cast<uint64_t>(max)
                        : value.get<int64_t>() >= -max - 1 && value.get<int64_t>() <= max;
  if (!fits) {
    return Unfit(
        field, value.dump() + " does not fit in " + std::to_string(field.length) + " signed bytes");
  }
  // The cast gives two's complement and PutUnsigned keeps the low bytes: -2 in two bytes is stored
  // as FE FF.
  PutUnsigned(static_cast<uint64_t>(value.get<int64_t>()), field.length, bytes);
  return Outcome::Ok();
}

Outcome EncodeUnsigned(const FieldDescription& field, const json& value, std::string* bytes) {
  if (!value.is_number_integer()) return Unfit(field, "must be an integer");
  // This has to be known before the value is read as uint64_t, where -1 would turn into the
  // largest number.
  const bool negative = !value.is_number_unsigned() && value.get<int64_t>() < 0;
  if (negative || value.get<uint64_t>() > UnsignedMax(field.length)) {
    return Unfit(field, value.dump() + " does not fit in " + std::to_string(field.length) +
                            " unsigned bytes");
  }
  PutUnsigned(value.get<uint64_t>(), field.length, bytes);
  return Outcome::Ok();
}

Outcome FloatFromJson(const FieldDescription& field, const json& value, double* out) {
  if (value.is_number()) {
    *out = value.get<double>();
    return Outcome::Ok();
  }
  const std::string name = value.is_string() ? value.get<std::string>() : "";
  if (name == "nan") {
    *out = std::nan("");
  } else if (name == "inf" || name == "-inf") {
    *out = name == "inf" ? HUGE_VAL : -HUGE_VAL;
  } else {
    return Unfit(field, "must be a number, \"nan\", \"inf\" or \"-inf\"");
  }
  return Outcome::Ok();
}

Outcome EncodeFloat(const FieldDescription& field, const json& value, std::string* bytes) {
  double number = 0;
  Outcome read = FloatFromJson(field, value, &number);
  if (!read.ok()) return read;
  if (field.length == 8) {
    uint64_t bits = 0;
    std::memcpy(&bits, &number, sizeof bits);
    PutUnsigned(bits, 8, bytes);
    return Outcome::Ok();
  }
  // Anything below FLT_MAX plus half its last step rounds to FLT_MAX; from
  // there on the number has no 4-byte form.
  const double limit = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
  if (std::isfinite(number) && std::fabs(number) >= limit) {
    return Unfit(field, value.dump() + " does not fit in a 4-byte float");
  }
  // A finite value between FLT_MAX and the limit is set to FLT_MAX by hand, because casting a
  // double beyond the float range is undefined. Infinities and NaN go through the cast, which
  // keeps them.
  const float narrow = std::isfinite(number) && std::fabs(number) > static_cast<double>(FLT_MAX)
                           ? (std::signbit(number) ? -FLT_MAX : FLT_MAX)
                           : static_cast<float>(number);
  uint32_t bits = 0;
  std::memcpy(&bits, &narrow, sizeof bits);
  PutUnsigned(bits, 4, bytes);
  return Outcome::Ok();
}

Outcome EncodeText(const FieldDescription& field, const json& value, std::string* bytes) {
  if (!value.is_string()) return Unfit(field, "must be a string");
  const std::string& text = value.get_ref<const std::string&>();
  size_t capacity = field.length;
  size_t start = 0;
  if (field.type == RM_TYPE_ZSTRING) {
    // The text keeps its terminator, so C code reading the field as a
    // NUL-terminated string of this size never runs past it.
    capacity = field.length - 1u;
    if (text.find('\0') != std::string::npos) {
      return Unfit(field, "text holds a NUL byte, which would end it early");
    }
  } else if (field.type == RM_TYPE_LSTRING) {
    // One byte goes to the length, which itself can count only to 255: a 10-byte field holds 9
    // bytes of text, a 300-byte field 255.
    capacity = std::min<size_t>(field.length - 1u, 255);
    start = 1;
  }
  if (text.size() > capacity) {
    return Unfit(field, "text of " + std::to_string(text.size()) + " bytes is too long (at most " +
                            std::to_string(capacity) + ")");
  }
  // Only this type is padded with blanks; the others keep EncodeField's zero fill, which also
  // terminates a ZSTRING. The fill must precede the replace below, or it would wipe the text.
  if (field.type == RM_TYPE_STRING) bytes->assign(field.length, ' ');
  if (field.type == RM_TYPE_LSTRING) (*bytes)[0] = static_cast<char>(text.size());
  // As many bytes are replaced as are put in, so *bytes keeps the field's length, which
  // EncodeField's copy relies on.
  bytes->replace(start, text.size(), text);
  return Outcome::Ok();
}

Outcome EncodeWhole(const FieldDescription& field, const json& value, std::string* bytes) {
  if (!value.is_string()) return Unfit(field, "must be a base64 string");
  std::string decoded;
  if (!Base64Decode(value.get<std::string>(), &decoded)) return Unfit(field, "is not valid base64");
  // The size must match exactly, because the decoded bytes take the place of the buffer from which
  // EncodeField copies field.length bytes.
  if (decoded.size() != field.length) {
    return Unfit(field, "holds " + std::to_string(decoded.size()) + " bytes; the record has " +
                            std::to_string(field.length));
  }
  *bytes = std::move(decoded);
  return Outcome::Ok();
}

std::string TrimBlanks(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

Outcome IntegerFromCell(const FieldDescription& field, const std::string& text, json* out) {
  const std::string digits = TrimBlanks(text);
  const char* end = digits.data() + digits.size();
  std::from_chars_result read{};
  // A minus sign selects int64_t and anything else uint64_t, so 18446744073709551615 can be read
  // too. Whether the number fits the field is decided later, in EncodeSigned or EncodeUnsigned.
  if (!digits.empty() && digits[0] == '-') {
    int64_t value = 0;
    read = std::from_chars(digits.data(), end, value);
    *out = value;
  } else {
    uint64_t value = 0;
    read = std::from_chars(digits.data(), end, value);
    *out = value;
  }
  // from_chars stops at the first character it cannot use, so "12x" leaves ptr short of the end,
  // and an overflow shows in ec. *out has been set by then, so it counts only when the outcome is
  // ok.
  if (digits.empty() || read.ec != std::errc() || read.ptr != end) {
    return Unfit(field, "\"" + text + "\" is not an integer");
  }
  return Outcome::Ok();
}

Outcome FloatFromCell(const FieldDescription& field, const std::string& text, json* out) {
  const std::string number = TrimBlanks(text);
  if (number == "nan" || number == "inf" || number == "-inf") {
    *out = number;
    return Outcome::Ok();
  }
  char* end = nullptr;
  const double value = number.empty() ? 0 : std::strtod(number.c_str(), &end);
  // The whole cell must be consumed. An overflow such as "1e999" comes back as infinity and is
  // refused, and so are other spellings of infinity and NaN than the three taken above.
  if (number.empty() || end != number.c_str() + number.size() || !std::isfinite(value)) {
    return Unfit(field, "\"" + text + "\" is not a number");
  }
  *out = value;
  return Outcome::Ok();
}

}  // namespace

// Nothing is checked against the record's size: it must reach at least to field.offset +
// field.length.
json DecodeField(const FieldDescription& field, const uint8_t* record) {
  const uint8_t* at = record + field.offset;
  switch (field.type) {
    case RM_TYPE_INTEGER:
    case RM_TYPE_AUTOINC:
      return GetSigned(at, field.length);
    case RM_TYPE_UNSIGNED:
      return GetUnsigned(at, field.length);
    case RM_TYPE_FLOAT:
      return DecodeFloat(at, field.length);
    case kWholeRecordType:
      return Base64Encode(at, field.length);
    default:
      return DecodeText(field, at);
  }
}

Outcome EncodeField(const FieldDescription& field, const json& value, uint8_t* record) {
  // The value is built in a buffer of its own and copied only on success, so a refused value
  // leaves the record unchanged.
  std::string bytes(field.length, '\0');
  Outcome encoded = Outcome::Ok();
  switch (field.type) {
    case RM_TYPE_INTEGER:
    case RM_TYPE_AUTOINC:
      encoded = EncodeSigned(field, value, &bytes);
      break;
    case RM_TYPE_UNSIGNED:
      encoded = EncodeUnsigned(field, value, &bytes);
      break;
    case RM_TYPE_FLOAT:
      encoded = EncodeFloat(field, value, &bytes);
      break;
    case kWholeRecordType:
      encoded = EncodeWhole(field, value, &bytes);
      break;
    default:
      encoded = EncodeText(field, value, &bytes);
      break;
  }
  if (encoded.ok()) std::memcpy(record + field.offset, bytes.data(), field.length);
  return encoded;
}

// A string goes out bare, because dump() would add quotes and escapes; a number keeps its JSON
// form. The cell does not show which it was, so ValueFromCell goes by the field's type.
std::string CellText(const json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

Outcome ValueFromCell(const FieldDescription& field, const std::string& text, json* out) {
  switch (field.type) {
    case RM_TYPE_INTEGER:
    case RM_TYPE_AUTOINC:
    case RM_TYPE_UNSIGNED:
      return IntegerFromCell(field, text, out);
    case RM_TYPE_FLOAT:
      return FloatFromCell(field, text, out);
    // Other cells are kept as they stand, blanks included, whereas the numeric readers trim
    // theirs.
    default:
      *out = text;
      return Outcome::Ok();
  }
}

}  // namespace recfile::tools
