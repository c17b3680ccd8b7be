// Wiping of key material with the C library's explicit_bzero.
//
// explicit_bzero is a memset that the compiler must carry out even when the
// buffer dies right after; it runs at memset speed, where a loop of volatile
// byte stores cost a store (and, in the fuzz tree, a coverage hook) per byte.
#include "crypto/wipe.h"

#include <string.h>

void crypto_wipe(void* buf, size_t len) {
  if (buf != nullptr && len > 0) explicit_bzero(buf, len);
}
