// Entry of the tavrinOstrad program.
#include <cstdio>

int main() {
  std::printf("tavrinOstrad\n");
  return 0;
}
