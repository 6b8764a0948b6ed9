// key_codec.h - turns key values into byte strings whose plain byte order
// (memcmp, shorter first on a common prefix) is the key's order, so an
// engine's indexes need no comparator of their own.
//
// Per segment type (RM_TYPE_*), after which RM_KEY_DESCENDING inverts the
// segment's encoded bytes and RM_KEY_NOCASE folds ASCII letters first:
//   string    fixed length, unsigned bytes
//   integer   signed 1/2/4/8 bytes
//   float     IEEE 4/8 bytes, numeric order; -0 equals +0; every NaN sorts
//             in one place, after +infinity
//   lstring   length byte then text (length capped at segment length - 1)
//   zstring   text up to the first NUL within the segment; a shorter text
//             first
//   unsigned  1/2/4/8 bytes
//   autoinc   as integer (signed 2/4/8 bytes)
// Multi-segment keys concatenate the segments' encodings; every encoding is
// self-delimiting, so a segment never bleeds into the next one's order.
#ifndef RECFILE_RECORDMANAGER_KEY_CODEC_H
#define RECFILE_RECORDMANAGER_KEY_CODEC_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "engine.h"
#include "file_definition.h"
#include "rmcall.h"

namespace recfile {

// Largest encoded key: at most RM_MAX_KEYLEN raw bytes plus per-segment
// terminators, within what every engine accepts.
constexpr size_t kMaxEncodedKey = kMaxEncodedValue;
static_assert(RM_MAX_KEYLEN + RM_MAX_SEGMENTS <= kMaxEncodedKey,
              "every segment's bytes and a terminator each fit an encoded key");

// Copies key `key`'s raw bytes out of `record` (record_length bytes): its
// segments' bytes concatenated, key.total_length bytes in all. This is what
// the key buffer receives after a get, and what a search takes from it.
void ExtractKey(const FileDefinition& def, int key, const uint8_t* record, uint8_t* out);

// Appends the order-preserving encoding of raw key bytes (total_length bytes,
// laid out as ExtractKey writes them) to *out. Never more than
// kMaxEncodedKey bytes.
void EncodeKey(const FileDefinition& def, int key, const uint8_t* raw, std::string* out);

// Appends the encoding of key `key`'s value in `record` to *out.
void EncodeRecordKey(const FileDefinition& def, int key, const uint8_t* record, std::string* out);

// The integer an autoincrement key's encoded value (`length` bytes, as
// EncodeKey wrote it for a segment of that length) holds.
int64_t DecodeIntegerValue(const uint8_t* encoded, size_t length, bool descending);

// Reads and writes a little-endian signed integer of 1, 2, 4 or 8 bytes
// (autoincrement values).
int64_t ReadSigned(const uint8_t* p, size_t length);
void WriteSigned(int64_t value, uint8_t* p, size_t length);

}  // namespace recfile

#endif  // RECFILE_RECORDMANAGER_KEY_CODEC_H
