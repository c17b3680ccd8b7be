// RC4: the standard stream against RFC 6229, the per-packet form against an
// independent implementation.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "crypto/rc4.h"
#include "crypto/reference_ciphers.h"
#include "crypto/vector_file.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t k = 0; k < n; ++k) b[k] = static_cast<uint8_t>(seed * 13 + k * k + 5);
  return b;
}

// The keystream is skipped to OFFSET in pieces of 13 bytes, so the test also
// shows that i, j and S carry over from call to call.
TEST(Rc4StreamTest, Rfc6229KeystreamAtOffsets) {
  const char* files[] = {"rfc-6229-40.txt",  "rfc-6229-56.txt",  "rfc-6229-64.txt",
                         "rfc-6229-80.txt",  "rfc-6229-128.txt", "rfc-6229-192.txt",
                         "rfc-6229-256.txt", "arc4.txt"};
  for (const char* file : files) {
    std::vector<VectorRecord> records;
    std::string error;
    ASSERT_TRUE(read_vector_file(std::string("ciphers/ARC4/") + file, records, error)) << error;
    for (const VectorRecord& r : records) {
      SCOPED_TRACE(std::string(file) + " line " + std::to_string(r.line));
      const Bytes key = hex_bytes(r.get("KEY"));
      const Bytes plain = hex_bytes(r.get("PLAINTEXT"));
      const Bytes expected = hex_bytes(r.get("CIPHERTEXT"));
      ASSERT_FALSE(key.empty());
      ASSERT_EQ(plain.size(), expected.size());
      Rc4State st;
      rc4_init(st, key.data(), key.size());
      size_t skip = std::stoul(r.get("OFFSET"));
      uint8_t scratch[13] = {};
      while (skip > 0) {
        const size_t n = std::min(skip, sizeof scratch);
        rc4_crypt(st, scratch, scratch, n);
        skip -= n;
      }
      Bytes out(plain.size());
      rc4_crypt(st, plain.data(), out.data(), plain.size());
      EXPECT_EQ(out, expected);
    }
  }
}

TEST(Rc4StreamTest, InitClearsIndexBytes) {
  Rc4State st;
  st.i = 0x77;
  st.j = 0x99;
  const uint8_t key[] = {0x01};
  rc4_init(st, key, sizeof key);
  EXPECT_EQ(st.i, 0);
  EXPECT_EQ(st.j, 0);
  Bytes seen(st.s.begin(), st.s.end());
  std::sort(seen.begin(), seen.end());
  for (int n = 0; n < 256; ++n) ASSERT_EQ(seen[static_cast<size_t>(n)], n);
}

TEST(Rc4PacketTest, MatchesIndependentImplementation) {
  const size_t key_lengths[] = {1, 5, 16, 20, 256};
  const size_t lengths[] = {0, 1, 2, 14, 255, 256, 257, 1500};
  for (size_t key_len : key_lengths) {
    const Bytes key = pattern(key_len, static_cast<uint8_t>(key_len));
    const ref::PacketRc4 reference(key.data(), key.size());
    Rc4State st;
    rc4_init(st, key.data(), key.size());
    const Rc4State keyed = st;
    for (size_t len : lengths) {
      SCOPED_TRACE("key " + std::to_string(key_len) + " length " + std::to_string(len));
      const Bytes plain = pattern(len, 200);
      const Bytes cipher = reference.run(plain, true);

      Bytes out(len);
      rc4_packet_encrypt(st, plain.data(), out.data(), len);
      EXPECT_EQ(out, cipher);
      // Same packet again with the same state: same ciphertext.
      rc4_packet_encrypt(st, plain.data(), out.data(), len);
      EXPECT_EQ(out, cipher);

      Bytes in_place = plain;
      rc4_packet_encrypt(st, in_place.data(), in_place.data(), len);
      EXPECT_EQ(in_place, cipher);
      rc4_packet_decrypt(st, in_place.data(), in_place.data(), len);
      EXPECT_EQ(in_place, plain);

      rc4_packet_decrypt(st, cipher.data(), out.data(), len);
      EXPECT_EQ(out, plain);
      EXPECT_EQ(reference.run(cipher, false), plain);
      // The permutation is never touched.
      EXPECT_EQ(st.s, keyed.s);
    }
  }
}

// Each packet starts from i = j = 0 whatever a previous call or a stranger
// left in the index bytes, so packets are independent.
TEST(Rc4PacketTest, IndexBytesAreScratch) {
  const Bytes key = pattern(16, 4);
  const Bytes plain = pattern(40, 8);
  Rc4State st;
  rc4_init(st, key.data(), key.size());
  Bytes first(plain.size()), second(plain.size());
  rc4_packet_encrypt(st, plain.data(), first.data(), plain.size());
  st.i = 0x5A;
  st.j = 0xA5;
  rc4_packet_encrypt(st, plain.data(), second.data(), plain.size());
  EXPECT_EQ(first, second);
}

TEST(Rc4PacketTest, DiffersFromTheStandardStream) {
  const std::string text = "this is a test";
  const Bytes key = text_bytes("QWERTYUIOPASDFGH");
  Rc4State packet, stream;
  rc4_init(packet, key.data(), key.size());
  rc4_init(stream, key.data(), key.size());
  Bytes a(text.size()), b(text.size());
  rc4_packet_encrypt(packet, reinterpret_cast<const uint8_t*>(text.data()), a.data(), text.size());
  rc4_crypt(stream, reinterpret_cast<const uint8_t*>(text.data()), b.data(), text.size());
  EXPECT_NE(a, b);
}

TEST(Rc4DeathTest, EmptyKeyIsAContractBreach) {
  Rc4State st;
  const uint8_t key[1] = {0};
  EXPECT_DEATH(rc4_init(st, key, 0), "rc4_init");
}

}  // namespace
