// XXTEA (Corrected Block TEA) over byte buffers, in place.
//
// Key and data are read as 32-bit words in little-endian byte order through
// explicit byte conversion, so buffers need no alignment and the results are
// the same on every host. The service codec calls these directly with its
// service key; peer sessions of cipher mode 1 reach them through the cipher
// dispatch. Nothing is allocated and the key is read on every call.
//
// Enciphered lengths are held in 16 bits: a length whose rounded-up size
// does not fit (above 65532) is refused with 0, like a negative one.
#pragma once

#include <cstdint>

inline constexpr int kXxteaMaxLength = 65532;  // bytes; largest length whose L fits 16 bits

// Enciphers len bytes of buf with the 16-byte key and returns L: len raised to
// 8 and then to a multiple of 4. The caller's buffer must hold L bytes; bytes
// between len and L are enciphered as they lie (not cleared). Returns 0 and
// touches nothing for len 0, a negative len or len above kXxteaMaxLength.
int xxtea_encrypt(uint8_t* buf, int len, const uint8_t* key);

// Deciphers len bytes in place and returns len, or 0 (buffer untouched) when
// len is below 8 or not a multiple of 4. The plaintext length is not restored.
int xxtea_decrypt(uint8_t* buf, int len, const uint8_t* key);
