// The stop of a failed consistency check: flush what was logged, print the
// diagnostic on standard error and abort, so a core dump shows the state.
#include "base/check.h"

#include <cstdio>
#include <cstdlib>

void check_failed(const char* source, const char* operation, const char* condition) {
  std::fflush(stdout);
  std::fprintf(stderr, "consistency check failed: %s: %s: %s\n", source, operation, condition);
  std::fflush(stderr);
  std::abort();
}
