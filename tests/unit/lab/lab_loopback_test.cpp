// The lab's service over real sockets on 127.0.0.1: a device written in the
// test logs in from its own UDP socket, sends a heartbeat, receives its
// enrollment secret and probes the second port. Every wait is bounded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "core/log.h"
#include "lab/lab_test_device.h"
#include "serve/lab_server.h"

namespace {

using labtest::Bytes;
using labtest::Message;

constexpr int kWaitMs = 3000;  // longest wait for one answer

class Loopback : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(lab_server_open(server_, 0x7F000001u, 0, error)) << error;
    runner_ = std::thread([this] {
      while (!stop_) lab_server_step(server_, 20);
    });
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd_, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    socklen_t length = sizeof local;
    ASSERT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length), 0);
    local_port_ = ntohs(local.sin_port);
  }

  void TearDown() override {
    stop_ = true;
    if (runner_.joinable()) runner_.join();
    if (fd_ >= 0) close(fd_);
    lab_server_close(server_);
  }

  void send_to(const Bytes& datagram, LabSocket socket = LabSocket::service) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(server_.bound[static_cast<int>(socket)].port);
    ASSERT_EQ(sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(datagram.size()));
  }

  // The next datagram, with the port it came from; empty after the wait.
  Bytes receive(uint16_t* from_port = nullptr) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, kWaitMs) <= 0) return {};
    uint8_t buffer[2048];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n <= 0) return {};
    if (from_port != nullptr) *from_port = ntohs(from.sin_port);
    return Bytes(buffer, buffer + n);
  }

  Bytes item(const Bytes& datagram, uint8_t tag) {
    Bytes value;
    labtest::find_item(datagram, tag, value);
    return value;
  }

  LabServer server_;
  std::atomic<bool> stop_{false};
  std::thread runner_;
  int fd_ = -1;
  uint16_t local_port_ = 0;
};

TEST_F(Loopback, DeviceLogsInHeartbeatsAndIsEnrolled) {
  LogCapture cap;
  const Bytes uid = {0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05};
  const Bytes seen = {127, 0, 0, 1, static_cast<uint8_t>(local_port_ >> 8),
                      static_cast<uint8_t>(local_port_)};

  send_to(Message(1).item(1, uid).plain());
  Bytes challenge_message = receive();
  ASSERT_FALSE(challenge_message.empty());
  EXPECT_EQ(labtest::type_of(challenge_message), MSG_AUTH_CHALLENGE);
  EXPECT_EQ(item(challenge_message, 7), seen);
  Bytes challenge = item(challenge_message, 2);
  ASSERT_EQ(challenge.size(), 20u);

  Bytes block = labtest::sha1(labtest::concat(labtest::uid_hash(uid), challenge));
  Message identify(3);
  identify.item(18, {0, 0, 0, 0}).item(3, block).item(8, {127, 0, 0, 1, 0, 1});
  send_to(identify.enciphered(block, 5));
  Bytes accept = receive();
  ASSERT_FALSE(accept.empty());
  Bytes plain = labtest::decipher(accept, block);
  EXPECT_EQ(labtest::type_of(plain), MSG_STATUS);
  EXPECT_EQ(item(plain, 9), (Bytes{0, 3, 0, 0}));
  EXPECT_EQ(item(plain, 114), (Bytes{0, 4}));

  Bytes command = receive();
  ASSERT_FALSE(command.empty());
  plain = labtest::decipher(command, block);
  EXPECT_EQ(labtest::type_of(plain), MSG_COMMAND);
  Bytes secret = item(plain, 64);
  ASSERT_EQ(secret.size(), 20u);

  Message heartbeat(5);
  heartbeat.item(18, {0, 0, 0, 1}).item(1, uid);
  send_to(heartbeat.enciphered(block, 9));
  Bytes answer = receive();
  ASSERT_FALSE(answer.empty());
  plain = labtest::decipher(answer, block);
  EXPECT_EQ(item(plain, 9), (Bytes{0, 5, 0, 0}));
  EXPECT_EQ(item(plain, 7), seen);

  send_to(Message(4).item(9, {0, 9, 0, 0}).enciphered(block, 13));
  send_to(Message(81).plain(), LabSocket::probe);
  uint16_t from_port = 0;
  Bytes probe = receive(&from_port);
  ASSERT_FALSE(probe.empty());
  EXPECT_EQ(from_port, server_.bound[1].port);
  EXPECT_EQ(labtest::type_of(probe), MSG_PORT_PROBE_REPLY);
  EXPECT_EQ(item(probe, 7), seen);

  stop_ = true;
  runner_.join();
  {
    std::lock_guard<std::mutex> lock(server_.mutex);
    ASSERT_EQ(server_.service.registry.devices.size(), 1u);
    EXPECT_TRUE(server_.service.registry.devices[0].has_secret);
    EXPECT_EQ(Bytes(server_.service.registry.devices[0].secret.begin(),
                    server_.service.registry.devices[0].secret.end()),
              secret);
  }
  const std::string u = "00:00:00:01:02:03:04:05";
  const std::string from = "127.0.0.1:" + std::to_string(local_port_);
  EXPECT_EQ(cap.out, "lab challenge " + u + " from " + from + "\nlab accepted " + u + " from " + from +
                         "\nlab enrolled " + u + "\nlab heartbeat " + u + " from " + from +
                         "\nlab status " + u + " code 9 detail 0\nlab stored secret " + u +
                         "\nlab probe from " + from + "\n");
}

}  // namespace
