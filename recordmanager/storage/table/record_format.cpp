// record_format.cpp - byte layouts of the record layer's tables.
#include "record_format.h"

#include <cstring>

#include "crc32c.h"

namespace recfile {

// Turns the record layer's values into bytes and back. The parsing functions compare the size
// before they read and answer false on a mismatch, and a stored record must also pass its
// checksum. A parsed record points into the stored bytes instead of copying them, so it lasts only
// as long as they do.
const char kFormatKey[] = "format";
const char kDefinitionKey[] = "definition";
const char kCountersKey[] = "counters";
const char kDescriptionKey[] = "description";

namespace {

constexpr size_t kCountersFixed = 12;
constexpr char kMarkerText[] = "recfile";  // then NUL and the version

// The position goes into the checksum ahead of the record's bytes, so an intact record found under
// another position fails too.
uint32_t RecordChecksum(uint32_t position, const uint8_t* after_checksum, size_t n) {
  uint8_t pos[kPositionSize];
  PutBig32(position, pos);
  return Crc32c(Crc32c(0, pos, sizeof pos), after_checksum, n);
}

}  // namespace

std::vector<std::string> TableNames(size_t keys) {
  std::vector<std::string> names = {"meta", "records"};
  for (size_t k = 0; k < keys; ++k) names.push_back("key" + std::to_string(k));
  return names;
}

std::string FormatMarker() {
  std::string marker(kMarkerText, sizeof kMarkerText);  // with its NUL
  marker.push_back(static_cast<char>(kFormatVersion & 0xFF));
  marker.push_back(static_cast<char>(kFormatVersion >> 8));
  return marker;
}

bool ParseFormatMarker(const std::string& marker, uint16_t* version) {
  // Seven letters, the NUL and two version bytes make 10, which keeps the indexing below in range.
  if (marker.size() != sizeof kMarkerText + 2 ||
      marker.compare(0, sizeof kMarkerText, kMarkerText, sizeof kMarkerText) != 0) {
    return false;
  }
  const uint16_t v =
      static_cast<uint16_t>(static_cast<uint8_t>(marker[sizeof kMarkerText]) |
                            static_cast<uint8_t>(marker[sizeof kMarkerText + 1]) << 8);
  if (v < kOldestFormatVersion || v > kFormatVersion) return false;
  *version = v;
  return true;
}

// With 3 keys this is 12 + 8 * 3 = 36 bytes.
size_t CountersSize(size_t keys) { return kCountersFixed + 8 * keys; }

void EncodeCounters(const Counters& c, size_t keys, uint8_t* out) {
  PutLittle32(c.next_position, out);
  PutLittle64(c.next_sequence, out + 4);
  for (size_t k = 0; k < keys && k < c.distinct.size(); ++k) {
    PutLittle64(c.distinct[k], out + kCountersFixed + 8 * k);
  }
}

bool DecodeCounters(Bytes bytes, size_t keys, Counters* out) {
  if (keys > RM_MAX_KEYS || bytes.size != CountersSize(keys)) return false;
  out->next_position = GetLittle32(bytes.data);
  out->next_sequence = GetLittle64(bytes.data + 4);
  // Keys past the file's own count read as 0, not as what *out held before.
  out->distinct.fill(0);
  for (size_t k = 0; k < keys; ++k)
    out->distinct[k] = GetLittle64(bytes.data + kCountersFixed + 8 * k);
  return true;
}

bool ParseStoredRecord(Bytes stored, uint32_t position, size_t keys, size_t record_length,
                       StoredRecord* out) {
  const size_t header = RecordHeaderSize(keys);
  if (stored.size != header + record_length) return false;
  const uint32_t checksum = GetLittle32(stored.data);
  if (RecordChecksum(position, stored.data + 4, stored.size - 4) != checksum) return false;
  out->version = GetLittle64(stored.data + 8);
  out->sequences = stored.data + kRecordHeaderFixed;
  out->record = stored.data + header;
  return true;
}

void BuildStoredRecord(uint32_t position, uint64_t version, const uint64_t* sequences, size_t keys,
                       const uint8_t* record, size_t record_length, uint8_t* out) {
  const size_t header = RecordHeaderSize(keys);
  // These four bytes lie under the checksum, so they need a fixed value.
  PutLittle32(0, out + 4);
  PutLittle64(version, out + 8);
  for (size_t k = 0; k < keys; ++k) PutLittle64(sequences[k], out + kRecordHeaderFixed + 8 * k);
  std::memcpy(out + header, record, record_length);
  // Written last, because it covers everything after its own four bytes.
  PutLittle32(RecordChecksum(position, out + 4, header + record_length - 4), out);
}

// Big-endian makes byte order follow number order: 255 ends in 00 FF and 256 in 01 00, so 256
// sorts later. Little-endian would put 256 first and break insertion order among equal values.
void AppendSequence(uint64_t sequence, std::string* entry) {
  uint8_t bytes[kSequenceSize];
  PutBig64(sequence, bytes);
  entry->append(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

}  // namespace recfile
