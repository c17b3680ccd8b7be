// The lab's session broker, driven by peers written in the test
// (lab_test_device.h): grants decoded item by item on both sides, the cipher
// asked for and forced, relays delivered unchanged, side-channel relays that
// must name their relaying peer as sender, the refusals and the answer
// that tells the requester their cause, the session notices in the admin listing, cut-short input, the node that
// grants, relays and admin sends leave from, who may reach whom, the
// rate of requests one source may make, and the relay offered with a grant:
// its credentials, the grant otherwise unchanged, which relay is chosen and
// when none is offered.
#include "udp/lab_broker.h"

#include <gtest/gtest.h>

#include <cctype>

#include "base/clock.h"
#include "base/log.h"
#include "lab/lab_test_device.h"
#include "udp/lab_service.h"

namespace {

using labtest::Bytes;
using labtest::Message;

constexpr LabAddress kDeviceAt{0x7F000001u, 40001};     // 127.0.0.1:40001
constexpr LabAddress kClientAt{0x7F000003u, 40003};     // 127.0.0.3:40003
constexpr LabAddress kOtherAt{0x7F000004u, 40004};      // 127.0.0.4:40004
const Bytes kDeviceUid = {0x00, 0x00, 0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
const Bytes kOtherUid = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0B};
const Bytes kAbsentUid = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C};  // registered, never seen
const Bytes kStrangerUid = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0D};  // not registered
const Bytes kClientUid = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x77};  // bit 0: an account
const Bytes kDeviceSecret(20, 0x42);
const Bytes kOtherSecret(20, 0x43);
const Bytes kDeviceLocal = {192, 168, 1, 20, 0x17, 0x47};  // 192.168.1.20:5959
const Bytes kOtherLocal = {10, 1, 2, 3, 0x9F, 0xA4};       // 10.1.2.3:40868
const char kDeviceText[] = "00:00:00:1b:2c:3d:4e:5f";
const char kOtherText[] = "00:00:00:00:00:00:00:0b";
const char kClientText[] = "01:00:00:00:00:00:00:77";
const std::string kAccountName = "o\"neil\\x";  // JSON must escape both

Bytes address_bytes(const LabAddress& a) {
  return {static_cast<uint8_t>(a.ip >> 24), static_cast<uint8_t>(a.ip >> 16), static_cast<uint8_t>(a.ip >> 8),
          static_cast<uint8_t>(a.ip), static_cast<uint8_t>(a.port >> 8), static_cast<uint8_t>(a.port)};
}

Bytes item_or_empty(const Bytes& datagram, uint8_t tag) {
  Bytes value;
  return labtest::find_item(datagram, tag, value) ? value : Bytes{};
}

bool has_item(const Bytes& datagram, uint8_t tag) {
  Bytes value;
  return labtest::find_item(datagram, tag, value);
}

Bytes text_bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A peer as the test drives it: its UID, the key block of its login, the
// address it speaks from and the lab's node it speaks to.
struct Peer {
  Bytes uid;
  Bytes block;
  LabAddress at;
  LabSocket node = LabSocket::first;
  uint32_t sequence = 0;
  Bytes spi() const { return Bytes(block.begin() + 16, block.end()); }
  Bytes seal(const Message& message) { return message.enciphered(block, ++sequence); }
};

class LabBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_fake_start(1700000000ull * 1000000ull);
    for (const auto& [uid, secret] : {std::pair{kDeviceUid, kDeviceSecret},
                                      std::pair{kOtherUid, kOtherSecret},
                                      std::pair{kAbsentUid, Bytes(20, 0x44)}}) {
      LabDevice device;
      std::copy(uid.begin(), uid.end(), device.uid.begin());
      device.has_secret = true;
      std::copy(secret.begin(), secret.end(), device.secret.begin());
      service_.registry.devices.push_back(device);
    }
    LabAccount account;
    account.name = kAccountName;
    account.salt.fill(0x5A);
    Bytes ready = labtest::sha1(labtest::concat(Bytes(16, 0x5A), labtest::utf16le("pw")));
    std::copy(ready.begin(), ready.end(), account.ready_hash.begin());
    service_.registry.accounts.push_back(account);
    // The account and the other device may reach the device, the one never
    // seen and the UID nobody registered (so those refusals are about the
    // device, not the permission); the account may also reach the other.
    for (const Bytes& target : {kDeviceUid, kAbsentUid, kStrangerUid, kOtherUid}) {
      service_.registry.permissions.insert(account_may_reach(target));
      if (target != kOtherUid) service_.registry.permissions.insert(device_may_reach(kOtherUid, target));
    }
  }

  void TearDown() override { clock_fake_stop(); }

  // The lab here has no second node to send logins on to: every node
  // answers a login request with the challenge.
  std::vector<LabOutgoing> feed(const Bytes& datagram, const LabAddress& from,
                                LabSocket node = LabSocket::first) {
    std::vector<LabOutgoing> out;
    lab_service_receive(service_, node, from, to_ip_, datagram, out);
    return out;
  }

  // A whole login at a node; local is the ITEM_LOCAL_ADDRESS value (none
  // when empty).
  Peer login(const Bytes& uid, const LabAddress& at, const Bytes& local, const Bytes& secret,
             const std::string& account = "", LabSocket node = LabSocket::first) {
    Message request(1);
    request.item(1, uid);
    if (!account.empty()) request.item(32, text_bytes(account));
    std::vector<LabOutgoing> out = feed(request.plain(), at, node);
    EXPECT_EQ(out.size(), 1u);
    if (out.empty()) return {};
    Bytes challenge = item_or_empty(out[0].bytes, 2);
    Bytes hash = account.empty()
                     ? secret
                     : labtest::sha1(labtest::concat(item_or_empty(out[0].bytes, 33), labtest::utf16le("pw")));
    Peer peer{uid, labtest::sha1(labtest::concat(hash, challenge)), at, node};
    Message identify(3);
    identify.item(18, {0, 0, 0, 1}).item(3, peer.block);
    if (!local.empty()) identify.item(8, local);
    identify.item(6, {0, 9}).item(13, Bytes(12, 0)).item(14, {0, 2}).item(15, {0, 3});
    if (account.empty()) {
      identify.item(16, {127, 0, 0, 1, 0, 80});
    } else {
      identify.item(112, {1, 0});
    }
    out = feed(peer.seal(identify), at, node);
    EXPECT_FALSE(out.empty());
    if (!out.empty()) {
      Bytes status = labtest::decipher(out[0].bytes, peer.block);
      EXPECT_EQ(item_or_empty(status, 9), (Bytes{0, 3, 0, 0})) << "login of " << lab_uid_text(uid_of(uid));
    }
    return peer;
  }

  Peer login_device(LabSocket node = LabSocket::first) {
    return login(kDeviceUid, kDeviceAt, kDeviceLocal, kDeviceSecret, "", node);
  }
  Peer login_client(LabSocket node = LabSocket::first) {
    return login(kClientUid, kClientAt, {}, {}, kAccountName, node);
  }
  Peer login_other() { return login(kOtherUid, kOtherAt, kOtherLocal, kOtherSecret); }

  static Message connect_request(const Peer& from, const Bytes& target, uint16_t cipher,
                                 uint16_t predicted_port) {
    Message message(7);
    message.item(1, from.uid).item(10, target).item(15, {static_cast<uint8_t>(cipher >> 8),
                                                         static_cast<uint8_t>(cipher)});
    if (predicted_port != 0) {
      message.item(71, {static_cast<uint8_t>(predicted_port >> 8), static_cast<uint8_t>(predicted_port)});
    }
    message.item(112, {1, 0});
    return message;
  }

  // The peer datagram that travels inside a relay: plain, destination 0xFFFE.
  static Bytes predicted_port_datagram() {
    return {0, 0, 0, 0, 0, 0, 0, 0, 0, 83, 0xFF, 0xFE, 12, 4, 0xDE, 0xAD, 0xBE, 0xEF, 71, 2, 0x9C, 0x45, 0, 0};
  }

  static Message relay(const Bytes& target, const Bytes& payload) {
    Message message(80);
    message.item(18, {0, 0, 0, 9}).item(10, target).item(70, payload);
    return message;
  }

  // Checks that out is exactly the answer to a refused connect request:
  // one MSG_STATUS to the requester, under its key, with code 7, the cause
  // as detail and the UID asked for, and no longer than the request.
  static void expect_refusal(const std::vector<LabOutgoing>& out, const Peer& requester,
                             const Bytes& target, LabConnectRefusal cause, size_t request_size) {
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].to, requester.at);
    EXPECT_EQ(out[0].socket, requester.node);
    EXPECT_EQ(Bytes(out[0].bytes.begin(), out[0].bytes.begin() + 4), requester.spi());
    EXPECT_LE(out[0].bytes.size(), request_size);
    Bytes plain = labtest::decipher(out[0].bytes, requester.block);
    EXPECT_EQ(labtest::type_of(plain), MSG_STATUS);
    const auto detail = static_cast<uint16_t>(cause);
    EXPECT_EQ(item_or_empty(plain, 9), (Bytes{0, 7, static_cast<uint8_t>(detail),
                                              static_cast<uint8_t>(detail >> 8)}));
    EXPECT_EQ(item_or_empty(plain, 10), target);
  }

  static LabUid uid_of(const Bytes& bytes) {
    LabUid uid{};
    std::copy(bytes.begin(), bytes.end(), uid.begin());
    return uid;
  }

  static LabPermission account_may_reach(const Bytes& device) {
    LabPermission permission;
    permission.account = true;
    permission.account_name = kAccountName;
    permission.device = uid_of(device);
    return permission;
  }

  static LabPermission device_may_reach(const Bytes& requester, const Bytes& device) {
    LabPermission permission;
    permission.requester = uid_of(requester);
    permission.device = uid_of(device);
    return permission;
  }

  LabService service_;
  uint32_t to_ip_ = 0;  // the lab address the datagrams fed reach (0: not known)
};

TEST_F(LabBrokerTest, GrantsGoToBothSidesWithThePeersItemsCrossed) {
  struct Case {
    const char* name;
    bool account;            // an account client asks, else the other device
    bool forced;             // --cipher
    uint16_t forced_mode;
    uint16_t asked_mode;
    uint16_t predicted_port;
    uint16_t max_life;
    uint16_t granted_mode;
  };
  const Case cases[] = {
      {"account, as asked, no port, no life", true, false, 0, 3, 0, 0, 3},
      {"account, forced mode, port, life", true, true, 1, 3, 40100, 300, 1},
      {"device asks, forced 0, port", false, true, 0, 2, 32768, 0, 0},
      {"device asks, as asked, life", false, false, 0, 0x0102, 0, 65535, 0x0102},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.sessions.clear();
    service_.pairings.clear();
    service_.config.cipher_forced = c.forced;
    service_.config.cipher = c.forced_mode;
    service_.config.max_life = c.max_life;
    Peer device = login_device();
    Peer requester = c.account ? login_client() : login_other();

    LogCapture cap;
    std::vector<LabOutgoing> out =
        feed(requester.seal(connect_request(requester, kDeviceUid, c.asked_mode, c.predicted_port)),
             requester.at);
    ASSERT_EQ(out.size(), 2u);
    // The device's grant first, each under its receiver's own key, channel 0.
    EXPECT_EQ(out[0].to, kDeviceAt);
    EXPECT_EQ(out[1].to, requester.at);
    EXPECT_EQ(out[0].socket, LabSocket::first);
    EXPECT_EQ(Bytes(out[0].bytes.begin(), out[0].bytes.begin() + 4), device.spi());
    EXPECT_EQ(Bytes(out[1].bytes.begin(), out[1].bytes.begin() + 4), requester.spi());
    Bytes to_device = labtest::decipher(out[0].bytes, device.block);
    Bytes to_requester = labtest::decipher(out[1].bytes, requester.block);
    for (const Bytes* grant : {&to_device, &to_requester}) {
      EXPECT_EQ(labtest::type_of(*grant), 6);
      EXPECT_EQ((*grant)[10] << 8 | (*grant)[11], 0);
    }

    Bytes token = item_or_empty(to_device, 12);
    ASSERT_EQ(token.size(), 20u);
    EXPECT_EQ(item_or_empty(to_requester, 12), token);
    EXPECT_NE(Bytes(token.begin() + 16, token.end()), Bytes(4, 0));

    const Bytes mode = {static_cast<uint8_t>(c.granted_mode >> 8), static_cast<uint8_t>(c.granted_mode)};
    const Bytes life = {static_cast<uint8_t>(c.max_life >> 8), static_cast<uint8_t>(c.max_life)};
    // What the device learns about the requester.
    EXPECT_EQ(item_or_empty(to_device, 10), requester.uid);
    EXPECT_EQ(item_or_empty(to_device, 7), address_bytes(requester.at));
    // The account client reported no local address: its public one stands in.
    EXPECT_EQ(item_or_empty(to_device, 8), c.account ? address_bytes(requester.at) : kOtherLocal);
    EXPECT_EQ(item_or_empty(to_device, 15), mode);
    if (c.predicted_port != 0) {
      EXPECT_EQ(item_or_empty(to_device, 71),
                (Bytes{static_cast<uint8_t>(c.predicted_port >> 8), static_cast<uint8_t>(c.predicted_port)}));
    } else {
      EXPECT_FALSE(has_item(to_device, 71));
    }
    EXPECT_EQ(has_item(to_device, 113), c.max_life != 0);
    if (c.max_life != 0) {
      EXPECT_EQ(item_or_empty(to_device, 113), life);
    }
    if (c.account) {
      EXPECT_EQ(item_or_empty(to_device, 32), text_bytes(kAccountName));
    } else {
      EXPECT_FALSE(has_item(to_device, 32));
    }
    // What the requester learns about the device.
    EXPECT_EQ(item_or_empty(to_requester, 10), kDeviceUid);
    EXPECT_EQ(item_or_empty(to_requester, 7), address_bytes(kDeviceAt));
    EXPECT_EQ(item_or_empty(to_requester, 8), kDeviceLocal);
    EXPECT_EQ(item_or_empty(to_requester, 15), mode);
    EXPECT_FALSE(has_item(to_requester, 71));
    EXPECT_FALSE(has_item(to_requester, 32));
    EXPECT_EQ(has_item(to_requester, 113), c.max_life != 0);
    if (c.max_life != 0) {
      EXPECT_EQ(item_or_empty(to_requester, 113), life);
    }

    EXPECT_EQ(cap.out, std::string("lab grant ") + kDeviceText + " to " +
                           lab_uid_text(uid_of(requester.uid)) + " mode " +
                           std::to_string(c.granted_mode) + "\n");
    // The token shows nowhere.
    std::string json = lab_broker_sessions_json(service_);
    for (const std::string& hex : {lab_hex(token), lab_hex(std::span(token.data(), 16))}) {
      EXPECT_EQ(cap.out.find(hex), std::string::npos);
      EXPECT_EQ(json.find(hex), std::string::npos);
      std::string lower = hex;
      for (char& ch : lower) ch = static_cast<char>(tolower(ch));
      EXPECT_EQ(json.find(lower), std::string::npos);
    }
  }
}

TEST_F(LabBrokerTest, EveryGrantHasAFreshToken) {
  Peer device = login_device();
  Peer client = login_client();
  std::vector<LabOutgoing> first = feed(client.seal(connect_request(client, kDeviceUid, 3, 0)), kClientAt);
  std::vector<LabOutgoing> second = feed(client.seal(connect_request(client, kDeviceUid, 3, 0)), kClientAt);
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_NE(item_or_empty(labtest::decipher(first[0].bytes, device.block), 12),
            item_or_empty(labtest::decipher(second[0].bytes, device.block), 12));
  // The second grant for the same pair replaces the first record.
  ASSERT_EQ(service_.pairings.size(), 1u);
  EXPECT_EQ(service_.pairings[0].id, 2u);
}

TEST_F(LabBrokerTest, RequestsThatGetNoGrant) {
  struct Case {
    const char* name;
    Bytes target;
    Message request;           // built for the client; empty type: use connect_request
    bool client_said_goodbye;
    bool device_said_goodbye;
    uint16_t max_sessions;
    bool one_session_up;
    std::string line;
    LabConnectRefusal cause;  // none: nothing is sent back
  };
  const std::string c = kClientText;
  auto raw = [](std::initializer_list<std::pair<uint8_t, Bytes>> items) {
    Message message(7);
    for (const auto& [tag, value] : items) message.item(tag, value);
    return message;
  };
  const Case cases[] = {
      {"unregistered UID", kStrangerUid, Message(0), false, false, 4, false,
       "lab connect refused " + c + " for 00:00:00:00:00:00:00:0d: unknown\n",
       LabConnectRefusal::unknown},
      {"its own UID", kClientUid, Message(0), false, false, 4, false,
       "lab connect refused " + c + " for " + c + ": self\n", LabConnectRefusal::self},
      {"registered, never logged in", kAbsentUid, Message(0), false, false, 4, false,
       "lab connect refused " + c + " for 00:00:00:00:00:00:00:0c: offline\n",
       LabConnectRefusal::offline},
      {"device said goodbye", kDeviceUid, Message(0), false, true, 4, false,
       "lab connect refused " + c + " for " + kDeviceText + ": offline\n",
       LabConnectRefusal::offline},
      {"requester said goodbye", kDeviceUid, Message(0), true, false, 4, false,
       "lab connect refused " + c + " for " + kDeviceText + ": not logged in\n",
       LabConnectRefusal::not_logged_in},
      {"session limit reached", kDeviceUid, Message(0), false, false, 1, true,
       "lab connect refused " + c + " for " + kDeviceText + ": session limit\n",
       LabConnectRefusal::session_limit},
      // Refused all the same, but shorter than its answer would be: none.
      {"only the peer UID", {}, raw({{10, kAbsentUid}}), false, false, 4, false,
       "lab connect refused " + c + " for 00:00:00:00:00:00:00:0c: offline\n",
       LabConnectRefusal::none},
      {"no peer UID", {}, raw({{1, kClientUid}, {15, {0, 3}}}), false, false, 4, false,
       "lab connect refused " + c + ": bad request\n", LabConnectRefusal::none},
      {"7-byte peer UID", {}, raw({{10, Bytes(7, 0)}, {15, {0, 3}}}), false, false, 4, false,
       "lab connect refused " + c + ": bad request\n", LabConnectRefusal::none},
      {"3-byte cipher", {}, raw({{10, kDeviceUid}, {15, {0, 0, 3}}}), false, false, 4, false,
       "lab connect refused " + c + ": bad request\n", LabConnectRefusal::none},
      {"1-byte predicted port", {}, raw({{10, kDeviceUid}, {15, {0, 3}}, {71, {9}}}), false, false, 4,
       false, "lab connect refused " + c + ": bad request\n", LabConnectRefusal::none},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    service_.sessions.clear();
    service_.pairings.clear();
    service_.config.max_sessions = k.max_sessions;
    Peer device = login_device();
    Peer client = login_client();
    if (k.one_session_up) {
      ASSERT_EQ(feed(client.seal(connect_request(client, kDeviceUid, 3, 0)), kClientAt).size(), 2u);
      feed(device.seal(Message(33).item(10, kClientUid)), kDeviceAt);
    }
    if (k.device_said_goodbye) feed(device.seal(Message(11)), kDeviceAt);
    if (k.client_said_goodbye) feed(client.seal(Message(11)), kClientAt);
    size_t pairs = service_.pairings.size();
    Message request = labtest::type_of(k.request.bytes) == 0 ? connect_request(client, k.target, 3, 0)
                                                             : k.request;
    LogCapture cap;
    const Bytes sealed = client.seal(request);
    std::vector<LabOutgoing> out = feed(sealed, kClientAt);
    if (k.cause == LabConnectRefusal::none) {
      EXPECT_TRUE(out.empty());
    } else {
      expect_refusal(out, client, k.target, k.cause, sealed.size());
    }
    EXPECT_EQ(cap.out, k.line);
    EXPECT_EQ(service_.pairings.size(), pairs);
  }
}

TEST_F(LabBrokerTest, AnAccountIsNoDeviceToConnectTo) {
  service_.registry.permissions.insert(device_may_reach(kDeviceUid, kClientUid));
  Peer device = login_device();
  login_client();
  LogCapture cap;
  const Bytes request = device.seal(connect_request(device, kClientUid, 3, 0));
  expect_refusal(feed(request, kDeviceAt), device, kClientUid, LabConnectRefusal::unknown,
                 request.size());
  EXPECT_EQ(cap.out, std::string("lab connect refused ") + kDeviceText + " for " + kClientText + ": unknown\n");
}

TEST_F(LabBrokerTest, AConnectRequestUnderNoKnownKeyIsDroppedQuietly) {
  login_device();
  Peer stranger{kClientUid, Bytes(20, 0x77), kClientAt};
  LogCapture cap;
  EXPECT_TRUE(feed(stranger.seal(connect_request(stranger, kDeviceUid, 3, 0)), kClientAt).empty());
  EXPECT_EQ(cap.out, "");
}

TEST_F(LabBrokerTest, RelaysDeliverThePayloadUnchangedToTheTargetsPublicAddress) {
  Peer device = login_device();
  Peer client = login_client();
  // A side-channel datagram the other way round.
  const Bytes side = {0, 0, 0, 0, 0, 0, 0, 0, 0, 96, 0xFF, 0xFD, 1, 8, 0, 0, 0, 0x1B, 0x2C,
                      0x3D, 0x4E, 0x5F, 18, 4, 0, 0, 0, 7, 83, 3, 'a', 'b', 'c', 0, 0};
  struct Case {
    Peer* from;
    Bytes target;
    Bytes payload;
    LabAddress to;
    std::string line;
  };
  const Case cases[] = {
      {&client, kDeviceUid, predicted_port_datagram(), kDeviceAt,
       std::string("lab relay ") + kClientText + " to " + kDeviceText + " 24 bytes\n"},
      {&device, kClientUid, side, kClientAt,
       std::string("lab relay ") + kDeviceText + " to " + kClientText + " 35 bytes\n"},
  };
  for (const Case& c : cases) {
    LogCapture cap;
    std::vector<LabOutgoing> out = feed(c.from->seal(relay(c.target, c.payload)), c.from->at);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].socket, LabSocket::first);
    EXPECT_EQ(out[0].to, c.to);
    EXPECT_EQ(out[0].bytes, c.payload);
    EXPECT_EQ(cap.out, c.line);
  }
}

TEST_F(LabBrokerTest, WhatTheLabSendsLeavesFromTheNodeItsReceiverWasLastHeardOn) {
  Peer device = login_device(LabSocket::second);
  Peer client = login_client(LabSocket::first);
  const Bytes side = {0, 0, 0, 0, 0, 0, 0, 0, 0, 96, 0xFF, 0xFD, 1, 8, 0, 0, 0, 0x1B, 0x2C,
                      0x3D, 0x4E, 0x5F, 18, 4, 0, 0, 0, 7, 83, 3, 'a', 'b', 'c', 0, 0};
  // Each datagram is sent by one peer to its node; every message the lab
  // sends for it must leave from its receiver's node.
  struct Send {
    const char* name;
    Peer* from;
    Message message;
    std::vector<Peer*> receivers;  // in the order the lab sends
  };
  const Send sends[] = {
      {"grants to both", &client, connect_request(client, kDeviceUid, 3, 0), {&device, &client}},
      {"relay to the device", &client, relay(kDeviceUid, predicted_port_datagram()), {&device}},
      {"side-channel relay to the client", &device, relay(kClientUid, side), {&client}},
  };
  // Round 1 as logged in; round 2 after each peer was heard on the other node.
  for (int round = 1; round <= 2; ++round) {
    for (const Send& send : sends) {
      SCOPED_TRACE(std::string(send.name) + ", round " + std::to_string(round));
      std::vector<LabOutgoing> out = feed(send.from->seal(send.message), send.from->at, send.from->node);
      ASSERT_EQ(out.size(), send.receivers.size());
      for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].to, send.receivers[i]->at);
        EXPECT_EQ(out[i].socket, send.receivers[i]->node);
      }
    }
    for (Peer* peer : {&device, &client}) {
      std::vector<LabOutgoing> sent;
      ASSERT_EQ(lab_service_send(service_, uid_of(peer->uid), LabSendKind::heartbeat, "", sent), 200);
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].socket, peer->node);
      EXPECT_EQ(sent[0].to, peer->at);
      // The peer's next heartbeat goes to the other node.
      peer->node = peer->node == LabSocket::first ? LabSocket::second : LabSocket::first;
      // Numbered above the relays' 9, as a device numbers its messages.
      Message heartbeat(5);
      heartbeat.item(18, {0, 0, 0, static_cast<uint8_t>(10 + round)}).item(1, peer->uid);
      ASSERT_EQ(feed(peer->seal(heartbeat), peer->at, peer->node).size(), 1u);
    }
  }
}

TEST_F(LabBrokerTest, RelaysThatAreDropped) {
  Peer device = login_device();
  Peer client = login_client();
  Peer other = login_other();
  feed(other.seal(Message(11)), kOtherAt);  // the other device is gone
  Bytes plain_command = Message(9).item(65, text_bytes("reboot")).plain();  // channel 0
  Bytes enciphered_looking = predicted_port_datagram();
  enciphered_looking[0] = 1;
  const std::string c = kClientText;
  struct Case {
    const char* name;
    Message request;
    std::string line;
  };
  const Case cases[] = {
      {"target offline", relay(kOtherUid, predicted_port_datagram()),
       "lab relay dropped " + c + " to " + kOtherText + ": offline\n"},
      {"target unknown", relay(kStrangerUid, predicted_port_datagram()),
       "lab relay dropped " + c + " to 00:00:00:00:00:00:00:0d: unknown\n"},
      {"a plain service message", relay(kDeviceUid, plain_command),
       "lab relay dropped " + c + " to " + kDeviceText + ": not a peer datagram\n"},
      {"a non-zero SPI", relay(kDeviceUid, enciphered_looking),
       "lab relay dropped " + c + " to " + kDeviceText + ": not a peer datagram\n"},
      {"shorter than a header", relay(kDeviceUid, Bytes(11, 0)),
       "lab relay dropped " + c + " to " + kDeviceText + ": not a peer datagram\n"},
      {"empty payload", relay(kDeviceUid, {}), "lab relay dropped " + c + ": bad request\n"},
      {"no payload", Message(80).item(10, kDeviceUid), "lab relay dropped " + c + ": bad request\n"},
      {"9-byte target", Message(80).item(10, Bytes(9, 0)).item(70, predicted_port_datagram()),
       "lab relay dropped " + c + ": bad request\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LogCapture cap;
    EXPECT_TRUE(feed(client.seal(k.request), kClientAt).empty());
    EXPECT_EQ(cap.out, k.line);
  }
  // After its goodbye a peer relays nothing.
  feed(client.seal(Message(11)), kClientAt);
  LogCapture cap;
  EXPECT_TRUE(feed(client.seal(relay(kDeviceUid, predicted_port_datagram())), kClientAt).empty());
  EXPECT_EQ(cap.out, "lab relay dropped " + c + " to " + kDeviceText + ": not logged in\n");
}

TEST_F(LabBrokerTest, SideChannelRelaysMustNameTheRelayingPeerAsSender) {
  Peer device = login_device();
  Peer client = login_client();
  // Side-channel datagrams by hand: plain, type 96, channel 0xFFFD, then
  // the ITEM_UID under test, a transaction and the data "abc".
  auto side = [](const Bytes& uid_item) {
    Bytes d = {0, 0, 0, 0, 0, 0, 0, 0, 0, 96, 0xFF, 0xFD};
    d.insert(d.end(), uid_item.begin(), uid_item.end());
    const Bytes tail = {18, 4, 0, 0, 0, 7, 83, 3, 'a', 'b', 'c', 0, 0};
    d.insert(d.end(), tail.begin(), tail.end());
    return d;
  };
  const Bytes own = side({1, 8, 0, 0, 0, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F});         // kDeviceUid
  const Bytes other = side({1, 8, 0, 0, 0, 0, 0, 0, 0, 0x0B});                  // kOtherUid
  const Bytes seven = side({1, 7, 0, 0, 0, 0x1B, 0x2C, 0x3D, 0x4E});            // cut to 7 bytes
  const Bytes nine = side({1, 9, 0, 0, 0, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0});   // 9 bytes
  const Bytes missing = side({});
  const Bytes after_end = [&] {  // the UID only behind the end item
    Bytes d = side({});
    const Bytes uid_item = {1, 8, 0, 0, 0, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
    d.insert(d.end(), uid_item.begin(), uid_item.end());
    return d;
  }();
  Bytes ping = own;
  ping[9] = 5;  // a remote ping names its sender the same way
  Bytes peer_with_other_uid = other;
  peer_with_other_uid[11] = 0xFE;  // not the side channel: not checked
  const Bytes client_own = side({1, 8, 0x01, 0, 0, 0, 0, 0, 0, 0x77});  // kClientUid
  const std::string d = kDeviceText;
  const std::string k = kClientText;
  struct Case {
    const char* name;
    Peer* from;
    Bytes target;
    Bytes payload;
    bool relayed;
    std::string line;
  };
  const Case cases[] = {
      {"own uid", &device, kClientUid, own, true, "lab relay " + d + " to " + k + " 35 bytes\n"},
      {"own uid, remote ping", &device, kClientUid, ping, true, "lab relay " + d + " to " + k + " 35 bytes\n"},
      {"an account's own uid", &client, kDeviceUid, client_own, true,
       "lab relay " + k + " to " + d + " 35 bytes\n"},
      {"other device's uid", &device, kClientUid, other, false,
       "lab relay dropped " + d + " to " + k + ": sender mismatch\n"},
      {"7-byte uid", &device, kClientUid, seven, false,
       "lab relay dropped " + d + " to " + k + ": sender mismatch\n"},
      {"9-byte uid", &device, kClientUid, nine, false,
       "lab relay dropped " + d + " to " + k + ": sender mismatch\n"},
      {"no uid", &device, kClientUid, missing, false,
       "lab relay dropped " + d + " to " + k + ": sender mismatch\n"},
      {"uid after the end item", &device, kClientUid, after_end, false,
       "lab relay dropped " + d + " to " + k + ": sender mismatch\n"},
      {"device's uid relayed by the account", &client, kDeviceUid, own, false,
       "lab relay dropped " + k + " to " + d + ": sender mismatch\n"},
      {"peer datagram naming anyone", &device, kClientUid, peer_with_other_uid, true,
       "lab relay " + d + " to " + k + " 35 bytes\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture cap;
    std::vector<LabOutgoing> out = feed(c.from->seal(relay(c.target, c.payload)), c.from->at);
    ASSERT_EQ(out.size(), c.relayed ? 1u : 0u);
    if (c.relayed) {
      EXPECT_EQ(out[0].bytes, c.payload);
    }
    EXPECT_EQ(cap.out, c.line);
  }
}

TEST_F(LabBrokerTest, SessionNoticesShowInTheListing) {
  Peer device = login_device();
  Peer client = login_client();
  ASSERT_EQ(feed(client.seal(connect_request(client, kDeviceUid, 3, 0)), kClientAt).size(), 2u);
  const std::string d = kDeviceText;
  const std::string c = kClientText;
  auto listing = [&](const char* state, const char* device_state, const char* client_state,
                     unsigned changed_at) {
    return "[{\"id\": 1, \"device\": \"" + d + "\", \"requester\": \"" + c +
           "\", \"requester_name\": \"o\\\"neil\\\\x\", \"cipher\": 3, \"state\": \"" + state +
           "\", \"device_state\": \"" + device_state + "\", \"requester_state\": \"" + client_state +
           "\", \"granted_at\": 1700000000, \"changed_at\": " + std::to_string(changed_at) +
           ", \"relayed_bytes\": 0, \"relay\": null, \"relay_state\": null, \"relay_bytes\": null}]";
  };
  EXPECT_EQ(lab_broker_sessions_json(service_), listing("granted", "granted", "granted", 1700000000));

  struct Step {
    Peer* from;
    uint16_t type;
    Bytes peer;
    std::string line;  // empty: no change, no line
    const char* state;
    const char* device_state;
    const char* client_state;
  };
  const Step steps[] = {
      {&device, 33, kClientUid, "lab session up " + d + " peer " + c + "\n", "up", "up", "granted"},
      {&device, 33, kClientUid, "", "up", "up", "granted"},  // sent twice in a row
      {&client, 33, kDeviceUid, "lab session up " + c + " peer " + d + "\n", "up", "up", "up"},
      {&client, 34, kDeviceUid, "lab session down " + c + " peer " + d + "\n", "down", "up", "down"},
      {&client, 34, kDeviceUid, "", "down", "up", "down"},
      {&device, 34, kClientUid, "lab session down " + d + " peer " + c + "\n", "down", "down", "down"},
      {&device, 33, kOtherUid, "lab session up " + d + " peer " + kOtherText + ": no grant\n", "down",
       "down", "down"},
  };
  unsigned now = 1700000000;
  unsigned changed_at = now;
  for (const Step& s : steps) {
    clock_fake_advance(5000000);
    now += 5;
    if (!s.line.empty() && s.line.find("no grant") == std::string::npos) changed_at = now;
    LogCapture cap;
    EXPECT_TRUE(feed(s.from->seal(Message(s.type).item(10, s.peer)), s.from->at).empty());
    EXPECT_EQ(cap.out, s.line);
    EXPECT_EQ(lab_broker_sessions_json(service_),
              listing(s.state, s.device_state, s.client_state, changed_at));
  }
  LogCapture cap;
  feed(device.seal(Message(33).item(10, Bytes(4, 1))), kDeviceAt);
  EXPECT_EQ(cap.out, "lab session up " + d + ": bad notice\n");
}

TEST_F(LabBrokerTest, TheSessionLimitCountsSessionsReportedUp) {
  service_.config.max_sessions = 2;
  Peer device = login_device();
  Peer client = login_client();
  Peer other = login_other();
  // Granted but never up: no count.
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(feed(client.seal(connect_request(client, kDeviceUid, 3, 0)), kClientAt).size(), 2u);
  }
  feed(device.seal(Message(33).item(10, kClientUid)), kDeviceAt);
  ASSERT_EQ(feed(other.seal(connect_request(other, kDeviceUid, 3, 0)), kOtherAt).size(), 2u);
  feed(other.seal(Message(33).item(10, kDeviceUid)), kOtherAt);
  const Bytes over = client.seal(connect_request(client, kDeviceUid, 3, 0));
  expect_refusal(feed(over, kClientAt), client, kDeviceUid, LabConnectRefusal::session_limit,
                 over.size());
  // One of them ends: room again.
  feed(other.seal(Message(34).item(10, kDeviceUid)), kOtherAt);
  EXPECT_EQ(feed(client.seal(connect_request(client, kDeviceUid, 3, 0)), kClientAt).size(), 2u);
  // 0 is no limit.
  service_.config.max_sessions = 0;
  feed(device.seal(Message(33).item(10, kClientUid)), kDeviceAt);
  EXPECT_EQ(feed(other.seal(connect_request(other, kDeviceUid, 3, 0)), kOtherAt).size(), 2u);
}

TEST_F(LabBrokerTest, TheLocalAddressFollowsAChangedAddressHeartbeat) {
  Peer device = login_device();
  Peer client = login_client();
  const Bytes moved = {192, 168, 7, 7, 0x17, 0x47};
  feed(device.seal(Message(5).item(18, {0, 0, 0, 3}).item(1, kDeviceUid).item(8, moved)), kDeviceAt);
  std::vector<LabOutgoing> out = feed(client.seal(connect_request(client, kDeviceUid, 3, 0)), kClientAt);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(item_or_empty(labtest::decipher(out[1].bytes, client.block), 8), moved);
}

TEST_F(LabBrokerTest, CutShortBodiesNeverCrash) {
  Peer device = login_device();
  Peer client = login_client();
  const Bytes bodies[] = {
      connect_request(client, kDeviceUid, 3, 40100).plain(),
      relay(kDeviceUid, predicted_port_datagram()).plain(),
      Message(33).item(10, kDeviceUid).plain(),
      Message(34).item(10, kDeviceUid).plain(),
  };
  LogCapture cap;  // the lines are not the point here
  for (const Bytes& whole : bodies) {
    for (size_t cut = 12; cut <= whole.size(); ++cut) {
      Message message(labtest::type_of(whole));
      message.bytes.assign(whole.begin(), whole.begin() + static_cast<long>(cut));
      for (const Bytes& tail : {Bytes{}, Bytes{0xFF}, Bytes{70, 255}}) {
        Message cut_message = message;
        cut_message.bytes.insert(cut_message.bytes.end(), tail.begin(), tail.end());
        std::vector<LabOutgoing> out = feed(client.seal(cut_message), kClientAt);
        for (const LabOutgoing& o : out) EXPECT_LE(o.bytes.size(), kLabDatagramMax);
      }
    }
  }
  EXPECT_TRUE(service_.sessions[1].online);
}

// Without a permission every request is refused with the same line and the
// same answer (not permitted), whether the UID asked for is online,
// registered but absent, or unknown: a stranger learns nothing about which
// UIDs exist.
TEST_F(LabBrokerTest, WithoutAPermissionEveryTargetIsRefusedAlike) {
  service_.registry.permissions.clear();
  Peer device = login_device();
  Peer client = login_client();
  Peer other = login_other();
  for (Peer* requester : {&client, &other}) {
    for (const Bytes& target : {kDeviceUid, kAbsentUid, kStrangerUid}) {
      SCOPED_TRACE(lab_uid_text(uid_of(requester->uid)) + " for " + lab_uid_text(uid_of(target)));
      LogCapture cap;
      const Bytes request = requester->seal(connect_request(*requester, target, 3, 0));
      expect_refusal(feed(request, requester->at), *requester, target,
                     LabConnectRefusal::not_permitted, request.size());
      EXPECT_EQ(cap.out, "lab connect refused " + lab_uid_text(uid_of(requester->uid)) + " for " +
                             lab_uid_text(uid_of(target)) + ": not permitted\n");
    }
  }
  EXPECT_TRUE(service_.pairings.empty());
  EXPECT_EQ(service_.counters.connects_refused, 6u);
  // The operator's permission opens the way for that account only.
  ASSERT_TRUE(lab_service_permit(service_, account_may_reach(kDeviceUid)));
  EXPECT_EQ(feed(client.seal(connect_request(client, kDeviceUid, 3, 0)), client.at).size(), 2u);
  const Bytes from_other = other.seal(connect_request(other, kDeviceUid, 3, 0));
  expect_refusal(feed(from_other, other.at), other, kDeviceUid, LabConnectRefusal::not_permitted,
                 from_other.size());
  ASSERT_TRUE(lab_service_revoke(service_, account_may_reach(kDeviceUid)));
  const Bytes revoked = client.seal(connect_request(client, kDeviceUid, 3, 0));
  expect_refusal(feed(revoked, client.at), client, kDeviceUid, LabConnectRefusal::not_permitted,
                 revoked.size());
  (void)device;
}

// Anyone can compute the key derived from a UID, so a peer proven only with
// it may take its new secret and nothing else: it asks for no session,
// relays nothing and is granted to nobody, a permission notwithstanding.
TEST_F(LabBrokerTest, APeerProvenOnlyByItsUidGetsNoSessionAndNoRelay) {
  service_.registry.permissions.insert(device_may_reach(kStrangerUid, kDeviceUid));
  Peer device = login_device();
  Peer client = login_client();
  constexpr LabAddress kStrangerAt{0x7F000009u, 40009};
  Peer stranger = login(kStrangerUid, kStrangerAt, {}, labtest::uid_hash(kStrangerUid));
  ASSERT_TRUE(lab_service_peer(service_, uid_of(kStrangerUid))->enroll_only);
  const std::string s = lab_uid_text(uid_of(kStrangerUid));
  LogCapture cap;
  const Bytes asked = stranger.seal(connect_request(stranger, kDeviceUid, 3, 0));
  expect_refusal(feed(asked, kStrangerAt), stranger, kDeviceUid, LabConnectRefusal::not_permitted,
                 asked.size());
  EXPECT_TRUE(feed(stranger.seal(relay(kDeviceUid, predicted_port_datagram())), kStrangerAt).empty());
  // The account may reach that UID, but not while it is proven by its UID only.
  const Bytes for_stranger = client.seal(connect_request(client, kStrangerUid, 3, 0));
  expect_refusal(feed(for_stranger, client.at), client, kStrangerUid, LabConnectRefusal::offline,
                 for_stranger.size());
  EXPECT_EQ(cap.out, "lab connect refused " + s + " for " + kDeviceText + ": not permitted\n" +
                         "lab relay dropped " + s + " to " + kDeviceText + ": not permitted\n" +
                         "lab connect refused " + kClientText + " for " + s + ": offline\n");
  EXPECT_TRUE(service_.pairings.empty());
  (void)device;
}

TEST_F(LabBrokerTest, RelaysNeedALiveGrantOrAPermissionEitherWay) {
  service_.registry.permissions.clear();
  Peer device = login_device();
  Peer client = login_client();
  Peer other = login_other();
  const Bytes side_from_device = {0, 0, 0, 0, 0, 0, 0, 0, 0, 96, 0xFF, 0xFD, 1, 8, 0, 0, 0, 0x1B,
                                  0x2C, 0x3D, 0x4E, 0x5F, 18, 4, 0, 0, 0, 7, 83, 1, 'a', 0, 0};
  auto relayed = [&](Peer& from, const Bytes& target, const Bytes& payload) {
    return feed(from.seal(relay(target, payload)), from.at).size() == 1;
  };
  // Nothing between them yet.
  EXPECT_FALSE(relayed(client, kDeviceUid, predicted_port_datagram()));
  EXPECT_FALSE(relayed(device, kOtherUid, side_from_device));
  // A grant lets the two relay to each other while it lives.
  service_.registry.permissions.insert(account_may_reach(kDeviceUid));
  ASSERT_EQ(feed(client.seal(connect_request(client, kDeviceUid, 3, 0)), client.at).size(), 2u);
  EXPECT_TRUE(relayed(client, kDeviceUid, predicted_port_datagram()));
  EXPECT_TRUE(relayed(device, kClientUid, side_from_device));
  EXPECT_FALSE(relayed(device, kOtherUid, side_from_device));
  // A grant that never came up dies after a while; one reported down at once.
  service_.registry.permissions.clear();
  clock_fake_advance((kLabGrantLiveSeconds + 1) * 1000000ull);
  EXPECT_FALSE(relayed(client, kDeviceUid, predicted_port_datagram()));
  service_.registry.permissions.insert(account_may_reach(kDeviceUid));
  ASSERT_EQ(feed(client.seal(connect_request(client, kDeviceUid, 3, 0)), client.at).size(), 2u);
  service_.registry.permissions.clear();
  feed(device.seal(Message(33).item(10, kClientUid)), device.at);  // up: lives on
  clock_fake_advance((kLabGrantLiveSeconds + 1) * 1000000ull);
  EXPECT_TRUE(relayed(client, kDeviceUid, predicted_port_datagram()));
  feed(device.seal(Message(34).item(10, kClientUid)), device.at);  // down: over
  EXPECT_FALSE(relayed(client, kDeviceUid, predicted_port_datagram()));
  // A permission either way between two devices lets side data pass both ways.
  service_.registry.permissions.insert(device_may_reach(kOtherUid, kDeviceUid));
  EXPECT_TRUE(relayed(device, kOtherUid, side_from_device));
}

TEST_F(LabBrokerTest, RequestsPastTheSourcesRateAreDroppedUnlogged) {
  Peer device = login_device();
  Peer client = login_client();
  LogCapture cap;
  const int tries = static_cast<int>(kLabConnectRequests.burst) + 10;
  int grants = 0;
  for (int i = 0; i < tries; ++i) {
    grants += feed(client.seal(connect_request(client, kDeviceUid, 3, 0)), client.at).size() == 2;
  }
  EXPECT_EQ(grants, static_cast<int>(kLabConnectRequests.burst));
  EXPECT_EQ(service_.counters.requests_limited, 10u);
  // A second later the source may ask again, at the rate.
  clock_fake_advance(1000000);
  grants = 0;
  for (int i = 0; i < tries; ++i) {
    grants += feed(client.seal(connect_request(client, kDeviceUid, 3, 0)), client.at).size() == 2;
  }
  EXPECT_EQ(grants, static_cast<int>(kLabConnectRequests.per_second));
  (void)device;
}

// The relay offer. A grant's items as they stand in the deciphered grant:
// (tag, value) in order, the end item excluded.
labtest::Items grant_items(const Bytes& grant) { return labtest::items_of(grant); }

// The grant's type, channel and items through the end item, with the
// token's value replaced by token: what a grant says, less its header's
// SPI and sequence and the cipher's padding.
Bytes grant_said(const Bytes& grant, const Bytes& token) {
  Bytes out(grant.begin() + 8, grant.begin() + 12);
  for (const auto& [tag, value] : grant_items(grant)) {
    out.push_back(tag);
    out.push_back(static_cast<uint8_t>(value.size()));
    const Bytes& put = tag == 12 ? token : value;
    out.insert(out.end(), put.begin(), put.end());
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

const std::string kRelayKey = "relay-key-0123456789abcdef0123456789";

LabRelayPairView g_seen_view;
LabRelayPairId g_asked_pair{};
LabRelayPairView seen_view(void*, const LabRelayPairId& id) {
  g_asked_pair = id;
  return g_seen_view;
}

// Each side's grant carries one ITEM_RELAY, last, with that side's
// credential for the session: its SPI as that side's grant gives it, one
// pair id for both, the expiry a relay life away. Taken out (and the
// token put aside), each grant is the one the lab sends with no relay.
// Where the lab cannot say how a side would reach the relay, neither
// side is offered one.
TEST_F(LabBrokerTest, AGrantOffersEachSideTheRelayAndIsOtherwiseAsWithout) {
  constexpr uint32_t kDeviceReached = 0x7F000001u;   // 127.0.0.1
  constexpr uint32_t kClientReached = 0x7F000002u;   // 127.0.0.2
  struct Case {
    const char* name;
    std::vector<LabRelayTarget> relays;
    uint32_t device_reached;
    uint32_t client_reached;
    bool offered;
    LabAddress device_sees;
    LabAddress client_sees;
  };
  const Case cases[] = {
      {"no relay (--no-relay)", {}, kDeviceReached, kClientReached, false, {}, {}},
      {"a separate relay", {{LabAddress{0x7F000009u, 3478}, false}}, 0, 0, true,
       {0x7F000009u, 3478}, {0x7F000009u, 3478}},
      {"the built-in relay on the lab's address", {{LabAddress{0x7F000001u, 5961}, true}}, 0, 0,
       true, {0x7F000001u, 5961}, {0x7F000001u, 5961}},
      {"the built-in relay on any address: where each side reached the lab",
       {{LabAddress{0, 5961}, true}}, kDeviceReached, kClientReached, true,
       {kDeviceReached, 5961}, {kClientReached, 5961}},
      {"the built-in relay on any address, the device's lab address unknown",
       {{LabAddress{0, 5961}, true}}, 0, kClientReached, false, {}, {}},
      {"the built-in relay on any address, the requester's lab address unknown",
       {{LabAddress{0, 5961}, true}}, kDeviceReached, 0, false, {}, {}},
  };
  const uint32_t now = 1700000000;
  service_.config.relay_key = kRelayKey;
  service_.config.relay_life = 3600;
  service_.config.max_life = 300;  // every optional item there, so the offer must come after them
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.sessions.clear();
    service_.pairings.clear();
    service_.counters.relay_offers = 0;
    service_.config.relays = c.relays;
    to_ip_ = c.device_reached;
    Peer device = login_device();
    to_ip_ = c.client_reached;
    Peer client = login_client();

    LogCapture cap;
    std::vector<LabOutgoing> out = feed(client.seal(connect_request(client, kDeviceUid, 3, 40100)), client.at);
    ASSERT_EQ(out.size(), 2u);
    const Bytes grants[2] = {labtest::decipher(out[0].bytes, device.block),
                             labtest::decipher(out[1].bytes, client.block)};
    const std::string logged = cap.out;
    const std::string json = lab_broker_sessions_json(service_);
    // The same request with no relay known, for the grants as they were.
    service_.config.relays.clear();
    out = feed(client.seal(connect_request(client, kDeviceUid, 3, 40100)), client.at);
    ASSERT_EQ(out.size(), 2u);
    const Bytes plain_grants[2] = {labtest::decipher(out[0].bytes, device.block),
                                   labtest::decipher(out[1].bytes, client.block)};

    std::array<LabRelayCredential, 2> seen{};
    for (uint8_t side : {kRelaySideDevice, kRelaySideRequester}) {
      SCOPED_TRACE(side == kRelaySideDevice ? "the device's grant" : "the requester's grant");
      const Bytes token = item_or_empty(grants[side], 12);
      ASSERT_EQ(token.size(), 20u);
      auto items = grant_items(grants[side]);
      const auto relays = std::count_if(items.begin(), items.end(),
                                        [](const auto& item) { return item.first == ITEM_RELAY; });
      ASSERT_EQ(relays, c.offered ? 1 : 0);
      if (c.offered) {
        ASSERT_EQ(items.back().first, ITEM_RELAY);
        const Bytes offer = items.back().second;
        ASSERT_EQ(offer.size(), kRelayOfferSize);
        EXPECT_EQ(Bytes(offer.begin(), offer.begin() + 6),
                  address_bytes(side == kRelaySideDevice ? c.device_sees : c.client_sees));
        const std::span<const uint8_t> credential(offer.data() + 6, kRelayCredentialSize);
        ASSERT_EQ(lab_relay_credential_check(kRelayKey, credential, now, seen[side]),
                  LabRelayCheck::kValid);
        EXPECT_EQ(seen[side].side, side);
        EXPECT_EQ(Bytes(seen[side].spi.begin(), seen[side].spi.end()),
                  Bytes(token.begin() + 16, token.end()));
        EXPECT_EQ(seen[side].expiry, now + 3600);
        EXPECT_EQ(lab_relay_credential_check(kRelayKey, credential, now + 3600, seen[side]),
                  LabRelayCheck::kExpired);
        // Neither the credential nor the key shows in the log or the listing.
        for (const std::string& secret : {lab_hex(credential.last(kRelayTagSize)), kRelayKey}) {
          std::string lower = secret;
          for (char& ch : lower) ch = static_cast<char>(tolower(ch));
          for (const std::string& text : {logged, json}) {
            EXPECT_EQ(text.find(secret), std::string::npos);
            EXPECT_EQ(text.find(lower), std::string::npos);
          }
        }
      }
      // Everything else byte for byte as without a relay.
      const Bytes plain_token = item_or_empty(plain_grants[side], 12);
      Bytes without = grants[side];
      if (c.offered) {
        const size_t end = 12 + [&] {
          size_t length = 0;
          for (const auto& item : items) length += 2 + item.second.size();
          return length;
        }();
        without.erase(without.begin() + static_cast<long>(end - 2 - kRelayOfferSize),
                      without.begin() + static_cast<long>(end));
      }
      EXPECT_EQ(grant_said(without, plain_token), grant_said(plain_grants[side], plain_token));
    }
    const std::string grant_line = std::string("lab grant ") + kDeviceText + " to " + kClientText + " mode 3\n";
    if (c.offered) {
      EXPECT_EQ(seen[0].pair, seen[1].pair);
      EXPECT_NE(seen[0].pair, LabRelayPairId{});
      EXPECT_EQ(logged, grant_line + "lab relay offered " + kDeviceText + " and " + kClientText +
                            " via " + lab_address_text(c.device_sees) + "\n");
      EXPECT_NE(json.find("\"relay\": \"" + lab_address_text(c.device_sees) + "\""), std::string::npos)
          << json;
    } else {
      EXPECT_EQ(logged, grant_line);
      EXPECT_NE(json.find("\"relay\": null, \"relay_state\": null, \"relay_bytes\": null}"),
                std::string::npos)
          << json;
    }
    EXPECT_EQ(service_.counters.relay_offers, c.offered ? 1u : 0u);
  }
}

// The built-in relay's pairs show with what that relay says of them, asked
// by the pair id the credentials carry; a separate relay's do not (the lab
// cannot see its traffic).
TEST_F(LabBrokerTest, TheListingShowsWhatTheBuiltInRelaySaysOfThePair) {
  service_.config.relay_key = kRelayKey;
  Peer device = login_device();
  Peer client = login_client();
  const std::string head = std::string("\"relayed_bytes\": 0, \"relay\": ");
  struct Case {
    const char* name;
    LabRelayTarget relay;
    bool with_view;
    LabRelayPairView view;
    std::string shown;
  };
  const Case cases[] = {
      {"built in, paired", {{0x7F000001u, 5961}, true}, true, {LabRelayPairState::kPaired, 123456, 80},
       head + "\"127.0.0.1:5961\", \"relay_state\": \"paired\", \"relay_bytes\": 123456}"},
      {"built in, waiting", {{0x7F000001u, 5961}, true}, true, {LabRelayPairState::kWaiting, 0, 0},
       head + "\"127.0.0.1:5961\", \"relay_state\": \"waiting\", \"relay_bytes\": 0}"},
      {"built in, ended", {{0x7F000001u, 5961}, true}, true, {LabRelayPairState::kEnded, 99, 1},
       head + "\"127.0.0.1:5961\", \"relay_state\": \"ended\", \"relay_bytes\": 99}"},
      {"built in, nobody to ask", {{0x7F000001u, 5961}, true}, false, {},
       head + "\"127.0.0.1:5961\", \"relay_state\": \"unknown\", \"relay_bytes\": 0}"},
      {"separate", {{0x7F000009u, 3478}, false}, true, {LabRelayPairState::kPaired, 5, 1},
       head + "\"127.0.0.9:3478\", \"relay_state\": null, \"relay_bytes\": null}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.config.relays = {c.relay};
    std::vector<LabOutgoing> out = feed(client.seal(connect_request(client, kDeviceUid, 3, 0)), client.at);
    ASSERT_EQ(out.size(), 2u);
    Bytes offer = item_or_empty(labtest::decipher(out[0].bytes, device.block), ITEM_RELAY);
    ASSERT_EQ(offer.size(), kRelayOfferSize);
    g_seen_view = c.view;
    g_asked_pair = {};
    const std::string json = c.with_view ? lab_broker_sessions_json(service_, seen_view, nullptr)
                                         : lab_broker_sessions_json(service_);
    EXPECT_TRUE(json.ends_with(c.shown + "]")) << json;
    if (c.with_view && c.relay.built_in) {
      EXPECT_EQ(Bytes(g_asked_pair.begin(), g_asked_pair.end()),
                Bytes(offer.begin() + 7, offer.begin() + 7 + kRelayPairIdSize));
    }
  }
}

// Each grant goes to the relay with the fewest live relayed grants: given
// within the relay life and not reported down. Ties go to the first.
TEST_F(LabBrokerTest, EachGrantGoesToTheLeastLoadedRelay) {
  const LabAddress first{0x7F000009u, 3478};
  const LabAddress second{0x7F00000Au, 3479};
  service_.config.relay_key = kRelayKey;
  service_.config.relay_life = 100;
  service_.config.relays = {{first, false}, {second, false}};
  Peer device = login_device();
  Peer client = login_client();
  Peer other = login_other();
  // The relay offered to the device side of a grant from requester.
  auto grant = [&](Peer& requester, const Bytes& target, const Bytes* block) {
    std::vector<LabOutgoing> out =
        feed(requester.seal(connect_request(requester, target, 3, 0)), requester.at);
    EXPECT_EQ(out.size(), 2u);
    if (out.size() != 2) return LabAddress{};
    Bytes offer = item_or_empty(labtest::decipher(out[0].bytes, *block), ITEM_RELAY);
    LabAddress at;
    EXPECT_TRUE(offer.size() == kRelayOfferSize &&
                lab_address_read(std::span(offer.data(), 6), at));
    return at;
  };
  struct Step {
    const char* name;
    Peer* requester;
    Bytes target;
    const Bytes* block;      // the device side's key
    uint64_t after_seconds;  // the clock moves on this much first
    Peer* down;              // then reports its session with down_peer down (nullptr: none)
    Bytes down_peer;
    LabAddress expected;
  };
  const Step steps[] = {
      {"none live: the first", &client, kDeviceUid, &device.block, 0, nullptr, {}, first},
      {"one on the first: the second", &other, kDeviceUid, &device.block, 60, nullptr, {}, second},
      {"one each: the first", &client, kOtherUid, &other.block, 0, nullptr, {}, first},
      // The first grant is past the relay life: one each again.
      {"the first's oldest expired: the first", &client, kDeviceUid, &device.block, 41, nullptr, {},
       first},
      // The third grant went down: one each again.
      {"one of the first's went down: the first", &other, kDeviceUid, &device.block, 0, &other,
       kClientUid, first},
      // That grant replaced the second's only one.
      {"two on the first, none on the second: the second", &client, kOtherUid, &other.block, 0,
       nullptr, {}, second},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    clock_fake_advance(s.after_seconds * 1000000ull);
    if (s.down != nullptr) feed(s.down->seal(Message(34).item(10, s.down_peer)), s.down->at);
    EXPECT_EQ(grant(*s.requester, s.target, s.block), s.expected);
  }
}

}  // namespace
