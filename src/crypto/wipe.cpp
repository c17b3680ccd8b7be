// Wiping of key material through volatile stores.
//
// Each byte is written through a volatile pointer, which the compiler must
// carry out even when the buffer dies right after; this is slower than
// memset but runs only over a few hundred bytes per call.
#include "crypto/wipe.h"

#include <cstdint>

void crypto_wipe(void* buf, size_t len) {
  volatile uint8_t* p = static_cast<volatile uint8_t*>(buf);
  for (size_t k = 0; k < len; ++k) p[k] = 0;
}
