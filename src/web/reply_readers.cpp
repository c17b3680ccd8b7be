// JSON member and XML element readers.
//
// json_value finds the first quoted occurrence of the name, wherever it is,
// and takes everything after the colon up to the next comma or closing brace
// with the double quotes removed. xml_value scans start tags, skips those
// with attributes and closing tags, and takes the text up to the next "<".
// Both read only up to the text's terminator.
#include "web/reply_readers.h"

#include <cctype>
#include <cstring>

namespace {
bool is_white(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
}  // namespace

int json_value(const char* text, const char* name, char* out, size_t out_size) {
  if (name == nullptr || out == nullptr || out_size == 0) return 0;
  out[0] = '\0';
  if (text == nullptr || name[0] == '\0') return 0;
  size_t name_len = std::strlen(name);

  const char* p = text;
  for (; *p != '\0'; ++p) {
    // p[1 + name_len] is read only after strncmp matched name_len characters,
    // so it is at worst the terminator.
    if (*p == '"' && std::strncmp(p + 1, name, name_len) == 0 && p[1 + name_len] == '"') break;
  }
  if (*p == '\0') return 0;
  p += name_len + 2;
  while (*p == ' ') ++p;
  if (*p != ':') return 0;
  ++p;
  while (*p == ' ') ++p;

  size_t stored = 0;
  bool any = false;
  for (; *p != '\0' && *p != ',' && *p != '}'; ++p) {
    any = true;
    if (*p == '"') continue;
    if (stored + 1 >= out_size) {
      out[0] = '\0';
      return 0;
    }
    out[stored++] = *p;
  }
  out[stored] = '\0';
  return any ? 1 : 0;
}

int xml_value(const char* text, const char* name, char* out, int size) {
  if (name == nullptr || out == nullptr || text == nullptr || size <= 0) return -1;
  size_t name_len = std::strlen(name);
  const char* p = text;
  while ((p = std::strchr(p, '<')) != nullptr) {
    ++p;
    const char* q = p;
    while (is_white(*q)) ++q;
    if (std::strncmp(q, name, name_len) != 0) continue;
    q += name_len;
    if (!is_white(*q) && *q != '>') continue;
    while (is_white(*q)) ++q;
    if (*q != '>') continue;
    ++q;
    int n = 0;
    while (n < size && q[n] != '\0' && q[n] != '<') {
      out[n] = q[n];
      ++n;
    }
    if (n < size) out[n] = '\0';
    if (n > 0) return n;
    p = q;  // empty element: go on with the next one
  }
  return 0;
}
