// Wiping of key material.
//
// crypto_wipe clears a buffer with explicit_bzero, so the compiler cannot
// drop the clearing as a dead store when the buffer goes out of scope right
// after. Every function here that holds key-derived bytes on its stack
// (pads, inner digests, expanded keys) wipes them before it returns.
#pragma once

#include <cstddef>

void crypto_wipe(void* buf, size_t len);
