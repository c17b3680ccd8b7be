// XXTEA against the published reference routine, fixed results derived from
// it, the length rules, and buffers at every alignment.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/reference_ciphers.h"
#include "crypto/xxtea.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t k = 0; k < n; ++k) {
    x = x * 1103515245u + 12345u;
    b[k] = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

TEST(XxteaTest, FixedResults) {
  struct Case {
    const char* name;
    Bytes key;
    Bytes plain;
    const char* cipher_hex;
  };
  Bytes counting_key(16), counting_data(8);
  for (int k = 0; k < 16; ++k) counting_key[static_cast<size_t>(k)] = static_cast<uint8_t>(k);
  for (int k = 0; k < 8; ++k) counting_data[static_cast<size_t>(k)] = static_cast<uint8_t>(0x10 + k);
  const Case cases[] = {
      // The widely published all-zero vector: words 053704ab 575d8c80.
      {"zero key, zero block", Bytes(16, 0), Bytes(8, 0), "AB043705808C5D57"},
      {"counting key and block", counting_key, counting_data, "AD5B74F0779C2574"},
      {"all ones, three words", Bytes(16, 0xFF), Bytes(12, 0xFF), "AD896EB3B0708773C38A1593"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ref::upper_hex(ref::xxtea(c.plain, c.key.data(), true)), c.cipher_hex);
    Bytes buf = c.plain;
    ASSERT_EQ(xxtea_encrypt(buf.data(), static_cast<int>(buf.size()), c.key.data()),
              static_cast<int>(buf.size()));
    EXPECT_EQ(ref::upper_hex(buf), c.cipher_hex);
    ASSERT_EQ(xxtea_decrypt(buf.data(), static_cast<int>(buf.size()), c.key.data()),
              static_cast<int>(buf.size()));
    EXPECT_EQ(buf, c.plain);
  }
}

TEST(XxteaTest, MatchesReferenceAtManyLengths) {
  std::vector<size_t> lengths;
  for (size_t n = 8; n <= 80; n += 4) lengths.push_back(n);
  lengths.push_back(212);   // 53 words: the fewest cycles (6)
  lengths.push_back(1596);  // a full datagram behind its header word
  for (size_t len : lengths) {
    SCOPED_TRACE("length " + std::to_string(len));
    const Bytes key = pattern(16, static_cast<uint8_t>(len));
    const Bytes plain = pattern(len, static_cast<uint8_t>(len + 1));
    Bytes buf = plain;
    ASSERT_EQ(xxtea_encrypt(buf.data(), static_cast<int>(len), key.data()), static_cast<int>(len));
    EXPECT_EQ(buf, ref::xxtea(plain, key.data(), true));
    EXPECT_EQ(ref::xxtea(buf, key.data(), false), plain);
    ASSERT_EQ(xxtea_decrypt(buf.data(), static_cast<int>(len), key.data()), static_cast<int>(len));
    EXPECT_EQ(buf, plain);
  }
}

// Data lengths, the enciphered length, and what happens to the filler bytes
// between the two: they are enciphered as they lie, never cleared.
TEST(XxteaTest, EncipherLengthRules) {
  struct Case {
    int len;
    int expected;
  };
  const Case cases[] = {{1, 8},   {2, 8},   {3, 8},   {4, 8},   {5, 8},  {6, 8},
                        {7, 8},   {8, 8},   {9, 12},  {12, 12}, {13, 16}, {14, 16},
                        {15, 16}, {16, 16}, {17, 20}, {1593, 1596}};
  const Bytes key = pattern(16, 77);
  for (const Case& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.len));
    for (uint8_t filler : {uint8_t{0x00}, uint8_t{0xA5}}) {
      Bytes buf = pattern(static_cast<size_t>(c.len), 3);
      buf.resize(static_cast<size_t>(c.expected) + 8, filler);
      const Bytes before = buf;
      ASSERT_EQ(xxtea_encrypt(buf.data(), c.len, key.data()), c.expected);
      const Bytes block(before.begin(), before.begin() + c.expected);
      EXPECT_EQ(Bytes(buf.begin(), buf.begin() + c.expected), ref::xxtea(block, key.data(), true));
      // Nothing past L is written.
      EXPECT_EQ(Bytes(buf.begin() + c.expected, buf.end()),
                Bytes(before.begin() + c.expected, before.end()));
    }
  }
}

TEST(XxteaTest, FourteenBytesEncipherTheTwoFillerBytesAsTheyLie) {
  const Bytes key = pattern(16, 5);
  Bytes a = pattern(16, 9), b = a;
  b[14] ^= 0x01;  // only a filler byte differs
  ASSERT_EQ(xxtea_encrypt(a.data(), 14, key.data()), 16);
  ASSERT_EQ(xxtea_encrypt(b.data(), 14, key.data()), 16);
  EXPECT_NE(a, b);
  EXPECT_EQ(xxtea_decrypt(b.data(), 16, key.data()), 16);
  EXPECT_EQ(b[14], pattern(16, 9)[14] ^ 0x01);
}

// Lengths refused by either direction leave the buffer untouched. Above
// 65532 the enciphered length would not fit its 16 bits (65536 would wrap to
// 0 words), so such lengths are refused too.
TEST(XxteaTest, RefusedLengthsTouchNothing) {
  const Bytes key = pattern(16, 11);
  const Bytes original = pattern(65540, 12);
  struct Case {
    bool encipher;
    int len;
  };
  const Case refused[] = {{true, 0},   {true, -1},     {true, 65533}, {true, 65535},
                          {true, 70000}, {false, 0},   {false, 4},    {false, 6},
                          {false, 10}, {false, -8},    {false, 7},    {false, 18}};
  for (const Case& c : refused) {
    SCOPED_TRACE(std::string(c.encipher ? "encrypt " : "decrypt ") + std::to_string(c.len));
    Bytes buf = original;
    const int r = c.encipher ? xxtea_encrypt(buf.data(), c.len, key.data())
                             : xxtea_decrypt(buf.data(), c.len, key.data());
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(buf == original);
  }
}

TEST(XxteaTest, DecipherAcceptsMultiplesOfFourFromEight) {
  const Bytes key = pattern(16, 13);
  for (int len : {8, 12, 16, 20, 1596, 65532}) {
    SCOPED_TRACE("length " + std::to_string(len));
    const Bytes plain = pattern(static_cast<size_t>(len), 14);
    Bytes buf = plain;
    ASSERT_EQ(xxtea_encrypt(buf.data(), len, key.data()), len);
    ASSERT_EQ(xxtea_decrypt(buf.data(), len, key.data()), len);
    EXPECT_TRUE(buf == plain);
  }
}

// Data and key at every byte offset give the aligned results (on ARM an
// aligned-word cast would fault or misread here).
TEST(XxteaTest, UnalignedBuffersAndKeys) {
  const Bytes key = pattern(16, 21);
  const Bytes plain = pattern(36, 22);
  const Bytes expected = ref::xxtea(plain, key.data(), true);
  for (size_t offset = 0; offset < 4; ++offset) {
    SCOPED_TRACE("offset " + std::to_string(offset));
    std::vector<uint8_t> data_store(plain.size() + 8), key_store(16 + 8);
    std::memcpy(data_store.data() + offset, plain.data(), plain.size());
    std::memcpy(key_store.data() + 3 - offset, key.data(), 16);
    uint8_t* data = data_store.data() + offset;
    const uint8_t* k = key_store.data() + 3 - offset;
    ASSERT_EQ(xxtea_encrypt(data, 36, k), 36);
    EXPECT_EQ(Bytes(data, data + 36), expected);
    ASSERT_EQ(xxtea_decrypt(data, 36, k), 36);
    EXPECT_EQ(Bytes(data, data + 36), plain);
  }
}

}  // namespace
