// HMAC-SHA1 in stages and HMAC-MD5 in one call.
//
// Key bytes are collected in the context until they outgrow the 64-byte
// block; from then on they stream into SHA-1 and the digest becomes the key.
// Pads, inner digests and hashed keys are key material: every local copy is
// wiped with crypto_wipe before the function returns, and hmac_sha1_end
// wipes the caller's context.
#include "crypto/hmac.h"

#include <cstring>

#include "crypto/md5.h"
#include "crypto/wipe.h"

void hmac_sha1_begin(HmacSha1Context& ctx) {
  ctx.key.fill(0);
  ctx.inner_pad.fill(0x36);
  ctx.outer_pad.fill(0x5C);
  ctx.key_len = 0;
  ctx.key_hashed = 0;
}

void hmac_sha1_key(HmacSha1Context& ctx, const uint8_t* key, size_t len) {
  if (len == 0) return;
  if (ctx.key_hashed != 0) {
    sha1_update(ctx.hash, key, len);
    return;
  }
  if (ctx.key_len + len <= ctx.key.size()) {
    std::memcpy(ctx.key.data() + ctx.key_len, key, len);
    ctx.key_len += static_cast<uint32_t>(len);
    return;
  }
  ctx.key_hashed = 1;
  sha1_init(ctx.hash);
  if (ctx.key_len > 0) sha1_update(ctx.hash, ctx.key.data(), ctx.key_len);
  sha1_update(ctx.hash, key, len);
  ctx.key_len = kSha1DigestSize;
}

void hmac_sha1_end_key(HmacSha1Context& ctx) {
  if (ctx.key_hashed != 0) {
    ctx.key.fill(0);
    sha1_final(ctx.key.data(), ctx.hash);
  }
  std::memset(ctx.key.data() + ctx.key_len, 0, ctx.key.size() - ctx.key_len);
  for (uint32_t k = 0; k < ctx.key_len; ++k) {
    ctx.inner_pad[k] ^= ctx.key[k];
    ctx.outer_pad[k] ^= ctx.key[k];
  }
}

void hmac_sha1_start_data(HmacSha1Context& ctx) {
  sha1_init(ctx.hash);
  sha1_update(ctx.hash, ctx.inner_pad.data(), ctx.inner_pad.size());
}

void hmac_sha1_start(HmacSha1Context& ctx, const uint8_t* key, size_t len) {
  hmac_sha1_begin(ctx);
  hmac_sha1_key(ctx, key, len);
  hmac_sha1_end_key(ctx);
  hmac_sha1_start_data(ctx);
}

void hmac_sha1_data(HmacSha1Context& ctx, const uint8_t* data, size_t len) {
  sha1_update(ctx.hash, data, len);
}

void hmac_sha1_end(uint8_t* out, HmacSha1Context& ctx) {
  uint8_t inner[kSha1DigestSize];
  sha1_final(inner, ctx.hash);
  sha1_init(ctx.hash);
  sha1_update(ctx.hash, ctx.outer_pad.data(), ctx.outer_pad.size());
  sha1_update(ctx.hash, inner, sizeof inner);
  sha1_final(out, ctx.hash);
  crypto_wipe(inner, sizeof inner);
  crypto_wipe(&ctx, sizeof ctx);
}

void hmac_md5(const uint8_t* key, size_t key_len, const uint8_t* msg, size_t msg_len, uint8_t* out) {
  uint8_t inner_pad[64];
  uint8_t outer_pad[64];
  uint8_t hashed_key[kMd5DigestSize];
  uint8_t inner[kMd5DigestSize];
  Md5Context ctx;

  std::memset(inner_pad, 0x36, sizeof inner_pad);
  std::memset(outer_pad, 0x5C, sizeof outer_pad);
  if (key_len > sizeof inner_pad) {
    md5_init(ctx);
    md5_update(ctx, key, key_len);
    md5_final(ctx, hashed_key);
    key = hashed_key;
    key_len = sizeof hashed_key;
  }
  for (size_t k = 0; k < key_len; ++k) {
    inner_pad[k] ^= key[k];
    outer_pad[k] ^= key[k];
  }

  md5_init(ctx);
  md5_update(ctx, inner_pad, sizeof inner_pad);
  md5_update(ctx, msg, msg_len);
  md5_final(ctx, inner);

  md5_init(ctx);
  md5_update(ctx, outer_pad, sizeof outer_pad);
  md5_update(ctx, inner, sizeof inner);
  md5_final(ctx, out);

  crypto_wipe(inner_pad, sizeof inner_pad);
  crypto_wipe(outer_pad, sizeof outer_pad);
  crypto_wipe(hashed_key, sizeof hashed_key);
  crypto_wipe(inner, sizeof inner);
  crypto_wipe(&ctx, sizeof ctx);
}
