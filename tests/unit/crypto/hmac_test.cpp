// HMAC-SHA1 (staged) and HMAC-MD5 against RFC 2202 and against HMAC built
// by hand from the digests, for the key-length boundaries of the block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/hmac.h"
#include "crypto/md5.h"
#include "crypto/sha1.h"
#include "crypto/vector_file.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Staged HMAC-SHA1 with the key and the data cut into the given pieces.
Bytes hmac_sha1_pieces(const std::vector<Bytes>& key_pieces, const std::vector<Bytes>& data_pieces) {
  HmacSha1Context ctx;
  hmac_sha1_begin(ctx);
  for (const Bytes& k : key_pieces) hmac_sha1_key(ctx, k.data(), k.size());
  hmac_sha1_end_key(ctx);
  hmac_sha1_start_data(ctx);
  for (const Bytes& d : data_pieces) hmac_sha1_data(ctx, d.data(), d.size());
  Bytes out(kSha1DigestSize);
  hmac_sha1_end(out.data(), ctx);
  return out;
}

// The one-piece opening (hmac_sha1_start); the vectors check it beside the
// staged form.
Bytes hmac_sha1_once(const Bytes& key, const Bytes& msg) {
  HmacSha1Context ctx;
  hmac_sha1_start(ctx, key.data(), key.size());
  hmac_sha1_data(ctx, msg.data(), msg.size());
  Bytes out(kSha1DigestSize);
  hmac_sha1_end(out.data(), ctx);
  return out;
}

std::vector<Bytes> single_bytes(const Bytes& b) {
  std::vector<Bytes> out;
  for (uint8_t c : b) out.push_back(Bytes{c});
  return out;
}

Bytes hmac_md5_once(const Bytes& key, const Bytes& msg) {
  Bytes out(kMd5DigestSize);
  hmac_md5(key.data(), key.size(), msg.data(), msg.size(), out.data());
  return out;
}

Bytes sha1_concat(const Bytes& a, const Bytes& b) {
  Sha1Context ctx;
  sha1_init(ctx);
  sha1_update(ctx, a.data(), a.size());
  sha1_update(ctx, b.data(), b.size());
  Bytes out(20);
  sha1_final(out.data(), ctx);
  return out;
}

Bytes md5_concat(const Bytes& a, const Bytes& b) {
  Md5Context ctx;
  md5_init(ctx);
  md5_update(ctx, a.data(), a.size());
  md5_update(ctx, b.data(), b.size());
  Bytes out(16);
  md5_final(ctx, out.data());
  return out;
}

// H((K ^ opad) || H((K ^ ipad) || m)) with the block key K taken exactly as
// given (at most 64 bytes, zero-padded): no key hashing.
template <typename Hash>
Bytes hmac_by_hand(Hash hash, const Bytes& block_key, const Bytes& msg) {
  Bytes ipad(64, 0x36), opad(64, 0x5C);
  for (size_t k = 0; k < block_key.size(); ++k) {
    ipad[k] ^= block_key[k];
    opad[k] ^= block_key[k];
  }
  return hash(opad, hash(ipad, msg));
}

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t k = 0; k < n; ++k) b[k] = static_cast<uint8_t>(seed + 7 * k);
  return b;
}

TEST(HmacTest, Rfc2202Sha1) {
  std::vector<VectorRecord> records;
  std::string error;
  ASSERT_TRUE(read_vector_file("HMAC/rfc-2202-sha1.txt", records, error)) << error;
  for (const VectorRecord& r : records) {
    SCOPED_TRACE("rfc-2202-sha1.txt line " + std::to_string(r.line));
    const Bytes key = hex_bytes(r.get("Key"));
    const Bytes msg = hex_bytes(r.get("Msg"));
    const Bytes expected = hex_bytes(r.get("MD"));
    ASSERT_EQ(expected.size(), 20u);
    EXPECT_EQ(hmac_sha1_once(key, msg), expected);
    EXPECT_EQ(hmac_sha1_pieces(single_bytes(key), single_bytes(msg)), expected);
  }
}

TEST(HmacTest, Rfc2202Md5) {
  std::vector<VectorRecord> records;
  std::string error;
  ASSERT_TRUE(read_vector_file("HMAC/rfc-2202-md5.txt", records, error)) << error;
  for (const VectorRecord& r : records) {
    SCOPED_TRACE("rfc-2202-md5.txt line " + std::to_string(r.line));
    const Bytes expected = hex_bytes(r.get("MD"));
    ASSERT_EQ(expected.size(), 16u);
    EXPECT_EQ(hmac_md5_once(hex_bytes(r.get("Key")), hex_bytes(r.get("Msg"))), expected);
  }
}

TEST(HmacTest, Sha1KeyOfOneBlockIsUsedUnchanged) {
  const Bytes key = pattern(64, 1);
  const Bytes msg = text_bytes("sixty-four byte key");
  const Bytes tag = hmac_sha1_once(key, msg);
  EXPECT_EQ(tag, hmac_by_hand(sha1_concat, key, msg));
  EXPECT_NE(tag, hmac_by_hand(sha1_concat, sha1_concat(key, {}), msg));
  // Held key bytes plus a last piece that just fills the block: still unhashed.
  EXPECT_EQ(hmac_sha1_pieces({Bytes(key.begin(), key.begin() + 63), Bytes{key[63]}}, {msg}), tag);
}

TEST(HmacTest, Sha1KeyLongerThanOneBlockIsHashed) {
  const Bytes key = pattern(65, 3);
  const Bytes msg = text_bytes("sixty-five byte key");
  const Bytes expected = hmac_by_hand(sha1_concat, sha1_concat(key, {}), msg);
  std::vector<size_t> every_byte;
  for (size_t k = 1; k < key.size(); ++k) every_byte.push_back(k);
  struct Split {
    const char* name;
    std::vector<size_t> cuts;
  };
  const Split splits[] = {{"one call", {}}, {"40+25", {40}}, {"64+1", {64}},
                          {"1+64", {1}},    {"0+65", {0}},   {"byte by byte", every_byte}};
  for (const Split& s : splits) {
    SCOPED_TRACE(s.name);
    std::vector<Bytes> pieces;
    size_t from = 0;
    for (size_t cut : s.cuts) {
      pieces.push_back(Bytes(key.begin() + from, key.begin() + cut));
      from = cut;
    }
    pieces.push_back(Bytes(key.begin() + from, key.end()));
    EXPECT_EQ(hmac_sha1_pieces(pieces, {msg}), expected);
  }
}

TEST(HmacTest, EmptyKeyGivesTheStandardTag) {
  const Bytes none;
  // No key call at all, and a key call of length 0.
  EXPECT_EQ(hmac_sha1_pieces({}, {none}), hex_bytes("fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"));
  EXPECT_EQ(hmac_sha1_pieces({none}, {}), hex_bytes("fbdb1d1b18aa6c08324b7d64b71fb76370690e1d"));
  EXPECT_EQ(hmac_md5_once(none, none), hex_bytes("74e6f7298a9c2d168935f58c001bad88"));
  const Bytes msg = text_bytes("message under an empty key");
  EXPECT_EQ(hmac_sha1_pieces({}, {msg}), hmac_by_hand(sha1_concat, none, msg));
}

TEST(HmacTest, Md5KeyBoundaryAtOneBlock) {
  const Bytes msg = text_bytes("block boundary");
  const Bytes key64 = pattern(64, 9);
  EXPECT_EQ(hmac_md5_once(key64, msg), hmac_by_hand(md5_concat, key64, msg));
  const Bytes key65 = pattern(65, 9);
  EXPECT_EQ(hmac_md5_once(key65, msg), hmac_by_hand(md5_concat, md5_concat(key65, {}), msg));
}

TEST(HmacTest, Sha1EndWipesTheContext) {
  HmacSha1Context ctx;
  hmac_sha1_begin(ctx);
  const Bytes key = pattern(20, 5);
  hmac_sha1_key(ctx, key.data(), key.size());
  hmac_sha1_end_key(ctx);
  hmac_sha1_start_data(ctx);
  hmac_sha1_data(ctx, key.data(), key.size());
  uint8_t tag[20];
  hmac_sha1_end(tag, ctx);
  for (uint8_t b : ctx.inner_pad) EXPECT_EQ(b, 0);
  for (uint8_t b : ctx.outer_pad) EXPECT_EQ(b, 0);
  for (uint8_t b : ctx.key) EXPECT_EQ(b, 0);
  for (uint32_t w : ctx.hash.state) EXPECT_EQ(w, 0u);
  EXPECT_EQ(ctx.key_len, 0u);
}

}  // namespace
