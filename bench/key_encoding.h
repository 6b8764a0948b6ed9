// key_encoding.h - the order-preserving key bytes of the raw LMDB baseline,
// the same encodings the record manager uses: a 32-bit integer as its
// big-endian bytes with the sign bit flipped, a NUL-terminated text as its
// bytes and one 0 byte, and after either an 8-byte big-endian sequence that
// keeps duplicates in insertion order.
#ifndef RECFILE_BENCH_KEY_ENCODING_H
#define RECFILE_BENCH_KEY_ENCODING_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace bench {

constexpr size_t kMaxIndexKey = 4 + 30 + 8;

struct IndexKey {
  uint8_t bytes[kMaxIndexKey];
  size_t size = 0;        // including the sequence
  size_t value_size = 0;  // without it
};

inline void PutBigEndian(uint64_t v, uint8_t* p, size_t width) {
  for (size_t i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (width - 1 - i)));
}

inline uint64_t GetBigEndian(const uint8_t* p, size_t width) {
  uint64_t v = 0;
  for (size_t i = 0; i < width; ++i) v = (v << 8) | p[i];
  return v;
}

inline void EncodeInt32(int32_t value, IndexKey* k) {
  PutBigEndian(static_cast<uint32_t>(value) ^ 0x80000000u, k->bytes, 4);
  k->value_size = 4;
}

inline void EncodeText(const char* text, size_t capacity, IndexKey* k) {
  size_t n = strnlen(text, capacity);
  std::memcpy(k->bytes, text, n);
  k->bytes[n] = 0;
  k->value_size = n + 1;
}

inline void AppendSequence(uint64_t sequence, IndexKey* k) {
  PutBigEndian(sequence, k->bytes + k->value_size, 8);
  k->size = k->value_size + 8;
}

}  // namespace bench

#endif  // RECFILE_BENCH_KEY_ENCODING_H
