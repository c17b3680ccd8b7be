// The line reader of the configuration and provisioning files (and of the
// console): one line at a time, comment lines skipped, line ends cut.
#pragma once

#include <cstdio>

constexpr int kConfigLineSize = 1020;  // bytes of the line buffer

// Reads the next line whose first character is not "#" into buffer (at most
// size - 1 characters), cut at its first LF and first CR: 1, or 0 at end of
// file.
int config_read_line(FILE* file, char* buffer, int size);
