// Port prediction: the probes, the predicted port passed to the peer, and
// the client's connect request.
#include <gtest/gtest.h>

#include <fcntl.h>

#include "session/fake_peer.h"

namespace session_test {
namespace {

// The inner datagram of a MSG_RELAY the link sent.
Bytes relayed_payload(const Received& relay) {
  Bytes payload;
  find_item(relay.items(), ITEM_PAYLOAD, payload);
  return payload;
}

Bytes predicted_port_datagram(const PeerKeys& keys, uint16_t port) {
  return TestMessage(MSG_PREDICTED_PORT, HELLO_PUBLIC)
      .item(ITEM_SESSION_TOKEN, keys.spi())
      .item(ITEM_PREDICTED_PORT, be16(port))
      .plain();
}

struct PredictionCase {
  const char* name;
  bool device_mode;
  uint16_t nat;
  uint16_t mapped_port;
  bool probe;
  uint16_t predicted;  // relayed at once (0: nothing relayed)
};
class PredictionTest : public SessionTest, public ::testing::WithParamInterface<PredictionCase> {};

TEST_P(PredictionTest, GrantPredictsAPortOnlyInDeviceModeAndWhenThereIsOneToPredict) {
  const PredictionCase& c = GetParam();
  config.service_flags = c.device_mode ? kServiceFlagDeviceMode : 0;
  config.mapped_port = c.mapped_port;
  log_in_nat(c.nat);
  ASSERT_EQ(give_grant(grant(1)), 0);
  Session* s = session_find_by_token(keys.token.data());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->probe != nullptr, c.probe);
  auto sent = service_messages();
  if (c.predicted == 0) {
    EXPECT_TRUE(sent.empty());
    return;
  }
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type(), MSG_RELAY);
  Bytes target;
  ASSERT_TRUE(find_item(sent[0].items(), ITEM_PEER_UID, target));
  EXPECT_EQ(target, peer_uid);
  EXPECT_EQ(relayed_payload(sent[0]), predicted_port_datagram(keys, c.predicted));
  EXPECT_EQ(s->probe->state, 0);
  EXPECT_EQ(s->probe->port, c.predicted);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, PredictionTest,
    ::testing::Values(PredictionCase{"client mode NAT 3", false, 3, 0, false, 0},
                      PredictionCase{"client mode mapped port", false, 9, 5555, false, 0},
                      PredictionCase{"device NAT 9 no mapped port", true, 9, 0, false, 0},
                      PredictionCase{"device NAT 9 mapped port", true, 9, 5555, true, 5555},
                      PredictionCase{"device NAT 3 public port", true, 3, 0, true, kPublicPort},
                      PredictionCase{"device NAT 3 mapped is public", true, 3, kPublicPort, true,
                                     kPublicPort},
                      PredictionCase{"device NAT 3 mapped port", true, 3, 7000, true, 7000}));

class ProbeTest : public SessionTest {
 protected:
  // The next MSG_PORT_PROBE the fake service got; its source port in *from.
  bool probe_received(uint16_t* from) {
    Received r;
    while (service.receive(r, 50)) {
      if (r.type() == MSG_PORT_PROBE) {
        EXPECT_EQ(r.bytes, Bytes(TestMessage(MSG_PORT_PROBE).plain()));
        *from = r.from_port;
        return true;
      }
    }
    return false;
  }
  void answer_probe(uint16_t to_port, uint16_t seen_port) {
    service.send(TestMessage(MSG_PORT_PROBE_REPLY)
                     .item(ITEM_ADDRESS, svc_test::address(kLoopback, seen_port))
                     .plain(),
                 to_port);
  }
};

TEST_F(ProbeTest, SessionProbeUnderNatType2PredictsTheLearnedPortMinusFour) {
  log_in_nat(2);
  ASSERT_EQ(give_grant(grant(1)), 0);
  Session* s = session_find_by_token(keys.token.data());
  ASSERT_NE(s->probe, nullptr);
  EXPECT_EQ(s->probe->state, 2);
  EXPECT_GT(s->probe->socket, 0);
  uint16_t probe_port = 0;
  ASSERT_TRUE(probe_received(&probe_port));  // sent at once by the grant

  // No answer: the probe goes out again every 26 ticks, and only then.
  s->last_send = now_ticks();
  pass(25);
  EXPECT_TRUE(service.drain().empty());
  pass(1);
  uint16_t again = 0;
  ASSERT_TRUE(probe_received(&again));
  EXPECT_EQ(again, probe_port);

  // A reply from anyone but the service is no answer.
  PeerSocket stranger;
  stranger.send_to(TestMessage(MSG_PORT_PROBE_REPLY).item(ITEM_ADDRESS, svc_test::address(kLoopback, 9)).plain(),
                   probe_port);
  pass(1);
  EXPECT_EQ(s->probe->state, 2);

  answer_probe(probe_port, 50000);
  pass(1);
  EXPECT_EQ(s->probe->state, 0);
  EXPECT_EQ(s->probe->socket, 0);
  EXPECT_EQ(s->probe->port, 49996);
  auto sent = service_messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type(), MSG_RELAY);
  EXPECT_EQ(relayed_payload(sent[0]), predicted_port_datagram(keys, 49996));
}

TEST_F(ProbeTest, GlobalProbeAsksForTheSessionWithTheLearnedPortItself) {
  config.encryption = 2;
  log_in_nat(2);
  EXPECT_EQ(session_connect(peer_uid.data()), 1);
  EXPECT_TRUE(service.drain().empty());
  pass();
  uint16_t probe_port = 0;
  ASSERT_TRUE(probe_received(&probe_port));
  answer_probe(probe_port, 50000);
  pass();
  auto sent = service_messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type(), MSG_CONNECT_REQUEST);
  EXPECT_EQ(sent[0].channel(), 0);
  EXPECT_EQ(sent[0].items(), (Items{{ITEM_UID, Bytes(uid, uid + 8)},
                                    {ITEM_PEER_UID, peer_uid},
                                    {ITEM_CIPHER, be16(2)},
                                    {ITEM_PREDICTED_PORT, be16(50000)},
                                    {ITEM_ACCOUNT_LOGIN, {1, 0}}}));
  pass(30);
  EXPECT_TRUE(service.drain().empty());  // the probe is idle again
}

struct ConnectCase {
  const char* name;
  uint16_t nat;
  uint16_t mapped_port;
  uint16_t predicted;   // 0: no item
  size_t wire_length;   // 4 + enciphered 42 or 46
};
class ConnectTest : public SessionTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectTest, RequestCarriesThePredictedPortOnlyWhenThereIsOne) {
  const ConnectCase& c = GetParam();
  config.mapped_port = c.mapped_port;
  config.encryption = 1;
  log_in_nat(c.nat);
  EXPECT_GT(session_connect(peer_uid.data()), 0);
  auto sent = service_messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type(), MSG_CONNECT_REQUEST);
  Items want = {{ITEM_UID, Bytes(uid, uid + 8)}, {ITEM_PEER_UID, peer_uid}, {ITEM_CIPHER, be16(1)}};
  if (c.predicted != 0) want.push_back({ITEM_PREDICTED_PORT, be16(c.predicted)});
  want.push_back({ITEM_ACCOUNT_LOGIN, {1, 0}});
  EXPECT_EQ(sent[0].items(), want);
  EXPECT_EQ(sent[0].bytes.size(), c.wire_length);
}
INSTANTIATE_TEST_SUITE_P(Cases, ConnectTest,
                         ::testing::Values(ConnectCase{"NAT 9", 9, 0, 0, 44},
                                           ConnectCase{"NAT 9 mapped port", 9, 5555, 5555, 48},
                                           ConnectCase{"NAT 3", 3, 0, 32768, 48},
                                           ConnectCase{"NAT 3 mapped is public", 3, kPublicPort,
                                                       32768, 48}));

TEST_F(SessionTest, ConnectIsRefusedOnlyWhenTheTableHoldsMoreThanTheServiceLimit) {
  log_in_nat(9, 1);
  ASSERT_EQ(svc_session_limit(), 1);
  ASSERT_EQ(give_grant(grant(0)), 0);
  EXPECT_GT(session_connect(peer_uid.data()), 0);
  keys.token[0] ^= 1;
  ASSERT_EQ(give_grant(grant(0)), 0);
  service.drain();
  EXPECT_EQ(session_connect(peer_uid.data()), -2);
  EXPECT_TRUE(service.drain().empty());
}

TEST_F(SessionTest, ClosingASessionGivesBackItsProbeAndItsSocket) {
  log_in_nat(2);
  ASSERT_EQ(give_grant(grant(0)), 0);
  Session* s = session_find_by_token(keys.token.data());
  ASSERT_NE(s->probe, nullptr);
  ASSERT_GT(s->probe->socket, 0);
  const int sock = s->probe->socket;
  EXPECT_EQ(session_close(s->index), 0);
  EXPECT_EQ(fcntl(sock, F_GETFD), -1);  // closed
  EXPECT_EQ(pool_blocks_out(), 0);
}

}  // namespace
}  // namespace session_test

namespace session_test {
namespace {

// What counts as the answer to a probe, read straight from the bytes: only
// a port-probe reply on channel 0 from the service's own address and port,
// with an address item of exactly 6 bytes anywhere in its items.
enum class From : uint8_t { kService, kServiceOtherPort, kOtherHost };

struct AnswerCase {
  const char* name;
  Bytes datagram;
  From from;
  int port;
};
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << tavrin_test::case_label(c.name); }

constexpr uint16_t kProbeServicePort = 5959;

sockaddr_in sender(From from) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(from == From::kOtherHost ? kLoopback + 1 : kLoopback);
  a.sin_port = htons(from == From::kServiceOtherPort ? kProbeServicePort + 1 : kProbeServicePort);
  return a;
}

Bytes probe_reply(uint16_t port) {
  return TestMessage(MSG_PORT_PROBE_REPLY).item(ITEM_ADDRESS, svc_test::address(kLoopback, port)).plain();
}

Bytes cut(Bytes b, size_t length) {
  b.resize(length);
  return b;
}

class ProbeAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ProbeAnswerTest, OnlyTheServicesReplyWithASixByteAddressIsAnAnswer) {
  const AnswerCase& c = GetParam();
  Bytes datagram = c.datagram;  // exactly as long as received
  EXPECT_EQ(port_probe_answer(datagram.empty() ? nullptr : datagram.data(), datagram.size(),
                              sender(c.from), htonl(kLoopback), kProbeServicePort),
            c.port);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeAnswerTest,
    ::testing::Values(
        AnswerCase{"reply", probe_reply(50000), From::kService, 50000},
        AnswerCase{"port 0", probe_reply(0), From::kService, 0},
        AnswerCase{"port 65535", probe_reply(65535), From::kService, 65535},
        AnswerCase{"other port of the service host", probe_reply(50000), From::kServiceOtherPort, -1},
        AnswerCase{"other host", probe_reply(50000), From::kOtherHost, -1},
        AnswerCase{"address after another item",
                   TestMessage(MSG_PORT_PROBE_REPLY)
                       .item(ITEM_STATUS, {0, 5, 0, 0})
                       .item(ITEM_ADDRESS, svc_test::address(kLoopback, 7000))
                       .plain(),
                   From::kService, 7000},
        AnswerCase{"probe instead of reply",
                   TestMessage(MSG_PORT_PROBE).item(ITEM_ADDRESS, svc_test::address(kLoopback, 9)).plain(),
                   From::kService, -1},
        AnswerCase{"side channel",
                   TestMessage(MSG_PORT_PROBE_REPLY, CHANNEL_SIDE)
                       .item(ITEM_ADDRESS, svc_test::address(kLoopback, 9))
                       .plain(),
                   From::kService, -1},
        AnswerCase{"four-byte address", TestMessage(MSG_PORT_PROBE_REPLY).item(ITEM_ADDRESS, {127, 0, 0, 1}).plain(),
                   From::kService, -1},
        AnswerCase{"address cut short", cut(probe_reply(50000), 19), From::kService, -1},
        AnswerCase{"header only", TestMessage(MSG_PORT_PROBE_REPLY).bytes, From::kService, -1},
        AnswerCase{"eleven bytes", cut(probe_reply(50000), 11), From::kService, -1},
        AnswerCase{"empty", {}, From::kService, -1}));

}  // namespace
}  // namespace session_test
