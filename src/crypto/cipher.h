// Cipher dispatch for peer sessions.
//
// A session's CipherContext names the cipher that the service assigned to it
// (CipherMode, taken from the grant as an unsigned 16-bit value, so it may hold
// values outside the enum) and its 16-byte key. Mode 2 needs a keyed RC4
// packet state: cipher_setup takes it from the pool once per session and
// cipher_release gives it back at close; the session owns it in between.
// Encipher and decipher work in place and allocate nothing. The caller's
// buffer must hold the enciphered length, which XXTEA may round up (see
// xxtea_encrypt).
#pragma once

#include <array>
#include <cstdint>

#include "crypto/rc4.h"

enum class CipherMode : uint16_t {
  CIPHER_NONE = 0,   // data passes unchanged
  CIPHER_XXTEA = 1,  // XXTEA with the 16-byte key
  CIPHER_RC4 = 2,    // per-packet RC4, keyed once with the 16-byte key
};

struct CipherContext {
  std::array<uint8_t, 16> key;  // first 16 bytes of the session token
  CipherMode mode;
  Rc4State* packet_state;       // pool block, mode 2 only; null otherwise
};

// 0 on success, -1 when the packet state cannot be allocated (packet_state
// then stays null). Does nothing for modes other than 2.
int cipher_setup(CipherContext& ctx);
// Wipes and releases the packet state, if any, and clears the pointer.
void cipher_release(CipherContext& ctx);
// The length to send (XXTEA may make it longer), or 0 when the mode is
// unsupported, the length is negative or XXTEA refuses it.
int cipher_encrypt(CipherContext& ctx, uint8_t* buf, int len);
// The length (unchanged), or 0 when the mode is unsupported or XXTEA refuses
// the length; 0 means the datagram is dropped.
int cipher_decrypt(CipherContext& ctx, uint8_t* buf, int len);
