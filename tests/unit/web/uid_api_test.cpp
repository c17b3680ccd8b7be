// UID retrieval against scripted servers on 127.0.0.1: the two web API
// steps (paths, signature, replies that succeed, fail an attempt or end the
// exchange), paths too long for their buffers, the plain request and its
// replies, and the verify check through a stand-in command runner. The
// port 80 of the web side is replaced through uid_api_set_port.
#include "web/uid_api.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/log.h"
#include "web/scripted_server.h"

namespace {

using Uid = std::array<uint8_t, 8>;

std::string http(int status, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string token_reply(const std::string& token) { return http(200, "{\"token\":\"" + token + "\"}"); }

// The request line of a recorded request, without its line end.
std::string request_line(const std::string& request) { return request.substr(0, request.find("\r\n")); }

class UidApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config.api_server = server_name;
    config.project_id = project;
    config.project_secret = secret;
  }
  void TearDown() override {
    uid_api_set_port(0);
    uid_set_command_runner(nullptr);
    unsetenv("TAVRIN_API_HOST");
    unsetenv("TAVRIN_UID_HOST");
    if (clock_is_fake()) clock_fake_stop();
  }
  void use(const ScriptedServer& server) { uid_api_set_port(server.port()); }

  char server_name[16] = "127.0.0.1";
  char project[8] = "P";
  char secret[8] = "Jefe";
  ServiceConfig config;
  Uid uid{};
};

TEST_F(UidApiTest, PathsWithAndWithoutVersionAndTheStoredUid) {
  char beta[] = "beta";
  struct Case {
    char* version;
    const char* first;
    const char* second_base;
  } cases[] = {
      {nullptr, "GET /api/device/address/get/request/token/P/get HTTP/1.0",
       "GET /api/device/address/getbyauth/"},
      {beta, "GET /beta/api/device/address/get/request/token/P/get HTTP/1.0",
       "GET /beta/api/device/address/getbyauth/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first);
    config.api_version = c.version;
    ScriptedServer server({token_reply("t0k3n"),
                           http(200, "{\"deviceaddress\":\"80:00:00:0a:1b:2c:3d:4e\", \"x\":1}")});
    use(server);
    uid.fill(0);
    LogCapture cap;
    EXPECT_EQ(uid_api_request(&config, uid.data()), 200);
    EXPECT_EQ(uid, (Uid{0x80, 0, 0, 0x0a, 0x1b, 0x2c, 0x3d, 0x4e}));
    EXPECT_EQ(cap.out, "");
    std::vector<std::string> got = server.requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(request_line(got[0]), c.first);
    EXPECT_NE(got[0].find("\r\nHost: 127.0.0.1\r\n"), std::string::npos);
    // The token, a slash and 40 upper-case hex digits.
    const std::string second = request_line(got[1]);
    const std::string base = std::string(c.second_base) + "t0k3n/";
    ASSERT_EQ(second.size(), base.size() + 40 + strlen(" HTTP/1.0"));
    EXPECT_EQ(second.substr(0, base.size()), base);
    for (size_t i = base.size(); i < base.size() + 40; ++i) {
      EXPECT_TRUE((second[i] >= '0' && second[i] <= '9') || (second[i] >= 'A' && second[i] <= 'F'))
          << second;
    }
  }
}

TEST_F(UidApiTest, SignatureIsHmacSha1OfTheTokenUnderTheSecretText) {
  // RFC 2202 HMAC-SHA1 test case 2: key "Jefe", data
  // "what do ya want for nothing?".
  ScriptedServer server({token_reply("what do ya want for nothing?"), http(500, "")});
  use(server);
  config.project_secret = secret;
  LogCapture cap;
  uid_api_request(&config, uid.data());
  std::vector<std::string> got = server.requests();
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(request_line(got[1]),
            "GET /api/device/address/getbyauth/what do ya want for nothing?/"
            "EFFCDF6AE5EB2FA2D27416D5F184DF9C259A7C79 HTTP/1.0");
}

TEST_F(UidApiTest, StepTwoWithoutDeviceAddressRetriesThenFailsWithBothMessages) {
  clock_fake_start(1000000000ull * 1000000ull);
  const std::string no_address = http(200, "{\"other\":\"80:00\"}");
  ScriptedServer server({token_reply("a"), no_address, token_reply("b"), no_address});
  use(server);
  LogCapture cap;
  EXPECT_EQ(uid_fetch_provisioned(&config, uid.data()), -1);
  EXPECT_EQ(server.accepted(), 4);
  EXPECT_EQ(uid, Uid{});
  EXPECT_EQ(cap.out, "Failed to get UID, try again\nFailed to get UID, Is network down?\n");
  EXPECT_EQ(clock_fake_slept_micros(), 2000000u);
}

TEST_F(UidApiTest, ProjectOutOfUidsEndsAfterOneAttempt) {
  ScriptedServer server({token_reply("a"), http(400, "{\"reason\":\"no UIDs left\"}")});
  use(server);
  {
    LogCapture cap;
    EXPECT_EQ(uid_api_request(&config, uid.data()), -2);
    EXPECT_EQ(cap.out, "");
  }
  EXPECT_EQ(server.accepted(), 2);
  ScriptedServer again({token_reply("a"), http(400, "{\"reason\":\"no UIDs left\"}")});
  use(again);
  LogCapture cap;
  EXPECT_EQ(uid_fetch_provisioned(&config, uid.data()), -2);
  EXPECT_EQ(cap.out, "Failed to get UID, project is out of UIDs'\n");
  EXPECT_EQ(uid, Uid{});
}

TEST_F(UidApiTest, BadRepliesFailTheAttempt) {
  struct Case {
    const char* name;
    std::string first;
    std::string second;  // empty: no second request is made
  } cases[] = {
      {"token status 404", http(404, "{\"token\":\"a\"}"), ""},
      {"token without body", "HTTP/1.1 200 OK\r\n\r\n{\"token\":\"a\"}", ""},
      {"no token member", http(200, "{\"tok\":\"a\"}"), ""},
      {"not HTTP", "SSH-2.0\r\n\r\n", ""},
      {"400 without reason", token_reply("a"), http(400, "{\"why\":\"x\"}")},
      {"403 with reason", token_reply("a"), http(403, "{\"reason\":\"x\"}")},
      {"200 without body", token_reply("a"), "HTTP/1.1 200 OK\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two attempts, each made of one or two requests.
    std::vector<std::string> scripts;
    for (int attempt = 0; attempt < 2; ++attempt) {
      scripts.push_back(c.first);
      if (!c.second.empty()) scripts.push_back(c.second);
    }
    ScriptedServer server(scripts);
    use(server);
    LogCapture cap;
    EXPECT_EQ(uid_api_request(&config, uid.data()), -1);
    EXPECT_EQ(server.accepted(), static_cast<int>(scripts.size()));
    EXPECT_EQ(uid, Uid{});
  }
}

TEST_F(UidApiTest, PathsThatDoNotFitAreNeverSent) {
  // Step 1 is 42 characters around the project identifier: 469 fit in 511.
  for (size_t length : {469u, 470u, 2000u}) {
    SCOPED_TRACE(length);
    std::string id(length, 'p');
    config.project_id = id.data();
    ScriptedServer server({http(404, ""), http(404, "")});
    use(server);
    LogCapture cap;
    EXPECT_EQ(uid_api_request(&config, uid.data()), -1);
    if (length == 469) {
      ASSERT_EQ(server.requests().size(), 2u);
      EXPECT_EQ(request_line(server.requests()[0]).size(), 4 + 511 + 9u);
    } else {
      EXPECT_EQ(server.accepted(), 0);
    }
  }
  // Step 2 is 71 characters around the token: 440 fit, 441 do not, and
  // then each attempt ends after its first request.
  config.project_id = project;
  {
    const std::string token = token_reply(std::string(440, 't'));
    ScriptedServer server({token, http(404, ""), token, http(404, "")});
    use(server);
    LogCapture cap;
    EXPECT_EQ(uid_api_request(&config, uid.data()), -1);
    std::vector<std::string> got = server.requests();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(request_line(got[1]).size(), 4 + 511 + 9u);
    EXPECT_NE(got[1].find("getbyauth/" + std::string(440, 't') + "/"), std::string::npos);
  }
  {
    const std::string token = token_reply(std::string(441, 't'));
    ScriptedServer server({token, token, token});
    use(server);
    LogCapture cap;
    EXPECT_EQ(uid_api_request(&config, uid.data()), -1);
    std::vector<std::string> got = server.requests();
    ASSERT_EQ(got.size(), 2u);
    for (const std::string& request : got) EXPECT_EQ(request.find("getbyauth"), std::string::npos);
  }
}

TEST_F(UidApiTest, DefaultHostComesFromTheEnvironment) {
  config.api_server = nullptr;
  setenv("TAVRIN_API_HOST", "127.0.0.1", 1);
  ScriptedServer server({token_reply("a"), http(200, "{\"deviceaddress\":\"0011223344556677\"}")});
  use(server);
  EXPECT_EQ(uid_api_request(&config, uid.data()), 200);
  EXPECT_EQ(uid, (Uid{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77}));
}

constexpr char kPlainRequest[] =
    "GET /dws/MyDovriHandler.ashx?func=getuid HTTP/1.1\r\n"
    "User-Agent: Dovri Agent\r\n"
    "Content-Type: text/xml; charset=utf-8\r\n"
    "Connection: close\r\n"
    "Host: 127.0.0.1\r\n"
    "\r\n";

TEST_F(UidApiTest, PlainRequestReplies) {
  struct Case {
    const char* name;
    std::string reply;
    ScriptedServer::Mode mode;
    int result;
    Uid uid;
  } cases[] = {
      {"body after blank line", "HTTP/1.1 200 OK\r\nX: y\r\n\r\n00:00:00:00:00:00:12:34",
       ScriptedServer::Mode::kScript, 0, {0, 0, 0, 0, 0, 0, 0x12, 0x34}},
      {"no blank line", "HTTP/1.1 200 OK\r\n80:00:00:00:00:00:12:34",
       ScriptedServer::Mode::kScript, 1, {}},
      {"nothing", "", ScriptedServer::Mode::kCloseAtOnce, -3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.reply, c.mode);
    uid.fill(0);
    uint32_t local = 1;
    LogCapture cap;
    EXPECT_EQ(uid_plain_request("127.0.0.1", server.port(), 3000, uid.data(), &local), c.result);
    EXPECT_EQ(uid, c.uid);
    EXPECT_EQ(local, htonl(INADDR_LOOPBACK));
    EXPECT_EQ(server.request(), kPlainRequest);
    EXPECT_EQ(cap.out, "");
  }
}

TEST_F(UidApiTest, PlainRequestWithoutUidBufferOnlyConnects) {
  ScriptedServer server("HTTP/1.1 200 OK\r\n\r\n00:01", ScriptedServer::Mode::kCloseAtOnce);
  uint32_t local = 0;
  EXPECT_EQ(uid_plain_request("127.0.0.1", server.port(), 3000, nullptr, &local), 0);
  EXPECT_EQ(local, htonl(INADDR_LOOPBACK));
  EXPECT_EQ(server.request(), "");
}

TEST_F(UidApiTest, FetchPlain) {
  setenv("TAVRIN_UID_HOST", "127.0.0.1", 1);
  {
    // A UID that is already set: nothing is sent.
    ScriptedServer server("HTTP/1.1 200 OK\r\n\r\n00:00:00:00:00:00:00:01");
    use(server);
    uid = {0, 0, 0, 0, 0, 0, 0, 9};
    EXPECT_EQ(uid_fetch_plain(uid.data()), 0);
    EXPECT_EQ(server.accepted(), 0);
  }
  {
    ScriptedServer server("HTTP/1.1 200 OK\r\n\r\n80:00:00:00:00:00:12:34\r\n");
    use(server);
    uid.fill(0);
    LogCapture cap;
    EXPECT_EQ(uid_fetch_plain(uid.data()), 1);
    EXPECT_EQ(uid, (Uid{0x80, 0, 0, 0, 0, 0, 0x12, 0x34}));
    EXPECT_EQ(cap.out, "");
  }
  {
    // Answers that leave the UID zero bring nothing: three attempts, then -1.
    ScriptedServer server(std::vector<std::string>{"HTTP/1.1 200 OK\r\nNo blank line",
                                                   "HTTP/1.1 200 OK\r\n\r\n?",
                                                   "HTTP/1.1 200 OK\r\n\r\n00:00:00:00:00:00:00:00"});
    use(server);
    uid.fill(0);
    EXPECT_EQ(uid_fetch_plain(uid.data()), -1);
    EXPECT_EQ(server.accepted(), 3);
    EXPECT_TRUE(uid_is_zero(uid.data()));
  }
  {
    ClosedPort closed;
    uid_api_set_port(closed.port());
    uid.fill(0);
    LogCapture cap;
    EXPECT_EQ(uid_fetch_plain(uid.data()), -1);
    const std::string line = "fail MCTESTa fpr server 127.0.0.1\r\n";
    size_t count = 0;
    for (size_t at = cap.out.find(line); at != std::string::npos; at = cap.out.find(line, at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, 3u) << cap.out;
  }
}

struct RunnerScript {
  static inline std::string command;
  static inline const char* line = nullptr;
  static inline int wait = 0;
  static char* run(const char* text, int* wait_io) {
    command = text;
    wait = *wait_io;
    if (line == nullptr) return nullptr;
    const size_t size = strlen(line) + 1;
    char* copy = static_cast<char*>(malloc(size));
    memcpy(copy, line, size);
    return copy;
  }
};

TEST_F(UidApiTest, VerifyReadsTheScriptsFirstLine) {
  uid_set_command_runner(RunnerScript::run);
  const Uid device = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0xaa, 0xbf};
  struct Case {
    const char* line;
    int result;
  } cases[] = {{"active\n", 1}, {"activeX", 1}, {"inactive\n", 0}, {"activ\n", 0}, {nullptr, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line != nullptr ? c.line : "(none)");
    RunnerScript::line = c.line;
    EXPECT_EQ(uid_verify(device.data()), c.result);
    EXPECT_EQ(RunnerScript::command, "/usr/local/bin/dovri_verify.php 00:11:22:33:44:55:AA:BF\n");
    EXPECT_EQ(RunnerScript::wait, 5);
  }
}

}  // namespace
