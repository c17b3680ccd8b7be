// The admin HTTP interface on 127.0.0.1, with cpp-httplib's client: device
// and session listings, the answers for unknown, offline and online devices and bad
// bodies, and that a send reaches the device's address; the built-in
// relay's view in the listing and the metrics; with requests of its
// own, that each route takes no more body than it needs; and permissions
// given and taken back while the lab runs, effective at once.
#include "http/lab_admin.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/log.h"
#include "lab/lab_test_device.h"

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

}  // namespace
