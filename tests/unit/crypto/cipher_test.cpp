// Cipher dispatch by session mode, with the packet state taken from a pool
// that the fixture creates and destroys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "crypto/cipher.h"
#include "crypto/reference_ciphers.h"
#include "crypto/xxtea.h"
#include "pool/pool.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t k = 0; k < n; ++k) b[k] = static_cast<uint8_t>(seed + 31 * k + (k >> 3));
  return b;
}

class CipherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture quiet;
    ASSERT_EQ(pool_create(), 0);
  }
  void TearDown() override {
    LogCapture quiet;
    pool_destroy();
  }

  static CipherContext context(CipherMode mode) {
    CipherContext ctx{};
    for (size_t k = 0; k < ctx.key.size(); ++k) ctx.key[k] = static_cast<uint8_t>(0xC0 + 3 * k);
    ctx.mode = mode;
    return ctx;
  }
};

TEST_F(CipherTest, PlainAndUnsupportedModesLeaveDataAlone) {
  struct Case {
    uint16_t mode;
    int len;
    int expected;
  };
  const Case cases[] = {{0, 0, 0}, {0, 14, 14}, {0, 1500, 1500}, {3, 14, 0},
                        {7, 14, 0}, {7, 16, 0},  {0xFFFF, 16, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + " length " + std::to_string(c.len));
    CipherContext ctx = context(static_cast<CipherMode>(c.mode));
    ASSERT_EQ(cipher_setup(ctx), 0);
    EXPECT_EQ(ctx.packet_state, nullptr);
    EXPECT_EQ(pool_blocks_out(), 0);
    const Bytes original = pattern(static_cast<size_t>(c.len) + 4, 1);
    Bytes buf = original;
    EXPECT_EQ(cipher_encrypt(ctx, buf.data(), c.len), c.expected);
    EXPECT_EQ(buf, original);
    EXPECT_EQ(cipher_decrypt(ctx, buf.data(), c.len), c.expected);
    EXPECT_EQ(buf, original);
  }
}

TEST_F(CipherTest, XxteaModeUsesTheContextKey) {
  CipherContext ctx = context(CipherMode::CIPHER_XXTEA);
  ASSERT_EQ(cipher_setup(ctx), 0);
  EXPECT_EQ(ctx.packet_state, nullptr);
  for (int len : {1, 14, 16, 1596}) {
    SCOPED_TRACE("length " + std::to_string(len));
    const Bytes plain = pattern(static_cast<size_t>(len) + 8, 2);  // room for L
    Bytes buf = plain;
    const int sent = cipher_encrypt(ctx, buf.data(), len);
    ASSERT_EQ(sent, len < 8 ? 8 : (len + 3) / 4 * 4);
    const Bytes block(plain.begin(), plain.begin() + sent);
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + sent), ref::xxtea(block, ctx.key.data(), true));
    ASSERT_EQ(cipher_decrypt(ctx, buf.data(), sent), sent);
    EXPECT_EQ(buf, plain);
  }
  Bytes odd = pattern(12, 3);
  const Bytes before = odd;
  EXPECT_EQ(cipher_decrypt(ctx, odd.data(), 10), 0);
  EXPECT_EQ(cipher_decrypt(ctx, odd.data(), 4), 0);
  EXPECT_EQ(odd, before);
}

TEST_F(CipherTest, Rc4ModeKeysOnePacketStateFromThePool) {
  CipherContext ctx = context(CipherMode::CIPHER_RC4);
  ASSERT_EQ(cipher_setup(ctx), 0);
  ASSERT_NE(ctx.packet_state, nullptr);
  EXPECT_EQ(pool_blocks_out(), 1);

  const ref::PacketRc4 reference(ctx.key.data(), ctx.key.size());
  for (int len : {0, 1, 14, 1596}) {
    SCOPED_TRACE("length " + std::to_string(len));
    const Bytes plain = pattern(static_cast<size_t>(len), 4);
    Bytes buf = plain;
    ASSERT_EQ(cipher_encrypt(ctx, buf.data(), len), len);
    EXPECT_EQ(buf, reference.run(plain, true));
    ASSERT_EQ(cipher_decrypt(ctx, buf.data(), len), len);
    EXPECT_EQ(buf, plain);
  }

  cipher_release(ctx);
  EXPECT_EQ(ctx.packet_state, nullptr);
  EXPECT_EQ(pool_blocks_out(), 0);
  cipher_release(ctx);  // a second release has nothing left to free
  EXPECT_EQ(pool_blocks_out(), 0);

  // Without its packet state the context drops datagrams instead of crashing.
  Bytes buf = pattern(14, 5);
  const Bytes before = buf;
  EXPECT_EQ(cipher_encrypt(ctx, buf.data(), 14), 0);
  EXPECT_EQ(cipher_decrypt(ctx, buf.data(), 14), 0);
  EXPECT_EQ(buf, before);
}

TEST_F(CipherTest, Rc4SetupReportsAnExhaustedPool) {
  std::vector<void*> taken;
  for (int32_t size : {65536, 4096, 256, 16, 1}) {
    while (void* p = pool_alloc("test", __LINE__, size)) taken.push_back(p);
  }
  CipherContext ctx = context(CipherMode::CIPHER_RC4);
  EXPECT_EQ(cipher_setup(ctx), -1);
  EXPECT_EQ(ctx.packet_state, nullptr);
  for (void* p : taken) pool_free(p);
  EXPECT_EQ(cipher_setup(ctx), 0);
  cipher_release(ctx);
}

TEST_F(CipherTest, NegativeLengthsAreRefused) {
  for (uint16_t mode : {0, 1, 2}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    CipherContext ctx = context(static_cast<CipherMode>(mode));
    ASSERT_EQ(cipher_setup(ctx), 0);
    uint8_t buf[16] = {};
    EXPECT_EQ(cipher_encrypt(ctx, buf, -1), 0);
    EXPECT_EQ(cipher_decrypt(ctx, buf, -1), 0);
    cipher_release(ctx);
  }
}

}  // namespace
