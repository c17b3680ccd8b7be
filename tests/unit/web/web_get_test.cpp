// web_get end to end against a scripted server on 127.0.0.1.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "web/http_client.h"
#include "web/scripted_server.h"

namespace {

std::string padded_headers(size_t at_least) {
  std::string block;
  for (int i = 0; block.size() < at_least; ++i) {
    block += "X-Pad-" + std::to_string(i) + ": " + std::string(50, 'p') + "\r\n";
  }
  return block;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char('a' + i % 26);
  return s;
}

struct GetCase {
  const char* name;
  std::string script;
  int32_t status;
  int32_t version;
  int32_t length;
  const char* reason;
  bool has_body;
  std::string body;
};

TEST(WebGetTest, RepliesTable) {
  const GetCase cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, 1, 5, "OK", true, "hello"},
      {"no length", "HTTP/1.1 200 OK\r\nServer: t\r\n\r\nhello", 200, 1, 0, "OK", false, ""},
      {"cut body", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nabc", 200, 0, 10, "OK", true, "abc"},
      {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 4294967296000\r\n\r\nabc", 200, 1, 8196, "OK",
       true, "abc"},
      {"negative length", "HTTP/1.1 500 Oops\r\nContent-Length: -3\r\n\r\nabc", 500, 1, 0, "Oops", false,
       ""},
      {"long body", "HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + pattern(10000), 200, 1, 8196,
       "OK", true, pattern(8196)},
      {"long headers, length early",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" + padded_headers(3000) + "\r\nhello", 200, 1, 5, "OK",
       true, "hello"},
      {"long headers, length past the cut",
       "HTTP/1.1 200 OK\r\n" + padded_headers(3000) + "Content-Length: 5\r\n\r\nhello", 200, 1, 0, "OK",
       false, ""},
      {"short status line", "HTTP/1.1 2\r\n\r\n", 2, 1, 0, "", false, ""},
  };
  for (const GetCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.script);
    WebReply* r = web_get("127.0.0.1", server.port(), "/", nullptr, 2000);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->version, c.version);
    EXPECT_EQ(r->length, c.length);
    ASSERT_NE(r->reason, nullptr);
    EXPECT_STREQ(r->reason, c.reason);
    EXPECT_LE(std::strlen(r->headers), 2047u);
    if (c.has_body) {
      ASSERT_NE(r->body, nullptr);
      EXPECT_EQ(std::string(r->body), c.body);
    } else {
      EXPECT_EQ(r->body, nullptr);
    }
    EXPECT_EQ(web_reply_free(r), 1);
  }
}

TEST(WebGetTest, FailuresYieldNull) {
  {
    ScriptedServer server("SSH-2.0-x\r\n\r\n");
    EXPECT_EQ(web_get("127.0.0.1", server.port(), "/", nullptr, 2000), nullptr);
  }
  {
    ScriptedServer server("", ScriptedServer::Mode::kCloseAtOnce);
    EXPECT_EQ(web_get("127.0.0.1", server.port(), "/", nullptr, 2000), nullptr);
    EXPECT_EQ(server.accepted(), 1);
  }
  {
    ClosedPort closed;
    EXPECT_EQ(web_get("127.0.0.1", closed.port(), "/", nullptr, 1000), nullptr);
  }
  EXPECT_EQ(web_get("127.0.0.1", 1, nullptr, nullptr, 1000), nullptr);
  EXPECT_EQ(web_get(nullptr, 1, "/", nullptr, 1000), nullptr);
}

// Real waiting: the server accepts and stays silent for the one-second
// time-out.
TEST(WebGetTest, SilentServerTimesOut) {
  ScriptedServer server("", ScriptedServer::Mode::kSilent);
  EXPECT_EQ(web_get("127.0.0.1", server.port(), "/", nullptr, 1000), nullptr);
  EXPECT_EQ(server.accepted(), 1);
}

TEST(WebGetTest, SendsTheRequestLinesInOrder) {
  ScriptedServer server("HTTP/1.1 204 No Content\r\n\r\n", ScriptedServer::Mode::kScript, 2);
  WebReply* r = web_get("127.0.0.1", server.port(), "/api/get_token.php?a=1&b=x%20y",
                        "X-One: 1\r\nX-Two: 2\r\n", 2000);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->status, 204);
  web_reply_free(r);
  EXPECT_EQ(server.request(),
            "GET /api/get_token.php?a=1&b=x%20y HTTP/1.0\r\n"
            "Host: 127.0.0.1\r\n"
            "User-Agent: Dovri Embedded Web/0.3\r\n"
            "Connection: close\r\n"
            "X-One: 1\r\nX-Two: 2\r\n"
            "\r\n");

  r = web_get("127.0.0.1", server.port(), "/", nullptr, 2000);
  ASSERT_NE(r, nullptr);
  web_reply_free(r);
  EXPECT_EQ(server.request(),
            "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: Dovri Embedded Web/0.3\r\n"
            "Connection: close\r\n\r\n");
}

// A request of 2,047 characters is sent; one of 2,048 is refused before any
// connection is made.
TEST(WebGetTest, RequestLengthLimit) {
  const size_t fixed = std::strlen(
      "GET  HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: Dovri Embedded Web/0.3\r\n"
      "Connection: close\r\n\r\n");
  const std::string longest = "/" + std::string(2047 - fixed - 1, 'q');
  {
    ScriptedServer server("HTTP/1.1 200 OK\r\n\r\n");
    WebReply* r = web_get("127.0.0.1", server.port(), longest.c_str(), nullptr, 2000);
    ASSERT_NE(r, nullptr);
    web_reply_free(r);
    EXPECT_EQ(server.request().size(), 2047u);
  }
  {
    ScriptedServer server("HTTP/1.1 200 OK\r\n\r\n");
    const std::string too_long = longest + "q";
    EXPECT_EQ(web_get("127.0.0.1", server.port(), too_long.c_str(), nullptr, 2000), nullptr);
    EXPECT_EQ(web_get("127.0.0.1", server.port(), "/", std::string(3000, 'h').c_str(), 2000), nullptr);
    EXPECT_EQ(server.accepted(), 0);
  }
}

}  // namespace
