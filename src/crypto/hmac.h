// HMAC (RFC 2104, block 64): staged HMAC-SHA1 and one-call HMAC-MD5.
//
// HMAC-SHA1 signs web API requests and checks and keys the provisioning
// file. Its key may arrive in several pieces; once the key outgrows the
// 64-byte block it is streamed into SHA-1 and replaced by the 20-byte digest.
// Calling order: hmac_sha1_begin, hmac_sha1_key (one or more times),
// hmac_sha1_end_key, hmac_sha1_start_data, hmac_sha1_data (any number of
// times), hmac_sha1_end. hmac_sha1_end wipes the context (pads, key and hash
// state); begin again before reuse. HMAC-MD5 derives the RC4 key of
// notification requests and wipes everything it held before returning.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "crypto/sha1.h"

struct HmacSha1Context {
  std::array<uint8_t, 64> inner_pad;  // 0x36 bytes XOR the key
  std::array<uint8_t, 64> outer_pad;  // 0x5C bytes XOR the key
  Sha1Context hash;                   // over-long key first, then inner and outer hash
  std::array<uint8_t, 64> key;        // key bytes collected so far, zero-filled
  uint32_t key_len;                   // bytes in key; 20 once the key has been hashed
  int32_t key_hashed;                 // 1 once the key exceeded 64 bytes
};

void hmac_sha1_begin(HmacSha1Context& ctx);
void hmac_sha1_key(HmacSha1Context& ctx, const uint8_t* key, size_t len);
void hmac_sha1_end_key(HmacSha1Context& ctx);
void hmac_sha1_start_data(HmacSha1Context& ctx);
void hmac_sha1_data(HmacSha1Context& ctx, const uint8_t* data, size_t len);
// The usual opening with a key in one piece: begin, key, end_key and
// start_data; hmac_sha1_data and hmac_sha1_end follow.
void hmac_sha1_start(HmacSha1Context& ctx, const uint8_t* key, size_t len);
// Writes the 20-byte tag into out, then wipes the context.
void hmac_sha1_end(uint8_t* out, HmacSha1Context& ctx);

// HMAC-MD5 of msg under key into out (16 bytes).
void hmac_md5(const uint8_t* key, size_t key_len, const uint8_t* msg, size_t msg_len, uint8_t* out);
