// Hexadecimal conversions between bytes and text.
#include "core/hex.h"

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
