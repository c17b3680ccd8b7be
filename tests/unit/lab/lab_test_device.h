// A second, tiny implementation of what a device does on the wire, for the
// lab's tests: SHA-1, XXTEA, the message builder and the encipherment are
// written here again, plainly, so that a fault shared with the lab's codec
// (or the daemon's primitives) cannot hide. Only for tests; not fast.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace labtest {

using Bytes = std::vector<uint8_t>;

inline uint32_t rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline Bytes sha1(const Bytes& msg) {
  uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  Bytes m = msg;
  uint64_t bits = static_cast<uint64_t>(msg.size()) * 8;
  m.push_back(0x80);
  while (m.size() % 64 != 56) m.push_back(0);
  for (int i = 7; i >= 0; --i) m.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  for (size_t off = 0; off < m.size(); off += 64) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      w[i] = static_cast<uint32_t>(m[off + 4 * i]) << 24 | static_cast<uint32_t>(m[off + 4 * i + 1]) << 16 |
             static_cast<uint32_t>(m[off + 4 * i + 2]) << 8 | m[off + 4 * i + 3];
    }
    for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t f, k;
      if (i < 20) { f = (b & c) | (~b & d); k = 0x5A827999u; }
      else if (i < 40) { f = b ^ c ^ d; k = 0x6ED9EBA1u; }
      else if (i < 60) { f = (b & c) | (b & d) | (c & d); k = 0x8F1BBCDCu; }
      else { f = b ^ c ^ d; k = 0xCA62C1D6u; }
      uint32_t t = rol(a, 5) + f + e + k + w[i];
      e = d; d = c; c = rol(b, 30); b = a; a = t;
    }
    h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e;
  }
  Bytes out;
  for (uint32_t v : h) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  return out;
}

// Corrected Block TEA over little-endian words; n > 0 enciphers, n < 0 deciphers.
inline void btea(uint32_t* v, int n, const uint32_t key[4]) {
  const uint32_t delta = 0x9E3779B9u;
  auto mx = [&](uint32_t y, uint32_t z, uint32_t sum, unsigned p, unsigned e) {
    return (((z >> 5) ^ (y << 2)) + ((y >> 3) ^ (z << 4))) ^ ((sum ^ y) + (key[(p & 3) ^ e] ^ z));
  };
  if (n > 1) {
    unsigned rounds = 6 + 52 / static_cast<unsigned>(n);
    uint32_t sum = 0, z = v[n - 1], y;
    do {
      sum += delta;
      unsigned e = (sum >> 2) & 3;
      unsigned p;
      for (p = 0; p < static_cast<unsigned>(n - 1); ++p) {
        y = v[p + 1];
        z = v[p] += mx(y, z, sum, p, e);
      }
      y = v[0];
      z = v[n - 1] += mx(y, z, sum, p, e);
    } while (--rounds);
  } else if (n < -1) {
    n = -n;
    unsigned rounds = 6 + 52 / static_cast<unsigned>(n);
    uint32_t sum = rounds * delta, y = v[0], z;
    do {
      unsigned e = (sum >> 2) & 3;
      unsigned p;
      for (p = static_cast<unsigned>(n - 1); p > 0; --p) {
        z = v[p - 1];
        y = v[p] -= mx(y, z, sum, p, e);
      }
      z = v[n - 1];
      y = v[0] -= mx(y, z, sum, p, e);
    } while ((sum -= delta) != 0);
  }
}

inline void xxtea_bytes(Bytes& data, size_t offset, const uint8_t* key16, bool encipher) {
  size_t n = (data.size() - offset) / 4;
  std::vector<uint32_t> words(n);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = data.data() + offset + 4 * i;
    words[i] = p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
               static_cast<uint32_t>(p[3]) << 24;
  }
  uint32_t key[4];
  for (int i = 0; i < 4; ++i) {
    const uint8_t* p = key16 + 4 * i;
    key[i] = p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
             static_cast<uint32_t>(p[3]) << 24;
  }
  btea(words.data(), encipher ? static_cast<int>(n) : -static_cast<int>(n), key);
  for (size_t i = 0; i < n; ++i) {
    for (int b = 0; b < 4; ++b) data[offset + 4 * i + b] = static_cast<uint8_t>(words[i] >> (8 * b));
  }
}

// A device-side message: header, then items added in order, then the end item.
struct Message {
  Bytes bytes;
  explicit Message(uint16_t type) : bytes{0, 0, 0, 0, 0, 0, 0, 0, static_cast<uint8_t>(type >> 8),
                                          static_cast<uint8_t>(type), 0, 0} {}
  Message& item(uint8_t tag, const Bytes& value) {
    bytes.push_back(tag);
    bytes.push_back(static_cast<uint8_t>(value.size()));
    bytes.insert(bytes.end(), value.begin(), value.end());
    return *this;
  }
  Bytes plain() const {
    Bytes out = bytes;
    out.push_back(0);
    out.push_back(0);
    return out;
  }
  // SPI = block[16..19], sequence little-endian, bytes 4.. enciphered with block[0..15].
  Bytes enciphered(const Bytes& block, uint32_t sequence) const {
    Bytes out = plain();
    std::memcpy(out.data(), block.data() + 16, 4);
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(sequence >> (8 * i));
    size_t length = out.size() - 4;
    size_t rounded = length < 8 ? 8 : (length + 3) / 4 * 4;
    out.resize(4 + rounded, 0);
    xxtea_bytes(out, 4, block.data(), true);
    return out;
  }
};

inline Bytes decipher(const Bytes& datagram, const Bytes& block) {
  Bytes out = datagram;
  xxtea_bytes(out, 4, block.data(), false);
  return out;
}

// The value of the first item with the tag in a whole datagram's body, or
// "missing" as an empty optional stand-in: found is false.
inline bool find_item(const Bytes& datagram, uint8_t tag, Bytes& value) {
  size_t pos = 12;
  while (pos + 2 <= datagram.size() && datagram[pos] != 0) {
    size_t length = datagram[pos + 1];
    if (pos + 2 + length > datagram.size()) return false;
    if (datagram[pos] == tag) {
      value.assign(datagram.begin() + static_cast<long>(pos) + 2,
                   datagram.begin() + static_cast<long>(pos + 2 + length));
      return true;
    }
    pos += 2 + length;
  }
  return false;
}

// The items of a deciphered message, (tag, value) in order, up to the end
// item; a truncated item ends the list.
using Items = std::vector<std::pair<uint8_t, Bytes>>;
inline Items items_of(const Bytes& plain) {
  Items items;
  size_t pos = 12;
  while (pos + 2 <= plain.size() && plain[pos] != 0) {
    const size_t length = plain[pos + 1];
    if (pos + 2 + length > plain.size()) break;
    items.emplace_back(plain[pos], Bytes(plain.begin() + static_cast<long>(pos) + 2,
                                         plain.begin() + static_cast<long>(pos + 2 + length)));
    pos += 2 + length;
  }
  return items;
}

inline uint16_t type_of(const Bytes& datagram) {
  return static_cast<uint16_t>(datagram[8] << 8 | datagram[9]);
}

inline Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

inline Bytes uid_hash(const Bytes& uid) {
  Bytes out = concat(uid, uid);
  out.resize(20, 0);
  return out;
}

inline Bytes utf16le(const std::string& text) {
  Bytes out;
  for (char c : text) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

}  // namespace labtest
