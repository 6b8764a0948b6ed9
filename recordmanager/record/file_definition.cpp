// file_definition.cpp - parsing, validating and storing a file's layout.
//
// Rules beyond the plain limits, chosen so that every accepted definition
// has one meaning:
// - A create layout is read key by key: each key takes segments
//   until one without RM_KEY_SEGMENTED ends it, `Indices` keys in all.
//   A further segment entry after them means `Indices` and the chains
//   disagree (RM_NUMBER_OF_KEYS), unless it is all zeros: an unused entry
//   of a caller's whole statistics buffer.
// - Duplicates and modifiable belong to the key, so every segment of a key
//   must carry the same two bits (RM_INCONSISTENT_KEY_FLAGS).
// - RM_KEY_NOCASE only means something on text, so it is refused
//   (RM_KEY_TYPE_ERROR) on the numeric types. RM_KEY_DESCENDING is
//   allowed on every type.
// - An autoincrement value identifies its record: its key has exactly one
//   segment (else RM_KEY_TYPE_ERROR) and no duplicates (else
//   RM_INCONSISTENT_KEY_FLAGS).
#include "file_definition.h"

#include <cstring>
#include <utility>

#include "rmcall.h"

namespace recfile {

namespace {

constexpr uint16_t kKnownFileFlags = RM_FILE_NOSYNC | RM_FILE_SYNC_DATA_ONLY;
constexpr uint16_t kKnownKeyFlags =
    RM_KEY_DUPLICATES | RM_KEY_MODIFIABLE | RM_KEY_SEGMENTED | RM_KEY_DESCENDING | RM_KEY_NOCASE;
constexpr uint16_t kKeyWideFlags = RM_KEY_DUPLICATES | RM_KEY_MODIFIABLE;
constexpr int kDefaultPageSize = 4096;
constexpr int kPageSizeUnit = 512;

// Offsets inside the create / statistics layout.
constexpr size_t kRecordLengthAt = 0;
constexpr size_t kPageSizeAt = 2;
constexpr size_t kIndicesAt = 4;
constexpr size_t kRecordsAt = 6;
constexpr size_t kFileFlagsAt = 10;
constexpr size_t kUnusedAt = 14;
constexpr size_t kKeyPosAt = 0;
constexpr size_t kKeyLengthAt = 2;
constexpr size_t kKeyFlagsAt = 4;
constexpr size_t kNoKeysAt = 6;
constexpr size_t kTypeAt = 10;
constexpr size_t kNullValueAt = 11;

// The stored form: a marker, a version, the create layout and a checksum.
constexpr char kMagic[4] = {'R', 'F', 'D', 'F'};
constexpr uint16_t kFormatVersion = 1;
constexpr size_t kEnvelopeHead = sizeof(kMagic) + 2 + 2;  // magic, version, payload length
constexpr size_t kChecksumSize = 4;

int16_t ReadI16(const uint8_t* p) {
  uint16_t v = static_cast<uint16_t>(p[0] | (p[1] << 8));
  int16_t s;
  std::memcpy(&s, &v, sizeof s);
  return s;
}

uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t ReadU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void WriteU16(uint16_t v, uint8_t* p) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void WriteU32(uint32_t v, uint8_t* p) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// FNV-1a: enough to tell a damaged definition from a sound one.
uint32_t Checksum(const uint8_t* p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 16777619u;
  }
  return h;
}

bool IsZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

bool IsTextType(uint8_t type) {
  return type == RM_TYPE_STRING || type == RM_TYPE_LSTRING || type == RM_TYPE_ZSTRING;
}

bool IsKnownType(uint8_t type) {
  switch (type) {
    case RM_TYPE_STRING:
    case RM_TYPE_INTEGER:
    case RM_TYPE_FLOAT:
    case RM_TYPE_LSTRING:
    case RM_TYPE_ZSTRING:
    case RM_TYPE_UNSIGNED:
    case RM_TYPE_AUTOINC:
      return true;
    default:
      return false;
  }
}

int16_t CheckHeader(int record_length, int page_size, uint16_t file_flags, int indices) {
  if (record_length < RM_MIN_RECORD || record_length > RM_MAX_RECORD) {
    return RM_INVALID_RECORD_LENGTH;
  }
  if (page_size < 0 || page_size > kDefaultPageSize || page_size % kPageSizeUnit != 0) {
    return RM_PAGE_SIZE_ERROR;
  }
  if ((file_flags & ~kKnownFileFlags) != 0) return RM_INVALID_OPERATION;
  if (indices < 1 || indices > RM_MAX_KEYS) return RM_NUMBER_OF_KEYS;
  return RM_OK;
}

// Reads one segment entry and checks what can be judged from it alone.
int16_t ParseSegment(const uint8_t* p, int record_length, Segment* out) {
  const int keypos = ReadI16(p + kKeyPosAt);
  const int length = ReadI16(p + kKeyLengthAt);
  const uint16_t flags = ReadU16(p + kKeyFlagsAt);
  const uint8_t type = p[kTypeAt];
  if ((flags & ~kKnownKeyFlags) != 0 || !IsKnownType(type)) return RM_KEY_TYPE_ERROR;
  if ((flags & RM_KEY_NOCASE) != 0 && !IsTextType(type)) return RM_KEY_TYPE_ERROR;
  if (length < 0) return RM_INVALID_KEY_LENGTH;
  if (keypos < 1 || keypos - 1 + length > record_length) return RM_INVALID_KEY_POSITION;
  if (!TypeAllowsLength(type, length)) return RM_INVALID_KEY_LENGTH;
  out->offset = static_cast<uint16_t>(keypos - 1);
  out->length = static_cast<uint16_t>(length);
  out->flags = flags;
  out->type = type;
  std::memcpy(&out->null_value, p + kNullValueAt, 1);
  return RM_OK;
}

// Checks the rules that span a key's segments and fills its summary fields.
int16_t FinishKey(KeyDefinition* key) {
  const uint16_t wide = key->segments.front().flags & kKeyWideFlags;
  int total = 0;
  for (size_t i = 0; i < key->segments.size(); ++i) {
    const Segment& s = key->segments[i];
    if ((s.flags & kKeyWideFlags) != wide) return RM_INCONSISTENT_KEY_FLAGS;
    if (s.type == RM_TYPE_AUTOINC) key->autoincrement_segment = static_cast<int>(i);
    total += s.length;
  }
  if (total > RM_MAX_KEYLEN) return RM_INVALID_KEY_LENGTH;
  key->duplicates = (wide & RM_KEY_DUPLICATES) != 0;
  key->modifiable = (wide & RM_KEY_MODIFIABLE) != 0;
  key->total_length = static_cast<uint16_t>(total);
  if (key->autoincrement_segment >= 0) {
    if (key->segments.size() != 1) return RM_KEY_TYPE_ERROR;
    if (key->duplicates) return RM_INCONSISTENT_KEY_FLAGS;
  }
  return RM_OK;
}

// Reads the key whose first segment entry is number *segments, up to the
// entry that ends its chain, and advances *segments past it.
int16_t ParseKey(const uint8_t* layout, size_t length, int record_length, size_t* segments,
                 KeyDefinition* key) {
  bool more = true;
  while (more) {
    if (*segments == RM_MAX_SEGMENTS) return RM_NUMBER_OF_KEYS;
    const size_t at = kLayoutHeaderSize + kLayoutSegmentSize * *segments;
    if (length - at < kLayoutSegmentSize) return RM_DATABUFFER_LENGTH;
    Segment seg;
    const int16_t status = ParseSegment(layout + at, record_length, &seg);
    if (status != RM_OK) return status;
    more = (seg.flags & RM_KEY_SEGMENTED) != 0;
    key->segments.push_back(seg);
    ++*segments;
  }
  return FinishKey(key);
}

}  // namespace

size_t FileDefinition::segment_count() const {
  size_t n = 0;
  for (const KeyDefinition& k : keys) n += k.segments.size();
  return n;
}

bool TypeAllowsLength(uint8_t type, int length) {
  switch (type) {
    case RM_TYPE_INTEGER:
    case RM_TYPE_UNSIGNED:
      return length == 1 || length == 2 || length == 4 || length == 8;
    case RM_TYPE_FLOAT:
      return length == 4 || length == 8;
    case RM_TYPE_AUTOINC:
      return length == 2 || length == 4 || length == 8;
    case RM_TYPE_LSTRING:
      // The length byte and at least one byte of text: a one-byte lstring
      // could only ever hold the empty text.
      return length >= 2;
    case RM_TYPE_STRING:
    case RM_TYPE_ZSTRING:
      return length >= 1;
    default:
      return false;
  }
}

int16_t FileDefinition::FromLayout(const uint8_t* layout, size_t length, FileDefinition* out) {
  if (layout == nullptr || out == nullptr || length < kLayoutHeaderSize) {
    return RM_DATABUFFER_LENGTH;
  }
  FileDefinition def;
  const int record_length = ReadI16(layout + kRecordLengthAt);
  const int page_size = ReadI16(layout + kPageSizeAt);
  const int indices = ReadI16(layout + kIndicesAt);
  const uint16_t file_flags = ReadU16(layout + kFileFlagsAt);
  int16_t status = CheckHeader(record_length, page_size, file_flags, indices);
  if (status != RM_OK) return status;
  def.record_length = static_cast<uint16_t>(record_length);
  def.page_size = static_cast<uint16_t>(page_size == 0 ? kDefaultPageSize : page_size);
  def.file_flags = file_flags;

  size_t segments = 0;  // read so far, all keys together
  for (int k = 0; k < indices; ++k) {
    KeyDefinition key;
    status = ParseKey(layout, length, record_length, &segments, &key);
    if (status != RM_OK) return status;
    def.keys.push_back(std::move(key));
  }
  for (size_t at = kLayoutHeaderSize + kLayoutSegmentSize * segments;
       length - at >= kLayoutSegmentSize; at += kLayoutSegmentSize) {
    if (!IsZero(layout + at, kLayoutSegmentSize)) return RM_NUMBER_OF_KEYS;
  }
  *out = std::move(def);
  return RM_OK;
}

void FileDefinition::ToLayout(int32_t records, int16_t unused_pages,
                              const std::vector<int32_t>& distinct, uint8_t* out) const {
  std::memset(out, 0, layout_size());
  WriteU16(record_length, out + kRecordLengthAt);
  WriteU16(page_size, out + kPageSizeAt);
  WriteU16(static_cast<uint16_t>(keys.size()), out + kIndicesAt);
  WriteU32(static_cast<uint32_t>(records), out + kRecordsAt);
  WriteU16(file_flags, out + kFileFlagsAt);
  WriteU16(static_cast<uint16_t>(unused_pages), out + kUnusedAt);
  uint8_t* p = out + kLayoutHeaderSize;
  for (size_t k = 0; k < keys.size(); ++k) {
    const int32_t count = k < distinct.size() ? distinct[k] : 0;
    for (const Segment& s : keys[k].segments) {
      WriteU16(static_cast<uint16_t>(s.offset + 1), p + kKeyPosAt);
      WriteU16(s.length, p + kKeyLengthAt);
      WriteU16(s.flags, p + kKeyFlagsAt);
      WriteU32(static_cast<uint32_t>(count), p + kNoKeysAt);
      p[kTypeAt] = s.type;
      std::memcpy(p + kNullValueAt, &s.null_value, 1);
      p += kLayoutSegmentSize;
    }
  }
}

// Stored form: "RFDF", version (u16), payload length (u16), the payload (the
// create layout with no counts), then the FNV-1a checksum of everything
// before it. Reading it back runs the create validation again, so a stored
// definition obeys exactly the rules a new one does.
std::string FileDefinition::Serialize() const {
  const size_t payload = layout_size();
  std::string bytes(kEnvelopeHead + payload + kChecksumSize, '\0');
  uint8_t* p = reinterpret_cast<uint8_t*>(&bytes[0]);
  std::memcpy(p, kMagic, sizeof(kMagic));
  WriteU16(kFormatVersion, p + sizeof(kMagic));
  WriteU16(static_cast<uint16_t>(payload), p + sizeof(kMagic) + 2);
  ToLayout(0, 0, {}, p + kEnvelopeHead);
  WriteU32(Checksum(p, kEnvelopeHead + payload), p + kEnvelopeHead + payload);
  return bytes;
}

bool FileDefinition::Deserialize(const std::string& bytes, FileDefinition* out) {
  if (out == nullptr || bytes.size() < kEnvelopeHead + kChecksumSize) return false;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data());
  if (std::memcmp(p, kMagic, sizeof(kMagic)) != 0) return false;
  if (ReadU16(p + sizeof(kMagic)) != kFormatVersion) return false;
  const size_t payload = ReadU16(p + sizeof(kMagic) + 2);
  if (bytes.size() != kEnvelopeHead + payload + kChecksumSize) return false;
  if (ReadU32(p + kEnvelopeHead + payload) != Checksum(p, kEnvelopeHead + payload)) return false;
  FileDefinition def;
  if (FromLayout(p + kEnvelopeHead, payload, &def) != RM_OK) return false;
  if (def.layout_size() != payload) return false;  // no stray bytes after the keys
  *out = std::move(def);
  return true;
}

}  // namespace recfile
