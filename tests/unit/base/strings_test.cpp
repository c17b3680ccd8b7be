// String utilities: replacement and UTF-16LE widening (text_copy and
// trim_spaces are covered where they are used as well).
#include "base/strings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "case_label.h"

namespace {

struct Freed {
  char* p;
  ~Freed() { std::free(p); }
};

struct ReplaceCase {
  const char* src;
  const char* pattern;
  const char* replacement;
  const char* want;  // nullptr: no result
};

void PrintTo(const ReplaceCase& c, std::ostream* os) {
  *os << tavrin_test::case_label(c.src) << " " << tavrin_test::case_label(c.pattern) << " "
      << tavrin_test::case_label(c.replacement);
}

class ReplaceAllTest : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(ReplaceAllTest, ReplacesLeftToRightWithoutOverlap) {
  const auto& c = GetParam();
  Freed r{replace_all(c.src, c.pattern, c.replacement)};
  if (c.want == nullptr) {
    EXPECT_EQ(r.p, nullptr);
  } else {
    ASSERT_NE(r.p, nullptr);
    EXPECT_STREQ(r.p, c.want);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplaceAllTest,
    ::testing::Values(ReplaceCase{"a-b-c", "-", "+", "a+b+c"},
                      ReplaceCase{"no match", "xyz", "q", "no match"},
                      ReplaceCase{"aaaa", "aa", "b", "bb"},
                      ReplaceCase{"aaa", "aa", "b", "ba"},
                      ReplaceCase{"%UID%", "%UID%", "80:01:02", "80:01:02"},
                      ReplaceCase{"x%S%y%S%", "%S%", "", "xy"},
                      ReplaceCase{"ab", "b", "bbbb", "abbbb"},
                      ReplaceCase{"", "a", "b", nullptr},
                      ReplaceCase{"abc", "", "b", nullptr},
                      ReplaceCase{nullptr, "a", "b", nullptr},
                      ReplaceCase{"abc", nullptr, "b", nullptr},
                      ReplaceCase{"abc", "b", nullptr, nullptr}));

TEST(ReplaceAllTest, ManyOccurrencesCrossTheTableSteps) {
  // 16, 48, 112 and 240 entries are the table's capacities; 1000 matches
  // cross several growth steps.
  std::string src;
  std::string want;
  for (int i = 0; i < 1000; ++i) {
    src += "x<p>";
    want += "x[7]";
  }
  src += "tail";
  want += "tail";
  Freed r{replace_all(src.c_str(), "<p>", "[7]")};
  ASSERT_NE(r.p, nullptr);
  EXPECT_EQ(std::string(r.p), want);
}

TEST(AsciiToUtf16leTest, WidensFromTheFirstZeroByte) {
  char buf[16] = {};
  char* end = ascii_to_utf16le(buf, "ab1");
  EXPECT_EQ(end, buf + 6);
  EXPECT_EQ(std::memcmp(buf, "a\0b\0" "1\0", 6), 0);
  EXPECT_EQ(buf[6], '\0');

  char prefixed[16] = {'X', 'Y'};
  end = ascii_to_utf16le(prefixed, "z");
  EXPECT_EQ(end, prefixed + 4);
  EXPECT_EQ(std::memcmp(prefixed, "XYz\0", 4), 0);

  char empty[4] = {};
  EXPECT_EQ(ascii_to_utf16le(empty, ""), empty);
}

TEST(AsciiToUtf16leTest, BoundedFormStopsAtTheEnd) {
  char buf[7];
  std::memset(buf, 0, sizeof buf);
  buf[6] = 'G';  // guard outside the given size
  char* end = ascii_to_utf16le(buf, 6, "abcdef");
  EXPECT_EQ(end, buf + 6);
  EXPECT_EQ(std::memcmp(buf, "a\0b\0c\0", 6), 0);
  EXPECT_EQ(buf[6], 'G');

  char full[3] = {'x', 'y', 'z'};
  EXPECT_EQ(ascii_to_utf16le(full, sizeof full, "a"), full + 3);
  EXPECT_EQ(std::memcmp(full, "xyz", 3), 0);
}

struct TrimCase {
  const char* in;
  const char* want;
};

TEST(TrimSpacesTest, TrailingThenLeading) {
  const TrimCase cases[] = {{"  a b \t\r\n", "a b"}, {"\v\f x", "x"}, {" \t\n", ""}, {"", ""},
                            {"abc", "abc"}};
  for (const auto& c : cases) {
    char buf[32];
    text_copy(buf, sizeof buf, c.in);
    trim_spaces(buf);
    EXPECT_STREQ(buf, c.want) << '"' << c.in << '"';
  }
}

}  // namespace
