// crc32c.cpp - table and hardware CRC-32C.
#include "crc32c.h"

#include <array>
#include <cstring>

namespace recfile {

namespace {

constexpr uint32_t kPolynomial = 0x82F63B78u;  // Castagnoli, reflected

std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) != 0 ? (c >> 1) ^ kPolynomial : c >> 1;
    table[i] = c;
  }
  return table;
}

uint32_t TableCrc(uint32_t crc, const uint8_t* p, size_t n) {
  static const std::array<uint32_t, 256> table = MakeTable();
  for (size_t i = 0; i < n; ++i) crc = table[(crc ^ p[i]) & 0xFFu] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define RECFILE_HAVE_HW_CRC 1

// The next Word of the input, unaligned; moves past it.
template <typename Word>
Word Take(const uint8_t** p, size_t* n) {
  Word word;
  std::memcpy(&word, *p, sizeof word);
  *p += sizeof word;
  *n -= sizeof word;
  return word;
}

// Eight bytes a step, then one four-byte step, then single bytes.
__attribute__((target("sse4.2"))) uint32_t HardwareCrc(uint32_t crc, const uint8_t* p, size_t n) {
  uint64_t c = crc;
  while (n >= 8) c = __builtin_ia32_crc32di(c, Take<uint64_t>(&p, &n));
  uint32_t c32 = static_cast<uint32_t>(c);
  if (n >= 4) c32 = __builtin_ia32_crc32si(c32, Take<uint32_t>(&p, &n));
  while (n > 0) c32 = __builtin_ia32_crc32qi(c32, Take<uint8_t>(&p, &n));
  return c32;
}

bool HaveHardwareCrc() {
  static const bool have = __builtin_cpu_supports("sse4.2") != 0;
  return have;
}
#endif

}  // namespace

uint32_t Crc32c(uint32_t crc, const uint8_t* p, size_t n) {
  crc = ~crc;
#ifdef RECFILE_HAVE_HW_CRC
  crc = HaveHardwareCrc() ? HardwareCrc(crc, p, n) : TableCrc(crc, p, n);
#else
  crc = TableCrc(crc, p, n);
#endif
  return ~crc;
}

}  // namespace recfile
