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

// The encoders write into a buffer on the stack that holds any key (see
// EncodeKey) and answer how many bytes they wrote: appending byte by byte
// to the caller's string cost more than the encoding itself.

// Little-endian two's complement or unsigned: most significant byte first,
// with the sign bit flipped for signed values so negatives sort first.
// The common widths swap their bytes in one instruction.
size_t EncodeInteger(const uint8_t* raw, size_t length, bool is_signed, uint8_t* out) {
  if (length == 4) {
    uint32_t v;
    std::memcpy(&v, raw, sizeof v);
    v = __builtin_bswap32(v);
    std::memcpy(out, &v, sizeof v);
  } else if (length == 8) {
    uint64_t v;
    std::memcpy(&v, raw, sizeof v);
    v = __builtin_bswap64(v);
    std::memcpy(out, &v, sizeof v);
  } else {
    for (size_t i = 0; i < length; ++i) out[i] = raw[length - 1 - i];
  }
  if (is_signed && length > 0) out[0] ^= kSignBit;
  return length;
}

// IEEE 754: positives get the sign bit set, negatives have every bit
// inverted, which puts -inf < negatives < 0 < positives < +inf in unsigned
// order. -0 is taken as +0 and every NaN as one quiet NaN, which lands
// after +inf.
template <typename Bits>
size_t EncodeFloatBits(Bits bits, int exponent_bits, uint8_t* out) {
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
  size_t n = 0;
  for (int shift = kWidth - 8; shift >= 0; shift -= 8) {
    out[n++] = static_cast<uint8_t>(bits >> shift);
  }
  return n;
}

size_t EncodeFloat(const uint8_t* raw, size_t length, uint8_t* out) {
  uint64_t bits = 0;
  for (size_t i = 0; i < length && i < sizeof bits; ++i)
    bits |= static_cast<uint64_t>(raw[i]) << (8 * i);
  if (length == 4) return EncodeFloatBits(static_cast<uint32_t>(bits), 8, out);
  if (length == 8) return EncodeFloatBits(bits, 11, out);
  // A definition never admits other widths; keep the bytes as they are.
  std::memcpy(out, raw, length);
  return length;
}

// Without case folding the bytes are copied as they are: a byte loop cost
// more than the rest of a key's encoding.
size_t EncodeString(const uint8_t* raw, size_t length, bool nocase, uint8_t* out) {
  if (!nocase) {
    std::memcpy(out, raw, length);
    return length;
  }
  for (size_t i = 0; i < length; ++i) out[i] = FoldCase(raw[i], true);
  return length;
}

// The text up to the first NUL, then a NUL: a text that is a prefix of
// another ends first and so sorts first, as the string filter orders them.
size_t EncodeZstring(const uint8_t* raw, size_t length, bool nocase, uint8_t* out) {
  const void* end = std::memchr(raw, 0, length);
  const size_t text =
      end != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(end) - raw) : length;
  EncodeString(raw, text, nocase, out);
  out[text] = kZstringEnd;
  return text + 1;
}

// Fixed width: the text padded with NULs to length - 1 bytes, then its
// length. Bytes after the text are ignored, so equal values encode equally
// whatever the record holds behind them.
size_t EncodeLstring(const uint8_t* raw, size_t length, bool nocase, uint8_t* out) {
  if (length == 0) return 0;  // a definition never admits it; nothing to read
  const size_t room = length - 1;
  const size_t text = raw[0] < room ? raw[0] : room;
  for (size_t i = 0; i < room; ++i) out[i] = i < text ? FoldCase(raw[1 + i], nocase) : 0;
  out[room] = static_cast<uint8_t>(text);
  return length;
}

// Writes at most s.length + 1 bytes.
size_t EncodeSegment(const Segment& s, const uint8_t* raw, uint8_t* out) {
  const bool nocase = (s.flags & RM_KEY_NOCASE) != 0;
  switch (s.type) {
    case RM_TYPE_INTEGER:
    case RM_TYPE_AUTOINC:
      return EncodeInteger(raw, s.length, true, out);
    case RM_TYPE_UNSIGNED:
      return EncodeInteger(raw, s.length, false, out);
    case RM_TYPE_FLOAT:
      return EncodeFloat(raw, s.length, out);
    case RM_TYPE_LSTRING:
      return EncodeLstring(raw, s.length, nocase, out);
    case RM_TYPE_ZSTRING:
      return EncodeZstring(raw, s.length, nocase, out);
    default:
      return EncodeString(raw, s.length, nocase, out);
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
  uint8_t encoded[kMaxEncodedKey];
  size_t n = 0;
  size_t at = 0;
  for (const Segment& s : def.keys[static_cast<size_t>(key)].segments) {
    // A valid definition always fits; the guard keeps any other in bounds.
    if (n + s.length + 1 > sizeof encoded) break;
    const size_t written = EncodeSegment(s, raw + at, encoded + n);
    if ((s.flags & RM_KEY_DESCENDING) != 0) {
      // Inverted, the zstring terminator becomes 0xFF, which no inverted
      // text byte can equal: the segment still ends unambiguously, and a
      // text now sorts after the longer texts it is a prefix of.
      for (size_t i = n; i < n + written; ++i) encoded[i] = static_cast<uint8_t>(~encoded[i]);
    }
    n += written;
    at += s.length;
  }
  out->append(reinterpret_cast<const char*>(encoded), n);
}

void EncodeRecordKey(const FileDefinition& def, int key, const uint8_t* record, std::string* out) {
  uint8_t raw[RM_MAX_KEYLEN];
  ExtractKey(def, key, record, raw);
  EncodeKey(def, key, raw, out);
}

int64_t DecodeIntegerValue(const uint8_t* encoded, size_t length, bool descending) {
  // Undo the integer encoding: big-endian, sign bit flipped, inverted when
  // descending.
  uint8_t little[8] = {};
  if (length > sizeof little) length = sizeof little;
  for (size_t i = 0; i < length; ++i) {
    uint8_t b = encoded[i];
    if (descending) b = static_cast<uint8_t>(~b);
    if (i == 0) b ^= 0x80;
    little[length - 1 - i] = b;
  }
  return ReadSigned(little, length);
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
