// UID text forms and the hardware-address UID.
#include "base/uid.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "case_label.h"

namespace {

using Uid = std::array<uint8_t, 8>;

TEST(UidFormatTest, LowerCasePairsJoinedByColons) {
  const Uid uid = {0x80, 0x01, 0x02, 0x03, 0xa4, 0xb5, 0xc6, 0xe7};
  char text[kUidTextSize];
  uid_format(text, uid.data());
  EXPECT_STREQ(text, "80:01:02:03:a4:b5:c6:e7");
}

TEST(UidFormatTest, ZeroTest) {
  Uid uid{};
  EXPECT_TRUE(uid_is_zero(uid.data()));
  for (size_t i = 0; i < uid.size(); ++i) {
    Uid one{};
    one[i] = 1;
    EXPECT_FALSE(uid_is_zero(one.data())) << i;
  }
}

struct ExtractCase {
  const char* text;
  Uid want;  // starting from a UID of all 0xEE
};

void PrintTo(const ExtractCase& c, std::ostream* os) { *os << tavrin_test::case_label(c.text); }

class UidExtractTest : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(UidExtractTest, Parses) {
  const auto& c = GetParam();
  Uid uid;
  uid.fill(0xee);
  UID_Extract(uid.data(), c.text);
  char got[kUidTextSize], want[kUidTextSize];
  uid_format(got, uid.data());
  uid_format(want, c.want.data());
  EXPECT_STREQ(got, want) << '"' << c.text << '"';
}

constexpr uint8_t E = 0xee;

INSTANTIATE_TEST_SUITE_P(
    Cases, UidExtractTest,
    ::testing::Values(
        ExtractCase{"  80:01:02:03:a4:b5:c6:e7\n", {0x80, 1, 2, 3, 0xa4, 0xb5, 0xc6, 0xe7}},
        ExtractCase{"1:2", {1, 2, E, E, E, E, E, E}},
        ExtractCase{"\r\n 80 01 02 03 A4 B5 C6 E7", {0x80, 1, 2, 3, 0xa4, 0xb5, 0xc6, 0xe7}},
        // Runs of separators make no empty tokens.
        ExtractCase{"1::2  3", {1, 2, 3, E, E, E, E, E}},
        // Line feeds separate only after the first token.
        ExtractCase{"1:2\n3\n4", {1, 2, 3, 4, E, E, E, E}},
        ExtractCase{"12\n34:56", {0x12, 0x56, E, E, E, E, E, E}},
        // More than eight tokens: the rest is ignored.
        ExtractCase{"1:2:3:4:5:6:7:8:9:10", {1, 2, 3, 4, 5, 6, 7, 8}},
        // strtol rules: 0x prefix, sign, low 8 bits, garbage is 0, overflow saturates.
        ExtractCase{"0x1f:-1:1ff:zz:7fffffffff:-7fffffffff",
                    {0x1f, 0xff, 0xff, 0x00, 0xff, 0x00, E, E}},
        ExtractCase{"", {E, E, E, E, E, E, E, E}},
        ExtractCase{" \n\r ", {E, E, E, E, E, E, E, E}}));

TEST(UidExtractTest, OnlyTheFirst63CharactersCount) {
  // After 62 spaces only the "1" of "12:34" is within the copied text.
  std::string text(62, ' ');
  text += "12:34";
  Uid uid;
  uid.fill(0xee);
  UID_Extract(uid.data(), text.c_str());
  EXPECT_EQ(uid[0], 0x01);
  EXPECT_EQ(uid[1], 0xee);
}

TEST(UidExtractTest, NullTextLeavesUidUnchanged) {
  Uid uid = {1, 2, 3, 4, 5, 6, 7, 8};
  UID_Extract(uid.data(), nullptr);
  EXPECT_EQ(uid, (Uid{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(MacToUidTest, LoopbackGivesZeroAddress) {
  Uid uid;
  uid.fill(0xee);
  ::testing::internal::CaptureStderr();
  int rc = mac_to_uid("lo", uid.data());
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(rc, 0) << err;
  EXPECT_TRUE(uid_is_zero(uid.data()));
  EXPECT_EQ(err, "");
}

TEST(MacToUidTest, FailuresPrintAndLeaveUidAlone) {
  struct Case {
    const char* name;
    const char* message;
  };
  const Case cases[] = {
      {"tvnoiface0", "SIOCGIFHWADDR on tvnoiface0 failed: No such device\n"},
      // 16 characters: cannot be an interface name; "lo" padded must not match.
      {"lo______________", "SIOCGIFHWADDR on lo______________ failed: No such device\n"},
  };
  for (const auto& c : cases) {
    Uid uid = {1, 2, 3, 4, 5, 6, 7, 8};
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(mac_to_uid(c.name, uid.data()), -1);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(uid, (Uid{1, 2, 3, 4, 5, 6, 7, 8}));
  }
}

}  // namespace
