// The HTTP readers over a local socket pair: line, header block, body and
// status line, including the would-block, close and hard-error paths. Waits
// run on the fake clock.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/log.h"
#include "web/http_client.h"

namespace {

// A stream socket pair: the test writes `input` into one end and reads from
// the other, non-blocking. close_peer ends the writer side afterwards.
class Pair {
 public:
  Pair(const std::string& input, bool close_peer) {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    fcntl(fds_[0], F_SETFL, fcntl(fds_[0], F_GETFL, 0) | O_NONBLOCK);
    if (!input.empty()) {
      EXPECT_EQ(write(fds_[1], input.data(), input.size()), ssize_t(input.size()));
    }
    if (close_peer) {
      close(fds_[1]);
      fds_[1] = -1;
    }
  }
  ~Pair() {
    close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }
  int reader() const { return fds_[0]; }
  std::string rest() const {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = recv(fds_[0], buf, sizeof(buf), 0)) > 0) out.append(buf, size_t(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

// A descriptor that select() reports readable but recv() refuses (not a
// socket): the "other receive error" path.
class NotASocket {
 public:
  NotASocket() {
    EXPECT_EQ(pipe(fds_), 0);
    EXPECT_EQ(write(fds_[1], "x", 1), 1);
  }
  ~NotASocket() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int fd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
};

class WebFakeClockTest : public ::testing::Test {
 protected:
  void SetUp() override { clock_fake_start(1700000000ull * 1000000u); }
  void TearDown() override { clock_fake_stop(); }
};

TEST(WebReadLineTest, Table) {
  struct Case {
    const char* input;
    bool close_peer;
    int size;
    int result;
    const char* stored;  // bytes expected before the sentinel area
    bool terminated;
  };
  const Case cases[] = {
      {"abc\r\nrest", false, 16, 3, "abc", true},
      {"\r\n", false, 16, 0, "", true},
      {"a\rb\r\n", false, 16, 2, "ab", true},
      {"abcdef\n", false, 3, 3, "abc", false},     // full: no NUL added
      {"ab", false, 16, 2, "ab", false},          // would block: count so far
      {"ab", true, 16, 2, "ab", false},           // peer closed
      {"", true, 16, 0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Pair pair(c.input, c.close_peer);
    char buf[32];
    std::memset(buf, '#', sizeof(buf));
    EXPECT_EQ(web_read_line(pair.reader(), buf, c.size), c.result);
    size_t n = std::strlen(c.stored);
    EXPECT_EQ(std::string(buf, n), c.stored);
    EXPECT_EQ(buf[n], c.terminated ? '\0' : '#');
  }
}

TEST_F(WebFakeClockTest, ReadLineHardErrorSleepsOneSecond) {
  NotASocket bad;
  char buf[8];
  EXPECT_EQ(web_read_line(bad.fd(), buf, sizeof(buf)), -2);
  EXPECT_EQ(clock_fake_slept_micros(), 1000000u);
}

TEST(WebReadHeadersTest, EndsAfterTheEmptyLineAndLeavesTheBody) {
  Pair pair("A: 1\r\nB: 2\r\n\r\nBODY", false);
  char buf[64];
  EXPECT_EQ(web_read_headers(pair.reader(), buf, sizeof(buf), 1), 14);
  EXPECT_STREQ(buf, "A: 1\r\nB: 2\r\n\r\n");
  EXPECT_EQ(pair.rest(), "BODY");
}

TEST(WebReadHeadersTest, EndsAtCloseOrWouldBlockAtLineStart) {
  const char* const inputs[] = {"\r\nBODY", "A: 1\r\n", "A: 1\nB"};
  const char* const expected[] = {"\r\n", "A: 1\r\n", "A: 1\nB"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(inputs[i]);
    Pair pair(inputs[i], i == 2);
    char buf[64];
    std::memset(buf, '#', sizeof(buf));
    EXPECT_EQ(web_read_headers(pair.reader(), buf, sizeof(buf), 1), int(std::strlen(expected[i])));
    EXPECT_STREQ(buf, expected[i]);
  }
  char buf[4];
  EXPECT_EQ(web_read_headers(0, nullptr, 4, 1), -1);
  Pair pair("A: 1\r\n\r\n", false);
  EXPECT_EQ(web_read_headers(pair.reader(), buf, 1, 1), 0);
  EXPECT_EQ(buf[0], '\0');
}

// A server stalling inside a line is waited for only as long as allowed.
TEST_F(WebFakeClockTest, StallInsideALineEndsAfterTheSecondsGiven) {
  Pair pair("A: 1\r\nB: par", false);
  char buf[64];
  EXPECT_EQ(web_read_headers(pair.reader(), buf, sizeof(buf), 2), 12);
  EXPECT_STREQ(buf, "A: 1\r\nB: par");
  EXPECT_GT(clock_fake_slept_micros(), 2000000u);
  EXPECT_LE(clock_fake_slept_micros(), 3100000u);
}

TEST_F(WebFakeClockTest, HardErrorAtLineStartEndsAfterOneShortSleep) {
  NotASocket bad;
  char buf[16];
  EXPECT_EQ(web_read_headers(bad.fd(), buf, sizeof(buf), 5), 0);
  EXPECT_EQ(clock_fake_sleep_calls(), 1u);
  EXPECT_EQ(clock_fake_slept_micros(), 100000u);
}

// More header than buffer: 2,047 bytes kept and terminated, the rest of the
// block read and dropped so the body is where the server put it.
TEST(WebReadHeadersTest, OverlongBlockIsCutAndTheBodyKept) {
  std::string block;
  for (int i = 0; block.size() < 3000; ++i) block += "X-Pad-" + std::to_string(i) + ": " + std::string(40, 'p') + "\r\n";
  Pair pair(block + "\r\nBODY", false);
  char buf[2048 + 16];
  std::memset(buf, '#', sizeof(buf));
  EXPECT_EQ(web_read_headers(pair.reader(), buf, 2048, 1), 2047);
  EXPECT_EQ(std::string(buf, 2047), block.substr(0, 2047));
  EXPECT_EQ(buf[2047], '\0');
  EXPECT_EQ(buf[2048], '#');
  EXPECT_EQ(pair.rest(), "BODY");
}

TEST(WebReadAllTest, ReadsUpToCountOrClose) {
  {
    Pair pair("helloworld", false);
    char buf[16] = {};
    EXPECT_EQ(web_read_all(pair.reader(), buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
  }
  {
    Pair pair("abc", true);
    char buf[16] = {};
    EXPECT_EQ(web_read_all(pair.reader(), buf, 10), 3);
  }
  {
    Pair pair("", true);
    char buf[4];
    EXPECT_EQ(web_read_all(pair.reader(), buf, 4), 0);
  }
}

TEST_F(WebFakeClockTest, ReadAllGivesUpAtTheSeventhWouldBlock) {
  {
    Pair pair("", false);
    char buf[4];
    EXPECT_EQ(web_read_all(pair.reader(), buf, 4), -1);
    EXPECT_EQ(clock_fake_sleep_calls(), 6u);
    EXPECT_EQ(clock_fake_slept_micros(), 1200000u);
  }
  Pair pair("abc", false);
  char buf[8];
  EXPECT_EQ(web_read_all(pair.reader(), buf, 8), 3);
}

TEST(WebReadAllTest, HardErrorIsReported) {
  NotASocket bad;
  LogCapture cap;
  char buf[4];
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(web_read_all(bad.fd(), buf, 4), -1);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            std::string("readall\n: ") + std::strerror(ENOTSOCK) + "\n");
  EXPECT_EQ(cap.out, "");
}

struct HeadCase {
  const char* input;
  int32_t status;
  int32_t version;
  const char* reason;  // null: not checked (no reason made)
  int32_t length;
};

TEST(WebReadHeadTest, StatusLineAndLengthTable) {
  const HeadCase cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, 1, "OK", 5},
      {"HTTP/1.0 404   Not Found  \r\nCONTENT-LENGTH:  12 \r\n\r\n", 404, 0, "Not Found", 12},
      {"HTTP/1.1 200 OK\r\ncontent-length:7\r\n\r\n", 200, 1, "OK", 7},
      {"HTTP/1.1 200 OK\r\nServer: x\r\n\r\nhello", 200, 1, "OK", 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", 200, 1, "OK", 0},
      {"HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", 200, 1, "OK", 2147483647},
      {"HTTP/1.1 200 OK\r\nContent-Length: junk\r\n\r\n", 200, 1, "OK", 0},
      // Short status lines: missing characters count as absent.
      {"HTTP/1.1 2\r\n\r\n", 2, 1, "", 0},
      {"HTTP/1.1 20", 20, 1, "", 0},
      {"HTTP/1.1\r\n", 0, 1, "", 0},
      {"HTTP/1.", 0, 0, "", 0},
      {"HTTP/1.x 301 Moved\r\n\r\n", 301, 0, "Moved", 0},
      {"HTTP/1.1 200 \r\n\r\n", 200, 1, "", 0},
      // Error statuses.
      {"FTP 220 ready\r\n\r\n", -1, 0, nullptr, 0},
      {"HTTP/2 200 OK\r\n\r\n", -1, 0, nullptr, 0},
      {"\r\nHTTP/1.1 200 OK\r\n\r\n", -10, 0, nullptr, 0},
      {"", -10, 0, nullptr, 0},
  };
  for (const HeadCase& c : cases) {
    SCOPED_TRACE(c.input);
    Pair pair(c.input, true);
    WebReply* r = web_read_head(pair.reader(), 1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->version, c.version);
    EXPECT_EQ(r->length, c.length);
    if (c.reason != nullptr) {
      ASSERT_NE(r->reason, nullptr);
      EXPECT_STREQ(r->reason, c.reason);
    }
    EXPECT_EQ(r->body, nullptr);
    EXPECT_EQ(web_reply_free(r), 1);
  }
  EXPECT_EQ(web_reply_free(nullptr), 0);
}

TEST(WebReadHeadTest, KeepsTheHeaderBlockAndLeavesTheBody) {
  Pair pair("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX: y\r\n\r\nhello", false);
  WebReply* r = web_read_head(pair.reader(), 1);
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r->headers, "Content-Length: 5\r\nX: y\r\n\r\n");
  EXPECT_EQ(pair.rest(), "hello");
  web_reply_free(r);
}

// A 512-character status line fills the line buffer exactly; the rest of the
// line is read as headers.
TEST(WebReadHeadTest, FullLengthStatusLineStaysInBounds) {
  std::string line = "HTTP/1.1 200 " + std::string(600, 'R');
  Pair pair(line + "\r\n\r\n", true);
  WebReply* r = web_read_head(pair.reader(), 1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(std::string(r->reason), std::string(512 - 13, 'R'));
  EXPECT_EQ(std::string(r->headers), std::string(600 - 499, 'R') + "\r\n\r\n");
  web_reply_free(r);
}

TEST(WebReadHeadTest, NothingWithinTheTimeOutIsMinusSix) {
  Pair pair("", false);
  WebReply* r = web_read_head(pair.reader(), 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->status, -6);
  EXPECT_EQ(r->reason, nullptr);
  web_reply_free(r);
}

TEST(WebReadHeadTest, SelectFailureIsMinusOne) {
  WebReply* r = web_read_head(-1, 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->status, -1);
  web_reply_free(r);
}

TEST_F(WebFakeClockTest, StatusLineReadErrorsRetryUntilTheTimeOut) {
  NotASocket bad;
  WebReply* r = web_read_head(bad.fd(), 2);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->status, -9);
  // One-second sleeps of the line reader with 20 ms pauses between them,
  // until more than two seconds have passed.
  EXPECT_EQ(clock_fake_slept_micros(), 3 * 1000000u + 2 * 20000u);
  web_reply_free(r);
}

TEST(WebHeaderValueTest, Table) {
  struct Case {
    const char* headers;
    const char* name;
    const char* value;  // null: not found
  };
  const Case cases[] = {
      {"Content-Length: 5\r\n", "CONTENT-LENGTH:", "5"},
      {"A: 1\r\ncontent-length:   42  \r\nB: 2\r\n", "Content-Length:", "42"},
      {"Content-Length:5\r\n", "CONTENT-LENGTH:", "5"},
      {"Server: x\r\nContent-Length:", "CONTENT-LENGTH:", ""},
      {"Server: x\r\nContent-Length:\r\nNext: 3\r\n", "CONTENT-LENGTH:", ""},
      {"Location: http://h/p\n", "location:", "http://h/p"},
      {"Server: x\r\n", "CONTENT-LENGTH:", nullptr},
      {"", "CONTENT-LENGTH:", nullptr},
      {"Server: x\r\n", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    char* v = web_header_value(c.headers, c.name);
    if (c.value == nullptr) {
      EXPECT_EQ(v, nullptr);
    } else {
      ASSERT_NE(v, nullptr);
      EXPECT_STREQ(v, c.value);
    }
    std::free(v);
  }
  EXPECT_EQ(web_header_value(nullptr, "A:"), nullptr);
  EXPECT_EQ(web_header_value("A: 1", nullptr), nullptr);
}

}  // namespace
