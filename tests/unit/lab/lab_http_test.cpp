// The lab's HTTP server on its own (lab_http.h): the body rules as tables of
// requests, the stream over a socket pair (its byte cap, its deadline, its
// time-outs, answers kept back until flushed), and a server on 127.0.0.1
// with a small route table: requests that never end are cut at the byte
// cap, and one source address holds no more than its share of workers
// while another is served.
#include "http/lab_http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;

httplib::Request request_of(const std::string& method, const std::string& path,
                            const httplib::Headers& headers) {
  httplib::Request request;
  request.method = method;
  request.path = path;
  request.headers = headers;
  return request;
}

TEST(LabHttpBodyVerdict, WhatABodyMayBeBeforeItIsRead) {
  struct Case {
    const char* name;
    const char* method;
    httplib::Headers headers;
    size_t body_max;
    int status;
  };
  const Case cases[] = {
      {"GET without body", "GET", {}, 0, 0},
      {"GET with an empty body", "GET", {{"Content-Length", "0"}}, 0, 0},
      {"GET with a body", "GET", {{"Content-Length", "5"}}, 0, 413},
      {"GET chunked", "GET", {{"Transfer-Encoding", "chunked"}}, 0, 413},
      {"HEAD chunked", "HEAD", {{"Transfer-Encoding", "chunked"}}, 0, 413},
      {"OPTIONS without length", "OPTIONS", {}, 0, 0},
      {"POST within the cap", "POST", {{"Content-Length", "255"}}, 255, 0},
      {"POST empty to a route without body", "POST", {{"Content-Length", "0"}}, 0, 0},
      {"POST one past the cap", "POST", {{"Content-Length", "256"}}, 255, 413},
      {"POST to a route without body", "POST", {{"Content-Length", "1"}}, 0, 413},
      {"POST of 512 MiB", "POST", {{"Content-Length", "536870912"}}, 255, 413},
      {"POST past 64 bits", "POST", {{"Content-Length", "99999999999999999999999"}}, 255, 413},
      {"POST chunked to a route without body", "POST", {{"Transfer-Encoding", "chunked"}}, 0, 413},
      {"POST chunked to a route with one", "POST", {{"Transfer-Encoding", "chunked"}}, 255, 411},
      {"POST in another transfer coding", "POST", {{"Transfer-Encoding", "gzip"}}, 255, 411},
      {"POST without length", "POST", {}, 255, 411},
      {"POST without length, route without body", "POST", {}, 0, 411},
      {"PUT without length", "PUT", {}, 0, 411},
      {"DELETE without length", "DELETE", {}, 0, 411},
      {"length with letters", "POST", {{"Content-Length", "12abc"}}, 255, 400},
      {"negative length", "POST", {{"Content-Length", "-1"}}, 255, 400},
      {"signed length", "POST", {{"Content-Length", "+5"}}, 255, 400},
      {"empty length", "POST", {{"Content-Length", ""}}, 255, 400},
      {"two lengths", "POST", {{"Content-Length", "5"}, {"Content-Length", "5"}}, 255, 400},
      {"length and chunked", "POST", {{"Content-Length", "5"}, {"Transfer-Encoding", "chunked"}},
       255, 400},
      {"compressed body", "POST", {{"Content-Length", "10"}, {"Content-Encoding", "gzip"}}, 255, 415},
      {"brotli body", "POST", {{"Content-Length", "10"}, {"Content-Encoding", "br"}}, 255, 415},
      {"identity coding", "POST", {{"Content-Length", "10"}, {"Content-Encoding", "Identity"}}, 255, 0},
      {"compressed, past the cap", "POST", {{"Content-Length", "300"}, {"Content-Encoding", "gzip"}},
       255, 413},
      {"compressed but empty", "POST", {{"Content-Length", "0"}, {"Content-Encoding", "gzip"}}, 255, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lab_http_body_verdict(request_of(c.method, "/", c.headers), c.body_max), c.status)
        << c.name;
  }
}

TEST(LabHttpBodyRules, ARequestGetsTheAllowanceOfTheRouteItReaches) {
  const auto none = [](const httplib::Request&, httplib::Response&) {};
  LabHttpBodyRules rules;
  rules.add({{"GET", "/a", none, 0},
             {"POST", R"(/take/([^/]+))", none, 10},
             {"POST", "/take/all", none, 99},  // never reached: the one above matches first
             {"POST", "/none", none, 0}});
  struct Case {
    const char* method;
    const char* path;
    size_t body_max;
  };
  const Case cases[] = {
      {"POST", "/take/x", 10}, {"POST", "/take/all", 10}, {"GET", "/take/x", 0},
      {"POST", "/take/x/y", 0}, {"POST", "/none", 0},     {"POST", "/elsewhere", 0},
      {"HEAD", "/a", 0},        {"PUT", "/take/x", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rules.body_max(c.method, c.path), c.body_max) << c.method << " " << c.path;
  }
  EXPECT_EQ(rules.largest(), 99u);
  EXPECT_EQ(rules.check(request_of("POST", "/take/x", {{"Content-Length", "10"}})), 0);
  EXPECT_EQ(rules.check(request_of("POST", "/take/x", {{"Content-Length", "11"}})), 413);
  EXPECT_EQ(rules.check(request_of("POST", "/none", {{"Content-Length", "1"}})), 413);
}

// Two ends of a stream socket pair: the stream reads one, the test plays
// the client on the other.
class LabHttpStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0); }
  void TearDown() override {
    close(ends[0]);
    close(ends[1]);
  }
  void client_sends(const std::string& text) {
    ASSERT_EQ(send(ends[1], text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
  }
  int ends[2] = {-1, -1};
};

std::string pattern(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 23);
  return text;
}

TEST_F(LabHttpStreamTest, ReadsWhatWasSentInPiecesOfAnySize) {
  const std::string sent = pattern(10000);
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{6000}}) {
    SCOPED_TRACE(piece);
    int again[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, again), 0);
    ASSERT_EQ(send(again[1], sent.data(), sent.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sent.size()));
    shutdown(again[1], SHUT_WR);
    LabHttpStream stream(again[0], milliseconds(2000), milliseconds(10000), 1 << 20);
    std::string got;
    std::vector<char> buffer(piece);
    ssize_t n;
    while ((n = stream.read(buffer.data(), piece)) > 0) got.append(buffer.data(), static_cast<size_t>(n));
    EXPECT_EQ(n, 0);  // the client's end, not a failure
    EXPECT_EQ(got, sent);
    EXPECT_EQ(stream.bytes_read(), sent.size());
    close(again[0]);
    close(again[1]);
  }
}

TEST_F(LabHttpStreamTest, NeverTakesMoreThanItsCapFromTheSocket) {
  constexpr size_t kCap = 1000;
  client_sends(pattern(3 * kCap));
  LabHttpStream stream(ends[0], milliseconds(2000), milliseconds(10000), kCap);
  std::string got;
  char byte;
  ssize_t n;
  while ((n = stream.read(&byte, 1)) > 0) got += byte;
  EXPECT_EQ(n, -1);  // a failure, not the client's end
  EXPECT_EQ(got, pattern(3 * kCap).substr(0, kCap));
  EXPECT_EQ(stream.bytes_read(), kCap);
  EXPECT_FALSE(stream.is_readable());
  // The rest is still in the socket, untouched.
  char rest[4 * kCap];
  EXPECT_EQ(recv(ends[0], rest, sizeof rest, MSG_DONTWAIT), static_cast<ssize_t>(2 * kCap));
}

// A client that sends a byte now and then, each well within the time-out
// on one read, is cut off by the deadline while it is still sending.
TEST_F(LabHttpStreamTest, TheDeadlineEndsAClientThatKeepsSending) {
  std::atomic<bool> stop{false};
  std::atomic<bool> sending{true};
  std::thread client([&] {
    for (int round = 0; round < 200 && !stop; ++round) {
      if (send(ends[1], "x", 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(milliseconds(50));
    }
    sending = false;
  });
  LabHttpStream stream(ends[0], milliseconds(2000), milliseconds(400), 1 << 20);
  char byte;
  size_t got = 0;
  while (stream.read(&byte, 1) == 1) ++got;
  const bool still_sending = sending;
  stop = true;
  client.join();
  EXPECT_GT(got, 0u);
  EXPECT_TRUE(still_sending);
  EXPECT_EQ(stream.write("late", 4), 4);  // kept back; it cannot leave
  EXPECT_FALSE(stream.flush());
}

TEST_F(LabHttpStreamTest, ASilentClientTimesOutOnARead) {
  LabHttpStream stream(ends[0], milliseconds(100), milliseconds(60000), 1 << 20);
  char byte;
  EXPECT_EQ(stream.read(&byte, 1), -1);
  // The client is still there; it just said nothing.
  client_sends("x");
  EXPECT_EQ(stream.read(&byte, 1), 1);
}

TEST_F(LabHttpStreamTest, AnAnswerLeavesInOnePieceWhenFlushed) {
  LabHttpStream stream(ends[0], milliseconds(2000), milliseconds(10000), 1 << 20);
  const std::string parts[] = {"HTTP/1.1 200 OK\r\n", "Content-Length: 2\r\n\r\n", "ok"};
  for (const std::string& part : parts) {
    EXPECT_EQ(stream.write(part.data(), part.size()), static_cast<ssize_t>(part.size()));
  }
  char buffer[256];
  EXPECT_EQ(recv(ends[1], buffer, sizeof buffer, MSG_DONTWAIT), -1);  // nothing yet
  ASSERT_TRUE(stream.flush());
  const ssize_t n = recv(ends[1], buffer, sizeof buffer, MSG_DONTWAIT);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), parts[0] + parts[1] + parts[2]);
  // finish ends it: the client sees the end after the answer.
  EXPECT_EQ(stream.write("!", 1), 1);
  stream.finish();
  EXPECT_EQ(recv(ends[1], buffer, sizeof buffer, MSG_DONTWAIT), 1);
  EXPECT_EQ(recv(ends[1], buffer, sizeof buffer, MSG_DONTWAIT), 0);
}

TEST_F(LabHttpStreamTest, AWriteToAClientThatDoesNotReadGivesUp) {
  LabHttpStream stream(ends[0], milliseconds(100), milliseconds(60000), 1 << 20);
  const std::string big(8 << 20, 'z');
  EXPECT_EQ(stream.write(big.data(), big.size()), -1);
  EXPECT_EQ(stream.write("a", 1), -1);
  EXPECT_FALSE(stream.flush());
}

// ---- A server on 127.0.0.1 -------------------------------------------------

// A TCP connection to 127.0.0.1:port from source (an address of
// 127.0.0.0/8); -1 when it cannot be had.
int connect_from(const char* source, uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  timeval wait{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What the server sends until it ends the connection (a reset included),
// waiting up to 5 s for each piece.
std::string read_to_end(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) break;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  return text;
}

int status_of(const std::string& answer) {
  if (answer.rfind("HTTP/1.1 ", 0) != 0 || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

// Neither data nor the end has come from the server.
bool still_open(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) == 0;
}

struct Serving {
  Serving(const LabHttpLimits& limits, const LabHttpRoutes& routes) : http(limits, false) {
    http.add_routes(routes);
    if (lab_http_bind(http, "127.0.0.1", port)) lab_http_run(http, thread);
  }
  ~Serving() {
    http.stop();
    if (thread.joinable()) thread.join();
  }
  LabHttpServer http;
  std::thread thread;
  uint16_t port = 0;
};

LabHttpRoutes small_routes(std::atomic<int>& handled) {
  const auto hello = [&handled](const httplib::Request&, httplib::Response& response) {
    handled += 1;
    response.set_content("hi", "text/plain");
  };
  return {{"GET", "/hello", hello, 0}, {"POST", "/take", hello, 10}, {"POST", "/none", hello, 0}};
}

// Requests that would go on for ever: the server stops reading them at its
// cap, whatever the library would have made of them, answers and closes,
// and the client cannot send what it meant to.
TEST(LabHttpServer, EndlessRequestsAreCutAtTheCap) {
  std::atomic<int> handled{0};
  Serving serving(LabHttpLimits{}, small_routes(handled));
  ASSERT_NE(serving.port, 0);
  const std::string pad = "X-Pad: " + std::string(1000, 'p') + "\r\n";
  const std::string chunk = "1000\r\n" + std::string(4096, 'c') + "\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::string filler;
    int status;
  };
  const Case cases[] = {
      {"headers without end", "GET /hello HTTP/1.1\r\nHost: x\r\n", pad, 400},
      {"chunked body to a route without one",
       "POST /none HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", chunk, 413},
      {"chunked body to a route with one",
       "POST /take HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", chunk, 411},
      {"chunked body with a GET", "GET /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       chunk, 413},
      {"declared 512 MiB", "POST /take HTTP/1.1\r\nHost: x\r\nContent-Length: 536870912\r\n\r\n",
       std::string(4096, 'b'), 413},
      {"a PUT without length", "PUT /take HTTP/1.1\r\nHost: x\r\n\r\n", std::string(4096, 'b'), 405},
      {"a POST without length to a route that takes a body",
       "POST /take HTTP/1.1\r\nHost: x\r\n\r\n", std::string(4096, 'b'), 411},
  };
  constexpr size_t kMeant = 64u << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connect_from("127.0.0.1", serving.port);
    ASSERT_GE(fd, 0);
    size_t sent = 0;
    bool refused = false;
    std::string all = c.head;
    while (sent < kMeant) {
      if (all.empty()) all = c.filler;
      const ssize_t n = send(fd, all.data(), all.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        refused = true;
        break;
      }
      sent += static_cast<size_t>(n);
      all.erase(0, static_cast<size_t>(n));
    }
    EXPECT_TRUE(refused);
    EXPECT_LT(sent, kMeant);
    EXPECT_EQ(status_of(read_to_end(fd)), c.status);
    close(fd);
  }
  EXPECT_EQ(handled, 0);
  EXPECT_GT(serving.http.most_read(), 0u);
  EXPECT_LE(serving.http.most_read(), kLabHttpReadMax);
}

// Past its share, a source's connection is answered 503 and closed at
// once, while its admitted ones stay open and another source is served.
TEST(LabHttpServer, OneSourceHoldsNoMoreThanItsShare) {
  std::atomic<int> handled{0};
  LabHttpLimits limits;
  limits.workers = 6;
  limits.source_share = 2;
  limits.io_seconds = 30;  // the slow ones wait for the test, not the other way round
  limits.deadline_seconds = 60;
  Serving serving(limits, small_routes(handled));
  ASSERT_NE(serving.port, 0);

  // Three slow requests from one address: two are admitted, one is not.
  std::vector<int> slow;
  for (int i = 0; i < 3; ++i) {
    const int fd = connect_from("127.0.0.1", serving.port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, "GET /hel", 8, MSG_NOSIGNAL), 8);
    slow.push_back(fd);
  }
  pollfd answered[3];
  for (size_t i = 0; i < 3; ++i) answered[i] = pollfd{slow[i], POLLIN, 0};
  ASSERT_EQ(poll(answered, 3, 5000), 1);
  int refused = -1;
  for (int i = 0; i < 3; ++i) {
    if (answered[i].revents != 0) refused = i;
  }
  const std::string busy = read_to_end(slow[static_cast<size_t>(refused)]);
  EXPECT_EQ(status_of(busy), 503);
  EXPECT_NE(busy.find("\r\nRetry-After: 1\r\n"), std::string::npos);
  EXPECT_NE(busy.find("\r\n\r\n{\"error\":\"busy: too many connections from this address\"}"),
            std::string::npos) << busy;
  EXPECT_EQ(serving.http.over_share(), 1u);

  // Another address is served while the two admitted ones are still open.
  const int other = connect_from("127.0.0.2", serving.port);
  ASSERT_GE(other, 0);
  const std::string request = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(send(other, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  const std::string answer = read_to_end(other);
  EXPECT_EQ(status_of(answer), 200);
  close(other);
  std::vector<int> admitted;
  for (int i = 0; i < 3; ++i) {
    if (i != refused) admitted.push_back(slow[static_cast<size_t>(i)]);
  }
  for (int fd : admitted) EXPECT_TRUE(still_open(fd));

  // The admitted ones were being served all along: they get their answer.
  for (int fd : admitted) {
    const std::string rest = "lo HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(send(fd, rest.data(), rest.size(), MSG_NOSIGNAL), static_cast<ssize_t>(rest.size()));
    const std::string reply = read_to_end(fd);
    EXPECT_EQ(status_of(reply), 200);
    EXPECT_EQ(reply.substr(reply.size() - 2), "hi");
  }
  for (int fd : slow) close(fd);
  // With them done, the address has its share again.
  const int again = connect_from("127.0.0.1", serving.port);
  ASSERT_GE(again, 0);
  ASSERT_EQ(send(again, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  EXPECT_EQ(status_of(read_to_end(again)), 200);
  close(again);
  EXPECT_EQ(handled, 4);
  EXPECT_EQ(serving.http.over_share(), 1u);
}

}  // namespace

namespace {

// A second side on a port that one already serves is refused, with the
// system's reason: the listeners never share a port (no SO_REUSEPORT).
TEST(LabHttpServer, ASecondServerOnABusyPortFailsWithTheReason) {
  std::atomic<int> handled{0};
  Serving first(LabHttpLimits{}, small_routes(handled));
  ASSERT_NE(first.port, 0);

  LabHttpServer second(LabHttpLimits{}, false);
  second.add_routes(small_routes(handled));
  uint16_t port = first.port;
  std::string reason;
  EXPECT_FALSE(lab_http_bind(second, "127.0.0.1", port, &reason));
  EXPECT_EQ(reason, strerror(EADDRINUSE));
  EXPECT_EQ(port, first.port);
  // A host that is no IPv4 address says so.
  LabHttpServer third(LabHttpLimits{}, false);
  port = first.port;
  EXPECT_FALSE(lab_http_bind(third, "no.such.host.invalid", port, &reason));
  EXPECT_FALSE(reason.empty());
}

// Error answers carry {"error":"..."}: the message escaped as JSON text,
// and a body even for the refusals made before any route runs.
TEST(LabHttpServer, ErrorAnswersHaveAJsonBody) {
  const struct {
    const char* message;
    const char* json;
  } escapes[] = {
      {"not found", R"({"error":"not found"})"},
      {"a \"quoted\" \\ path", R"({"error":"a \"quoted\" \\ path"})"},
      {"line\nend\x01", R"({"error":"line\u000aend\u0001"})"},
  };
  for (const auto& e : escapes) EXPECT_EQ(lab_http_error_json(e.message), e.json) << e.message;

  std::atomic<int> handled{0};
  Serving serving(LabHttpLimits{}, small_routes(handled));
  ASSERT_NE(serving.port, 0);
  struct Case {
    const char* request;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"GET /elsewhere HTTP/1.1\r\nHost: x\r\n\r\n", 404, R"({"error":"not found"})"},
      {"GET /take HTTP/1.1\r\nHost: x\r\n\r\n", 405, R"({"error":"method not allowed"})"},
      {"POST /none HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nx", 413,
       R"({"error":"payload too large: this route takes no body"})"},
      {"GET /hello\r\n\r\n", 400, R"({"error":"bad request"})"},
      // No length and no body where the route takes none: served.
      {"POST /none HTTP/1.1\r\nHost: x\r\n\r\n", 200, "hi"},
  };
  for (const Case& c : cases) {
    const int fd = connect_from("127.0.0.1", serving.port);
    ASSERT_GE(fd, 0);
    ASSERT_GT(send(fd, c.request, strlen(c.request), MSG_NOSIGNAL), 0);
    const std::string answer = read_to_end(fd);
    close(fd);
    EXPECT_EQ(status_of(answer), c.status) << c.request << answer;
    ASSERT_GE(answer.size(), strlen(c.body));
    EXPECT_EQ(answer.substr(answer.size() - strlen(c.body)), c.body) << c.request;
  }
  EXPECT_EQ(handled, 1);
}

}  // namespace
