// RC4 key schedule, standard stream and the per-packet form.
//
// Index arithmetic is done in uint8_t, which is the mod 256 of the algorithm.
// The standard stream writes i and j back after each call; the per-packet
// walk starts from 0 every call, leaves S alone and only stores its final
// i and j, so a session's keyed state can be shared by all its packets.
// rc4_init stops the program on an empty key: that is a caller's bug, never
// outside input (every caller passes a fixed-size key).
#include "crypto/rc4.h"

#include <utility>

#include "base/check.h"

void rc4_init(Rc4State& state, const uint8_t* key, size_t key_len) {
  TAVRIN_CHECK(key != nullptr && key_len >= 1, "encryption", "rc4_init");
  for (size_t n = 0; n < 256; ++n) state.s[n] = static_cast<uint8_t>(n);
  uint8_t j = 0;
  for (size_t n = 0; n < 256; ++n) {
    j = static_cast<uint8_t>(j + state.s[n] + key[n % key_len]);
    std::swap(state.s[n], state.s[j]);
  }
  state.i = 0;
  state.j = 0;
}

void rc4_crypt(Rc4State& state, const uint8_t* in, uint8_t* out, size_t len) {
  uint8_t i = state.i;
  uint8_t j = state.j;
  for (size_t k = 0; k < len; ++k) {
    i = static_cast<uint8_t>(i + 1);
    j = static_cast<uint8_t>(j + state.s[i]);
    std::swap(state.s[i], state.s[j]);
    out[k] = static_cast<uint8_t>(in[k] ^ state.s[static_cast<uint8_t>(state.s[i] + state.s[j])]);
  }
  state.i = i;
  state.j = j;
}

// One walk for both directions: the feedback byte is the ciphertext, which is
// the output when enciphering and the input when deciphering. The input byte
// is read before the output byte is written, so in and out may coincide.
static void rc4_packet_walk(Rc4State& state, const uint8_t* in, uint8_t* out, size_t len,
                            bool encipher) {
  uint8_t i = 0;
  uint8_t j = 0;
  for (size_t k = 0; k < len; ++k) {
    i = static_cast<uint8_t>(i + 1);
    const uint8_t t = state.s[i];
    j = static_cast<uint8_t>(j + t);
    const uint8_t x = in[k];
    const uint8_t y = static_cast<uint8_t>(x ^ state.s[static_cast<uint8_t>(t + state.s[j])]);
    out[k] = y;
    i = static_cast<uint8_t>(i + (encipher ? y : x));
  }
  state.i = i;
  state.j = j;
}

void rc4_packet_encrypt(Rc4State& state, const uint8_t* in, uint8_t* out, size_t len) {
  rc4_packet_walk(state, in, out, len, true);
}

void rc4_packet_decrypt(Rc4State& state, const uint8_t* in, uint8_t* out, size_t len) {
  rc4_packet_walk(state, in, out, len, false);
}
