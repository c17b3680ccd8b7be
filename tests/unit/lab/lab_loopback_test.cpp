// The lab's service over real sockets on the loopback range: a device
// written in the test is sent on by the first node to the second (the NAT
// check), logs in there from its own UDP socket, sends a heartbeat, receives
// its enrollment secret and an admin command from the second node, and
// probes the first. A lab bound to 0.0.0.0 names in its redirect, and
// answers from, the address each request was sent to, and hands what must
// leave from another node's address to the store. Every wait is bounded.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/log.h"
#include "lab/lab_test_device.h"
#include "lab/lab_test_store.h"
#include "udp/lab_server.h"

namespace {

using labtest::Bytes;
using labtest::Message;

constexpr int kWaitMs = 3000;  // longest wait for one answer
constexpr uint32_t kLoopback = 0x7F000001u;       // 127.0.0.1
constexpr uint32_t kOtherLoopback = 0x7F000002u;  // 127.0.0.2

Bytes address_bytes(uint32_t ip, uint16_t port) {
  return {static_cast<uint8_t>(ip >> 24), static_cast<uint8_t>(ip >> 16), static_cast<uint8_t>(ip >> 8),
          static_cast<uint8_t>(ip), static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
}

class Loopback : public ::testing::Test {
 protected:
  // The address the lab binds: 127.0.0.1, or 0.0.0.0 for the fixture below.
  virtual uint32_t lab_ip() const { return kLoopback; }

  void SetUp() override {
    std::string error;
    ASSERT_TRUE(lab_server_open(server_, lab_ip(), 0, error)) << error;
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

  void send_to(const Bytes& datagram, LabSocket node = LabSocket::first, uint32_t ip = kLoopback) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(ip);
    to.sin_port = htons(server_.bound[static_cast<int>(node)].port);
    ASSERT_EQ(sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(datagram.size()));
  }

  // The next datagram, with the address it came from; empty after the wait.
  Bytes receive(LabAddress* from_out = nullptr) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, kWaitMs) <= 0) return {};
    uint8_t buffer[2048];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    ssize_t n = recvfrom(fd_, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n <= 0) return {};
    if (from_out != nullptr) *from_out = LabAddress{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
    return Bytes(buffer, buffer + n);
  }

  Bytes item(const Bytes& datagram, uint8_t tag) {
    Bytes value;
    labtest::find_item(datagram, tag, value);
    return value;
  }

  LabAddress node_at(LabSocket node, uint32_t ip = kLoopback) const {
    return LabAddress{ip, server_.bound[static_cast<int>(node)].port};
  }

  LabServer server_;
  std::atomic<bool> stop_{false};
  std::thread runner_;
  int fd_ = -1;
  uint16_t local_port_ = 0;
};

class LoopbackAnyAddress : public Loopback {
 protected:
  uint32_t lab_ip() const override { return 0; }
};

TEST_F(Loopback, DeviceIsSentToTheSecondNodeLogsInThereAndIsServedFromIt) {
  LogCapture cap;
  const Bytes uid = {0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05};
  const Bytes seen = address_bytes(kLoopback, local_port_);
  const LabAddress first = node_at(LabSocket::first);
  const LabAddress second = node_at(LabSocket::second);
  LabAddress from;

  // The first node: the address seen and the second node, no challenge.
  send_to(Message(1).item(1, uid).plain());
  Bytes redirect = receive(&from);
  ASSERT_FALSE(redirect.empty());
  EXPECT_EQ(from, first);
  EXPECT_EQ(labtest::type_of(redirect), MSG_AUTH_CHALLENGE);
  EXPECT_EQ(item(redirect, 7), seen);
  EXPECT_EQ(item(redirect, 4), address_bytes(second.ip, second.port));
  EXPECT_TRUE(item(redirect, 2).empty());

  // The second node: the challenge, with the address seen there.
  send_to(Message(1).item(1, uid).item(7, {127, 0, 0, 1, static_cast<uint8_t>(second.port),
                                           static_cast<uint8_t>(second.port >> 8)}).plain(),
          LabSocket::second);
  Bytes challenge_message = receive(&from);
  ASSERT_FALSE(challenge_message.empty());
  EXPECT_EQ(from, second);
  EXPECT_EQ(labtest::type_of(challenge_message), MSG_AUTH_CHALLENGE);
  EXPECT_EQ(item(challenge_message, 7), seen);
  Bytes challenge = item(challenge_message, 2);
  ASSERT_EQ(challenge.size(), 20u);

  Bytes block = labtest::sha1(labtest::concat(labtest::uid_hash(uid), challenge));
  Message identify(3);
  identify.item(18, {0, 0, 0, 0}).item(3, block).item(8, {127, 0, 0, 1, 0, 1});
  send_to(identify.enciphered(block, 5), LabSocket::second);
  Bytes accept = receive(&from);
  ASSERT_FALSE(accept.empty());
  EXPECT_EQ(from, second);
  Bytes plain = labtest::decipher(accept, block);
  EXPECT_EQ(labtest::type_of(plain), MSG_STATUS);
  EXPECT_EQ(item(plain, 9), (Bytes{0, 3, 0, 0}));
  EXPECT_EQ(item(plain, 114), (Bytes{0, 4}));

  Bytes command = receive(&from);
  ASSERT_FALSE(command.empty());
  EXPECT_EQ(from, second);
  plain = labtest::decipher(command, block);
  EXPECT_EQ(labtest::type_of(plain), MSG_COMMAND);
  Bytes secret = item(plain, 64);
  ASSERT_EQ(secret.size(), 20u);

  // The device takes the secret, then sends a heartbeat (its answer shows
  // that both were handled).
  send_to(Message(4).item(9, {0, 9, 0, 0}).enciphered(block, 7), LabSocket::second);
  Message heartbeat(5);
  heartbeat.item(18, {0, 0, 0, 1}).item(1, uid);
  send_to(heartbeat.enciphered(block, 9), LabSocket::second);
  Bytes answer = receive(&from);
  ASSERT_FALSE(answer.empty());
  EXPECT_EQ(from, second);
  plain = labtest::decipher(answer, block);
  EXPECT_EQ(item(plain, 9), (Bytes{0, 5, 0, 0}));
  EXPECT_EQ(item(plain, 7), seen);

  // An admin command leaves from where the device now talks to the lab.
  LabUid lab_uid;
  std::copy(uid.begin(), uid.end(), lab_uid.begin());
  ASSERT_EQ(lab_server_send(server_, lab_uid, LabSendKind::command, "hello"), 200);
  Bytes admin = receive(&from);
  ASSERT_FALSE(admin.empty());
  EXPECT_EQ(from, second);
  EXPECT_EQ(item(labtest::decipher(admin, block), 65), (Bytes{'h', 'e', 'l', 'l', 'o'}));

  send_to(Message(81).plain(), LabSocket::first);
  Bytes probe = receive(&from);
  ASSERT_FALSE(probe.empty());
  EXPECT_EQ(from, first);
  EXPECT_EQ(labtest::type_of(probe), MSG_PORT_PROBE_REPLY);
  EXPECT_EQ(item(probe, 7), seen);

  stop_ = true;
  runner_.join();
  {
    LabServiceGuard guard(server_);
    ASSERT_EQ(guard->registry.devices.size(), 1u);
    EXPECT_TRUE(guard->registry.devices[0].has_secret);
    EXPECT_EQ(Bytes(guard->registry.devices[0].secret.begin(),
                    guard->registry.devices[0].secret.end()),
              secret);
  }
  const std::string u = "00:00:00:01:02:03:04:05";
  const std::string at = "127.0.0.1:" + std::to_string(local_port_);
  EXPECT_EQ(cap.out, "lab nat check " + u + " from " + at + "\nlab challenge " + u + " from " + at +
                         "\nlab accepted " + u + " from " + at + "\nlab enrolled " + u + "\nlab status " + u +
                         " code 9 detail 0\nlab stored secret " + u + "\nlab heartbeat " + u +
                         " from " + at + "\nlab sent command " + u + "\nlab probe from " + at + "\n");
}

TEST_F(LoopbackAnyAddress, TheRedirectNamesAndComesFromTheAddressEachRequestWasSentTo) {
  const Bytes uid = {0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x06};
  LogCapture cap;  // the lines are not the point here
  for (uint32_t ip : {kLoopback, kOtherLoopback, kLoopback}) {
    SCOPED_TRACE(ip);
    send_to(Message(1).item(1, uid).plain(), LabSocket::first, ip);
    LabAddress from;
    Bytes redirect = receive(&from);
    ASSERT_FALSE(redirect.empty());
    EXPECT_EQ(from, node_at(LabSocket::first, ip));
    const LabAddress second = node_at(LabSocket::second, ip);
    EXPECT_EQ(item(redirect, 4), address_bytes(second.ip, second.port));
    // The second node's challenge comes from the address it was sent to too.
    send_to(Message(1).item(1, uid).plain(), LabSocket::second, ip);
    Bytes challenge = receive(&from);
    ASSERT_FALSE(challenge.empty());
    EXPECT_EQ(from, second);
    EXPECT_EQ(item(challenge, 2).size(), 20u);
  }
}

// A store that takes hand-offs and hands this node the datagrams queued
// in sends, as another node's notices would.
class HandOffStore final : public LabTestStore {
 public:
  bool hand_off(const LabOutgoing& message) override {
    handed.push_back(message);
    return true;
  }
  bool changes(LabStoreChanges& changes, std::string&) override {
    changes = LabStoreChanges{};
    changes.sends = std::move(sends);
    sends.clear();
    return true;
  }
  std::vector<LabOutgoing> handed;
  std::vector<LabOutgoing> sends;
};

// On a lab bound to 0.0.0.0, what it sends on its own leaves from the
// address the peer talks to when that address is this machine's, and is
// handed to the store for the node that holds it when it is not; of the
// datagrams handed to this node, it sends those from its own addresses
// and drops the others, never handing them on again.
TEST_F(LoopbackAnyAddress, DatagramsFromAnotherNodesAddressAreHandedOff) {
  constexpr uint32_t kElsewhere = 0xC6336407u;  // 198.51.100.7: no address of this machine
  const LabUid uid{0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x07};
  const Bytes key(20, 0x5C);
  HandOffStore store;
  LogCapture cap;  // the lines are not the point here
  {
    LabServiceGuard guard(server_);
    guard->config.store = &store;
    LabSession peer;
    peer.uid = uid;
    std::copy(key.begin(), key.end(), peer.block.begin());
    peer.address = LabAddress{kLoopback, local_port_};
    peer.reached = LabReached{LabSocket::first, kElsewhere};
    peer.online = true;
    guard->sessions.push_back(peer);
  }
  ASSERT_EQ(lab_server_send(server_, uid, LabSendKind::command, "far"), 200);
  uint64_t sent_out = 0;
  {
    LabServiceGuard guard(server_);
    ASSERT_EQ(store.handed.size(), 1u);
    EXPECT_EQ(store.handed[0].from_ip, kElsewhere);
    EXPECT_EQ(store.handed[0].to, (LabAddress{kLoopback, local_port_}));
    EXPECT_EQ(item(labtest::decipher(Bytes(store.handed[0].bytes.begin(), store.handed[0].bytes.end()),
                                     key), 65),
              (Bytes{'f', 'a', 'r'}));
    sent_out = guard->counters.datagrams_out;
    guard->sessions[0].reached.ip = kLoopback;
  }
  ASSERT_EQ(lab_server_send(server_, uid, LabSendKind::command, "near"), 200);
  LabAddress from;
  Bytes near = receive(&from);
  ASSERT_FALSE(near.empty());
  EXPECT_EQ(from, node_at(LabSocket::first));
  EXPECT_EQ(item(labtest::decipher(near, key), 65), (Bytes{'n', 'e', 'a', 'r'}));

  // Handed to this node: the datagram from another's address is dropped,
  // the one from ours sent.
  {
    LabServiceGuard guard(server_);
    EXPECT_EQ(store.handed.size(), 1u);
    LabOutgoing theirs = store.handed[0];
    LabOutgoing ours = theirs;
    ours.from_ip = kLoopback;
    ours.bytes = Message(81).plain();
    store.sends = {theirs, ours};
    sent_out = guard->counters.datagrams_out;
  }
  lab_server_take_changes(server_);
  Bytes handed = receive(&from);
  EXPECT_EQ(handed, Message(81).plain());
  EXPECT_EQ(from, node_at(LabSocket::first));
  LabServiceGuard guard(server_);
  EXPECT_EQ(guard->counters.datagrams_out, sent_out + 1);
  EXPECT_EQ(store.handed.size(), 1u);
  guard->config.store = nullptr;
}

}  // namespace
