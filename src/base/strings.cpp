// String utilities: bounded copy, trimming, replacement, UTF-16LE widening.
//
// text_copy and trim_spaces work in place on caller buffers. replace_all is
// the one allocating helper here: it first collects the offsets of every
// match, then sizes and builds the result in a single system-heap block that
// the caller frees; lengths are checked for overflow so a huge result fails
// cleanly instead of wrapping. ascii_to_utf16le writes no terminator: the
// caller hands it a zero-filled buffer.
#include "base/strings.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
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

namespace {
// The offset table of replace_all grows by 16 entries the first time and by
// twice the previous step each time after, the step capped at 2^20 entries.
constexpr size_t kOffsetFirstStep = 16;
constexpr size_t kOffsetMaxStep = size_t{1} << 20;
}  // namespace

char* replace_all(const char* src, const char* pattern, const char* replacement) {
  if (src == nullptr || pattern == nullptr || replacement == nullptr) return nullptr;
  if (src[0] == '\0' || pattern[0] == '\0') return nullptr;

  const size_t src_len = std::strlen(src);
  const size_t pat_len = std::strlen(pattern);
  const size_t rep_len = std::strlen(replacement);

  size_t* offsets = nullptr;
  size_t count = 0;
  size_t capacity = 0;
  size_t step = kOffsetFirstStep;
  for (const char* hit = std::strstr(src, pattern); hit != nullptr;
       hit = std::strstr(hit + pat_len, pattern)) {
    if (count == capacity) {
      if (capacity > SIZE_MAX / sizeof(size_t) - step) {
        std::free(offsets);
        return nullptr;
      }
      size_t* grown =
          static_cast<size_t*>(std::realloc(offsets, (capacity + step) * sizeof(size_t)));
      if (grown == nullptr) {
        std::free(offsets);
        return nullptr;
      }
      offsets = grown;
      capacity += step;
      if (step < kOffsetMaxStep) step *= 2;
    }
    offsets[count++] = static_cast<size_t>(hit - src);
  }

  // Final length: src_len + count * (rep_len - pat_len), checked for overflow.
  size_t result_len = src_len;
  if (rep_len >= pat_len) {
    size_t extra = rep_len - pat_len;
    if (extra != 0 && count > (SIZE_MAX - 1 - src_len) / extra) {
      std::free(offsets);
      return nullptr;
    }
    result_len += count * extra;
  } else {
    result_len -= count * (pat_len - rep_len);
  }

  char* result = static_cast<char*>(std::malloc(result_len + 1));
  if (result == nullptr) {
    std::free(offsets);
    return nullptr;
  }
  char* out = result;
  size_t from = 0;
  for (size_t i = 0; i < count; ++i) {
    std::memcpy(out, src + from, offsets[i] - from);
    out += offsets[i] - from;
    std::memcpy(out, replacement, rep_len);
    out += rep_len;
    from = offsets[i] + pat_len;
  }
  std::memcpy(out, src + from, src_len - from);
  out += src_len - from;
  *out = '\0';
  std::free(offsets);
  return result;
}

char* ascii_to_utf16le(char* dst, const char* text) {
  char* out = dst + std::strlen(dst);
  if (text == nullptr) return out;
  for (const char* p = text; *p != '\0'; ++p) {
    *out++ = *p;
    *out++ = '\0';
  }
  return out;
}

char* ascii_to_utf16le(char* dst, size_t dst_size, const char* text) {
  const char* zero = static_cast<const char*>(std::memchr(dst, 0, dst_size));
  if (zero == nullptr) return dst + dst_size;
  size_t pos = static_cast<size_t>(zero - dst);
  if (text != nullptr) {
    for (const char* p = text; *p != '\0' && dst_size - pos >= 2; ++p) {
      dst[pos++] = *p;
      dst[pos++] = '\0';
    }
  }
  return dst + pos;
}

void mask_credential(char* dst, size_t size, const char* text) {
  char head[5] = {};
  text_copy(head, sizeof(head), text);
  std::snprintf(dst, size, "%s...", head);
}
