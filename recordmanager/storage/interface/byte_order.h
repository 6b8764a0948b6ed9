// byte_order.h - fixed-width integers to and from bytes in a given order.
//
// Stored values are little-endian; keys and positions in the tables are
// big-endian, so that plain byte order is numeric order. These run several
// times on every call, hence inline, and a single load or store each.
#ifndef RECFILE_RECORDMANAGER_BYTE_ORDER_H
#define RECFILE_RECORDMANAGER_BYTE_ORDER_H

#include <cstdint>
#include <cstring>

namespace recfile {

namespace byte_order_detail {

constexpr bool kHostIsLittle = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

template <typename T>
inline T Swapped(T v) {
  if constexpr (sizeof(T) == 4) {
    return __builtin_bswap32(v);
  } else {
    return __builtin_bswap64(v);
  }
}

template <typename T>
inline T Load(const uint8_t* p, bool little) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return little == kHostIsLittle ? v : Swapped(v);
}

template <typename T>
inline void Store(T v, uint8_t* p, bool little) {
  if (little != kHostIsLittle) v = Swapped(v);
  std::memcpy(p, &v, sizeof v);
}

}  // namespace byte_order_detail

inline void PutBig32(uint32_t v, uint8_t* p) { byte_order_detail::Store(v, p, false); }
inline uint32_t GetBig32(const uint8_t* p) { return byte_order_detail::Load<uint32_t>(p, false); }
inline void PutBig64(uint64_t v, uint8_t* p) { byte_order_detail::Store(v, p, false); }
inline uint64_t GetBig64(const uint8_t* p) { return byte_order_detail::Load<uint64_t>(p, false); }
inline void PutLittle32(uint32_t v, uint8_t* p) { byte_order_detail::Store(v, p, true); }
inline uint32_t GetLittle32(const uint8_t* p) { return byte_order_detail::Load<uint32_t>(p, true); }
inline void PutLittle64(uint64_t v, uint8_t* p) { byte_order_detail::Store(v, p, true); }
inline uint64_t GetLittle64(const uint8_t* p) { return byte_order_detail::Load<uint64_t>(p, true); }

}  // namespace recfile

#endif  // RECFILE_RECORDMANAGER_BYTE_ORDER_H
