// JSON member and XML element readers: documented cases and hostile texts.
#include "web/reply_readers.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(JsonValueTest, Table) {
  struct Case {
    const char* text;
    const char* name;
    int result;
    const char* out;
  };
  const Case cases[] = {
      {R"({"deviceaddress":"00:11:22:33:44:55:66:77","status":"ok"})", "deviceaddress", 1,
       "00:11:22:33:44:55:66:77"},
      {R"({"status":"ok"})", "deviceaddress", 0, ""},
      {R"({"deviceaddress":,"status":"ok"})", "deviceaddress", 0, ""},
      {R"({"token" :  "abc" })", "token", 1, "abc "},
      {R"({"n": 42})", "n", 1, "42"},
      {R"({"n":42,"m":1})", "m", 1, "1"},
      {R"({"e":""})", "e", 1, ""},                      // quotes count as a value
      {R"({"a":"x,y"})", "a", 1, "x"},                  // no escapes or nesting
      {R"({"token" "abc"})", "token", 0, ""},            // missing colon
      {R"({"token":"abc)", "token", 1, "abc"},           // unterminated
      {R"({"token")", "token", 0, ""},
      {R"({"token)", "token", 0, ""},
      {R"({"tok":"x","token":"y"})", "token", 1, "y"},  // exact name only
      {"", "token", 0, ""},
      {R"({"":"v"})", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char out[64];
    std::memset(out, '#', sizeof(out));
    EXPECT_EQ(json_value(c.text, c.name, out, sizeof(out)), c.result);
    EXPECT_STREQ(out, c.out);
  }
}

TEST(JsonValueTest, NullArgumentsAndSmallBuffers) {
  char out[8] = "junk";
  EXPECT_EQ(json_value(nullptr, "a", out, sizeof(out)), 0);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(json_value(R"({"a":1})", nullptr, out, sizeof(out)), 0);
  EXPECT_EQ(json_value(R"({"a":1})", "a", nullptr, 8), 0);
  EXPECT_EQ(json_value(R"({"a":1})", "a", out, 0), 0);

  // A value must fit with its terminator; it is not cut.
  char small[5];
  std::memset(small, '#', sizeof(small));
  EXPECT_EQ(json_value(R"({"a":"1234"})", "a", small, sizeof(small)), 1);
  EXPECT_STREQ(small, "1234");
  EXPECT_EQ(json_value(R"({"a":"12345"})", "a", small, sizeof(small)), 0);
  EXPECT_STREQ(small, "");
}

TEST(XmlValueTest, Table) {
  struct Case {
    const char* text;
    const char* name;
    int size;
    int result;
    const char* out;  // null: output not checked
  };
  const Case cases[] = {
      {"<reply><status>ok</status></reply>", "status", 16, 2, "ok"},
      {"<reply><status code=\"1\">ok</status></reply>", "status", 16, 0, nullptr},
      {"<reply><status code=\"1\">no</status><status>ok</status></reply>", "status", 16, 2, "ok"},
      {"< status >ok</status>", "status", 16, 2, "ok"},
      {"<statusx>no</statusx><status>yes</status>", "status", 16, 3, "yes"},
      {"<Status>no</Status>", "status", 16, 0, nullptr},
      {"<status></status><status>second</status>", "status", 16, 6, "second"},
      {"<status>unterminated", "status", 16, 12, "unterminated"},
      {"<code>123456</code>", "code", 4, 4, nullptr},  // cut at size, no terminator
      {"<status>", "status", 16, 0, nullptr},
      {"<status", "status", 16, 0, nullptr},
      {"<", "status", 16, 0, nullptr},
      {"", "status", 16, 0, nullptr},
      {"<status>ok</status>", "status", 0, -1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char out[32];
    std::memset(out, '#', sizeof(out));
    EXPECT_EQ(xml_value(c.text, c.name, out, c.size), c.result);
    if (c.out != nullptr) {
      EXPECT_STREQ(out, c.out);
    }
  }
  char out[8];
  std::memset(out, '#', sizeof(out));
  EXPECT_EQ(xml_value("<code>123456</code>", "code", out, 4), 4);
  EXPECT_EQ(std::string(out, 5), "1234#");
  EXPECT_EQ(xml_value(nullptr, "a", out, 4), -1);
  EXPECT_EQ(xml_value("<a>1</a>", nullptr, out, 4), -1);
  EXPECT_EQ(xml_value("<a>1</a>", "a", nullptr, 4), -1);
}

}  // namespace
