// key_codec.cpp - order-preserving encodings of key segments.
//
// Each segment's encoding is either of fixed width (string, lstring and the
// numbers) or ends in a terminator that no text byte can equal (zstring),
// so comparing two concatenations byte by byte decides on the first segment
// that differs and never lets one segment's tail compete with the next
// segment's head.
#include "key_codec.h"

#include <cstring>

#include "rmcall.h"

namespace recfile {

namespace {

constexpr uint8_t kSignBit = 0x80;
constexpr uint8_t kZstringEnd = 0x00;

// RM_KEY_NOCASE folds ASCII letters to upper case; other bytes, including
// those of other character sets, keep their own value.
uint8_t FoldCase(uint8_t c, bool nocase) {
  return (nocase && c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 'a' + 'A') : c;
}

// Little-endian two's complement or unsigned: most significant byte first,
// with the sign bit flipped for signed values so negatives sort first.
void EncodeInteger(const uint8_t* raw, size_t length, bool is_signed, std::string* out) {
  for (size_t i = length; i-- > 0;) {
    uint8_t b = raw[i];
    if (is_signed && i == length - 1) b ^= kSignBit;
    out->push_back(static_cast<char>(b));
  }
}

// IEEE 754: positives get the sign bit set, negatives have every bit
// inverted, which puts -inf < negatives < 0 < positives < +inf in unsigned
// order. -0 is taken as +0 and every NaN as one quiet NaN, which lands
// after +inf.
template <typename Bits>
void EncodeFloatBits(Bits bits, int exponent_bits, std::string* out) {
  constexpr int kWidth = static_cast<int>(sizeof(Bits)) * 8;
  const Bits sign = static_cast<Bits>(Bits{1} << (kWidth - 1));
  const int mantissa_bits = kWidth - 1 - exponent_bits;
  const Bits exponent = static_cast<Bits>(((Bits{1} << exponent_bits) - 1) << mantissa_bits);
  const Bits mantissa = static_cast<Bits>((Bits{1} << mantissa_bits) - 1);
  if ((bits & exponent) == exponent && (bits & mantissa) != 0) {
    bits = static_cast<Bits>(exponent | (Bits{1} << (mantissa_bits - 1)));  // canonical NaN
  } else if (bits == sign) {
    bits = 0;  // -0
  }
  bits = (bits & sign) != 0 ? static_cast<Bits>(~bits) : static_cast<Bits>(bits | sign);
  for (int shift = kWidth - 8; shift >= 0; shift -= 8) {
    out->push_back(static_cast<char>(static_cast<uint8_t>(bits >> shift)));
  }
}

void EncodeFloat(const uint8_t* raw, size_t length, std::string* out) {
  uint64_t bits = 0;
  for (size_t i = 0; i < length; ++i) bits |= static_cast<uint64_t>(raw[i]) << (8 * i);
  if (length == 4) {
    EncodeFloatBits(static_cast<uint32_t>(bits), 8, out);
  } else if (length == 8) {
    EncodeFloatBits(bits, 11, out);
  } else {
    // A definition never admits other widths; keep the bytes as they are.
    out->append(reinterpret_cast<const char*>(raw), length);
  }
}

void EncodeString(const uint8_t* raw, size_t length, bool nocase, std::string* out) {
  for (size_t i = 0; i < length; ++i) out->push_back(static_cast<char>(FoldCase(raw[i], nocase)));
}

// The text up to the first NUL, then a NUL: a text that is a prefix of
// another ends first and so sorts first, as the string filter orders them.
void EncodeZstring(const uint8_t* raw, size_t length, bool nocase, std::string* out) {
  for (size_t i = 0; i < length && raw[i] != 0; ++i) {
    out->push_back(static_cast<char>(FoldCase(raw[i], nocase)));
  }
  out->push_back(static_cast<char>(kZstringEnd));
}

// Fixed width: the text padded with NULs to length - 1 bytes, then its
// length. Bytes after the text are ignored, so equal values encode equally
// whatever the record holds behind them.
void EncodeLstring(const uint8_t* raw, size_t length, bool nocase, std::string* out) {
  if (length == 0) return;  // a definition never admits it; nothing to read
  const size_t room = length - 1;
  const size_t text = raw[0] < room ? raw[0] : room;
  for (size_t i = 0; i < room; ++i) {
    out->push_back(static_cast<char>(i < text ? FoldCase(raw[1 + i], nocase) : 0));
  }
  out->push_back(static_cast<char>(text));
}

void EncodeSegment(const Segment& s, const uint8_t* raw, std::string* out) {
  const bool nocase = (s.flags & RM_KEY_NOCASE) != 0;
  switch (s.type) {
    case RM_TYPE_INTEGER:
    case RM_TYPE_AUTOINC:
      EncodeInteger(raw, s.length, true, out);
      break;
    case RM_TYPE_UNSIGNED:
      EncodeInteger(raw, s.length, false, out);
      break;
    case RM_TYPE_FLOAT:
      EncodeFloat(raw, s.length, out);
      break;
    case RM_TYPE_LSTRING:
      EncodeLstring(raw, s.length, nocase, out);
      break;
    case RM_TYPE_ZSTRING:
      EncodeZstring(raw, s.length, nocase, out);
      break;
    default:
      EncodeString(raw, s.length, nocase, out);
      break;
  }
}

}  // namespace

void ExtractKey(const FileDefinition& def, int key, const uint8_t* record, uint8_t* out) {
  if (key < 0 || static_cast<size_t>(key) >= def.keys.size()) return;
  size_t at = 0;
  for (const Segment& s : def.keys[static_cast<size_t>(key)].segments) {
    std::memcpy(out + at, record + s.offset, s.length);
    at += s.length;
  }
}

void EncodeKey(const FileDefinition& def, int key, const uint8_t* raw, std::string* out) {
  if (key < 0 || static_cast<size_t>(key) >= def.keys.size()) return;
  size_t at = 0;
  for (const Segment& s : def.keys[static_cast<size_t>(key)].segments) {
    const size_t start = out->size();
    EncodeSegment(s, raw + at, out);
    if ((s.flags & RM_KEY_DESCENDING) != 0) {
      // Inverted, the zstring terminator becomes 0xFF, which no inverted
      // text byte can equal: the segment still ends unambiguously, and a
      // text now sorts after the longer texts it is a prefix of.
      for (size_t i = start; i < out->size(); ++i) (*out)[i] = static_cast<char>(~(*out)[i]);
    }
    at += s.length;
  }
}

int64_t ReadSigned(const uint8_t* p, size_t length) {
  if (length == 0) return 0;
  if (length > sizeof(uint64_t)) length = sizeof(uint64_t);
  uint64_t v = 0;
  for (size_t i = 0; i < length; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  const bool negative = (p[length - 1] & kSignBit) != 0;
  if (negative && length < sizeof(uint64_t)) v |= ~uint64_t{0} << (8 * length);
  int64_t s;
  std::memcpy(&s, &v, sizeof s);
  return s;
}

void WriteSigned(int64_t value, uint8_t* p, size_t length) {
  uint64_t v;
  std::memcpy(&v, &value, sizeof v);
  if (length > sizeof(uint64_t)) length = sizeof(uint64_t);
  for (size_t i = 0; i < length; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace recfile
