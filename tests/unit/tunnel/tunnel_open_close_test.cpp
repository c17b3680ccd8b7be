// Opening, answering, closing, the service registry, ids, the separation of
// sessions, and malformed input.
#include "tunnel/tunnel_fixture.h"

namespace svc_test {
namespace {

Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }

TEST_F(TunnelTest, OpenRequestInExactBytesWithAndWithoutPayload) {
  uint16_t index = make_session(1);
  TunnelKey plain = tunnel_open(index, TUNNEL_RELIABLE, 2, nullptr, 0, record_tunnel_event);
  ASSERT_NE(plain, 0u);
  EXPECT_EQ(tunnel_key_session(plain), index);
  Bytes payload = text("abc");
  TunnelKey with = tunnel_open(index, 0x0101, 0x1234, payload.data(), 3, record_tunnel_event);
  auto msgs = sent(index);
  ASSERT_EQ(msgs.size(), 2u);
  uint16_t id = tunnel_key_id(plain);
  EXPECT_EQ(msgs[0].raw.size(), 22u);
  EXPECT_EQ(Bytes(msgs[0].raw.begin() + 8, msgs[0].raw.end()),
            (Bytes{0, 48, 0x07, 0x01, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 1, 4, 0, 1, 0, 2, 0, 0}));
  EXPECT_EQ(msgs[1].raw.size(), 27u);
  EXPECT_EQ(msgs[1].id(), tunnel_key_id(with));
  EXPECT_EQ(msgs[1].items(), (Items{{ITEM_TUNNEL_PARAMS, {1, 1, 0x12, 0x34}}, {ITEM_OPEN_DATA, payload}}));
  EXPECT_EQ(tunnel(plain).state, TUNNEL_OPENING);
  EXPECT_EQ(tunnel(plain).send_seq, 1);
  EXPECT_EQ(tunnel(plain).rto, 60);
  EXPECT_EQ(tunnel(plain).interval, 62);
  EXPECT_EQ(session(index).tunnels, &tunnel(with));
}

TEST_F(TunnelTest, OpenNeedsASession) {
  EXPECT_EQ(tunnel_open(42, TUNNEL_RELIABLE, 2, nullptr, 0, record_tunnel_event), 0u);
}

TEST_F(TunnelTest, AcceptedAnswerOpensAndHandsTheReplyPayloadToTheUser) {
  uint16_t index = make_session(1);
  TunnelKey key = tunnel_open(index, TUNNEL_RELIABLE, 2, nullptr, 0, record_tunnel_event);
  uint16_t id = tunnel_key_id(key);
  deliver(status_msg(index, id, TUNNEL_STATUS_OPEN, 0, text("reply"), ITEM_OPEN_DATA));
  EXPECT_EQ(tunnel(key).state, TUNNEL_OPEN);
  auto opened = tunnel_user().of(TUNNEL_EV_OPENED);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].key, key);
  EXPECT_EQ(opened[0].data, text("reply"));
  EXPECT_EQ(opened[0].length, 5);
  // A second answer changes nothing; an over-long reply payload reads as none.
  deliver(status_msg(index, id, TUNNEL_STATUS_OPEN, 0));
  EXPECT_EQ(tunnel_user().of(TUNNEL_EV_OPENED).size(), 1u);
  TunnelKey other = tunnel_open(index, TUNNEL_RELIABLE, 2, nullptr, 0, record_tunnel_event);
  deliver(status_msg(index, tunnel_key_id(other), TUNNEL_STATUS_OPEN, 0, Bytes(129, 7), ITEM_OPEN_DATA));
  ASSERT_EQ(tunnel_user().of(TUNNEL_EV_OPENED).size(), 2u);
  EXPECT_EQ(tunnel_user().of(TUNNEL_EV_OPENED)[1].length, 0);
}

TEST_F(TunnelTest, OpenGoesOutThreeTimesThenFailsWithDetailOne) {
  uint16_t index = make_session(1);
  TunnelKey key = tunnel_open(index, TUNNEL_RELIABLE, 2, nullptr, 0, record_tunnel_event);
  std::vector<int> at = {0};
  sent(index);
  for (int tick = 1; tick <= 300 && tunnel_user().events.empty(); ++tick) {
    run(1);
    for (const PeerMsg& m : sent(index)) {
      EXPECT_EQ(m.type(), MSG_TUNNEL_OPEN);
      at.push_back(tick);
    }
    if (!tunnel_user().events.empty()) at.push_back(-tick);
  }
  // Sent at 0, 63 and 126; the third unanswered period ends at 189.
  EXPECT_EQ(at, (std::vector<int>{0, 63, 126, -189}));
  ASSERT_EQ(tunnel_user().events.size(), 1u);
  EXPECT_EQ(tunnel_user().events[0].event, TUNNEL_EV_OPEN_FAILED);
  EXPECT_EQ(tunnel_user().events[0].length, 1);
  EXPECT_EQ(tunnel_find_key(key), nullptr);
}

struct OpenCase {
  const char* name;
  bool registered;
  bool params;
  uint16_t service;
  int accept_result;
  int answer;        // result sent back, or -1000 for no answer
  bool created;      // a responder tunnel exists afterwards
};
class OpenRequestTest : public TunnelTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenRequestTest, AnswersAsTheServiceDecides) {
  const OpenCase& c = GetParam();
  uint16_t index = make_session(1);
  if (c.registered) {
    ASSERT_EQ(tunnel_register_service(kService, record_accept), 0);
  }
  tunnel_user().accept_result = c.accept_result;
  Bytes msg = open_msg(index, 0x0203, TUNNEL_RELIABLE, c.service);
  if (!c.params) {
    msg = envelope(index, MSG_TUNNEL_OPEN, 0x0203);
    append_item(msg, ITEM_TUNNEL_PARAMS, {0, 1, 0});
    msg.insert(msg.end(), {0, 0});
  }
  deliver(msg);
  auto msgs = sent(index);
  if (c.answer == -1000) {
    EXPECT_TRUE(msgs.empty());
  } else {
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].raw.size(), 22u);
    EXPECT_EQ(msgs[0].type(), MSG_TUNNEL_STATUS);
    EXPECT_EQ(msgs[0].id(), 0x0203);
    uint16_t r = static_cast<uint16_t>(c.answer);
    EXPECT_EQ(msgs[0].items(), (Items{{ITEM_STATUS, {0, 48, static_cast<uint8_t>(r >> 8), static_cast<uint8_t>(r)}}}));
  }
  Tunnel* t = tunnel_find_key(tunnel_key(index, 0x0203));
  EXPECT_EQ(t != nullptr, c.created);
  if (t != nullptr) {
    EXPECT_EQ(t->state, TUNNEL_OPEN);
    EXPECT_EQ(t->rto, 60);
    EXPECT_EQ(t->interval, 60);
    EXPECT_EQ(t->service, c.service);
    EXPECT_EQ(tunnel_user().accepted, (std::vector<std::pair<uint16_t, uint16_t>>{{index, 0x0203}}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenRequestTest,
    ::testing::Values(OpenCase{"accepted and ready", true, true, kService, 0, 0, true},
                      OpenCase{"accepted later", true, true, kService, 1, -1000, true},
                      OpenCase{"refused by the service", true, true, kService, -2, 0xFFFE, false},
                      OpenCase{"no service with that number", true, true, 77, 0, 0xFFFD, false},
                      OpenCase{"nothing registered", false, true, kService, 0, 0xFFFD, false},
                      OpenCase{"parameters not four bytes", true, false, kService, 0, 0xFFFC, false}));

TEST_F(TunnelTest, UnknownServiceFailsTheInitiatorWithItsCode) {
  uint16_t index = make_session(1);
  TunnelKey key = tunnel_open(index, TUNNEL_RELIABLE, 77, nullptr, 0, record_tunnel_event);
  deliver(status_msg(index, tunnel_key_id(key), TUNNEL_STATUS_OPEN, 0xFFFD));
  ASSERT_EQ(tunnel_user().events.size(), 1u);
  EXPECT_EQ(tunnel_user().events[0].event, TUNNEL_EV_OPEN_FAILED);
  EXPECT_EQ(tunnel_user().events[0].length, 0xFFFD);
  EXPECT_EQ(tunnel(key).state, TUNNEL_DEAD);
  EXPECT_EQ(tunnel_write(key, nullptr, 0), -2);
  tunnel_tick();
  EXPECT_EQ(tunnel_find_key(key), nullptr);
  EXPECT_EQ(tunnel_write(key, nullptr, 0), -3);
}

TEST_F(TunnelTest, LaterOpenReplyGoesToTheTunnelsSession) {
  uint16_t index = make_session(1);
  ASSERT_EQ(tunnel_register_service(kService, record_accept), 0);
  tunnel_user().accept_result = 1;
  deliver(open_msg(index, 5, TUNNEL_RELIABLE, kService));
  EXPECT_TRUE(sent(index).empty());
  EXPECT_EQ(tunnel_send_open_reply(tunnel_key(index, 5), -2), 0);
  auto msgs = sent(index);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].items(), (Items{{ITEM_STATUS, {0, 48, 0xFF, 0xFE}}}));
  EXPECT_EQ(tunnel_send_open_reply(tunnel_key(index, 6), 0), -4);
}

struct ReopenCase {
  const char* name;
  int user_answer;
  bool closing;
  int answer;  // -1000: none
  bool asked;  // the user heard TUNNEL_EV_REOPEN
};
class ReopenTest : public TunnelTest, public ::testing::WithParamInterface<ReopenCase> {};

TEST_P(ReopenTest, RepeatedOpenIsAnsweredByTheUserUnlessTheTunnelIsGoing) {
  const ReopenCase& c = GetParam();
  uint16_t index = make_session(1);
  TunnelKey key = accept_tunnel(index, 3);
  if (c.closing) {
    uint8_t byte = 0;
    tunnel_write(key, &byte, 1);
    tunnel_close(key);
    sent(index);
  }
  tunnel_user().reopen_answer = c.user_answer;
  deliver(open_msg(index, 3, TUNNEL_RELIABLE, kService));
  auto msgs = sent(index);
  if (c.answer == -1000) {
    EXPECT_TRUE(msgs.empty());
  } else {
    ASSERT_EQ(msgs.size(), 1u);
    uint16_t r = static_cast<uint16_t>(c.answer);
    EXPECT_EQ(msgs[0].items(), (Items{{ITEM_STATUS, {0, 48, static_cast<uint8_t>(r >> 8), static_cast<uint8_t>(r)}}}));
  }
  EXPECT_EQ(tunnel_user().of(TUNNEL_EV_REOPEN).size(), c.asked ? 1u : 0u);
  EXPECT_EQ(tunnel_user().accepted.size(), 1u);  // the service is not asked again
}

INSTANTIATE_TEST_SUITE_P(Cases, ReopenTest,
                         ::testing::Values(ReopenCase{"not ready yet", 1, false, -1000, true},
                                           ReopenCase{"ready", 0, false, 0, true},
                                           ReopenCase{"error from the user", -5, false, 0xFFFB, true},
                                           ReopenCase{"closing tunnel", 0, true, 0xFFFF, false}));

TEST_F(TunnelTest, OpenForADeadTunnelIsAnsweredMinusOne) {
  uint16_t index = make_session(1);
  TunnelKey key = accept_tunnel(index, 3);
  deliver(close_msg(index, 3));
  EXPECT_EQ(tunnel(key).state, TUNNEL_DEAD);
  deliver(open_msg(index, 3, TUNNEL_RELIABLE, kService));
  auto msgs = sent(index);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].items(), (Items{{ITEM_STATUS, {0, 48, 0xFF, 0xFF}}}));
}

TEST_F(TunnelTest, CloseWithDataQueuedWaitsForTheLastAcknowledgement) {
  uint16_t index = make_session(1);
  TunnelKey key = open_tunnel(index);
  uint8_t byte = 1;
  tunnel_write(key, &byte, 1);
  tunnel_write(key, &byte, 1);
  sent(index);
  EXPECT_EQ(tunnel_close(key), 0);
  EXPECT_EQ(tunnel_write(key, &byte, 1), -2);
  run(10);
  EXPECT_TRUE(sent(index).empty());
  deliver(ack_msg(index, tunnel_key_id(key), 1));
  run(10);
  EXPECT_TRUE(sent(index).empty());
  // The acknowledgement that empties the queue sends the close at once; it
  // does not wait out the period since the last write.
  deliver(ack_msg(index, tunnel_key_id(key), 2));
  auto msgs = sent(index);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].type(), MSG_TUNNEL_CLOSE);
  EXPECT_EQ(msgs[0].raw.size(), 14u);
  EXPECT_EQ(msgs[0].id(), tunnel_key_id(key));
  run(1);
  EXPECT_EQ(tunnel_find_key(key), nullptr);
  EXPECT_TRUE(tunnel_user().events.empty());
}

TEST_F(TunnelTest, CloseWithNothingQueuedGoesAtOnceAndUnknownKeyIsMinusOne) {
  uint16_t index = make_session(1);
  TunnelKey key = open_tunnel(index);
  EXPECT_EQ(tunnel_close(key), 0);
  auto msgs = sent(index);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].type(), MSG_TUNNEL_CLOSE);
  EXPECT_EQ(tunnel(key).state, TUNNEL_DEAD);
  tunnel_tick();
  EXPECT_EQ(tunnel_close(key), -1);
  EXPECT_EQ(tunnel_close(0), -1);
}

TEST_F(TunnelTest, PeerCloseEndsTheTunnelOnceAndUnknownCloseIsIgnored) {
  uint16_t index = make_session(1);
  TunnelKey key = accept_tunnel(index, 8);
  deliver(close_msg(index, 9));
  EXPECT_TRUE(tunnel_user().events.empty());
  deliver(close_msg(index, 8));
  deliver(close_msg(index, 8));
  auto closed = tunnel_user().of(TUNNEL_EV_PEER_CLOSED);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].key, key);
  EXPECT_TRUE(sent(index).empty());
}

TEST_F(TunnelTest, DataForAnUnknownIdIsAnsweredWithAClose) {
  uint16_t index = make_session(1);
  deliver(data_msg(index, 0x0B0C, 1, text("?")));
  auto msgs = sent(index);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(Bytes(msgs[0].raw.begin() + 8, msgs[0].raw.end()), (Bytes{0, 49, 0x07, 0x01, 0x0B, 0x0C}));
}

TEST_F(TunnelTest, SessionCloseEndsEveryTunnelAndTheKeyStaysUsableUntilTheReap) {
  uint16_t index = make_session(1);
  TunnelKey a = open_tunnel(index);
  TunnelKey b = accept_tunnel(index, 300);
  tunnel_user().events.clear();
  EXPECT_EQ(tunnel_state(b), TUNNEL_OPEN);
  Session& s = session(index);
  tunnel_close_session(s);
  auto msgs = sent(index);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].type(), MSG_TUNNEL_CLOSE);
  EXPECT_EQ(msgs[1].type(), MSG_TUNNEL_CLOSE);
  EXPECT_EQ(s.tunnels, nullptr);
  auto gone = tunnel_user().of(TUNNEL_EV_SESSION_CLOSED);
  ASSERT_EQ(gone.size(), 2u);
  EXPECT_EQ(tunnel(a).session, nullptr);
  EXPECT_EQ(tunnel_state(a), TUNNEL_DEAD);
  EXPECT_EQ(tunnel_may_send(a), 1);
  EXPECT_EQ(tunnel_segment_size(a), 0);
  EXPECT_EQ(tunnel_write(b, nullptr, 0), -2);
  EXPECT_EQ(tunnel_close(a), 0);
  EXPECT_TRUE(sent(index).empty());
  tunnel_reap();
  EXPECT_EQ(tunnel_state(a), 0);
  EXPECT_EQ(tunnel_close(a), -1);
  EXPECT_EQ(tunnel_close(b), -1);
}

TEST_F(TunnelTest, SessionLayerCloseReachesTheTunnels) {
  uint16_t index = make_session(1);
  TunnelKey key = accept_tunnel(index, 3);
  EXPECT_EQ(session_close(index), 0);
  auto gone = tunnel_user().of(TUNNEL_EV_SESSION_CLOSED);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].key, key);
  tunnel_tick();
  EXPECT_EQ(tunnel_find_key(key), nullptr);
}

// Both peers chose id 1: each session keeps its own tunnel.
TEST_F(TunnelTest, SameIdInTwoSessionsStaysApart) {
  FakeService other_peer;
  uint16_t one = make_session(1);
  uint16_t two = make_session(2, 0, &other_peer);
  TunnelKey k1 = accept_tunnel(one, 1);
  deliver(open_msg(two, 1, TUNNEL_RELIABLE, kService));
  sent(two, &other_peer);
  TunnelKey k2 = tunnel_key(two, 1);
  ASSERT_NE(tunnel_find_key(k1), tunnel_find_key(k2));
  EXPECT_EQ(tunnel_user().accepted, (std::vector<std::pair<uint16_t, uint16_t>>{{one, 1}, {two, 1}}));

  deliver(data_msg(two, 1, 1, text("for two")));
  deliver(data_msg(one, 1, 1, text("for one")));
  EXPECT_EQ(tunnel_user().data_for(k1), (std::vector<Bytes>{text("for one")}));
  EXPECT_EQ(tunnel_user().data_for(k2), (std::vector<Bytes>{text("for two")}));

  // A write by key reaches only its own session's peer.
  uint8_t byte = 9;
  tunnel_write(k2, &byte, 1);
  EXPECT_TRUE(sent(one).empty());
  auto msgs = sent(two, &other_peer);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].dest(), kPeerIndexBase + 2);

  // An acknowledgement in session one does not release session two's segment.
  deliver(ack_msg(one, 1, 1));
  EXPECT_EQ(tunnel(k2).in_flight, 1);
  deliver(ack_msg(two, 1, 1));
  EXPECT_EQ(tunnel(k2).in_flight, 0);

  // A close in session two leaves session one's tunnel open.
  tunnel_user().events.clear();
  deliver(close_msg(two, 1));
  EXPECT_EQ(tunnel(k1).state, TUNNEL_OPEN);
  EXPECT_EQ(tunnel(k2).state, TUNNEL_DEAD);
  ASSERT_EQ(tunnel_user().events.size(), 1u);
  EXPECT_EQ(tunnel_user().events[0].key, k2);
  // An open answer in session one cannot fail a tunnel of session two.
  TunnelKey k3 = tunnel_open(two, TUNNEL_RELIABLE, kService, nullptr, 0, record_tunnel_event);
  deliver(status_msg(one, tunnel_key_id(k3), TUNNEL_STATUS_OPEN, 0xFFFD));
  EXPECT_EQ(tunnel(k3).state, TUNNEL_OPENING);
}

TEST_F(TunnelTest, IdsSkipThoseInUseAndWrapPastZero) {
  uint16_t index = make_session(1);
  ASSERT_EQ(tunnel_register_service(kService, record_accept), 0);
  deliver(open_msg(index, 2, TUNNEL_RELIABLE, kService));  // a peer's tunnel holds id 2
  EXPECT_EQ(tunnel_key_id(tunnel_open(index, TUNNEL_RELIABLE, 2, nullptr, 0, record_tunnel_event)), 1);
  EXPECT_EQ(tunnel_key_id(tunnel_open(index, TUNNEL_RELIABLE, 2, nullptr, 0, record_tunnel_event)), 3);
  tunnel_layer().id_counter = 65535;
  EXPECT_EQ(tunnel_key_id(tunnel_open(index, TUNNEL_RELIABLE, 2, nullptr, 0, record_tunnel_event)), 65535);
  EXPECT_EQ(tunnel_key_id(tunnel_open(index, TUNNEL_RELIABLE, 2, nullptr, 0, record_tunnel_event)), 4);
}

TEST_F(TunnelTest, ServiceRegistry) {
  EXPECT_EQ(tunnel_register_service(2, nullptr), -2);
  EXPECT_EQ(tunnel_register_service(2, record_accept), 0);
  EXPECT_EQ(tunnel_register_service(2, record_accept), -3);
  EXPECT_EQ(tunnel_register_service(3, record_accept), 0);
  EXPECT_EQ(tunnel_unregister_service(2), 0);
  EXPECT_EQ(tunnel_unregister_service(2), -1);
  EXPECT_EQ(tunnel_register_service(2, record_accept), 0);
}

TEST_F(TunnelTest, PeerCannotSetThisSidesLocalFlags) {
  uint16_t index = make_session(1);
  TunnelKey key = accept_tunnel(index, 3, TUNNEL_RELIABLE | TUNNEL_CLOSE_PENDING | TUNNEL_ACK_PENDING);
  EXPECT_EQ(tunnel(key).flags, TUNNEL_RELIABLE);
  uint8_t byte = 0;
  EXPECT_EQ(tunnel_write(key, &byte, 1), 1);
}

TEST_F(TunnelTest, ServiceWithoutCallbackLeavesATunnelThatIgnoresEvents) {
  uint16_t index = make_session(1);
  tunnel_user().accept_gives_callback = false;
  TunnelKey key = accept_tunnel(index, 3);
  deliver(data_msg(index, 3, 1, text("x")));
  deliver(close_msg(index, 3));
  EXPECT_EQ(tunnel(key).state, TUNNEL_DEAD);
  EXPECT_TRUE(tunnel_user().events.empty());
}

// Malformed tunnel messages: each is dropped without an answer or a change.
struct BadCase {
  const char* name;
  uint16_t type;
  Bytes tail;   // bytes after the tunnel id
  int cut = 0;  // bytes taken off the end
};
class MalformedTest : public TunnelTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(MalformedTest, IsDroppedSilently) {
  const BadCase& c = GetParam();
  uint16_t index = make_session(1);
  TunnelKey key = open_tunnel(index);
  uint8_t byte = 0;
  tunnel_write(key, &byte, 1);
  sent(index);
  Tunnel before = tunnel(key);
  Bytes msg = envelope(index, c.type, tunnel_key_id(key));
  msg.insert(msg.end(), c.tail.begin(), c.tail.end());
  msg.resize(msg.size() - static_cast<size_t>(c.cut));
  Session& s = session(index);
  tunnel_user().events.clear();
  // Straight to the handler, so that nothing in front of it filters the message.
  if (c.type == MSG_TUNNEL_DATA) tunnel_on_data(s, msg.data(), static_cast<int>(msg.size()));
  if (c.type == MSG_TUNNEL_STATUS) tunnel_on_status(s, msg.data(), static_cast<int>(msg.size()));
  if (c.type == MSG_TUNNEL_OPEN) tunnel_on_open(s, msg.data(), static_cast<int>(msg.size()));
  if (c.type == MSG_TUNNEL_CLOSE) tunnel_on_close(s, msg.data(), static_cast<int>(msg.size()));
  EXPECT_TRUE(sent(index).empty());
  EXPECT_TRUE(tunnel_user().events.empty());
  Tunnel& after = tunnel(key);
  EXPECT_EQ(after.state, before.state);
  EXPECT_EQ(after.recv_seq, before.recv_seq);
  EXPECT_EQ(after.in_flight, before.in_flight);
  EXPECT_EQ(after.flags, before.flags);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedTest,
    ::testing::Values(BadCase{"data length runs past the datagram", MSG_TUNNEL_DATA, {0, 1, 0, 0, 0, 9, 'a', 'b'}},
                      BadCase{"data length one too many", MSG_TUNNEL_DATA, {0, 1, 0, 0, 0, 3, 'a', 'b'}},
                      BadCase{"data header cut short", MSG_TUNNEL_DATA, {0, 1, 0, 0, 0}},
                      BadCase{"data without its id", MSG_TUNNEL_DATA, {}, 1},
                      BadCase{"status item of three bytes", MSG_TUNNEL_STATUS, {9, 3, 0, 48, 0, 0, 0}},
                      BadCase{"status item runs past the end", MSG_TUNNEL_STATUS, {9, 4, 0, 48, 0xFF}},
                      BadCase{"ack item of three bytes", MSG_TUNNEL_STATUS, {9, 4, 0, 50, 0, 0, 8, 3, 0, 1, 0, 0, 0}},
                      BadCase{"ack with a non-zero result", MSG_TUNNEL_STATUS, {9, 4, 0, 50, 0, 1, 8, 4, 0, 1, 0, 1, 0, 0}},
                      BadCase{"unknown status code", MSG_TUNNEL_STATUS, {9, 4, 0, 49, 0, 1, 8, 4, 0, 1, 0, 1, 0, 0}},
                      BadCase{"status with nothing", MSG_TUNNEL_STATUS, {}},
                      BadCase{"open without its id", MSG_TUNNEL_OPEN, {}, 1},
                      BadCase{"close without its id", MSG_TUNNEL_CLOSE, {}, 1}));

// One peer may not take every tunnel (and behind them every socket) of
// the device: past the per-session bound, opens are refused as if out of
// room, and taken again once a tunnel has gone.
TEST_F(TunnelTest, OpensBeyondThePerSessionBoundAreRefused) {
  uint16_t index = make_session(1);
  for (uint16_t id = 1; id <= kTunnelsPerSession; ++id) accept_tunnel(index, id);
  ASSERT_EQ(tunnel_user().accepted.size(), static_cast<size_t>(kTunnelsPerSession));
  deliver(open_msg(index, 500, TUNNEL_RELIABLE, kService));
  auto msgs = sent(index);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].items(), (Items{{ITEM_STATUS, {0, 48, 0xFF, 0xFF}}}));
  EXPECT_EQ(tunnel_user().accepted.size(), static_cast<size_t>(kTunnelsPerSession));
  // Another session has a bound of its own.
  uint16_t other = make_session(2);
  accept_tunnel(other, 500);
  EXPECT_EQ(tunnel_user().accepted.size(), static_cast<size_t>(kTunnelsPerSession) + 1);
  // One closes: room again.
  deliver(close_msg(index, 3));
  tunnel_tick();
  deliver(open_msg(index, 500, TUNNEL_RELIABLE, kService));
  msgs = sent(index);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].items(), (Items{{ITEM_STATUS, {0, 48, 0, 0}}}));
}

struct LengthCase {
  const char* name;
  uint16_t cipher_mode;
  uint16_t type;
  int extra;  // bytes after the message's own end
  bool taken;
};
class ExactLengthTest : public TunnelTest, public ::testing::WithParamInterface<LengthCase> {};

// Data and close messages have a fixed layout: the deciphered datagram is
// exactly that long, plus the padding XXTEA adds (to a multiple of 4 after
// the SPI). Anything else is not a message of the peer's and is dropped.
TEST_P(ExactLengthTest, DataAndCloseMustFitTheirLayout) {
  const LengthCase& c = GetParam();
  uint16_t index = make_session(1, c.cipher_mode);
  TunnelKey key = accept_tunnel(index, 4);
  Bytes msg = c.type == MSG_TUNNEL_DATA ? data_msg(index, 4, 1, text("ab")) : close_msg(index, 4);
  msg.insert(msg.end(), static_cast<size_t>(c.extra), 0);
  Session& s = session(index);
  const bool valid = c.type == MSG_TUNNEL_DATA
                         ? tunnel_on_data(s, msg.data(), static_cast<int>(msg.size()))
                         : tunnel_on_close(s, msg.data(), static_cast<int>(msg.size()));
  EXPECT_EQ(valid, c.taken);
  if (c.type == MSG_TUNNEL_DATA) {
    EXPECT_EQ(tunnel_user().data_for(key).size(), c.taken ? 1u : 0u);
  } else {
    EXPECT_EQ(tunnel_user().of(TUNNEL_EV_PEER_CLOSED).size(), c.taken ? 1u : 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExactLengthTest,
    ::testing::Values(LengthCase{"xxtea data with its two bytes of padding", 1, MSG_TUNNEL_DATA, 2, true},
                      LengthCase{"xxtea data with three bytes too many", 1, MSG_TUNNEL_DATA, 3, false},
                      LengthCase{"xxtea data without its padding", 1, MSG_TUNNEL_DATA, 0, false},
                      LengthCase{"plain data exact", 0, MSG_TUNNEL_DATA, 0, true},
                      LengthCase{"plain data with a byte after it", 0, MSG_TUNNEL_DATA, 1, false},
                      LengthCase{"rc4 data with a byte after it", 2, MSG_TUNNEL_DATA, 1, false},
                      LengthCase{"xxtea close padded to 16", 1, MSG_TUNNEL_CLOSE, 2, true},
                      LengthCase{"plain close exact", 0, MSG_TUNNEL_CLOSE, 0, true},
                      LengthCase{"plain close with a byte after it", 0, MSG_TUNNEL_CLOSE, 1, false}));

}  // namespace
}  // namespace svc_test
