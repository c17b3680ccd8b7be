// Short, stable labels for parameterised cases, so the names that CTest
// lists do not carry raw object bytes (which would include pointers).
#pragma once

#include <ostream>
#include <string>

namespace tavrin_test {

// The text with everything but letters, digits, ':' and '-' shown as '_'.
inline std::string case_label(const char* text) {
  if (text == nullptr) return "null";
  std::string out = "'";
  for (const char* p = text; *p != '\0' && out.size() < 40; ++p) {
    char c = *p;
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == ':' || c == '-';
    out += keep ? c : '_';
  }
  return out + "'";
}

}  // namespace tavrin_test
