// XXTEA encipher and decipher on little-endian words held in a byte buffer.
//
// Words are loaded and stored one at a time by byte conversion (the target
// is ARM, where unaligned word access is not allowed); z always holds the
// word updated just before, as the algorithm requires. Lengths are checked
// before the first byte is touched, so a refused call changes nothing. The
// key words live on the stack only for the call and are wiped after it.
#include "crypto/xxtea.h"

#include <cstddef>

#include "crypto/wipe.h"

namespace {

constexpr uint32_t kDelta = 0x9E3779B9u;

uint32_t load_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

void store_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

uint32_t mx(uint32_t y, uint32_t z, uint32_t sum, uint32_t k) {
  return (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (k ^ z));
}

void load_key(const uint8_t* key, uint32_t k[4]) {
  for (int w = 0; w < 4; ++w) k[w] = load_le32(key + 4 * w);
}

}  // namespace

int xxtea_encrypt(uint8_t* buf, int len, const uint8_t* key) {
  if (len <= 0 || len > kXxteaMaxLength) return 0;
  int total = len < 8 ? 8 : len;
  if (total % 4 != 0) total += 4 - total % 4;

  uint32_t k[4];
  load_key(key, k);
  const size_t n = static_cast<size_t>(total) / 4;
  uint32_t cycles = 6 + 52 / static_cast<uint32_t>(n);
  uint32_t sum = 0;
  uint32_t z = load_le32(buf + 4 * (n - 1));
  while (cycles-- > 0) {
    sum += kDelta;
    const uint32_t e = (sum >> 2) & 3;
    for (size_t p = 0; p < n; ++p) {
      // Neighbour indices without a division: the board has no divide
      // instruction, and this loop runs for every service datagram.
      const uint32_t y = load_le32(buf + 4 * (p + 1 == n ? 0 : p + 1));
      const uint32_t v = load_le32(buf + 4 * p) + mx(y, z, sum, k[(p & 3) ^ e]);
      store_le32(buf + 4 * p, v);
      z = v;
    }
  }
  crypto_wipe(k, sizeof k);
  return total;
}

int xxtea_decrypt(uint8_t* buf, int len, const uint8_t* key) {
  if (len < 8 || len % 4 != 0) return 0;

  uint32_t k[4];
  load_key(key, k);
  const size_t n = static_cast<size_t>(len) / 4;
  const uint32_t cycles = 6 + 52 / static_cast<uint32_t>(n);
  uint32_t sum = cycles * kDelta;
  uint32_t y = load_le32(buf);
  while (sum != 0) {
    const uint32_t e = (sum >> 2) & 3;
    for (size_t p = n; p-- > 0;) {
      const uint32_t z = load_le32(buf + 4 * (p == 0 ? n - 1 : p - 1));
      const uint32_t v = load_le32(buf + 4 * p) - mx(y, z, sum, k[(p & 3) ^ e]);
      store_le32(buf + 4 * p, v);
      y = v;
    }
    sum -= kDelta;
  }
  crypto_wipe(k, sizeof k);
  return len;
}
