// URL encoding and base64, with a bit-by-bit reference encoder for the
// lengths 0 to 64.
#include "web/encoding.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

std::string take(char* text) {
  std::string s = text != nullptr ? text : "<null>";
  std::free(text);
  return s;
}

TEST(UrlEncodeTest, Table) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"a b/c=d", "a+b%2fc%3dd"},
      {"AZaz09-._~", "AZaz09-._~"},
      {"&?%+:\"", "%26%3f%25%2b%3a%22"},
      {"\x01\x7f\x80\xff", "%01%7f%80%ff"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(take(url_encode(c.in)), c.out) << c.in;
  EXPECT_EQ(url_encode(nullptr), nullptr);
}

std::string reference_base64(const std::vector<uint8_t>& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t bits = in.size() * 8;
  for (size_t pos = 0; pos < bits; pos += 6) {
    int v = 0;
    for (size_t b = pos; b < pos + 6; ++b) {
      int bit = b < bits ? (in[b / 8] >> (7 - b % 8)) & 1 : 0;
      v = v * 2 + bit;
    }
    out += abc[v];
  }
  while (out.size() % 4 != 0) out += '=';
  return out;
}

TEST(Base64Test, EncodeKnownTexts) {
  EXPECT_EQ(take(base64_encode("abc", 3)), "YWJj");
  EXPECT_EQ(take(base64_encode("a", 1)), "YQ==");
  EXPECT_EQ(take(base64_encode("ab", 2)), "YWI=");
  EXPECT_EQ(take(base64_encode("abc", 0)), "YWJj");  // 0: text length
  EXPECT_EQ(take(base64_encode("", 0)), "");
  EXPECT_EQ(base64_encode(nullptr, 3), nullptr);
}

// Every length 0..64 against the reference, and back. A final group of two
// characters decodes to two bytes, so lengths 3k + 1 come back with one extra
// zero byte.
TEST(Base64Test, EveryLengthAgainstReferenceAndBack) {
  uint32_t seed = 12345;
  for (size_t n = 0; n <= 64; ++n) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> data(n);
    for (auto& b : data) {
      seed = seed * 1103515245u + 12345u;
      b = static_cast<uint8_t>(seed >> 16);
    }
    const std::string expected = reference_base64(data);
    std::string got;
    if (n == 0) {
      got = take(base64_encode("", 0));
    } else {
      got = take(base64_encode(data.data(), n));
    }
    ASSERT_EQ(got, expected);

    std::vector<uint8_t> back(got.size() * 3 / 4 + 2, 0xEE);
    int count = base64_decode(back.data(), got.c_str());
    size_t want = n + (n % 3 == 1 ? 1 : 0);
    ASSERT_EQ(count, int(want));
    if (n > 0) {
      EXPECT_EQ(std::memcmp(back.data(), data.data(), n), 0);
    }
    if (n % 3 == 1) {
      EXPECT_EQ(back[n], 0);
    }
    EXPECT_EQ(back[want], 0);  // terminator
  }
}

TEST(Base64Test, DecodeTable) {
  struct Case {
    const char* in;
    int count;
    std::vector<uint8_t> bytes;
  };
  const Case cases[] = {
      {"YWJj", 3, {'a', 'b', 'c'}},
      {"YQ==", 2, {0x61, 0x00}},
      {"YR==", 2, {0x61, 0x10}},  // low bits of the second character kept
      {"YWI=", 2, {'a', 'b'}},
      {"YWJ\nj", 3, {'a', 'b', 'c'}},
      {"Y W\r\nJ*j", 3, {'a', 'b', 'c'}},
      {"YWJj=YWJj", 3, {'a', 'b', 'c'}},  // the first "=" ends the text
      {"Y", 1, {0x60}},
      {"====", 0, {}},
      {"", 0, {}},
      {"!!!", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    uint8_t out[16];
    std::memset(out, 0xEE, sizeof(out));
    ASSERT_EQ(base64_decode(out, c.in), c.count);
    EXPECT_EQ(std::vector<uint8_t>(out, out + c.count), c.bytes);
    EXPECT_EQ(out[c.count], 0);
  }
  uint8_t out[4] = {1, 1, 1, 1};
  EXPECT_EQ(base64_decode(out, nullptr), 0);
  EXPECT_EQ(base64_decode(nullptr, "YWJj"), 0);
}

TEST(Base64Test, BoundedDecodeRefusesWhatDoesNotFit) {
  char out[4];
  EXPECT_EQ(base64_decode_bounded(out, sizeof(out), "YWJj"), 3);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(base64_decode_bounded(out, 3, "YWJj"), -1);
  EXPECT_EQ(out[0], '\0');
  EXPECT_EQ(base64_decode_bounded(out, 3, "YQ=="), 2);
  EXPECT_EQ(base64_decode_bounded(out, 1, nullptr), 0);
  EXPECT_EQ(base64_decode_bounded(out, 0, "YQ=="), -1);
}

}  // namespace
