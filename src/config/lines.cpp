// The line reader both configuration readers share.
#include "config/lines.h"

#include <cstring>

int config_read_line(FILE* file, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  buffer[0] = '\0';
  // fgets with room for no character would return the same empty line for ever.
  if (file == nullptr || size < 2) return 0;
  while (std::fgets(buffer, size, file) != nullptr) {
    if (buffer[0] == '#') continue;
    buffer[std::strcspn(buffer, "\n")] = '\0';
    buffer[std::strcspn(buffer, "\r")] = '\0';
    return 1;
  }
  buffer[0] = '\0';
  return 0;
}
