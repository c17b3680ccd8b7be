// Hexadecimal conversions between bytes and text.
//
// Writers emit upper-case digits and always terminate their output. Readers
// never fail and never read or write outside the sizes they are given: a
// character that is no digit counts as 255 in hex_to_bytes (so "1g" gives
// 0x0F) and as a separator in hex_pairs_to_bytes. hex_to_bytes aligns the
// text to its end, so an odd-length text has a lone digit in byte 0.
#include "base/hex.h"

#include <cstring>

void bytes_to_hex(const uint8_t* src, char* dst, int n) {
  for (int i = 0; i < n; ++i) {
    dst[2 * i] = hex_digit(src[i] >> 4);
    dst[2 * i + 1] = hex_digit(src[i] & 0x0f);
  }
  dst[n > 0 ? 2 * n : 0] = '\0';
}

char hex_digit(unsigned value) {
  if (value < 10) return static_cast<char>('0' + value);
  if (value < 16) return static_cast<char>('A' + value - 10);
  return '0';
}

uint8_t hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  return 255;
}

void bytes_to_hex_colon(const uint8_t* src, char* dst, int n) {
  char* out = dst;
  for (int i = 0; i < n; ++i) {
    if (i > 0) *out++ = ':';
    *out++ = hex_digit(src[i] >> 4);
    *out++ = hex_digit(src[i] & 0x0f);
  }
  *out = '\0';
}

void hex_to_bytes(const char* text, uint8_t* dst, int n) {
  if (n <= 0) return;
  std::memset(dst, 0, static_cast<size_t>(n));
  if (text == nullptr) return;
  size_t len = std::strlen(text);
  if (len == 0) return;
  // Walk from the last pair towards the start; `pos` is the index of the low
  // digit of the current byte, `index` the byte it lands in.
  size_t index = (len - 1) / 2;
  size_t pos = len - 1;
  while (true) {
    unsigned value;
    if (pos == 0) {
      value = hex_value(text[0]);  // lone leading digit of an odd-length text
    } else {
      value = 16u * hex_value(text[pos - 1]) + hex_value(text[pos]);
    }
    if (index < static_cast<size_t>(n)) dst[index] = static_cast<uint8_t>(value & 0xffu);
    if (pos < 2) break;
    pos -= 2;
    --index;
  }
}

int hex_pairs_to_bytes(uint8_t* dst, int n, const char* text) {
  if (dst == nullptr) return -1;
  if (text == nullptr) return 0;
  int written = 0;
  int pending = -1;  // value of a single digit waiting for its partner
  for (const char* p = text; *p != '\0' && written < n; ++p) {
    uint8_t v = hex_value(*p);
    if (v != 255) {
      if (pending < 0) {
        pending = v;
      } else {
        dst[written++] = static_cast<uint8_t>(pending * 16 + v);
        pending = -1;
      }
    } else if (pending >= 0) {
      dst[written++] = static_cast<uint8_t>(pending);
      pending = -1;
    }
  }
  return written;
}
