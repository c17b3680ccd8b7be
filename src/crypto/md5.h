// MD5 (RFC 1321), used only inside the one-call HMAC-MD5.
//
// The context is a plain record owned by the caller; nothing is allocated.
// md5_update takes any length, including 0; whole blocks are hashed straight
// from the caller's data when the block buffer is empty. md5_final wipes the
// context; start it again with md5_init before reuse.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

struct Md5Context {
  uint32_t count_lo;                // bytes hashed so far, low word
  uint32_t count_hi;                // high word
  std::array<uint32_t, 4> state;    // chaining words A, B, C, D
  std::array<uint8_t, 64> block;    // bytes of the block not yet processed
};

inline constexpr size_t kMd5DigestSize = 16;

void md5_init(Md5Context& ctx);
void md5_update(Md5Context& ctx, const uint8_t* data, size_t len);
// Writes the four state words little-endian into out (16 bytes).
void md5_final(Md5Context& ctx, uint8_t* out);
