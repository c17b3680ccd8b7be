// MD5 compression and padding, words read little-endian byte by byte.
//
// The 64-bit byte count lives in two 32-bit words; the block buffer holds
// count mod 64 bytes between calls. Whole blocks are hashed straight from the
// caller's data once the buffer is empty. The message schedule copy on the
// stack is wiped after each block, as it may hold key-derived bytes when MD5
// runs under HMAC.
#include "crypto/md5.h"

#include <cstring>

#include "crypto/wipe.h"

namespace {

uint32_t rotl(uint32_t x, int c) { return (x << c) | (x >> (32 - c)); }

uint32_t load_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Per-step shift amounts and the sine table T[1..64] of RFC 1321.
constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
    0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
    0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
    0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
    0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
    0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
    0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
    0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
    0xeb86d391};

void md5_transform(std::array<uint32_t, 4>& state, const uint8_t* block) {
  uint32_t x[16];
  for (int k = 0; k < 16; ++k) x[k] = load_le32(block + 4 * k);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int step = 0; step < 64; ++step) {
    uint32_t f;
    int g;
    if (step < 16) {
      f = (b & c) | (~b & d);
      g = step;
    } else if (step < 32) {
      f = (b & d) | (c & ~d);
      g = (5 * step + 1) % 16;
    } else if (step < 48) {
      f = b ^ c ^ d;
      g = (3 * step + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * step) % 16;
    }
    const uint32_t rotated = rotl(a + f + kSine[step] + x[g], kShift[step]);
    a = d;
    d = c;
    c = b;
    b = b + rotated;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  crypto_wipe(x, sizeof x);
}

}  // namespace

void md5_init(Md5Context& ctx) {
  ctx.count_lo = 0;
  ctx.count_hi = 0;
  ctx.state = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
  ctx.block.fill(0);
}

void md5_update(Md5Context& ctx, const uint8_t* data, size_t len) {
  if (len == 0) return;
  size_t used = ctx.count_lo % 64;
  const uint64_t count = ((static_cast<uint64_t>(ctx.count_hi) << 32) | ctx.count_lo) + len;
  ctx.count_lo = static_cast<uint32_t>(count);
  ctx.count_hi = static_cast<uint32_t>(count >> 32);

  if (used != 0) {
    const size_t take = len < 64 - used ? len : 64 - used;
    std::memcpy(ctx.block.data() + used, data, take);
    data += take;
    len -= take;
    used += take;
    if (used < 64) return;
    md5_transform(ctx.state, ctx.block.data());
  }
  for (; len >= 64; data += 64, len -= 64) md5_transform(ctx.state, data);
  if (len > 0) std::memcpy(ctx.block.data(), data, len);
}

void md5_final(Md5Context& ctx, uint8_t* out) {
  const uint64_t bits = ((static_cast<uint64_t>(ctx.count_hi) << 32) | ctx.count_lo) << 3;
  uint8_t length_bytes[8];
  for (int k = 0; k < 8; ++k) length_bytes[k] = static_cast<uint8_t>(bits >> (8 * k));

  static const uint8_t kPadding[64] = {0x80};
  const size_t used = ctx.count_lo % 64;
  const size_t pad = used < 56 ? 56 - used : 120 - used;
  md5_update(ctx, kPadding, pad);
  md5_update(ctx, length_bytes, 8);

  for (int w = 0; w < 4; ++w) {
    for (int k = 0; k < 4; ++k) out[4 * w + k] = static_cast<uint8_t>(ctx.state[w] >> (8 * k));
  }
  crypto_wipe(&ctx, sizeof ctx);
}
