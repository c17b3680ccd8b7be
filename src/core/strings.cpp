// String utilities: bounded copy, trimming, replacement, UTF-16LE widening.
#include "core/strings.h"

#include <cstring>

size_t text_copy(char* dst, size_t size, const char* src) {
  if (size == 0) return 0;
  size_t n = 0;
  if (src != nullptr) {
    while (n + 1 < size && src[n] != '\0') {
      dst[n] = src[n];
      ++n;
    }
  }
  dst[n] = '\0';
  return n;
}

namespace {
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
}  // namespace

void trim_spaces(char* s) {
  if (s == nullptr) return;
  size_t len = std::strlen(s);
  while (len > 0 && is_blank(s[len - 1])) s[--len] = '\0';
  size_t start = 0;
  while (start < len && is_blank(s[start])) ++start;
  if (start > 0) std::memmove(s, s + start, len - start + 1);
}
