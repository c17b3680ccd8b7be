// Decimal and dotted-address readers shared by the command line and the
// configuration readers.
#include "base/numbers.h"

#include <cstring>

int32_t decimal_value(const char* text) {
  if (text == nullptr) return 0;
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  uint32_t value = 0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10u + static_cast<uint32_t>(*p - '0');
    ++p;
  }
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

void ipv4_from_dotted(uint32_t& address, const char* text) {
  uint8_t bytes[4];
  std::memcpy(bytes, &address, 4);
  const char* p = text == nullptr ? "" : text;
  for (int part = 0; part < 4; ++part) {
    const char* end = p;
    while (*end != '\0' && *end != '.') ++end;
    // decimal_value stops at the dot itself.
    if (end != p) bytes[part] = static_cast<uint8_t>(decimal_value(p));
    if (*end == '\0') break;
    p = end + 1;
  }
  std::memcpy(&address, bytes, 4);
}

void ipv4_bytes(uint32_t address, uint8_t out[4]) { std::memcpy(out, &address, 4); }
