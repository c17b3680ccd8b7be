// SHA-1 (FIPS 180-1): derives the service key, hashes the secret, and sits
// under HMAC-SHA1.
//
// The context is a plain record owned by the caller; nothing is allocated.
// sha1_update takes any length, including 0; whole blocks are copied into the
// block buffer one at a time and hashed there. sha1_final wipes the whole
// context (state, bit count, block); start it again before reuse.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

struct Sha1Context {
  std::array<uint32_t, 5> state;  // H0..H4
  uint32_t count_lo;              // bits hashed, low word
  uint32_t count_hi;              // high word
  std::array<uint8_t, 64> block;  // bytes of the block not yet processed
};

inline constexpr size_t kSha1DigestSize = 20;

void sha1_init(Sha1Context& ctx);
void sha1_update(Sha1Context& ctx, const uint8_t* data, size_t len);
// Writes H0..H4 big-endian into out (20 bytes), then wipes the context.
void sha1_final(uint8_t* out, Sha1Context& ctx);
