// The admin HTTP interface on 127.0.0.1, with cpp-httplib's client: device
// and session listings, the answers for unknown, offline and online devices and bad
// bodies, and that a send reaches the device's address; the built-in
// relay's view in the listing and the metrics; with requests of its
// own, that each route takes no more body than it needs; permissions
// given and taken back while the lab runs, effective at once; and devices,
// accounts and projects added, replaced and removed, in memory and through
// a store, with the commands' refusals.
#include "http/lab_admin.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <optional>
#include <span>

#include "base/log.h"
#include "http/lab_admin_edits.h"
#include "lab/lab_test_device.h"
#include "lab/lab_test_store.h"

namespace {

using labtest::Bytes;

const std::string kToken = "0123456789abcdef0123456789abcdef-admin";

// A UDP socket on 127.0.0.1 at a free port, standing for a logged-in
// device; local gets its address. -1 when it cannot be had.
int loopback_socket(sockaddr_in& local) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  local = sockaddr_in{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

TEST(LabAdmin, ListsDevicesAndSendsToOnlineOnes) {
  LogCapture cap;
  LabServer server;
  std::string error;
  ASSERT_TRUE(lab_server_open(server, 0x7F000001u, 0, error)) << error;

  // A device that is logged in at a socket of ours.
  sockaddr_in local{};
  const int fd = loopback_socket(local);
  ASSERT_GE(fd, 0);
  LabDevice online;
  lab_uid_parse("00:00:00:00:00:00:00:0a", online.uid);
  online.has_secret = true;
  online.secret.fill(0x99);
  LabDevice offline;
  lab_uid_parse("00:00:00:00:00:00:00:0b", offline.uid);
  LabServiceGuard(server)->registry.devices = {online, offline};
  LabSession session;
  session.uid = online.uid;
  session.block.fill(0x21);
  session.address = LabAddress{0x7F000001u, ntohs(local.sin_port)};
  session.online = true;
  session.last_seen = 1234;
  LabServiceGuard(server)->sessions.push_back(session);

  uint16_t port = 0;
  auto admin = lab_admin_start(server, port, kToken, error);
  ASSERT_TRUE(admin) << error;
  ASSERT_NE(port, 0);
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(3);
  client.set_read_timeout(3);
  client.set_bearer_token_auth(kToken);

  auto listing = client.Get("/devices");
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->status, 200);
  EXPECT_EQ(listing->body,
            "[{\"uid\": \"00:00:00:00:00:00:00:0a\", \"online\": true, \"address\": \"127.0.0.1:" +
                std::to_string(ntohs(local.sin_port)) +
                "\", \"has_secret\": true, \"last_seen\": 1234, \"nat\": \"-\"}, "
                "{\"uid\": \"00:00:00:00:00:00:00:0b\", \"online\": false, \"address\": \"0.0.0.0:0\", "
                "\"has_secret\": false, \"last_seen\": 0, \"nat\": \"-\"}]");
  EXPECT_EQ(listing->body.find("9999"), std::string::npos);

  auto sessions = client.Get("/sessions");
  ASSERT_TRUE(sessions);
  EXPECT_EQ(sessions->status, 200);
  EXPECT_EQ(sessions->body, "[]");
  LabPairing pairing;
  pairing.id = 7;
  pairing.device = online.uid;
  lab_uid_parse("01:00:00:00:00:00:00:77", pairing.requester);
  pairing.requester_name = "maker";
  pairing.cipher = 3;
  pairing.device_state = LabSideState::up;
  pairing.granted_at = 100;
  pairing.changed_at = 104;
  {
    LabServiceGuard guard(server);
    guard->pairings.push_back(pairing);
  }
  sessions = client.Get("/sessions");
  ASSERT_TRUE(sessions);
  EXPECT_EQ(sessions->body,
            "[{\"id\": 7, \"device\": \"00:00:00:00:00:00:00:0a\", \"requester\": "
            "\"01:00:00:00:00:00:00:77\", \"requester_name\": \"maker\", \"cipher\": 3, "
            "\"state\": \"up\", \"device_state\": \"up\", \"requester_state\": \"granted\", "
            "\"granted_at\": 100, \"changed_at\": 104, \"relayed_bytes\": 0, \"relay\": null, "
            "\"relay_state\": null, \"relay_bytes\": null}]");

  struct Case {
    const char* path;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"/devices/00:00:00:00:00:00:00:0a/command", "reboot", 200},
      {"/devices/00:00:00:00:00:00:00:0a/command", "", 400},
      {"/devices/00:00:00:00:00:00:00:0a/secret", "12", 400},
      {"/devices/00:00:00:00:00:00:00:0b/heartbeat", "", 404},
      {"/devices/00:00:00:00:00:00:00:0c/shutdown", "", 404},
      {"/devices/not-a-uid/shutdown", "", 400},
      // A NUL (decoded from the path, or in the body) is no end of the value.
      {"/devices/00:00:00:00:00:00:00:0a%00x/command", "reboot", 400},
      {"/devices/00:00:00:00:00:00:00:0a%00/heartbeat", "", 400},
      {"/devices/00:00:00:00:00:00:00:0a/secret", std::string(40, 'A') + '\0' + "B", 400},
      {"/devices/00:00:00:00:00:00:00:0a/heartbeat", "", 200},
  };
  for (const Case& c : cases) {
    auto result = client.Post(c.path, c.body, "text/plain");
    ASSERT_TRUE(result) << c.path;
    EXPECT_EQ(result->status, c.status) << c.path << " " << c.body;
    if (c.status == 200) {
      EXPECT_EQ(result->body, "{\"sent\":true}");
    }
  }
  // The two sends arrived, enciphered with the session's block.
  for (uint16_t type : {MSG_COMMAND, MSG_KEEPALIVE}) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 3000), 1);
    uint8_t buffer[2048];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 12);
    Bytes plain = labtest::decipher(Bytes(buffer, buffer + n), Bytes(20, 0x21));
    EXPECT_EQ(labtest::type_of(plain), type);
  }
  // The metrics count the online device and what was sent to it.
  auto metrics = client.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200);
  EXPECT_EQ(metrics->get_header_value("Content-Type"), "text/plain; version=0.0.4");
  for (const char* line :
       {"# TYPE tavrin_lab_devices_online gauge\ntavrin_lab_devices_online 1\n",
        "\ntavrin_lab_devices_registered 2\n", "\ntavrin_lab_datagrams_total{direction=\"out\"} 2\n",
        "# TYPE tavrin_lab_logins_total counter\ntavrin_lab_logins_total{result=\"accepted\"} 0\n"
        "tavrin_lab_logins_total{result=\"refused\"} 0\n",
        "\ntavrin_lab_grants_total 0\n", "\ntavrin_lab_relay_offers_total 0\n"}) {
    EXPECT_NE(metrics->body.find(line), std::string::npos) << line << metrics->body;
  }
  admin.reset();
  close(fd);
  lab_server_close(server);
  EXPECT_EQ(cap.out, "lab sent command 00:00:00:00:00:00:00:0a\nlab sent heartbeat 00:00:00:00:00:00:00:0a\n");
}

// The built-in relay, seen through the server's callbacks: a pair offered
// it shows the relay's state and bytes, asked by the pair's id, and its
// counters follow the lab's own in /metrics.
LabRelayPairId g_asked{};
LabRelayPairView paired_view(void* context, const LabRelayPairId& id) {
  g_asked = id;
  return LabRelayPairView{LabRelayPairState::kPaired, *static_cast<uint64_t*>(context), 3};
}
std::string relay_counters(void*) { return "# TYPE tavrin_relay_pairs gauge\ntavrin_relay_pairs 1\n"; }

TEST(LabAdmin, TheBuiltInRelayShowsInTheSessionsAndTheMetrics) {
  LabServer server;
  std::string error;
  ASSERT_TRUE(lab_server_open(server, 0x7F000001u, 0, error)) << error;
  uint64_t bytes = 4242;
  server.relay_view = paired_view;
  server.relay_metrics = relay_counters;
  server.relay_context = &bytes;
  LabServiceGuard(server)->config.relays = {LabRelayTarget{LabAddress{0x7F000001u, 5961}, true}};
  LabPairing pairing;
  pairing.id = 1;
  lab_uid_parse("00:00:00:00:00:00:00:0a", pairing.device);
  lab_uid_parse("01:00:00:00:00:00:00:77", pairing.requester);
  pairing.relay = 0;
  pairing.relay_address = LabAddress{0x7F000001u, 5961};
  pairing.relay_pair = {1, 2, 3, 4, 5, 6, 7, 8};
  LabServiceGuard(server)->pairings.push_back(pairing);
  LabServiceGuard(server)->counters.relay_offers = 1;

  uint16_t port = 0;
  auto admin = lab_admin_start(server, port, kToken, error);
  ASSERT_TRUE(admin) << error;
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(3);
  client.set_read_timeout(3);
  client.set_bearer_token_auth(kToken);
  auto sessions = client.Get("/sessions");
  ASSERT_TRUE(sessions);
  EXPECT_TRUE(sessions->body.ends_with(
      "\"relayed_bytes\": 0, \"relay\": \"127.0.0.1:5961\", \"relay_state\": \"paired\", "
      "\"relay_bytes\": 4242}]"))
      << sessions->body;
  EXPECT_EQ(g_asked, pairing.relay_pair);
  auto metrics = client.Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("\ntavrin_lab_relay_offers_total 1\n"), std::string::npos);
  EXPECT_TRUE(metrics->body.ends_with("\ntavrin_lab_bytes_total{direction=\"out\"} 0\n"
                                      "# TYPE tavrin_relay_pairs gauge\ntavrin_relay_pairs 1\n"))
      << metrics->body;
  admin.reset();
  lab_server_close(server);
}

// Over HTTP: without the token nothing is listed or sent, a cross-site or
// rebound request is refused even with it, and nothing reaches the device;
// the page itself loads without the token.
TEST(LabAdmin, OnlyTheOperatorDrivesIt) {
  LogCapture cap;
  LabServer server;
  std::string error;
  ASSERT_TRUE(lab_server_open(server, 0x7F000001u, 0, error)) << error;
  sockaddr_in local{};
  const int fd = loopback_socket(local);
  ASSERT_GE(fd, 0);
  LabSession session;
  lab_uid_parse("00:00:00:00:00:00:00:0a", session.uid);
  session.block.fill(0x21);
  session.address = LabAddress{0x7F000001u, ntohs(local.sin_port)};
  session.online = true;
  LabServiceGuard(server)->sessions.push_back(session);
  uint16_t port = 0;
  auto admin = lab_admin_start(server, port, kToken, error);
  ASSERT_TRUE(admin) << error;
  const std::string self = "127.0.0.1:" + std::to_string(port);

  struct Case {
    const char* name;
    const char* method;
    const char* path;
    httplib::Headers headers;
    int status;
  };
  const std::string bearer = "Bearer " + kToken;
  const Case cases[] = {
      {"list without token", "GET", "/devices", {}, 401},
      {"metrics without token", "GET", "/metrics", {}, 401},
      {"command without token", "POST", "/devices/00:00:00:00:00:00:00:0a/command", {}, 401},
      {"command with a wrong token", "POST", "/devices/00:00:00:00:00:00:00:0a/command",
       {{"Authorization", "Bearer " + std::string(kToken.size(), 'x')}}, 401},
      {"cross-site command", "POST", "/devices/00:00:00:00:00:00:00:0a/command",
       {{"Authorization", bearer}, {"Origin", "http://evil.example"}}, 403},
      {"cross-site form post", "POST", "/devices/00:00:00:00:00:00:00:0a/command",
       {{"Sec-Fetch-Site", "cross-site"}, {"Origin", "null"}}, 403},
      {"rebound host", "POST", "/devices/00:00:00:00:00:00:00:0a/shutdown",
       {{"Authorization", bearer}, {"Host", "rebind.example:" + std::to_string(port)}}, 403},
      {"page", "GET", "/", {}, 200},
      {"page script", "GET", "/admin.js", {}, 200},
      {"page from another site", "GET", "/", {{"Origin", "http://evil.example"}}, 403},
      {"same-origin list", "GET", "/devices",
       {{"Authorization", bearer}, {"Origin", "http://" + self}}, 200},
  };
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(3);
  client.set_read_timeout(3);
  for (const Case& c : cases) {
    httplib::Result result = std::string(c.method) == "GET"
                                 ? client.Get(c.path, c.headers)
                                 : client.Post(c.path, c.headers, "reboot", "text/plain");
    ASSERT_TRUE(result) << c.name;
    EXPECT_EQ(result->status, c.status) << c.name;
    if (c.status == 401) {
      EXPECT_TRUE(result->has_header("WWW-Authenticate")) << c.name;
    }
  }
  // None of the refused sends reached the device.
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 200), 0);
  admin.reset();
  close(fd);
  lab_server_close(server);
  EXPECT_EQ(cap.out, "");
}

// One raw request to 127.0.0.1:port; the whole answer (up to the server's
// end of the connection, at most 3 s for each piece).
std::string raw_exchange(uint16_t port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "<no socket>";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return "<no connection>";
  }
  (void)send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string answer;
  char buffer[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 3000) != 1) break;
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return answer;
}

// The admin side of a lab with one registered device, 00:...:0a, logged in
// at a socket of ours (fd) under the key block 0x21 repeated.
class LabAdminOneDevice : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(lab_server_open(server, 0x7F000001u, 0, error)) << error;
    sockaddr_in local{};
    fd = loopback_socket(local);
    ASSERT_GE(fd, 0);
    LabSession session;
    lab_uid_parse("00:00:00:00:00:00:00:0a", session.uid);
    session.block.fill(0x21);
    session.address = LabAddress{0x7F000001u, ntohs(local.sin_port)};
    session.online = true;
    LabServiceGuard(server)->sessions.push_back(session);
    LabDevice registered;
    registered.uid = session.uid;
    registered.has_secret = true;
    LabServiceGuard(server)->registry.devices.push_back(registered);
    admin = lab_admin_start(server, port, kToken, error);
    ASSERT_TRUE(admin) << error;
  }
  void TearDown() override { stop(); }

  // Stops the admin side and the server, so that all they logged is in cap.
  void stop() {
    if (stopped) return;
    stopped = true;
    admin.reset();
    if (fd >= 0) close(fd);
    lab_server_close(server);
  }

  LogCapture cap;
  LabServer server;
  int fd = -1;
  uint16_t port = 0;
  std::unique_ptr<LabAdmin, void (*)(LabAdmin*)> admin{nullptr, nullptr};
  bool stopped = false;
};

// Each route takes the body it needs and no more, even from the operator:
// a body past the route's cap, of unknown length or in a coded form is
// refused before it is read, and nothing reaches the device; without the
// token the refusal is 401 whatever the body.
TEST_F(LabAdminOneDevice, BodiesAreHeldToTheirRoute) {

  const std::string device = "/devices/00:00:00:00:00:00:00:0a";
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string bearer = "Authorization: Bearer " + kToken + "\r\n";
  const auto post = [&](const std::string& path, const std::string& headers, const std::string& body) {
    return "POST " + path + " HTTP/1.1\r\n" + host + headers + "\r\n" + body;
  };
  const auto sized = [](size_t length) { return "Content-Length: " + std::to_string(length) + "\r\n"; };
  const std::string longest(kLabAdminCommandBodyMax, 'x');
  struct Case {
    const char* name;
    std::string request;
    int status;
  };
  const Case cases[] = {
      {"command one past the cap", post(device + "/command", bearer + sized(256), longest + "x"), 413},
      {"command of 512 MiB", post(device + "/command", bearer + sized(512u << 20), longest), 413},
      {"chunked command", post(device + "/command", bearer + "Transfer-Encoding: chunked\r\n",
                               "6\r\nreboot\r\n0\r\n\r\n"), 411},
      {"command without length", post(device + "/command", bearer, ""), 411},
      {"compressed command",
       post(device + "/command", bearer + sized(6) + "Content-Encoding: gzip\r\n", "reboot"), 415},
      {"secret past its cap", post(device + "/secret", bearer + sized(43), std::string(43, 'A')), 413},
      {"heartbeat with a body", post(device + "/heartbeat", bearer + sized(1), "x"), 413},
      {"chunked shutdown", post(device + "/shutdown", bearer + "Transfer-Encoding: chunked\r\n",
                                "0\r\n\r\n"), 413},
      {"page with a body", "GET / HTTP/1.1\r\n" + host + sized(5) + "\r\nhello", 413},
      {"no token, 512 MiB", post(device + "/command", sized(512u << 20), "reboot"), 401},
      {"no token, chunked", post(device + "/command", "Transfer-Encoding: chunked\r\n", "0\r\n\r\n"), 401},
      // The largest command there is, and a secret with its line end, go through.
      {"command at the cap", post(device + "/command", bearer + sized(longest.size()), longest), 200},
      {"secret with a line end",
       post(device + "/secret", bearer + sized(42), std::string(40, 'A') + "\r\n"), 200},
  };
  for (const Case& c : cases) {
    const std::string answer = raw_exchange(port, c.request);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.name << ": " << answer;
  }
  // Only the two that went through reached the device.
  size_t arrived = 0;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, arrived < 2 ? 3000 : 200) != 1) break;
    uint8_t buffer[2048];
    if (recv(fd, buffer, sizeof buffer, 0) > 0) ++arrived;
  }
  EXPECT_EQ(arrived, 2u);
  stop();
  EXPECT_EQ(cap.out, "lab sent command 00:00:00:00:00:00:00:0a\nlab sent secret 00:00:00:00:00:00:00:0a\n");
}

// Every error answer carries a JSON body that names what is wrong, whether
// the refusal came from the checks before the route, the body rules, the
// route's own handler or no route at all; nothing reaches the device.
TEST_F(LabAdminOneDevice, EveryErrorAnswerSaysWhatIsWrongInJson) {

  const std::string device = "/devices/00:00:00:00:00:00:00:0a";
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string bearer = "Authorization: Bearer " + kToken + "\r\n";
  const auto ask = [&](const std::string& line, const std::string& headers, const std::string& body) {
    return line + " HTTP/1.1\r\n" + host + headers + "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  struct Case {
    const char* name;
    std::string request;
    int status;
    const char* says;  // part of the message
  };
  const Case cases[] = {
      {"no token", ask("GET /devices", "", ""), 401, "Authorization: Bearer"},
      {"another site", ask("GET /devices", bearer + "Origin: http://evil.example\r\n", ""), 403,
       "another site"},
      {"bad UID", ask("POST /devices/not-a-uid/heartbeat", bearer, ""), 400, "bad UID"},
      {"empty command", ask("POST " + device + "/command", bearer, ""), 400, "1 to 255 bytes"},
      {"bad secret", ask("POST " + device + "/secret", bearer, "12"), 400, "40 hex digits"},
      {"permit naming nobody", ask("POST " + device + "/permit", bearer, ""), 400,
       "exactly one of ?account=NAME or ?requester=UID"},
      {"offline device", ask("POST /devices/00:00:00:00:00:00:00:0b/shutdown", bearer, ""), 404,
       "unknown or offline device"},
      {"revoke of nothing", ask("POST " + device + "/revoke?account=nobody", bearer, ""), 404,
       "no such permission"},
      {"no such path", ask("GET /nothing", bearer, ""), 404, "not found"},
      {"wrong method", ask("GET " + device + "/heartbeat", bearer, ""), 405, "method not allowed"},
      {"PUT of a list", ask("PUT /devices", bearer, ""), 405, "method not allowed"},
      {"command without length",
       "POST " + device + "/command HTTP/1.1\r\n" + host + bearer + "\r\n", 411, "Content-Length"},
      {"heartbeat with a body", ask("POST " + device + "/heartbeat", bearer, "x"), 413,
       "takes no body"},
      {"command past the cap",
       ask("POST " + device + "/command", bearer, std::string(kLabAdminCommandBodyMax + 1, 'x')), 413,
       "at most 255 bytes"},
      {"compressed command", ask("POST " + device + "/command", bearer + "Content-Encoding: gzip\r\n",
                                 "reboot"), 415, "Content-Encoding"},
      {"unreadable request line", "GET /devices\r\n\r\n", 400, "bad request"},
      {"unknown method", "FOO /devices HTTP/1.1\r\n" + host + "\r\n", 400, "bad request"},
  };
  for (const Case& c : cases) {
    const std::string answer = raw_exchange(port, c.request);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.name << ": " << answer;
    EXPECT_NE(answer.find("\r\nContent-Type: application/json\r\n"), std::string::npos)
        << c.name << ": " << answer;
    const size_t body = answer.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << c.name;
    EXPECT_EQ(answer.compare(body + 4, 10, "{\"error\":\""), 0) << c.name << ": " << answer;
    EXPECT_NE(answer.find(c.says, body), std::string::npos) << c.name << ": " << answer;
    if (c.status == 405) {
      EXPECT_NE(answer.find("\r\nAllow: "), std::string::npos) << c.name << ": " << answer;
    }
  }
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 200), 0);
  stop();
  EXPECT_EQ(cap.out, "");
}

// The actions that need no body are served without one, with no
// Content-Length at all (curl -X POST); the client keeps its side open, so
// a server that waited for a body would time out instead of answering. A
// command still needs its length.
TEST_F(LabAdminOneDevice, ActionsThatNeedNoBodyTakeNone) {

  const std::string device = "/devices/00:00:00:00:00:00:00:0a";
  const std::string head = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                           "\r\nAuthorization: Bearer " + kToken + "\r\n\r\n";
  struct Case {
    std::string path;
    int status;
    const char* answer;
    uint16_t sent;  // the message type that reaches the device, 0: none
  };
  const Case cases[] = {
      {device + "/heartbeat", 200, "{\"sent\":true}", MSG_KEEPALIVE},
      {device + "/shutdown", 200, "{\"sent\":true}", MSG_SHUTDOWN},
      {device + "/secret", 200, "{\"sent\":true}", MSG_COMMAND},  // a random secret
      {device + "/permit?account=maker", 200, "{\"permitted\":true}", 0},
      {device + "/revoke?account=maker", 200, "{\"revoked\":true}", 0},
      {device + "/command", 411, nullptr, 0},
  };
  for (const Case& c : cases) {
    const std::string answer = raw_exchange(port, "POST " + c.path + head);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status)) << c.path << ": " << answer;
    if (c.answer != nullptr) {
      EXPECT_EQ(answer.substr(answer.size() - std::strlen(c.answer)), c.answer) << c.path;
    }
    if (c.sent == 0) continue;
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 3000), 1) << c.path;
    uint8_t buffer[2048];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 12);
    Bytes plain = labtest::decipher(Bytes(buffer, buffer + n), Bytes(20, 0x21));
    EXPECT_EQ(labtest::type_of(plain), c.sent) << c.path;
  }
  stop();
}

// The operator lets an account reach a device and takes it back while the
// lab runs; the broker follows at once.
TEST(LabAdmin, PermissionsAreGivenAndTakenBackWhileItRuns) {
  LogCapture cap;
  LabServer server;
  std::string error;
  ASSERT_TRUE(lab_server_open(server, 0x7F000001u, 0, error)) << error;
  uint16_t port = 0;
  auto admin = lab_admin_start(server, port, kToken, error);
  ASSERT_TRUE(admin) << error;
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(3);
  client.set_read_timeout(3);
  client.set_bearer_token_auth(kToken);

  const std::string device = "/devices/00:00:00:00:00:00:00:0a";
  LabUid device_uid;
  lab_uid_parse("00:00:00:00:00:00:00:0a", device_uid);
  LabSession alice;
  alice.account = true;
  alice.account_name = "a&b";
  LabSession peer;
  lab_uid_parse("00:00:00:00:00:00:00:0b", peer.uid);
  auto permits = [&](const LabSession& requester) {
    LabServiceGuard guard(server);
    return lab_service_permits(*guard, requester, device_uid);
  };

  struct Case {
    std::string path;
    int status;
    bool alice_after;
    bool peer_after;
  };
  const Case cases[] = {
      {device + "/permit?account=a%26b", 200, true, false},
      {device + "/permit?account=a%26b", 200, true, false},  // there already
      {device + "/permit?requester=00:00:00:00:00:00:00:0b", 200, true, true},
      {device + "/permit", 400, true, true},
      {device + "/permit?account=a&requester=00:00:00:00:00:00:00:0b", 400, true, true},
      {device + "/permit?account=two%20words", 400, true, true},
      {device + "/permit?requester=0b", 400, true, true},
      {"/devices/nobody/permit?account=x", 400, true, true},
      {device + "/revoke?account=a%26b", 200, false, true},
      {device + "/revoke?account=a%26b", 404, false, true},
      {device + "/revoke?requester=00:00:00:00:00:00:00:0B", 200, false, false},
  };
  for (const Case& c : cases) {
    auto result = client.Post(c.path, "", "text/plain");
    ASSERT_TRUE(result) << c.path;
    EXPECT_EQ(result->status, c.status) << c.path;
    EXPECT_EQ(permits(alice), c.alice_after) << c.path;
    EXPECT_EQ(permits(peer), c.peer_after) << c.path;
    if (c.path == device + "/permit?requester=00:00:00:00:00:00:00:0b") {
      auto listing = client.Get("/permissions");
      ASSERT_TRUE(listing);
      EXPECT_EQ(listing->body,
                "[{\"kind\": \"device\", \"requester\": \"00:00:00:00:00:00:00:0b\", "
                "\"device\": \"00:00:00:00:00:00:00:0a\"}, {\"kind\": \"account\", "
                "\"requester\": \"a&b\", \"device\": \"00:00:00:00:00:00:00:0a\"}]");
    }
  }
  // Without the token nothing changes.
  httplib::Client stranger("127.0.0.1", port);
  auto refused = stranger.Post(device + "/permit?account=eve", "", "text/plain");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(client.Get("/permissions")->body, "[]");
  admin.reset();
  lab_server_close(server);
  EXPECT_EQ(cap.out,
            "lab permission added account a&b 00:00:00:00:00:00:00:0a\n"
            "lab permission added device 00:00:00:00:00:00:00:0b 00:00:00:00:00:00:00:0a\n"
            "lab permission removed account a&b 00:00:00:00:00:00:00:0a\n"
            "lab permission removed device 00:00:00:00:00:00:00:0b 00:00:00:00:00:00:00:0a\n");
}

// ---- Edits of the registry.

constexpr const char* kUidA = "00:00:00:00:00:00:00:0a";
constexpr const char* kUidB = "00:00:00:00:00:00:00:0b";
constexpr const char* kUidC = "00:00:00:00:00:00:00:0c";

// The registry every edit case starts from: device 0a enrolled (secret
// 0x11..., a pending 0x22...), device 0b without a secret, account maker,
// project proj (secret "s3cret", 5 UIDs left), and the permissions of
// maker and of 0b to reach 0a.
LabRegistry edit_start() {
  LabRegistry registry;
  LabDevice a;
  lab_uid_parse(kUidA, a.uid);
  a.has_secret = true;
  a.secret.fill(0x11);
  a.has_pending = true;
  a.pending.fill(0x22);
  LabDevice b;
  lab_uid_parse(kUidB, b.uid);
  registry.devices = {a, b};
  LabAccount maker;
  maker.name = "maker";
  maker.salt.fill(0x33);
  maker.ready_hash.fill(0x44);
  registry.accounts = {maker};
  registry.projects = {LabProject{"proj", "s3cret", 5}};
  LabPermission by_account;
  by_account.account = true;
  by_account.account_name = "maker";
  by_account.device = a.uid;
  LabPermission by_device;
  by_device.requester = b.uid;
  by_device.device = a.uid;
  registry.permissions = {by_account, by_device};
  return registry;
}

// An account's ready hash as the daemon's client makes it: SHA-1 over the
// salt and the password as UTF-16LE, in the tests' own SHA-1.
std::string ready_hash_hex(const std::string& salt_hex, const std::string& password) {
  Bytes input;
  for (size_t i = 0; i < salt_hex.size(); i += 2) {
    input.push_back(static_cast<uint8_t>(std::stoi(salt_hex.substr(i, 2), nullptr, 16)));
  }
  for (char c : password) {
    input.push_back(static_cast<uint8_t>(c));
    input.push_back(0);
  }
  std::string hex;
  char digits[3];
  for (uint8_t byte : labtest::sha1(input)) {
    snprintf(digits, sizeof digits, "%02X", byte);
    hex += digits;
  }
  return hex;
}

// One request with a body of its own (and its Content-Length, unless
// there is none), the token as given (empty: none); status and body.
struct Answer {
  int status = 0;
  std::string body;
};
Answer ask(uint16_t port, const std::string& method, const std::string& path,
           const std::optional<std::string>& body, const std::string& token = kToken) {
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                        std::to_string(port) + "\r\n";
  if (!token.empty()) request += "Authorization: Bearer " + token + "\r\n";
  if (body) request += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  request += "\r\n";
  if (body) request += *body;
  const std::string answer = raw_exchange(port, request);
  Answer parsed;
  if (answer.size() < 12) return parsed;
  parsed.status = std::atoi(answer.substr(9, 3).c_str());
  const size_t at = answer.find("\r\n\r\n");
  if (at != std::string::npos) parsed.body = answer.substr(at + 4);
  return parsed;
}

const std::string kSecretA = std::string(40, '1');
const std::string kPendingA = std::string(40, '2');
const std::string kWrong = std::string(kToken.size(), 'x');

struct EditCase {
  const char* name;
  const char* method;
  std::string path;
  std::optional<std::string> body;  // nullopt: none at all (no Content-Length)
  std::string token;
  int status;
  const char* says;     // part of the answer
  std::string has;      // a line the registry text then holds ("" none)
  std::string lacks;    // a text it then does not hold ("" none)
  std::string line;     // what the lab printed ("" nothing)
};

// The admin side of a lab whose registry is edit_start(), with device 0a
// logged in; store, when a test sets one, is the service's store.
class LabAdminEdit : public testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(lab_server_open(server, 0x7F000001u, 0, error)) << error;
    admin = lab_admin_start(server, port, kToken, error);
    ASSERT_TRUE(admin) << error;
  }
  void TearDown() override {
    admin.reset();
    lab_server_close(server);
  }
  // The registry back at its start, with 0a online, and no lines yet.
  void reset() {
    LabServiceGuard guard(server);
    guard->registry = edit_start();
    guard->sessions.clear();
    LabSession online;
    lab_uid_parse(kUidA, online.uid);
    online.block.fill(0x21);
    online.online = true;
    guard->sessions.push_back(online);
    guard->uid_index.clear();
    guard->address_index.clear();
    guard->spi_index.clear();
    cap.out.clear();
  }
  // What the lab holds and printed, read under the lock the edits print under.
  std::string registry_text() {
    LabServiceGuard guard(server);
    return lab_registry_text(guard->registry);
  }
  // The service's line for a registry taken in, which follows every
  // edit, is left out.
  std::string lines() {
    LabServiceGuard guard(server);
    std::string kept;
    size_t at = 0;
    while (at < cap.out.size()) {
      const size_t end = std::min(cap.out.find('\n', at), cap.out.size() - 1) + 1;
      const std::string line = cap.out.substr(at, end - at);
      if (!line.starts_with("lab registry reloaded: ")) kept += line;
      at = end;
    }
    return kept;
  }
  // Each case from the start: its answer, the registry after it and the
  // lines it printed.
  void run_cases(std::span<const EditCase> cases);

  LogCapture cap;
  LabServer server;
  uint16_t port = 0;
  std::unique_ptr<LabAdmin, void (*)(LabAdmin*)> admin{nullptr, nullptr};
};

void LabAdminEdit::run_cases(std::span<const EditCase> cases) {
  for (const EditCase& c : cases) {
    reset();
    const Answer answer = ask(port, c.method, c.path, c.body, c.token);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    EXPECT_NE(answer.body.find(c.says), std::string::npos) << c.name << ": " << answer.body;
    const std::string text = registry_text();
    if (!c.has.empty()) {
      EXPECT_NE(text.find(c.has + "\n"), std::string::npos) << c.name << "\n" << text;
    }
    if (!c.lacks.empty()) {
      EXPECT_EQ(text.find(c.lacks), std::string::npos) << c.name << "\n" << text;
    }
    EXPECT_EQ(lines(), c.line) << c.name;
    // No answer, whatever it says, carries a secret.
    for (const std::string& secret : {kSecretA, kPendingA, std::string("s3cret")}) {
      EXPECT_EQ(answer.body.find(secret), std::string::npos) << c.name;
    }
  }
}

// Devices: added (with or without a secret, with or without a body),
// refused when there (409) unless replace, which keeps the enrolled and
// pending secrets unless a new secret or unenroll is given; removed with
// every permission that names them; the operator's mistakes are 400 and
// change nothing, as is every request without the right token.
TEST_F(LabAdminEdit, DevicesAreAddedReplacedAndRemoved) {
  const std::string a = std::string("/devices/") + kUidA;
  const std::string b = std::string("/devices/") + kUidB;
  const std::string c = std::string("/devices/") + kUidC;
  const std::string stored_a = std::string("device ") + kUidA + " " + kSecretA + " " + kPendingA;
  const std::string new_c = std::string("device ") + kUidC + " - -";
  const std::string added_c = std::string("lab device added ") + kUidC + "\n";
  const std::string replaced_a = std::string("lab device replaced ") + kUidA + "\n";
  const std::string secret_ab = std::string(R"({"secret": ")") + std::string(40, 'a') + "\"}";
  const EditCase cases[] = {
      {"added", "PUT", c, "{}", kToken, 201, R"({"added":true})", new_c, "", added_c},
      {"added without a body", "PUT", c, std::nullopt, kToken, 201, R"({"added":true})", new_c, "", added_c},
      {"added with an empty body", "PUT", c, "", kToken, 201, R"({"added":true})", new_c, "", added_c},
      {"added with a secret", "PUT", c, secret_ab, kToken, 201, "added",
       std::string("device ") + kUidC + " " + std::string(40, 'A') + " -", "", added_c},
      {"there already", "PUT", a, "{}", kToken, 409, "is in the registry already", stored_a, "", ""},
      {"there already, with a secret", "PUT", a, secret_ab, kToken, 409, "is in the registry already",
       stored_a, "", ""},
      {"replaced, secrets kept", "PUT", a, R"({"replace": true})", kToken, 200, R"({"replaced":true})",
       stored_a, "", replaced_a},
      {"replaced with a new secret", "PUT", a,
       (std::string(R"({"replace":true,"secret":")") + std::string(40, 'c') + "\"}"), kToken, 200,
       "replaced", std::string("device ") + kUidA + " " + std::string(40, 'C') + " -", "", replaced_a},
      {"unenrolled", "PUT", a, " {\"replace\" : true , \"unenroll\":true}\r\n", kToken, 200, "replaced",
       std::string("device ") + kUidA + " - -", "", replaced_a},
      {"replace false is an add", "PUT", a, R"({"replace": false})", kToken, 409, "already", stored_a, "", ""},
      {"unenroll without replace", "PUT", a, R"({"unenroll": true})", kToken, 400,
       "\\\"unenroll\\\" goes with", stored_a, "", ""},
      {"unenroll with a secret", "PUT", a,
       (std::string(R"({"replace":true,"unenroll":true,"secret":")") + std::string(40, 'c') + "\"}"),
       kToken, 400, "without", stored_a, "", ""},
      {"misspelt replace", "PUT", a, R"({"replce": true})", kToken, 400, "unknown member", stored_a, "", ""},
      {"short secret", "PUT", c, R"({"secret": "12"})", kToken, 400, "40 hex digits", "", kUidC, ""},
      {"replace as text", "PUT", a, R"({"replace": "yes"})", kToken, 400, "must be true or false",
       stored_a, "", ""},
      {"not JSON", "PUT", c, "secret=12", kToken, 400, "JSON object", "", kUidC, ""},
      {"something after the object", "PUT", c, "{} {}", kToken, 400, "nothing may follow", "", kUidC, ""},
      {"bad UID", "PUT", "/devices/0c", "{}", kToken, 400, "bad UID", "", "", ""},
      {"removed, and its peer forgotten", "DELETE", a, std::nullopt, kToken, 200, R"({"removed":true})", "",
       kUidA + std::string(" "),
       std::string("lab device removed ") + kUidA + "\nlab forgot " + kUidA + ": its record is gone\n"},
      {"removed, a requester", "DELETE", b, "", kToken, 200, "removed",
       std::string("permission account maker ") + kUidA, std::string("permission device ") + kUidB,
       std::string("lab device removed ") + kUidB + "\n"},
      {"removal of nothing", "DELETE", c, std::nullopt, kToken, 404, "no such device", stored_a, "", ""},
      {"removal with a body", "DELETE", a, "{}", kToken, 413, "takes no body", stored_a, "", ""},
      {"added without the token", "PUT", c, "{}", "", 401, "Bearer", "", kUidC, ""},
      {"added with a wrong token", "PUT", c, "{}", kWrong, 401, "Bearer", "", kUidC, ""},
      {"removed without the token", "DELETE", a, std::nullopt, "", 401, "Bearer", stored_a, "", ""},
      {"removed with a wrong token", "DELETE", a, std::nullopt, kWrong, 401, "Bearer", stored_a, "", ""},
      {"a body past its cap", "PUT", c, std::string(kLabAdminEditBodyMax + 1, ' '), kToken, 413,
       "at most 1024 bytes", "", kUidC, ""},
      {"other methods", "POST", a, "", kToken, 405, "method not allowed", stored_a, "", ""},
  };
  run_cases(cases);
  // A request of another method is told the path's own.
  for (const std::string& path : {a, std::string("/accounts/maker"), std::string("/projects/proj")}) {
    const std::string answer = raw_exchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                      std::to_string(port) + "\r\nAuthorization: Bearer " +
                                                      kToken + "\r\n\r\n");
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 405") << path;
    EXPECT_NE(answer.find("\r\nAllow: PUT, DELETE\r\n"), std::string::npos) << path << ": " << answer;
  }
}

// Accounts: the ready hash is made from the salt (given or drawn) and the
// password as the client makes it, never shown; a name there is refused
// unless replace (which sets the new password); removal takes the
// account's permissions with it.
TEST_F(LabAdminEdit, AccountsAreAddedReplacedAndRemoved) {
  const std::string salt = "00112233445566778899AABBCCDDEEFF";
  const std::string with_salt = R"({"password": "pa\u00e9ss\"w", "salt": ")" + salt + "\"}";
  const std::string replacing = R"({"password": "new", "replace": true, "salt": ")" + salt + "\"}";
  const std::string maker = "account maker " + std::string(32, '3') + " " + std::string(40, '4');
  // The escapes decode to the bytes of "paéss\"w" in UTF-8, each hashed as one character.
  const EditCase cases[] = {
      {"added", "PUT", "/accounts/alice", R"({"password": "pw"})", kToken, 201, R"({"added":true})", "",
       "", "lab account added alice\n"},
      {"added with a salt", "PUT", "/accounts/alice", with_salt, kToken, 201, "added",
       "account alice " + salt + " " + ready_hash_hex(salt, "pa\xC3\xA9ss\"w"), "", "lab account added alice\n"},
      {"a name with a slash", "PUT", "/accounts/a%2Fb", R"({"password": "pw"})", kToken, 201, "added", "",
       "", "lab account added a/b\n"},
      {"there already", "PUT", "/accounts/maker", R"({"password": "pw"})", kToken, 409,
       "that sets the new password", maker, "", ""},
      {"replaced", "PUT", "/accounts/maker", replacing, kToken, 200, R"({"replaced":true})",
       "account maker " + salt + " " + ready_hash_hex(salt, "new"), "", "lab account replaced maker\n"},
      {"no password", "PUT", "/accounts/alice", R"({"salt": "00112233445566778899AABBCCDDEEFF"})", kToken,
       400, "\\\"password\\\" is required", "", "alice", ""},
      {"short salt", "PUT", "/accounts/alice", R"({"password": "pw", "salt": "0011"})", kToken, 400,
       "32 hex digits", "", "alice", ""},
      {"password given twice", "PUT", "/accounts/alice", R"({"password": "a", "password": "b"})", kToken,
       400, "given twice", "", "alice", ""},
      {"password as a number", "PUT", "/accounts/alice", R"({"password": 1234})", kToken, 400,
       "must be a string", "", "alice", ""},
      {"a NUL in the password", "PUT", "/accounts/alice", R"({"password": "a\u0000b"})", kToken, 400,
       "U+0000", "", "alice", ""},
      {"a bad name", "PUT", "/accounts/two%20words", R"({"password": "pw"})", kToken, 400,
       "bad account name", "", "two", ""},
      {"no body", "PUT", "/accounts/alice", std::nullopt, kToken, 411, "Content-Length", "", "alice", ""},
      {"removed", "DELETE", "/accounts/maker", std::nullopt, kToken, 200, R"({"removed":true})",
       std::string("permission device ") + kUidB + " " + kUidA, "maker", "lab account removed maker\n"},
      {"removal of nothing", "DELETE", "/accounts/nobody", std::nullopt, kToken, 404, "no such account", maker,
       "", ""},
      {"added without the token", "PUT", "/accounts/alice", R"({"password": "pw"})", "", 401, "Bearer", "",
       "alice", ""},
      {"added with a wrong token", "PUT", "/accounts/alice", R"({"password": "pw"})", kWrong, 401,
       "Bearer", "", "alice", ""},
      {"removed without the token", "DELETE", "/accounts/maker", std::nullopt, "", 401, "Bearer", maker, "", ""},
      {"removed with a wrong token", "DELETE", "/accounts/maker", std::nullopt, kWrong, 401, "Bearer", maker,
       "", ""},
  };
  run_cases(cases);
}

// Projects: a new one needs its secret; replace keeps the stored secret
// unless a new one is given, and a replace that would keep the secret of
// a project that is not there is 404; the count is 0 to 10^9.
TEST_F(LabAdminEdit, ProjectsAreAddedReplacedAndRemoved) {
  const std::string proj = "project proj 733363726574 5";  // "s3cret" as hex
  const EditCase cases[] = {
      {"added", "PUT", "/projects/p2", R"({"secret": "abc", "uids": 3})", kToken, 201, R"({"added":true})",
       "project p2 616263 3", "", "lab project added p2\n"},
      {"added with no UIDs", "PUT", "/projects/p2", R"({"secret": "abc", "uids": 0})", kToken, 201,
       "added", "project p2 616263 0", "", "lab project added p2\n"},
      {"there already", "PUT", "/projects/proj", R"({"secret": "new", "uids": 1})", kToken, 409,
       "its secret is kept", proj, "", ""},
      {"replaced, secret kept", "PUT", "/projects/proj", R"({"replace": true, "uids": 9})", kToken, 200,
       R"({"replaced":true})", "project proj 733363726574 9", "", "lab project replaced proj\n"},
      {"replaced with a new secret", "PUT", "/projects/proj", R"({"replace": true, "secret": "ab", "uids": 9})",
       kToken, 200, "replaced", "project proj 6162 9", "", "lab project replaced proj\n"},
      {"kept secret of nothing", "PUT", "/projects/p3", R"({"replace": true, "uids": 1})", kToken, 404,
       "a new one needs", proj, "p3", ""},
      {"no secret", "PUT", "/projects/p2", R"({"uids": 3})", kToken, 400, "only \\\"replace\\\" keeps", "",
       "p2", ""},
      {"no count", "PUT", "/projects/p2", R"({"secret": "abc"})", kToken, 400, "\\\"uids\\\" must be", "",
       "p2", ""},
      {"a count too high", "PUT", "/projects/p2", R"({"secret": "abc", "uids": 1000000001})", kToken, 400,
       "0 to 1000000000", "", "p2", ""},
      {"a negative count", "PUT", "/projects/p2", R"({"secret": "abc", "uids": -1})", kToken, 400,
       "whole number", "", "p2", ""},
      {"a fraction", "PUT", "/projects/p2", R"({"secret": "abc", "uids": 1.5})", kToken, 400,
       "not a whole number", "", "p2", ""},
      {"a huge count", "PUT", "/projects/p2", R"({"secret": "abc", "uids": 99999999999999999999})", kToken,
       400, "too large", "", "p2", ""},
      {"a secret with a space", "PUT", "/projects/p2", R"({"secret": "a b", "uids": 1})", kToken, 400,
       "printable", "", "p2", ""},
      {"a bad ID", "PUT", "/projects/a%25b", R"({"secret": "abc", "uids": 1})", kToken, 400,
       "bad project ID", "", "a%b", ""},
      {"removed", "DELETE", "/projects/proj", std::nullopt, kToken, 200, R"({"removed":true})", "", "project proj ",
       "lab project removed proj\n"},
      {"removal of nothing", "DELETE", "/projects/none", std::nullopt, kToken, 404, "no such project", proj, "",
       ""},
      {"added without the token", "PUT", "/projects/p2", R"({"secret": "abc", "uids": 3})", "", 401,
       "Bearer", "", "p2", ""},
      {"added with a wrong token", "PUT", "/projects/p2", R"({"secret": "abc", "uids": 3})", kWrong, 401,
       "Bearer", "", "p2", ""},
      {"removed with a wrong token", "DELETE", "/projects/proj", std::nullopt, kWrong, 401, "Bearer", proj, "",
       ""},
  };
  run_cases(cases);
}

// The listings of accounts and projects name them and never carry a
// secret, a salt or a hash; a device removed goes from the device listing
// and its peer is forgotten with it.
TEST_F(LabAdminEdit, ListingsFollowTheEdits) {
  reset();
  EXPECT_EQ(ask(port, "GET", "/accounts", std::nullopt).body, R"([{"name": "maker"}])");
  EXPECT_EQ(ask(port, "GET", "/projects", std::nullopt).body, R"([{"id": "proj", "uids_left": 5}])");
  EXPECT_EQ(ask(port, "GET", "/accounts", std::nullopt, "").status, 401);
  EXPECT_EQ(ask(port, "GET", "/projects", std::nullopt, kWrong).status, 401);
  ASSERT_EQ(ask(port, "PUT", "/accounts/a%22b", R"({"password": "pw"})").status, 201);
  ASSERT_EQ(ask(port, "PUT", "/projects/p2", R"({"secret": "abc", "uids": 3})").status, 201);
  EXPECT_EQ(ask(port, "GET", "/accounts", std::nullopt).body, R"([{"name": "maker"}, {"name": "a\"b"}])");
  EXPECT_EQ(ask(port, "GET", "/projects", std::nullopt).body,
            R"([{"id": "proj", "uids_left": 5}, {"id": "p2", "uids_left": 3}])");
  ASSERT_EQ(ask(port, "DELETE", std::string("/devices/") + kUidA, std::nullopt).status, 200);
  const std::string devices = ask(port, "GET", "/devices", std::nullopt).body;
  EXPECT_EQ(devices.find(kUidA), std::string::npos) << devices;
  EXPECT_NE(devices.find(kUidB), std::string::npos) << devices;
  LabUid removed;
  lab_uid_parse(kUidA, removed);
  EXPECT_EQ(lab_service_peer(*LabServiceGuard(server), removed), nullptr);
}

// A store that answers every edit with a result set by the test, records
// how it was asked, and loads the registry the test gave it.
class ScriptedStore : public LabTestStore {
 public:
  LabEditResult result = LabEditResult::added;
  LabRegistry stored;
  bool load_fails = false;
  std::string asked;  // the last edit, as "<call> <key> <flags>"

  LabEditResult add_device(const LabDevice& device, bool replace, bool unenroll) override {
    asked = "add_device " + lab_uid_text(device.uid) + (device.has_secret ? " secret" : "") +
            (replace ? " replace" : "") + (unenroll ? " unenroll" : "") +
            (device.created != 0 ? " dated" : "");
    return result;
  }
  LabEditResult add_account(const LabAccount& account, bool replace) override {
    asked = "add_account " + account.name + " " + lab_hex(account.salt) + (replace ? " replace" : "");
    return result;
  }
  LabEditResult add_project(const LabProject& project, bool replace, bool keep_secret) override {
    asked = "add_project " + project.id + " " + project.secret + " " + std::to_string(project.uids_left) +
            (replace ? " replace" : "") + (keep_secret ? " keep" : "");
    return result;
  }
  LabEditResult delete_device(const LabUid& uid) override {
    asked = "delete_device " + lab_uid_text(uid);
    return result;
  }
  LabEditResult delete_account(const std::string& name) override {
    asked = "delete_account " + name;
    return result;
  }
  LabEditResult delete_project(const std::string& id) override {
    asked = "delete_project " + id;
    return result;
  }
  bool load(LabRegistry& registry, std::string& error) override {
    if (load_fails) {
      error = "no such table";
      return false;
    }
    registry = stored;
    return true;
  }
};

// With a store, each route asks the store for exactly the edit the body
// names, answers by its result, and on a change takes the registry as the
// store now holds it (another writer's records included); a refusal or a
// failed transaction leaves the registry in memory as it was and prints
// nothing. When the store cannot be read back after a commit, the edit is
// made in memory instead.
TEST_F(LabAdminEdit, EditsGoThroughTheStoreAndTheServiceTakesWhatItHolds) {
  ScriptedStore store;
  store.stored = edit_start();
  LabDevice other;
  lab_uid_parse("00:00:00:00:00:00:00:0e", other.uid);  // another writer's
  store.stored.devices.push_back(other);
  {
    LabServiceGuard guard(server);
    guard->config.store = &store;
  }
  const std::string a = std::string("/devices/") + kUidA;
  const std::string salt = std::string(32, '5');
  struct Case {
    const char* name;
    const char* method;
    std::string path;
    std::optional<std::string> body;
    LabEditResult result;
    int status;
    std::string asked;
    std::string line;  // "" nothing, and then the registry is untouched
  };
  const std::string account_body = R"({"password": "pw", "replace": true, "salt": ")" + salt + "\"}";
  const Case cases[] = {
      {"device added", "PUT", a, R"({})", LabEditResult::added, 201, std::string("add_device ") + kUidA + " dated",
       std::string("lab device added ") + kUidA + "\n"},
      {"device unenrolled", "PUT", a, R"({"replace": true, "unenroll": true})", LabEditResult::replaced, 200,
       std::string("add_device ") + kUidA + " replace unenroll dated",
       std::string("lab device replaced ") + kUidA + "\n"},
      {"device there", "PUT", a, (std::string(R"({"secret": ")") + std::string(40, '9') + "\"}"),
       LabEditResult::exists, 409, std::string("add_device ") + kUidA + " secret dated", ""},
      {"device not stored", "PUT", a, R"({})", LabEditResult::failed, 500,
       std::string("add_device ") + kUidA + " dated", ""},
      {"device removed", "DELETE", a, std::nullopt, LabEditResult::replaced, 200, std::string("delete_device ") + kUidA,
       std::string("lab device removed ") + kUidA + "\n"},
      {"device absent", "DELETE", a, std::nullopt, LabEditResult::absent, 404, std::string("delete_device ") + kUidA, ""},
      {"device removal not stored", "DELETE", a, std::nullopt, LabEditResult::failed, 500,
       std::string("delete_device ") + kUidA, ""},
      {"account replaced", "PUT", "/accounts/maker", account_body, LabEditResult::replaced, 200,
       "add_account maker " + salt + " replace", "lab account replaced maker\n"},
      {"account there", "PUT", "/accounts/maker", R"({"password": "pw", "salt": "55555555555555555555555555555555"})",
       LabEditResult::exists, 409, "add_account maker " + salt, ""},
      {"account removed", "DELETE", "/accounts/maker", std::nullopt, LabEditResult::added, 200,
       "delete_account maker", "lab account removed maker\n"},
      {"account removal not stored", "DELETE", "/accounts/maker", std::nullopt, LabEditResult::failed, 500,
       "delete_account maker", ""},
      {"project secret kept", "PUT", "/projects/proj", R"({"replace": true, "uids": 7})", LabEditResult::replaced,
       200, "add_project proj  7 replace keep", "lab project replaced proj\n"},
      {"project to keep absent", "PUT", "/projects/p3", R"({"replace": true, "uids": 7})", LabEditResult::absent,
       404, "add_project p3  7 replace keep", ""},
      {"project added", "PUT", "/projects/p3", R"({"secret": "abc", "uids": 7})", LabEditResult::added, 201,
       "add_project p3 abc 7", "lab project added p3\n"},
      {"project not stored", "PUT", "/projects/p3", R"({"secret": "abc", "uids": 7})", LabEditResult::failed, 500,
       "add_project p3 abc 7", ""},
      {"project removed", "DELETE", "/projects/proj", std::nullopt, LabEditResult::replaced, 200,
       "delete_project proj", "lab project removed proj\n"},
      {"project absent", "DELETE", "/projects/p3", std::nullopt, LabEditResult::absent, 404, "delete_project p3", ""},
  };
  for (const Case& c : cases) {
    reset();
    {
      LabServiceGuard guard(server);
      guard->registry.devices.pop_back();  // 0b: what the service held differs from the store
    }
    store.result = c.result;
    store.asked.clear();
    const std::string before = registry_text();
    const Answer answer = ask(port, c.method, c.path, c.body);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    EXPECT_EQ(store.asked, c.asked) << c.name;
    EXPECT_EQ(lines(), c.line) << c.name;
    EXPECT_EQ(registry_text(), c.line.empty() ? before : lab_registry_text(store.stored)) << c.name;
  }
  // Committed but not read back: the same edit in memory.
  reset();
  store.load_fails = true;
  store.result = LabEditResult::added;
  EXPECT_EQ(ask(port, "PUT", std::string("/devices/") + kUidC, "{}").status, 201);
  EXPECT_NE(registry_text().find(std::string("device ") + kUidC + " - -\n"), std::string::npos);
  EXPECT_EQ(lines(), std::string("lab device added ") + kUidC + "\n");
  LabServiceGuard(server)->config.store = nullptr;
}

// A case of the edit bodies' reader: a body, whether it is read, and part
// of the error or the members as name=value.
struct JsonCase {
  std::string_view body;
  bool ok;
  const char* says;
};

void check_json_cases(std::span<const JsonCase> cases) {
  for (const JsonCase& c : cases) {
    const std::string body(c.body);
    std::vector<LabAdminJsonMember> members;
    std::string error;
    const bool ok = lab_admin_json_object(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(body.data()), body.size()), members, error);
    EXPECT_EQ(ok, c.ok) << c.body << ": " << error;
    if (!c.ok) {
      EXPECT_NE(error.find(c.says), std::string::npos) << c.body << ": " << error;
      EXPECT_EQ(error.find("s3cr3t"), std::string::npos) << c.body << ": " << error;  // never a value
      EXPECT_TRUE(members.empty()) << c.body;
      continue;
    }
    std::string seen;
    for (const LabAdminJsonMember& m : members) {
      if (!seen.empty()) seen += " ";
      seen += m.name + "=";
      switch (m.kind) {
        case LabAdminJsonMember::Kind::string:
          seen += m.text;
          break;
        case LabAdminJsonMember::Kind::boolean:
          seen += m.flag ? "true" : "false";
          break;
        case LabAdminJsonMember::Kind::number:
          seen += std::to_string(m.number);
          break;
      }
    }
    EXPECT_EQ(seen, c.says) << c.body;
  }
}

// The edit bodies' reader, on its own: what a flat JSON object may hold.
TEST(LabAdminJson, ReadsFlatObjectsOnly) {
  using Case = JsonCase;
  const Case cases[] = {
      {R"({})", true, ""},
      {" \t\r\n{ } \n", true, ""},
      {R"({"a": "x\"\\\/\b\f\n\r\t"})", true, "a=x\"\\/\b\f\n\r\t"},
      {R"({"a": "\u00e9\u20AC\ud83d\ude00"})", true, "a=\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {R"({"a": true, "b": false, "c": 0, "d": 9007199254740992})", true,
       "a=true b=false c=0 d=9007199254740992"},
      {R"({"a": 9007199254740993})", false, "too large"},
      {R"({"a": 01})", false, "leading zero"},
      {R"({"a": 1e3})", false, "not a whole number"},
      {R"({"a": null})", false, "must be a string, true, false or a whole number"},
      {R"({"a": {}})", false, "must be a string"},
      {R"({"a": [1]})", false, "must be a string"},
      {R"({"a": tru})", false, "must be a string"},
      {R"({"a": "\ud83d"})", false, "lone surrogate"},
      {R"({"a": "\ude00"})", false, "lone surrogate"},
      {R"({"a": "\u12"})", false, "bad escape"},
      {R"({"a": "\x"})", false, "bad escape"},
      {"{\"a\": \"x\ny\"}", false, "control character"},
      {R"({"a": "x)", false, "no closing quote"},
      {R"({"a": "x\)", false, "lone backslash"},
      {R"({"a" "x"})", false, "colon"},
      {R"({"a": 1 "b": 2})", false, "commas"},
      {R"({"a": 1,})", false, "name must be a string"},
      {R"({a: 1})", false, "name must be a string"},
      {R"({"a": 1, "a": 2})", false, "given twice"},
      {R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9})", false, "too many"},
      {R"({"a": 1})" "x", false, "nothing may follow"},
      {R"({"a": 1)", false, "commas"},
      {R"("a")", false, "JSON object"},
      {"", false, "JSON object"},
  };
  check_json_cases(cases);
}

// What a JSON reader might take or tell otherwise: a byte order mark,
// bytes that are not UTF-8, a negative zero, numbers past a double or past
// 64 bits, a name that is another's escaped, a NUL raw or escaped; no
// error quotes the value it stopped at (it may be a password), and a value
// that reads like an error message does not change the error.
TEST(LabAdminJson, RefusesWhatOtherReadersMightTake) {
  const std::string many_digits(400, '9');
  const std::string huge = R"({"a": )" + many_digits + "}";
  const JsonCase cases[] = {
      {"{\"a\": \"\xC3\xA9\"}", true, "a=\xC3\xA9"},
      {"{\"a\": 9007199254740992, \"b\": \"\"}", true, "a=9007199254740992 b="},
      {"\xEF\xBB\xBF{}", false, "JSON object"},
      {"{\"a\": \"\xC3\"}", false, "not UTF-8"},
      {"{\"a\": \"\xFF\"}", false, "not UTF-8"},
      {R"({"a": -0})", false, "must be a string, true, false or a whole number"},
      {R"({"a": -1.5})", false, "must be a string, true, false or a whole number"},
      {R"({"a": -x})", false, "must be a string, true, false or a whole number"},
      {R"({"a": 1e999})", false, "not a whole number"},
      {R"({"a": 1.})", false, "not a whole number"},
      {R"({"a": 18446744073709551616})", false, "too large"},
      {huge, false, "too large"},
      {R"({"a": 0 1})", false, "commas"},
      {R"({"a": 0, "b": 0)", false, "commas"},
      {R"({"a": 1, "\u0061": 2})", false, "given twice"},
      {R"({"a\u0000": 1})", false, "U+0000"},
      {std::string_view("{\"a\": \"x\0y\"}", 12), false, "control character"},
      {std::string_view("{\"a\": 1}\0", 9), false, "nothing may follow"},
      {R"({"a": 1, "b": [)", false, "must be a string"},
      {R"({"p": "s3cr3t\q"})", false, "bad escape"},
      {R"({"p": "s3cr3t)", false, "no closing quote"},
      {R"({"p": "s3cr3t" "q"})", false, "commas"},
      {R"({"p": s3cr3t})", false, "must be a string"},
      // A value that reads like the library's own messages tells nothing.
      {"{\"a\": \"forbidden character after backslash\xDF\"}", false, "not UTF-8"},
      {R"({"a": "while parsing object key" x})", false, "commas"},
  };
  check_json_cases(cases);
}

}  // namespace
