// MD5 and SHA-1 against the published suites, fed whole and in pieces.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "base/hex.h"
#include "crypto/md5.h"
#include "crypto/sha1.h"
#include "crypto/vector_file.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The two digests behind one face, so each feeding pattern is written once.
struct Md5 {
  using Context = Md5Context;
  static constexpr size_t kSize = kMd5DigestSize;
  static void init(Context& c) { md5_init(c); }
  static void update(Context& c, const uint8_t* p, size_t n) { md5_update(c, p, n); }
  static void finish(Context& c, uint8_t* out) { md5_final(c, out); }
};
struct Sha1 {
  using Context = Sha1Context;
  static constexpr size_t kSize = kSha1DigestSize;
  static void init(Context& c) { sha1_init(c); }
  static void update(Context& c, const uint8_t* p, size_t n) { sha1_update(c, p, n); }
  static void finish(Context& c, uint8_t* out) { sha1_final(out, c); }
};

// Feeds msg in pieces cut at the given split points (ascending).
template <typename Digest>
Bytes digest_pieces(const Bytes& msg, const std::vector<size_t>& cuts) {
  typename Digest::Context ctx;
  Digest::init(ctx);
  size_t from = 0;
  for (size_t cut : cuts) {
    Digest::update(ctx, msg.data() + from, cut - from);
    from = cut;
  }
  Digest::update(ctx, msg.data() + from, msg.size() - from);
  Bytes out(Digest::kSize);
  Digest::finish(ctx, out.data());
  return out;
}

template <typename Digest>
Bytes digest_of(const Bytes& msg) {
  return digest_pieces<Digest>(msg, {});
}

template <typename Digest>
Bytes byte_at_a_time(const Bytes& msg) {
  std::vector<size_t> cuts;
  for (size_t k = 1; k < msg.size(); ++k) cuts.push_back(k);
  return digest_pieces<Digest>(msg, cuts);
}

TEST(Md5Test, Rfc1321Suite) {
  std::vector<VectorRecord> records;
  std::string error;
  ASSERT_TRUE(read_vector_file("hashes/MD5/rfc-1321.txt", records, error)) << error;
  for (const VectorRecord& r : records) {
    SCOPED_TRACE("rfc-1321.txt line " + std::to_string(r.line));
    const Bytes msg = record_message(r);
    const Bytes expected = hex_bytes(r.get("MD"));
    ASSERT_EQ(expected.size(), kMd5DigestSize);
    EXPECT_EQ(digest_of<Md5>(msg), expected);
    EXPECT_EQ(byte_at_a_time<Md5>(msg), expected);
  }
}

TEST(Sha1Test, Fips180ShortAndLongMessages) {
  for (const char* file : {"hashes/SHA1/SHA1ShortMsg.rsp", "hashes/SHA1/SHA1LongMsg.rsp"}) {
    std::vector<VectorRecord> records;
    std::string error;
    ASSERT_TRUE(read_vector_file(file, records, error)) << error;
    for (const VectorRecord& r : records) {
      SCOPED_TRACE(std::string(file) + " line " + std::to_string(r.line));
      ASSERT_TRUE(r.has("Len") && r.has("Msg") && r.has("MD"));
      const Bytes msg = record_message(r);
      const Bytes expected = hex_bytes(r.get("MD"));
      ASSERT_EQ(expected.size(), kSha1DigestSize);
      EXPECT_EQ(digest_of<Sha1>(msg), expected);
      EXPECT_EQ(byte_at_a_time<Sha1>(msg), expected);
    }
  }
}

TEST(Sha1Test, SelfTestMessageInTwoUpdates) {
  const std::string text = "this is a test";
  const Bytes fill(1024, 0x03);
  Sha1Context ctx;
  sha1_init(ctx);
  sha1_update(ctx, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  sha1_update(ctx, fill.data(), fill.size());
  uint8_t digest[20];
  sha1_final(digest, ctx);
  char hex[41];
  bytes_to_hex(digest, hex, 20);
  EXPECT_STREQ(hex, "D29B143379C5F1E62CB89CE0B45246EE5CC4D3DA");
}

// Every two- and three-piece split of a message that spans three blocks and
// ends past the length field's position gives the one-update digest; this
// walks each carry path of the block buffer, including empty pieces.
TEST(DigestPiecewiseTest, EverySplitGivesTheSameDigest) {
  Bytes msg(150);
  for (size_t k = 0; k < msg.size(); ++k) msg[k] = static_cast<uint8_t>(k * 37 + 11);
  const Bytes md5_whole = digest_of<Md5>(msg);
  const Bytes sha1_whole = digest_of<Sha1>(msg);
  for (size_t a = 0; a <= msg.size(); ++a) {
    for (size_t b = a; b <= msg.size(); ++b) {
      ASSERT_EQ(digest_pieces<Md5>(msg, {a, b}), md5_whole) << "cuts " << a << "," << b;
      ASSERT_EQ(digest_pieces<Sha1>(msg, {a, b}), sha1_whole) << "cuts " << a << "," << b;
    }
  }
}

TEST(DigestCountTest, LowWordCarriesIntoHighWord) {
  const Bytes block(64, 0x5A);

  Md5Context md5;
  md5_init(md5);
  md5.count_lo = 0xFFFFFFC0u;  // 64 bytes short of the wrap, block buffer empty
  md5_update(md5, block.data(), block.size());
  EXPECT_EQ(md5.count_lo, 0u);
  EXPECT_EQ(md5.count_hi, 1u);

  Sha1Context sha;
  sha1_init(sha);
  sha.count_lo = 0xFFFFFE00u;  // 512 bits short of the wrap, block buffer empty
  sha1_update(sha, block.data(), block.size());
  EXPECT_EQ(sha.count_lo, 0u);
  EXPECT_EQ(sha.count_hi, 1u);
}

TEST(Sha1Test, FinalLeavesTheContextZeroed) {
  Sha1Context ctx;
  sha1_init(ctx);
  const Bytes msg(100, 0xC3);
  sha1_update(ctx, msg.data(), msg.size());
  uint8_t digest[20];
  sha1_final(digest, ctx);
  for (uint32_t w : ctx.state) EXPECT_EQ(w, 0u);
  EXPECT_EQ(ctx.count_lo, 0u);
  EXPECT_EQ(ctx.count_hi, 0u);
  for (uint8_t b : ctx.block) EXPECT_EQ(b, 0u);
}

}  // namespace
