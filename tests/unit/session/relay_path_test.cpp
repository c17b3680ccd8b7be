// The relay fallback against a fake peer and a fake relay: when a session
// binds, what the bind and the leave look like, which path carries the
// session, what a datagram through the relay may change, and the move to
// the direct path once that answers.
//
// The fake relay is one more socket on 127.0.0.1. It opens nothing (a relay
// holds no key); the tests play both the relay's own answers and the peer's
// datagrams that it would forward, sealed with the peer's keys.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "session/fake_peer.h"

namespace session_test {
namespace {

// The fallback's timing, in ticks: the bind 1 s after the grant, again
// every second until answered, the hello period, and the slow direct tries.
constexpr int kRelayDelay = 10;
constexpr int kRelayBindInterval = 10;
constexpr int kHelloInterval = 25;
constexpr int kDirectSlowInterval = 600;

const Bytes kCredential = {0x01, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x11, 0x22, 0x00,
                           0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0x00, 0x42};

class RelayTest : public SessionTest {
 protected:
  Bytes offer(const Bytes& credential = kCredential) const {
    Bytes value = svc_test::address(kLoopback, relay.port());
    value.insert(value.end(), credential.begin(), credential.end());
    return value;
  }
  // A grant through the service that offers the fake relay.
  Session* relayed_grant(uint16_t mode, const Bytes& value) {
    keys.mode = mode;
    TestMessage m = grant(mode);
    m.item(ITEM_RELAY, value);
    service.send_to_link(m.enciphered(service_key));
    take();
    return session_find_by_token(keys.token.data());
  }
  Session* relayed_grant(uint16_t mode) { return relayed_grant(mode, offer()); }

  // What the relay got in the clear (binds and leaves).
  std::vector<PeerDatagram> plain_at_relay(int wait_ms = 30) {
    std::vector<PeerDatagram> out;
    for (Bytes& b : relay.drain(wait_ms)) out.push_back({b});
    return out;
  }
  // The relay's own answer to a bind (with code 3, the cookie to echo).
  void relay_answers(uint16_t code, PeerSocket* from = nullptr, Bytes spi = {},
                     const Bytes& cookie = {}) {
    if (spi.empty()) spi = keys.spi();
    TestMessage m(MSG_RELAY_BOUND, HELLO_PUBLIC);
    m.item(ITEM_SESSION_TOKEN, spi).item(ITEM_STATUS, {0, static_cast<uint8_t>(code), 0, 0});
    if (!cookie.empty()) m.item(ITEM_RELAY_COOKIE, cookie);
    (from != nullptr ? *from : relay).send_to(m.plain(), svc_local_address().port);
    route_waiting();
  }
  // The peer's datagram as the relay forwards it: from the relay's socket.
  void through_relay(const TestMessage& m) {
    relay.send_to(keys.seal(m.plain()), svc_local_address().port);
    route_waiting();
  }
  // Brings a relayed grant to a session connected on the relay path.
  Session* connected_through_relay(uint16_t mode) {
    Session* s = relayed_grant(mode);
    if (s == nullptr) return nullptr;
    pass(kRelayDelay + 1);
    plain_at_relay();
    relay_answers(RELAY_STATUS_PAIRED);
    relay.drain();
    through_relay(peer_message(MSG_STATUS, s->index).item(ITEM_STATUS, {0, 32, 0, 0}));
    s->peer_index = 0x0304;
    opened(peer_local);
    opened(peer_public);
    service_messages();
    return s;
  }

  PeerSocket relay;
};

// ---- The offer ---------------------------------------------------------------

struct OfferCase {
  const char* name;
  Bytes value;
  bool offered;
  size_t credential_bytes;
};

class RelayOfferTest : public RelayTest, public ::testing::WithParamInterface<OfferCase> {};

TEST_P(RelayOfferTest, GrantTakesAnOfferOnlyWithAnAddressAndACredential) {
  OfferCase c = GetParam();
  log_in_nat(9);
  // Port 65535 in the case's value stands for the fake relay's port.
  if (c.value.size() >= 6 && c.value[4] == 0xFF && c.value[5] == 0xFF) {
    c.value[4] = static_cast<uint8_t>(relay.port() >> 8);
    c.value[5] = static_cast<uint8_t>(relay.port());
  }
  Session* s = relayed_grant(1, c.value);
  ASSERT_NE(s, nullptr);  // the offer never stands in the way of the session
  EXPECT_EQ(s->relay_state, c.offered ? RELAY_OFFERED : RELAY_NONE);
  EXPECT_EQ(s->relay_credential_length, c.credential_bytes);
  pass(kRelayDelay + 2);
  EXPECT_EQ(plain_at_relay().size(), c.offered ? 1u : 0u);
}

Bytes loopback_with(size_t credential_bytes) {
  Bytes v = {127, 0, 0, 1, 0xFF, 0xFF};
  v.insert(v.end(), credential_bytes, 0x5A);
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Offers, RelayOfferTest,
    ::testing::Values(OfferCase{"address without credential", loopback_with(0), false, 0},
                      OfferCase{"one credential byte", loopback_with(1), true, 1},
                      OfferCase{"the lab's 38 bytes", loopback_with(38), true, 38},
                      OfferCase{"the longest credential", loopback_with(64), true, 64},
                      OfferCase{"one byte too long", loopback_with(65), false, 0},
                      OfferCase{"address 0.0.0.0", Bytes{0, 0, 0, 0, 1, 2, 9}, false, 0},
                      OfferCase{"port 0", Bytes{127, 0, 0, 1, 0, 0, 9}, false, 0}));

// ---- Binding ------------------------------------------------------------------

TEST_F(RelayTest, BindsOneSecondAfterTheGrantAndAgainUntilAnswered) {
  log_in_nat(9);
  Session* s = relayed_grant(1);
  ASSERT_NE(s, nullptr);
  pass(kRelayDelay);
  EXPECT_TRUE(plain_at_relay(0).empty()) << "bound before the direct paths had their chance";
  pass();
  auto binds = plain_at_relay();
  ASSERT_EQ(binds.size(), 1u);
  // The bind: plain header, type 88, destination 0xFFFE, the credential as
  // the grant gave it.
  Bytes expected(12, 0);
  expected[9] = MSG_RELAY_BIND;
  expected[10] = 0xFF;
  expected[11] = 0xFE;
  expected.push_back(ITEM_RELAY_CREDENTIAL);
  expected.push_back(static_cast<uint8_t>(kCredential.size()));
  expected.insert(expected.end(), kCredential.begin(), kCredential.end());
  expected.insert(expected.end(), {0, 0});
  EXPECT_EQ(binds[0].bytes, expected);
  EXPECT_EQ(s->relay_state, RELAY_BINDING);

  // Unanswered, the bind goes again every second.
  pass(kRelayBindInterval);
  EXPECT_TRUE(plain_at_relay(0).empty());
  pass();
  EXPECT_EQ(plain_at_relay().size(), 1u);

  // The relay asks for a proof of the address: the bind goes again at
  // once with its cookie, and every later bind carries it.
  const Bytes cookie = {0xC0, 0x0C, 0x1E, 0x5A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  relay_answers(RELAY_STATUS_PROVE, nullptr, {}, cookie);
  binds = plain_at_relay();
  ASSERT_EQ(binds.size(), 1u);
  Bytes with_cookie(expected.begin(), expected.end() - 2);
  with_cookie.push_back(ITEM_RELAY_COOKIE);
  with_cookie.push_back(static_cast<uint8_t>(cookie.size()));
  with_cookie.insert(with_cookie.end(), cookie.begin(), cookie.end());
  with_cookie.insert(with_cookie.end(), {0, 0});
  EXPECT_EQ(binds[0].bytes, with_cookie);
  // The same request again brings no extra bind, and one without a cookie
  // is no request.
  relay_answers(RELAY_STATUS_PROVE, nullptr, {}, cookie);
  relay_answers(RELAY_STATUS_PROVE);
  EXPECT_TRUE(plain_at_relay(0).empty());
  EXPECT_EQ(s->relay_state, RELAY_BINDING);

  // Waiting for the peer's side: again every hello period, in case the
  // relay's "paired" is lost.
  relay_answers(RELAY_STATUS_WAITING);
  EXPECT_EQ(s->relay_state, RELAY_WAITING);
  pass(kRelayBindInterval + 1);
  EXPECT_TRUE(plain_at_relay(0).empty());
  pass(kHelloInterval - kRelayBindInterval);
  binds = plain_at_relay();
  ASSERT_EQ(binds.size(), 1u);
  EXPECT_EQ(binds[0].bytes, with_cookie);

  // A relay started again asks with a cookie of its own: bound afresh.
  const Bytes other = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  relay_answers(RELAY_STATUS_PROVE, nullptr, {}, other);
  EXPECT_EQ(s->relay_state, RELAY_BINDING);
  binds = plain_at_relay();
  ASSERT_EQ(binds.size(), 1u);
  EXPECT_TRUE(std::search(binds[0].bytes.begin(), binds[0].bytes.end(), other.begin(),
                          other.end()) != binds[0].bytes.end());
}

TEST_F(RelayTest, SessionThatConnectsDirectlyAtOnceNeverTouchesTheRelay) {
  log_in_nat(9);
  Session* s = relayed_grant(1);
  ASSERT_NE(s, nullptr);
  pass();
  opened(peer_public);
  peer_send(peer_public, peer_message(MSG_STATUS, s->index).item(ITEM_STATUS, {0, 32, 0, 0}));
  route_waiting();
  ASSERT_EQ(s->state, SESSION_CONNECTED);
  EXPECT_EQ(s->path, PATH_PUBLIC);
  pass(300);
  EXPECT_TRUE(plain_at_relay(0).empty());
  session_close(s->index);
  EXPECT_TRUE(plain_at_relay().empty()) << "a leave for a relay never bound";
}

// The relay's answer counts only from the relay's address, for a session
// that sent it a bind, with a well-formed status.
TEST_F(RelayTest, RelayAnswersAreTakenOnlyFromTheRelayForABoundSession) {
  log_in_nat(9);
  Session* s = relayed_grant(1);
  ASSERT_NE(s, nullptr);
  relay_answers(RELAY_STATUS_PAIRED);
  EXPECT_EQ(s->relay_state, RELAY_OFFERED) << "an answer to a bind never sent";

  pass(kRelayDelay + 1);
  plain_at_relay();
  relay_answers(RELAY_STATUS_PAIRED, &peer_public);
  EXPECT_EQ(s->relay_state, RELAY_BINDING) << "an answer from another address";
  relay_answers(RELAY_STATUS_PAIRED, nullptr, Bytes{1, 2, 3, 4});
  EXPECT_EQ(s->relay_state, RELAY_BINDING) << "an answer for another SPI";
  TestMessage short_status(MSG_RELAY_BOUND, HELLO_PUBLIC);
  short_status.item(ITEM_SESSION_TOKEN, keys.spi()).item(ITEM_STATUS, {0, 2});
  relay.send_to(short_status.plain(), svc_local_address().port);
  route_waiting();
  EXPECT_EQ(s->relay_state, RELAY_BINDING) << "a status of 2 bytes";
  EXPECT_TRUE(opened(relay, 0).empty());

  relay_answers(RELAY_STATUS_PAIRED);
  EXPECT_EQ(s->relay_state, RELAY_PAIRED);
}

// ---- Connecting through the relay ------------------------------------------------

struct ModeCase {
  const char* name;
  uint16_t mode;
};
class RelayModeTest : public RelayTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(RelayModeTest, PairedRelayCarriesTheHelloAndItsAnswerConnects) {
  log_in_nat(9);
  Session* s = relayed_grant(GetParam().mode);
  ASSERT_NE(s, nullptr);
  pass(kRelayDelay + 1);
  plain_at_relay();
  opened(peer_local);
  opened(peer_public);

  // "Paired" sends a hello through the relay at once, enciphered under the
  // session key like any hello.
  relay_answers(RELAY_STATUS_PAIRED);
  auto hellos = opened(relay);
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0].type(), MSG_HELLO);
  EXPECT_EQ(hellos[0].destination(), HELLO_PUBLIC);
  EXPECT_EQ(hellos[0].item(ITEM_SESSION_TOKEN), Bytes(keys.token.begin(), keys.token.end()));
  EXPECT_EQ(hellos[0].item(ITEM_SESSION_INDEX), be16(s->index));

  // The next burst goes to the direct addresses and through the relay.
  pass(kHelloInterval);
  EXPECT_EQ(opened(peer_local).size(), 1u);
  EXPECT_EQ(opened(peer_public).size(), 1u);
  EXPECT_EQ(opened(relay).size(), 1u);

  // The peer's answer through the relay connects the session on the relay.
  const PeerAddress public_before = s->public_addr;
  through_relay(peer_message(MSG_STATUS, s->index).item(ITEM_STATUS, {0, 32, 0, 0}));
  ASSERT_EQ(s->state, SESSION_CONNECTED);
  EXPECT_EQ(s->path, PATH_RELAY);
  EXPECT_EQ(s->public_addr.port, public_before.port);
  SessionInfo info{};
  ASSERT_EQ(session_get_info(s->index, info), 0);
  EXPECT_EQ(info.path, PATH_RELAY);
  EXPECT_EQ(info.port, relay.port());
  EXPECT_EQ(session_events().of(SESSION_EV_CONNECTED).size(), 1u);
  EXPECT_TRUE(session_events().of(SESSION_EV_PATH).empty());

  // Everything of the session now goes through the relay.
  s->peer_index = 0x0304;
  through_relay(peer_message(MSG_KEEPALIVE, s->index).item(ITEM_UID, peer_uid));
  auto answers = opened(relay);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].type(), MSG_STATUS);
  EXPECT_EQ(answers[0].destination(), 0x0304);
  EXPECT_TRUE(opened(peer_public, 0).empty());
}
INSTANTIATE_TEST_SUITE_P(Modes, RelayModeTest,
                         ::testing::Values(ModeCase{"none", 0}, ModeCase{"xxtea", 1},
                                           ModeCase{"rc4", 2}));

TEST_F(RelayTest, HelloThroughTheRelayMovesNoAddressAndIsAnsweredThere) {
  log_in_nat(9);
  Session* s = relayed_grant(1);
  ASSERT_NE(s, nullptr);
  pass(kRelayDelay + 1);
  plain_at_relay();
  relay_answers(RELAY_STATUS_PAIRED);
  relay.drain();
  opened(peer_local);
  opened(peer_public);
  const PeerAddress local_before = s->local_addr;
  const PeerAddress public_before = s->public_addr;

  for (uint16_t destination : {HELLO_LOCAL, HELLO_PUBLIC}) {
    through_relay(peer_message(MSG_HELLO, destination)
                      .item(ITEM_SESSION_TOKEN, Bytes(keys.token.begin(), keys.token.end()))
                      .item(ITEM_SESSION_INDEX, be16(0x0777)));
    EXPECT_EQ(s->local_addr.port, local_before.port) << destination;
    EXPECT_EQ(s->public_addr.port, public_before.port) << destination;
    EXPECT_EQ(s->path, PATH_PUBLIC) << destination;
    EXPECT_EQ(s->peer_index, 0x0777);
    auto answers = opened(relay);
    ASSERT_EQ(answers.size(), 1u) << destination;
    EXPECT_EQ(answers[0].items(), (Items{{ITEM_STATUS, {0, 32, 0, 0}}}));
    EXPECT_TRUE(opened(peer_public, 0).empty());
    EXPECT_TRUE(opened(peer_local, 0).empty());
  }
}

// ---- On the relay path ------------------------------------------------------------

TEST_F(RelayTest, RelayedSessionKeepsTryingDirectAtTheHelloPeriodThenOnceAMinute) {
  log_in_nat(9);
  Session* s = connected_through_relay(1);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->path, PATH_RELAY);
  // The ticks at which direct bursts went out, counted from the last hello
  // burst before the session connected.
  const uint16_t last_hello = s->last_send;
  std::vector<int> bursts;
  size_t keepalives = 0;
  for (int i = 0; i < 26 * 21 + 700; ++i) {
    const uint16_t keepalive_time = s->last_send;
    pass();
    for (const auto& d : opened(peer_public, 0)) {
      EXPECT_EQ(d.type(), MSG_HELLO);
      bursts.push_back(static_cast<uint16_t>(now_ticks() - last_hello));
    }
    opened(peer_local, 0);
    bool keepalive_sent = false;
    for (const auto& d : opened(relay, 0)) {
      EXPECT_EQ(d.type(), MSG_KEEPALIVE);
      keepalives++;
      keepalive_sent = true;
    }
    // The bursts leave the relay path's keepalive timer alone.
    if (!keepalive_sent) {
      EXPECT_EQ(s->last_send, keepalive_time);
    }
    // The peer answers every keepalive through the relay.
    if (s->retries != 0) {
      through_relay(peer_message(MSG_STATUS, s->index).item(ITEM_STATUS, {0, 5, 0, 0}));
    }
  }
  // 21 at the hello period (a burst when more than 25 ticks have passed),
  // then one more when more than 600 have.
  std::vector<int> expected;
  for (int n = 1; n <= 21; ++n) expected.push_back(26 * n);
  expected.push_back(26 * 21 + 601);
  EXPECT_EQ(bursts, expected);
  EXPECT_GT(keepalives, 0u);
  EXPECT_EQ(s->state, SESSION_CONNECTED);
  EXPECT_EQ(s->path, PATH_RELAY);
}

TEST_F(RelayTest, DirectAnswerMovesTheSessionOffTheRelay) {
  log_in_nat(9);
  Session* s = connected_through_relay(2);
  ASSERT_NE(s, nullptr);

  // A direct hello from the peer is answered directly, and the session
  // stays on the relay until its own hello is answered directly.
  peer_send(peer_public, peer_message(MSG_HELLO, HELLO_PUBLIC)
                             .item(ITEM_SESSION_TOKEN, Bytes(keys.token.begin(), keys.token.end()))
                             .item(ITEM_SESSION_INDEX, be16(0x0304)));
  route_waiting();
  auto direct = opened(peer_public);
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_EQ(direct[0].items(), (Items{{ITEM_STATUS, {0, 32, 0, 0}}}));
  EXPECT_TRUE(opened(relay, 0).empty());
  EXPECT_EQ(s->path, PATH_RELAY);

  // So is one on the peer's local address; the session takes no path on
  // the strength of a hello that got in.
  peer_send(peer_local, peer_message(MSG_HELLO, HELLO_LOCAL)
                            .item(ITEM_SESSION_TOKEN, Bytes(keys.token.begin(), keys.token.end()))
                            .item(ITEM_SESSION_INDEX, be16(0x0304)));
  route_waiting();
  EXPECT_EQ(opened(peer_local).size(), 1u);
  EXPECT_TRUE(opened(relay, 0).empty());
  EXPECT_EQ(s->path, PATH_RELAY);
  EXPECT_TRUE(session_events().of(SESSION_EV_PATH).empty());

  // Our direct hello answered directly: the public path carries it now.
  peer_send(peer_public, peer_message(MSG_STATUS, s->index).item(ITEM_STATUS, {0, 32, 0, 0}));
  route_waiting();
  EXPECT_EQ(s->path, PATH_PUBLIC);
  EXPECT_EQ(s->public_addr.port, peer_public.port());
  ASSERT_EQ(session_events().of(SESSION_EV_PATH).size(), 1u);
  EXPECT_EQ(session_events().of(SESSION_EV_PATH)[0].index, s->index);
  EXPECT_EQ(session_events().of(SESSION_EV_CONNECTED).size(), 1u) << "no second connect";

  // What the relay still forwards is taken; what we send goes direct, and
  // no more direct tries go out.
  through_relay(peer_message(MSG_KEEPALIVE, s->index).item(ITEM_UID, peer_uid));
  EXPECT_EQ(opened(peer_public).size(), 1u);
  EXPECT_TRUE(opened(relay, 0).empty());
  pass(kHelloInterval * 3);
  for (const auto& d : opened(peer_public, 0)) EXPECT_NE(d.type(), MSG_HELLO);
  EXPECT_TRUE(opened(peer_local, 0).empty());
}

TEST_F(RelayTest, AnswerThroughTheRelayToAConnectedDirectSessionChangesNothing) {
  log_in_nat(9);
  Session* s = connected_through_relay(1);
  ASSERT_NE(s, nullptr);
  peer_send(peer_local, peer_message(MSG_STATUS, s->index).item(ITEM_STATUS, {0, 32, 0, 0}));
  route_waiting();
  ASSERT_EQ(s->path, PATH_LOCAL);
  through_relay(peer_message(MSG_STATUS, s->index).item(ITEM_STATUS, {0, 32, 0, 0}));
  EXPECT_EQ(s->path, PATH_LOCAL);
  EXPECT_EQ(session_events().of(SESSION_EV_PATH).size(), 1u);
}

// ---- The listing ------------------------------------------------------------------

TEST_F(RelayTest, ListingNamesTheRelayAndThePathOnlyOnceTheSessionTurnedToIt) {
  log_in_nat(9);
  Session* s = relayed_grant(1);
  ASSERT_NE(s, nullptr);
  auto listing = [] {
    LogCapture cap;
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    session_print_status();
    std::fflush(stdout);
    testing::internal::GetCapturedStdout();
    return cap.out;
  };
  // Offered but not bound: the listing is as it always was.
  EXPECT_EQ(listing().find("Relay"), std::string::npos);
  pass(kRelayDelay + 1);
  char line[96];
  snprintf(line, sizeof line, "\n   Relay at 127.0.0.1:%d binding\n", relay.port());
  EXPECT_NE(listing().find(line), std::string::npos) << listing();

  relay_answers(RELAY_STATUS_PAIRED);
  through_relay(peer_message(MSG_STATUS, s->index).item(ITEM_STATUS, {0, 32, 0, 0}));
  ASSERT_EQ(s->path, PATH_RELAY);
  // Connected: the address in use is the relay's, and the path is named.
  snprintf(line, sizeof line, " at 127.0.0.1:%d\n   Path relay, relay at 127.0.0.1:%d paired\n",
           relay.port(), relay.port());
  EXPECT_NE(listing().find(line), std::string::npos) << listing();
}

// ---- Leaving ---------------------------------------------------------------------

TEST_F(RelayTest, CloseTellsTheRelayAfterThePeer) {
  log_in_nat(9);
  Session* s = connected_through_relay(1);
  ASSERT_NE(s, nullptr);
  session_close(s->index);
  auto sent = relay.drain();
  ASSERT_EQ(sent.size(), 2u);
  // First the peer's close, enciphered, through the relay; then the leave
  // in the clear: the SPI and nothing else.
  EXPECT_TRUE(keys.open(sent[0]));
  EXPECT_EQ(rd16(sent[0], 8), MSG_CLOSE);
  Bytes leave(12, 0);
  leave[9] = MSG_RELAY_LEAVE;
  leave[10] = 0xFF;
  leave[11] = 0xFE;
  leave.push_back(ITEM_SESSION_TOKEN);
  leave.push_back(4);
  leave.insert(leave.end(), keys.token.begin() + 16, keys.token.end());
  leave.insert(leave.end(), {0, 0});
  EXPECT_EQ(sent[1], leave);
}

TEST_F(RelayTest, CloseAllLeavesTheRelayToo) {
  log_in_nat(9);
  Session* s = relayed_grant(1);
  ASSERT_NE(s, nullptr);
  pass(kRelayDelay + 1);
  plain_at_relay();
  session_close_all();
  auto sent = plain_at_relay();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().type(), MSG_RELAY_LEAVE);
}

}  // namespace
}  // namespace session_test
