// UID text: the usual colon form and the lenient parser.
//
// UID_Extract works on a private 64-byte copy of its input (at most 63
// characters), so a long or unterminated-looking text is never read past
// that. Token values follow strtol base-16 rules with the range of a 32-bit
// long, as on the boards the daemon runs on, and keep their low 8 bits; the
// result is therefore the same on every host the code is built for.
#include "base/uid.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/strings.h"

namespace {

constexpr size_t kUidCopySize = 64;  // 63 characters and the terminator

bool is_delimiter(char c, bool line_feed_too) {
  return c == ':' || c == ' ' || (line_feed_too && c == '\n');
}

// strtol(token, nullptr, 16) as a 32-bit long would give it: overflow
// saturates at the 32-bit limits before the low byte is taken.
uint8_t token_byte(const char* token) {
  long long v = std::strtoll(token, nullptr, 16);
  if (v > INT32_MAX) v = INT32_MAX;
  if (v < INT32_MIN) v = INT32_MIN;
  return static_cast<uint8_t>(static_cast<uint32_t>(static_cast<int32_t>(v)) & 0xffu);
}

}  // namespace

void uid_format(char* dst, const uint8_t* uid) {
  std::snprintf(dst, kUidTextSize, "%.2x:%.2x:%.2x:%.2x:%.2x:%.2x:%.2x:%.2x", uid[0], uid[1],
                uid[2], uid[3], uid[4], uid[5], uid[6], uid[7]);
}

bool uid_is_zero(const uint8_t* uid) {
  for (int i = 0; i < kUidSize; ++i) {
    if (uid[i] != 0) return false;
  }
  return true;
}

void UID_Extract(uint8_t* uid, const char* uid_ascii) {
  if (uid == nullptr || uid_ascii == nullptr) return;
  char copy[kUidCopySize];
  text_copy(copy, sizeof copy, uid_ascii);

  char* p = copy;
  while (*p == '\n' || *p == '\r' || *p == ' ') ++p;

  // Tokens as strtok makes them: runs of delimiters separate, empty tokens
  // do not exist. The first token ends only at a colon or a space.
  int count = 0;
  bool line_feed_too = false;
  while (count < kUidSize) {
    while (*p != '\0' && is_delimiter(*p, line_feed_too)) ++p;
    if (*p == '\0') break;
    char* start = p;
    while (*p != '\0' && !is_delimiter(*p, line_feed_too)) ++p;
    char saved = *p;
    *p = '\0';
    uid[count++] = token_byte(start);
    *p = saved;
    if (*p != '\0') ++p;
    line_feed_too = true;
  }
}
