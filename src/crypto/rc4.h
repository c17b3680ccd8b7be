// RC4 in two forms over one 258-byte state.
//
// The standard stream form (rc4_crypt) carries i, j and the permutation from
// call to call; it deciphers the provisioning file and enciphers notification
// text. The per-packet form (rc4_packet_encrypt/decrypt) never permutes the
// keyed state: each call restarts i and j at 0 and feeds every ciphertext byte
// back into i, so one key schedule serves all packets of a peer session and
// packets stay independent. Input and output may be the same buffer in every
// function; nothing is allocated. The caller owns the state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

struct Rc4State {
  std::array<uint8_t, 256> s;  // the permutation S
  uint8_t i;
  uint8_t j;
};
static_assert(sizeof(Rc4State) == 258, "the RC4 state is 258 bytes: S, i, j");

// Key schedule; key_len must be at least 1. Sets i and j to 0.
void rc4_init(Rc4State& state, const uint8_t* key, size_t key_len);
// Standard RC4: XORs the keystream into len bytes, carrying the state over.
void rc4_crypt(Rc4State& state, const uint8_t* in, uint8_t* out, size_t len);
// Per-packet form. Only bytes i and j of the state are rewritten.
void rc4_packet_encrypt(Rc4State& state, const uint8_t* in, uint8_t* out, size_t len);
void rc4_packet_decrypt(Rc4State& state, const uint8_t* in, uint8_t* out, size_t len);
