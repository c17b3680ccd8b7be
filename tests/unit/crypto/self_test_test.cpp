// The crypto self-test: its exact report on a sound build, and its stored
// constants checked against the independent cipher implementations.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/log.h"
#include "crypto/rc4.h"
#include "crypto/reference_ciphers.h"
#include "crypto/self_test.h"
#include "crypto/xxtea.h"

namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kText = {'t', 'h', 'i', 's', ' ', 'i', 's', ' ', 'a', ' ', 't', 'e', 's', 't'};
const uint8_t* test_key() { return reinterpret_cast<const uint8_t*>("QWERTYUIOPASDFGHJKLZXCVBNM1"); }

TEST(CryptoSelfTest, SoundBuildPassesWithTheExactReport) {
  LogCapture cap;
  EXPECT_EQ(crypto_self_test(), 0);
  EXPECT_EQ(cap.out,
            "Endian : Little\n"
            "SHA1 test:\n"
            "  passed.\n"
            "RC4 test:\n"
            "  passed\n"
            "XXTEA test:\n"
            "  passed.\n");
}

TEST(CryptoSelfTest, StoredRc4ConstantIsThePerPacketForm) {
  EXPECT_EQ(ref::upper_hex(ref::PacketRc4(test_key(), 16).run(kText, true)), kSelfTestRc4Hex);

  // The standard stream under the same key would fail the check.
  Rc4State st;
  rc4_init(st, test_key(), 16);
  Bytes stream(kText.size());
  rc4_crypt(st, kText.data(), stream.data(), kText.size());
  EXPECT_NE(ref::upper_hex(stream), kSelfTestRc4Hex);
}

TEST(CryptoSelfTest, StoredXxteaConstantBindsFillerAndByteOrder) {
  Bytes block(16, 0x03);
  std::memcpy(block.data(), kText.data(), kText.size());
  block[14] = 0x00;  // the text's terminator; byte 15 is a left-over 0x03
  EXPECT_EQ(ref::upper_hex(ref::xxtea(block, test_key(), true)), kSelfTestXxteaHex);

  // A zero-filled block would fail the check.
  Bytes zeroed(16, 0x00);
  std::memcpy(zeroed.data(), kText.data(), kText.size());
  ASSERT_EQ(xxtea_encrypt(zeroed.data(), 14, test_key()), 16);
  EXPECT_NE(ref::upper_hex(zeroed), kSelfTestXxteaHex);

  // So would words read big-endian: reverse each word in and out.
  auto swap_words = [](Bytes b) {
    for (size_t k = 0; k + 3 < b.size(); k += 4) {
      std::swap(b[k], b[k + 3]);
      std::swap(b[k + 1], b[k + 2]);
    }
    return b;
  };
  const Bytes key_bytes(test_key(), test_key() + 16);
  const Bytes big_endian =
      swap_words(ref::xxtea(swap_words(block), swap_words(key_bytes).data(), true));
  EXPECT_NE(ref::upper_hex(big_endian), kSelfTestXxteaHex);
}

}  // namespace
