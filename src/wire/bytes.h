// Big-endian fields and the 6-byte address value over raw byte buffers (no
// alignment needed). They do no bounds checks of their own: callers outside
// wire/ use WireReader and WireWriter (wire/span.h), which check first and
// then use these.
#pragma once

#include <cstdint>
#include <cstring>

inline void put_be16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline uint16_t get_be16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}
inline uint32_t get_be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
// A 6-byte address value: IPv4 as it lies (network order), then the port.
inline void put_address(uint8_t* p, uint32_t ip, uint16_t port) {
  std::memcpy(p, &ip, 4);
  put_be16(p + 4, port);
}
