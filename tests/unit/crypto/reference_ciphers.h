// Second, independent implementations of the two ciphers that have no
// published vectors of their own form here: XXTEA as the published reference
// routine on a word array (positive n enciphers, negative n deciphers), and a
// plain per-packet RC4. Tests compare the production code and the stored
// self-test constants against these; they share no code with src/crypto.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ref {

// The published Corrected Block TEA routine, word-array form.
inline void btea(uint32_t* v, int n, const uint32_t key[4]) {
  const uint32_t delta = 0x9e3779b9;
  uint32_t y, z, sum;
  unsigned p, rounds, e;
#define REF_MX (((z >> 5 ^ y << 2) + (y >> 3 ^ z << 4)) ^ ((sum ^ y) + (key[(p & 3) ^ e] ^ z)))
  if (n > 1) {
    rounds = 6 + 52 / static_cast<unsigned>(n);
    sum = 0;
    z = v[n - 1];
    do {
      sum += delta;
      e = (sum >> 2) & 3;
      for (p = 0; p < static_cast<unsigned>(n - 1); p++) {
        y = v[p + 1];
        z = v[p] += REF_MX;
      }
      y = v[0];
      z = v[n - 1] += REF_MX;
    } while (--rounds);
  } else if (n < -1) {
    n = -n;
    rounds = 6 + 52 / static_cast<unsigned>(n);
    sum = rounds * delta;
    y = v[0];
    do {
      e = (sum >> 2) & 3;
      for (p = static_cast<unsigned>(n - 1); p > 0; p--) {
        z = v[p - 1];
        y = v[p] -= REF_MX;
      }
      z = v[n - 1];
      y = v[0] -= REF_MX;
    } while ((sum -= delta) != 0);
  }
#undef REF_MX
}

inline std::vector<uint32_t> words_le(const std::vector<uint8_t>& bytes) {
  std::vector<uint32_t> w(bytes.size() / 4);
  for (size_t k = 0; k < w.size(); ++k) {
    w[k] = uint32_t{bytes[4 * k]} | uint32_t{bytes[4 * k + 1]} << 8 |
           uint32_t{bytes[4 * k + 2]} << 16 | uint32_t{bytes[4 * k + 3]} << 24;
  }
  return w;
}

inline std::vector<uint8_t> bytes_le(const std::vector<uint32_t>& words) {
  std::vector<uint8_t> b;
  for (uint32_t w : words) {
    for (int s = 0; s < 32; s += 8) b.push_back(static_cast<uint8_t>(w >> s));
  }
  return b;
}

// XXTEA over a byte block whose size is a multiple of 4 and at least 8,
// with the 16-byte key and the data read as little-endian words.
inline std::vector<uint8_t> xxtea(const std::vector<uint8_t>& block, const uint8_t key16[16],
                                  bool encipher) {
  std::vector<uint32_t> v = words_le(block);
  const std::vector<uint32_t> k = words_le(std::vector<uint8_t>(key16, key16 + 16));
  const int n = static_cast<int>(v.size());
  btea(v.data(), encipher ? n : -n, k.data());
  return bytes_le(v);
}

// Per-packet RC4: published key schedule, then a walk that never swaps and
// adds each ciphertext byte to i.
class PacketRc4 {
 public:
  PacketRc4(const uint8_t* key, size_t key_len) {
    for (int n = 0; n < 256; ++n) s_[n] = n;
    int j = 0;
    for (int n = 0; n < 256; ++n) {
      j = (j + s_[n] + key[n % key_len]) % 256;
      const int t = s_[n];
      s_[n] = s_[j];
      s_[j] = t;
    }
  }

  std::vector<uint8_t> run(const std::vector<uint8_t>& in, bool encipher) const {
    std::vector<uint8_t> out(in.size());
    int i = 0, j = 0;
    for (size_t k = 0; k < in.size(); ++k) {
      i = (i + 1) % 256;
      const int t = s_[i];
      j = (j + t) % 256;
      out[k] = static_cast<uint8_t>(in[k] ^ s_[(t + s_[j]) % 256]);
      i = (i + (encipher ? out[k] : in[k])) % 256;
    }
    return out;
  }

 private:
  int s_[256];
};

inline std::string upper_hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

}  // namespace ref
