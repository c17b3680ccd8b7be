// The admin HTTP interface on 127.0.0.1, with cpp-httplib's client: device
// and session listings, the answers for unknown, offline and online devices and bad
// bodies, and that a send reaches the device's address.
#include "serve/lab_admin.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
  server.service.registry.devices = {online, offline};
  LabSession session;
  session.uid = online.uid;
  session.block.fill(0x21);
  session.address = LabAddress{0x7F000001u, ntohs(local.sin_port)};
  session.online = true;
  session.last_seen = 1234;
  server.service.sessions.push_back(session);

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
    std::lock_guard<std::mutex> lock(server.mutex);
    server.service.pairings.push_back(pairing);
  }
  sessions = client.Get("/sessions");
  ASSERT_TRUE(sessions);
  EXPECT_EQ(sessions->body,
            "[{\"id\": 7, \"device\": \"00:00:00:00:00:00:00:0a\", \"requester\": "
            "\"01:00:00:00:00:00:00:77\", \"requester_name\": \"maker\", \"cipher\": 3, "
            "\"state\": \"up\", \"device_state\": \"up\", \"requester_state\": \"granted\", "
            "\"granted_at\": 100, \"changed_at\": 104, \"relayed_bytes\": 0}]");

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
        "\ntavrin_lab_grants_total 0\n"}) {
    EXPECT_NE(metrics->body.find(line), std::string::npos) << line << metrics->body;
  }
  admin.reset();
  close(fd);
  lab_server_close(server);
  EXPECT_EQ(cap.out, "lab sent command 00:00:00:00:00:00:00:0a\nlab sent heartbeat 00:00:00:00:00:00:00:0a\n");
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
  server.service.sessions.push_back(session);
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

}  // namespace
