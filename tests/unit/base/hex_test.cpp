// Hexadecimal writers and the two lenient readers.
#include "base/hex.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "case_label.h"

namespace {

std::string hex_of(const std::vector<uint8_t>& bytes) {
  std::string s(bytes.size() * 2 + 1, '\x7f');
  bytes_to_hex(bytes.data(), s.data(), static_cast<int>(bytes.size()));
  s.resize(bytes.size() * 2);
  return s;
}

TEST(HexDigitTest, ValuesAndBadInput) {
  EXPECT_EQ(hex_digit(0), '0');
  EXPECT_EQ(hex_digit(9), '9');
  EXPECT_EQ(hex_digit(10), 'A');
  EXPECT_EQ(hex_digit(15), 'F');
  EXPECT_EQ(hex_digit(16), '0');
  EXPECT_EQ(hex_value('0'), 0);
  EXPECT_EQ(hex_value('9'), 9);
  EXPECT_EQ(hex_value('a'), 10);
  EXPECT_EQ(hex_value('F'), 15);
  for (char c : {'G', 'g', ':', ' ', '\0', '/', '@', '`'}) EXPECT_EQ(hex_value(c), 255) << int(c);
}

TEST(BytesToHexTest, UpperCaseAndTerminated) {
  const uint8_t src[] = {0x0a, 0x1b, 0x2c, 0xff};
  char dst[9];
  bytes_to_hex(src, dst, 4);
  EXPECT_STREQ(dst, "0A1B2CFF");
  char one[1] = {'x'};
  bytes_to_hex(src, one, 0);
  EXPECT_EQ(one[0], '\0');
  bytes_to_hex(src, one, -3);
  EXPECT_EQ(one[0], '\0');
}

TEST(BytesToHexColonTest, PairsJoinedByColonsWithinThreeNBytes) {
  const uint8_t src[] = {0x0a, 0x1b, 0x2c};
  char dst[9];  // exactly 3n
  std::fill(std::begin(dst), std::end(dst), '\x7f');
  bytes_to_hex_colon(src, dst, 3);
  EXPECT_STREQ(dst, "0A:1B:2C");
  char one[1] = {'x'};
  bytes_to_hex_colon(src, one, 0);
  EXPECT_EQ(one[0], '\0');
  char three[3];
  bytes_to_hex_colon(src + 2, three, 1);
  EXPECT_STREQ(three, "2C");
}

struct HexToBytesCase {
  const char* text;
  int n;
  std::vector<uint8_t> want;  // the whole destination after the call
};

void PrintTo(const HexToBytesCase& c, std::ostream* os) {
  *os << tavrin_test::case_label(c.text) << " n=" << c.n;
}

class HexToBytesTest : public ::testing::TestWithParam<HexToBytesCase> {};

TEST_P(HexToBytesTest, AlignsToTheEndOfTheText) {
  const auto& c = GetParam();
  // One guard byte past n must survive.
  std::vector<uint8_t> dst(c.want.size() + 1, 0xee);
  hex_to_bytes(c.text, dst.data(), c.n);
  std::vector<uint8_t> got(dst.begin(), dst.end() - 1);
  EXPECT_EQ(hex_of(got), hex_of(c.want)) << c.text;
  EXPECT_EQ(dst.back(), 0xee);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HexToBytesTest,
    ::testing::Values(
        HexToBytesCase{"abc", 8, {0x0a, 0xbc, 0, 0, 0, 0, 0, 0}},
        HexToBytesCase{"0a0b", 4, {0x0a, 0x0b, 0, 0}},
        HexToBytesCase{"1g", 1, {0x0f}},
        HexToBytesCase{"g1", 1, {0xf1}},
        HexToBytesCase{"g", 2, {0xff, 0}},
        HexToBytesCase{"ABCDEF", 3, {0xab, 0xcd, 0xef}},
        HexToBytesCase{"", 3, {0, 0, 0}},
        // 18 digits into 8 bytes: the last pair would be byte 8 and is dropped.
        HexToBytesCase{"112233445566778899", 8, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}},
        // 5 digits into 2 bytes: byte 0 is the lone digit, byte 2 is dropped.
        HexToBytesCase{"12345", 2, {0x01, 0x23}}));

TEST(HexToBytesTest, FortyDigitsIntoTwentyBytes) {
  const char* text = "000102030405060708090a0b0c0d0e0f10ff80fe";
  uint8_t dst[20];
  hex_to_bytes(text, dst, 20);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(dst[i], i);
  EXPECT_EQ(dst[16], 0x10);
  EXPECT_EQ(dst[17], 0xff);
  EXPECT_EQ(dst[18], 0x80);
  EXPECT_EQ(dst[19], 0xfe);
}

TEST(HexToBytesTest, ZeroOrNegativeSizeTouchesNothing) {
  uint8_t dst[2] = {0x55, 0x66};
  hex_to_bytes("1234", dst, 0);
  hex_to_bytes("1234", dst, -1);
  EXPECT_EQ(dst[0], 0x55);
  EXPECT_EQ(dst[1], 0x66);
  hex_to_bytes(nullptr, dst, 2);
  EXPECT_EQ(dst[0], 0);
  EXPECT_EQ(dst[1], 0);
}

struct PairsCase {
  const char* text;
  int n;
  int want_count;
  std::vector<uint8_t> want;  // first want_count bytes
};

void PrintTo(const PairsCase& c, std::ostream* os) {
  *os << tavrin_test::case_label(c.text) << " n=" << c.n;
}

class HexPairsTest : public ::testing::TestWithParam<PairsCase> {};

TEST_P(HexPairsTest, CollectsPairsAndSingleDigitsBeforeSeparators) {
  const auto& c = GetParam();
  std::array<uint8_t, 16> dst;
  dst.fill(0xee);
  ASSERT_LE(c.n, 15);
  EXPECT_EQ(hex_pairs_to_bytes(dst.data(), c.n, c.text), c.want_count) << c.text;
  std::vector<uint8_t> got(dst.begin(), dst.begin() + c.want_count);
  EXPECT_EQ(hex_of(got), hex_of(c.want)) << c.text;
  EXPECT_EQ(dst[static_cast<size_t>(c.want_count)], 0xee) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HexPairsTest,
    ::testing::Values(PairsCase{"00:11:2", 8, 2, {0x00, 0x11}},
                      PairsCase{"0:1:2:3:4:5:6:7", 8, 7, {0, 1, 2, 3, 4, 5, 6}},
                      PairsCase{"0A1b2C", 8, 3, {0x0a, 0x1b, 0x2c}},
                      PairsCase{"abc", 8, 1, {0xab}},
                      PairsCase{"a-b-", 8, 2, {0x0a, 0x0b}},
                      PairsCase{"--xx--", 8, 0, {}},
                      PairsCase{"01:02:03:04", 2, 2, {0x01, 0x02}},
                      PairsCase{"01 02", 0, 0, {}},
                      PairsCase{"", 4, 0, {}}));

TEST(HexPairsTest, MissingDestinationOrText) {
  EXPECT_EQ(hex_pairs_to_bytes(nullptr, 4, "0102"), -1);
  uint8_t dst[1];
  EXPECT_EQ(hex_pairs_to_bytes(dst, 1, nullptr), 0);
}

}  // namespace
