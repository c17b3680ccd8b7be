// URL encoding and base64.
//
// The encode buffers are sized from the input length with an overflow check:
// 3 * n + 1 for URL encoding, n * 4 / 3 + 8 for base64, which covers the
// 4 * ceil(n / 3) characters and the terminator for every n (the worst case,
// n = 3k + 1, needs 4k + 5 of the 4k + 9 bytes). Decoding runs one counting
// pass for the bounded form, then the writing pass.
#include "web/encoding.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHexLower[] = "0123456789abcdef";

bool url_plain(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Decodes text; writes the bytes only when out is not null. The byte count.
size_t decode(uint8_t* out, const char* text) {
  size_t n = 0;
  auto put = [&](uint32_t b) {
    if (out != nullptr) out[n] = static_cast<uint8_t>(b & 0xffu);
    ++n;
  };
  uint32_t g[4] = {};
  int k = 0;
  for (const char* p = text; *p != '\0' && *p != '='; ++p) {
    int v = sextet(*p);
    if (v < 0) continue;
    g[k++] = static_cast<uint32_t>(v);
    if (k == 4) {
      put((g[0] << 2) | (g[1] >> 4));
      put((g[1] << 4) | (g[2] >> 2));
      put((g[2] << 6) | g[3]);
      k = 0;
    }
  }
  if (k == 3) {
    put((g[0] << 2) | (g[1] >> 4));
    put((g[1] << 4) | (g[2] >> 2));
  } else if (k == 2) {
    put((g[0] << 2) | (g[1] >> 4));
    put((g[1] & 0x0fu) << 4);
  } else if (k == 1) {
    put(g[0] << 2);
  }
  return n;
}

}  // namespace

char* url_encode(const char* text) {
  if (text == nullptr) return nullptr;
  size_t len = std::strlen(text);
  if (len > (SIZE_MAX - 1) / 3) return nullptr;
  char* out = static_cast<char*>(std::malloc(len * 3 + 1));
  if (out == nullptr) return nullptr;
  size_t o = 0;
  for (size_t i = 0; i < len; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (url_plain(c)) {
      out[o++] = static_cast<char>(c);
    } else if (c == ' ') {
      out[o++] = '+';
    } else {
      out[o++] = '%';
      out[o++] = kHexLower[c >> 4];
      out[o++] = kHexLower[c & 0x0f];
    }
  }
  out[o] = '\0';
  return out;
}

char* base64_encode(const void* bytes, size_t count) {
  if (bytes == nullptr) return nullptr;
  const auto* in = static_cast<const uint8_t*>(bytes);
  if (count == 0) count = std::strlen(static_cast<const char*>(bytes));
  if (count > (SIZE_MAX - 8) / 4) return nullptr;
  char* out = static_cast<char*>(std::malloc(count * 4 / 3 + 8));
  if (out == nullptr) return nullptr;
  size_t o = 0;
  size_t i = 0;
  for (; i + 3 <= count; i += 3) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = kAlphabet[v & 63];
  }
  if (count - i == 1) {
    uint32_t v = uint32_t{in[i]} << 16;
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = '=';
    out[o++] = '=';
  } else if (count - i == 2) {
    uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
    out[o++] = kAlphabet[(v >> 18) & 63];
    out[o++] = kAlphabet[(v >> 12) & 63];
    out[o++] = kAlphabet[(v >> 6) & 63];
    out[o++] = '=';
  }
  out[o] = '\0';
  return out;
}

int base64_decode(void* out, const char* text) {
  if (out == nullptr) return 0;
  auto* bytes = static_cast<uint8_t*>(out);
  if (text == nullptr || text[0] == '\0') {
    bytes[0] = 0;
    return 0;
  }
  size_t n = decode(bytes, text);
  bytes[n] = 0;
  return static_cast<int>(n);
}

int base64_decode_bounded(void* out, size_t out_size, const char* text) {
  if (out == nullptr || out_size == 0) return -1;
  size_t needed = (text == nullptr) ? 0 : decode(nullptr, text);
  if (needed + 1 > out_size) {
    static_cast<uint8_t*>(out)[0] = 0;
    return -1;
  }
  return base64_decode(out, text);
}
