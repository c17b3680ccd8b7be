// SHA-1 compression and padding, words read big-endian byte by byte.
//
// The 64-bit bit count lives in two 32-bit words; the block buffer holds
// (count / 8) mod 64 bytes between calls. Every whole block is copied into
// the buffer and hashed there. The expanded schedule on the stack is wiped
// after each block, and sha1_final wipes the whole context, as HMAC runs its
// pads through here.
#include "crypto/sha1.h"

#include <cstring>

#include "crypto/wipe.h"

namespace {

uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

uint32_t load_be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

// One 64-byte block. The schedule is kept as a rolling window of 16 words
// and the four round groups run as separate loops, so the inner loops have
// no branches.
void sha1_transform(std::array<uint32_t, 5>& state, const uint8_t* block) {
  uint32_t w[16];
  for (int t = 0; t < 16; ++t) w[t] = load_be32(block + 4 * t);

  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  auto schedule = [&w](int t) {
    if (t < 16) return w[t];
    const uint32_t x = rotl(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15], 1);
    w[t & 15] = x;
    return x;
  };
  auto step = [&](uint32_t f, uint32_t k, uint32_t wt) {
    const uint32_t temp = rotl(a, 5) + f + e + k + wt;
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = temp;
  };
  for (int t = 0; t < 20; ++t) step((b & c) | (~b & d), 0x5A827999u, schedule(t));
  for (int t = 20; t < 40; ++t) step(b ^ c ^ d, 0x6ED9EBA1u, schedule(t));
  for (int t = 40; t < 60; ++t) step((b & c) | (b & d) | (c & d), 0x8F1BBCDCu, schedule(t));
  for (int t = 60; t < 80; ++t) step(b ^ c ^ d, 0xCA62C1D6u, schedule(t));

  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  crypto_wipe(w, sizeof w);
}

}  // namespace

void sha1_init(Sha1Context& ctx) {
  ctx.state = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  ctx.count_lo = 0;
  ctx.count_hi = 0;
  ctx.block.fill(0);
}

void sha1_update(Sha1Context& ctx, const uint8_t* data, size_t len) {
  if (len == 0) return;
  size_t used = (ctx.count_lo >> 3) % 64;
  const uint64_t bits = ((static_cast<uint64_t>(ctx.count_hi) << 32) | ctx.count_lo) +
                        (static_cast<uint64_t>(len) << 3);
  ctx.count_lo = static_cast<uint32_t>(bits);
  ctx.count_hi = static_cast<uint32_t>(bits >> 32);

  if (used + len < 64) {
    std::memcpy(ctx.block.data() + used, data, len);
    return;
  }
  const size_t first = 64 - used;
  std::memcpy(ctx.block.data() + used, data, first);
  sha1_transform(ctx.state, ctx.block.data());
  size_t pos = first;
  for (; pos + 64 <= len; pos += 64) {
    std::memcpy(ctx.block.data(), data + pos, 64);
    sha1_transform(ctx.state, ctx.block.data());
  }
  if (pos < len) std::memcpy(ctx.block.data(), data + pos, len - pos);
}

void sha1_final(uint8_t* out, Sha1Context& ctx) {
  uint8_t length_bytes[8];
  const uint32_t words[2] = {ctx.count_hi, ctx.count_lo};
  for (int k = 0; k < 8; ++k) {
    length_bytes[k] = static_cast<uint8_t>(words[k / 4] >> (24 - 8 * (k % 4)));
  }

  static const uint8_t kPadding[64] = {0x80};
  const size_t used = (ctx.count_lo >> 3) % 64;
  const size_t pad = used < 56 ? 56 - used : 120 - used;
  sha1_update(ctx, kPadding, pad);
  sha1_update(ctx, length_bytes, 8);

  for (int w = 0; w < 5; ++w) {
    for (int k = 0; k < 4; ++k) out[4 * w + k] = static_cast<uint8_t>(ctx.state[w] >> (24 - 8 * k));
  }
  crypto_wipe(&ctx, sizeof ctx);
}
