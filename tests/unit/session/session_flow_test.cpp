// Sessions against the fake peer: hellos and their answers, keepalives, the
// retry limit, maximum life, the send path and what the way in accepts.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "base/hex.h"
#include "base/uid.h"
#include "crypto/sha1.h"
#include "session/fake_peer.h"
#include "tunnel/tunnel.h"

namespace session_test {
namespace {

// ---- Hellos and connecting ----------------------------------------------------

struct ModeCase {
  const char* name;
  uint16_t mode;
  size_t hello_bytes;  // on the wire
};
class CipherModeTest : public SessionTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(CipherModeTest, HelloReachesBothAddressesAndTheAnswerConnects) {
  const ModeCase& c = GetParam();
  log_in_nat(9);
  Session* s = grant_via_service(c.mode);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(opened(peer_local, 0).empty());

  pass();  // the first pass after the grant sends the first burst
  auto local = opened(peer_local);
  auto pub = opened(peer_public);
  ASSERT_EQ(local.size(), 1u);
  ASSERT_EQ(pub.size(), 1u);
  EXPECT_EQ(local[0].bytes.size(), c.hello_bytes);
  EXPECT_EQ(local[0].type(), MSG_HELLO);
  EXPECT_EQ(local[0].destination(), HELLO_LOCAL);
  EXPECT_EQ(pub[0].destination(), HELLO_PUBLIC);
  const Items expected = {{ITEM_SESSION_TOKEN, Bytes(keys.token.begin(), keys.token.end())},
                          {ITEM_PEER_UID, peer_uid},
                          {ITEM_UID, Bytes(uid, uid + 8)},
                          {ITEM_SESSION_INDEX, be16(s->index)},
                          {ITEM_SEGMENT_SIZE, be16(1024)},
                          {ITEM_WINDOW, {5}}};
  EXPECT_EQ(local[0].items(), expected);
  EXPECT_EQ(pub[0].items(), expected);
  EXPECT_EQ(s->retries, 1);
  EXPECT_EQ(s->interval, 25);
  EXPECT_EQ(s->path, PATH_PUBLIC);

  ASSERT_EQ(session_events().of(SESSION_EV_LOG).size(), 1u);
  char line[96];
  snprintf(line, sizeof line, "session_send_hello : send source id %d to 127.0.0.1.%d\n", s->index,
           peer_public.port());
  EXPECT_EQ(session_events().of(SESSION_EV_LOG)[0].text, line);

  // The peer answers on its public address; the session connects.
  peer_send(peer_public, peer_message(MSG_STATUS, s->index).item(ITEM_STATUS, {0, 32, 0, 0}));
  route_waiting();
  EXPECT_EQ(s->state, SESSION_CONNECTED);
  EXPECT_EQ(s->retries, 0);
  EXPECT_EQ(s->interval, 60);
  EXPECT_EQ(s->start_time, now_seconds());
  ASSERT_EQ(session_events().of(SESSION_EV_CONNECTED).size(), 1u);
  EXPECT_EQ(session_events().of(SESSION_EV_CONNECTED)[0].index, s->index);
  EXPECT_EQ(session_events().of(SESSION_EV_CONNECTED)[0].uid, peer_uid);
  EXPECT_FALSE(session_events().of(SESSION_EV_CONNECTED)[0].has_text);
  auto sent = service_messages();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) {
    EXPECT_EQ(r.type(), MSG_SESSION_UP);
    EXPECT_EQ(r.items(), (Items{{ITEM_PEER_UID, peer_uid}}));
  }

  // A keepalive from the peer is answered with status (5, 0) on the path in use.
  s->peer_index = 0x0102;
  peer_send(peer_public, peer_message(MSG_KEEPALIVE, s->index).item(ITEM_UID, peer_uid));
  route_waiting();
  auto answers = opened(peer_public);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].type(), MSG_STATUS);
  EXPECT_EQ(answers[0].destination(), 0x0102);
  EXPECT_EQ(answers[0].items(), (Items{{ITEM_STATUS, {0, 5, 0, 0}}}));
}
INSTANTIATE_TEST_SUITE_P(Modes, CipherModeTest,
                         ::testing::Values(ModeCase{"none", 0, 67}, ModeCase{"xxtea", 1, 68},
                                           ModeCase{"rc4", 2, 67}));

TEST_F(SessionTest, UnansweredSessionSendsTwentyOneHellosThenCloses) {
  log_in_nat(9);
  Session* s = grant_via_service(1);
  ASSERT_NE(s, nullptr);
  const uint16_t index = s->index;
  size_t hellos = 0;
  int passes = 0;
  while (session_count() == 1 && passes < 1000) {
    pass();
    passes++;
    hellos += peer_local.drain(0).size();
  }
  hellos += peer_local.drain(30).size();
  EXPECT_EQ(hellos, 21u);
  EXPECT_EQ(passes, 1 + 20 * 26);  // one pass, then every 26 ticks
  EXPECT_EQ(session_count(), 0);
  EXPECT_EQ(session_events().codes(),
            (std::vector<int>{SESSION_EV_REQUEST, SESSION_EV_COUNTERS, SESSION_EV_CLOSED}));
  EXPECT_EQ(session_events().of(SESSION_EV_CLOSED)[0].index, index);
  EXPECT_EQ(session_events().of(SESSION_EV_COUNTERS)[0].data, Bytes(12, 0));
  auto sent = service_messages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].type(), MSG_SESSION_DOWN);
  EXPECT_EQ(sent[1].type(), MSG_SESSION_DOWN);
  EXPECT_EQ(sent[0].items(), (Items{{ITEM_PEER_UID, peer_uid}}));
  // The close goes to the peer's public address.
  auto closes = opened(peer_public);
  ASSERT_FALSE(closes.empty());
  EXPECT_EQ(closes.back().type(), MSG_CLOSE);
  EXPECT_EQ(closes.back().items(), (Items{{ITEM_UID, Bytes(uid, uid + 8)}}));
}

TEST_F(SessionTest, KeepaliveTimingAndAReplyWithAnySubCodeResetsTheCount) {
  log_in_nat(9);
  Session* s = connected_session(1);
  ASSERT_NE(s, nullptr);
  // Connected with interval 60 counted from the last hello.
  pass(59);
  EXPECT_TRUE(opened(peer_public, 0).empty());
  pass(2);
  auto ka = opened(peer_public);
  ASSERT_EQ(ka.size(), 1u);
  EXPECT_EQ(ka[0].type(), MSG_KEEPALIVE);
  EXPECT_EQ(ka[0].destination(), s->peer_index);
  EXPECT_EQ(ka[0].items(), (Items{{ITEM_UID, Bytes(uid, uid + 8)}}));
  EXPECT_EQ(s->retries, 1);
  EXPECT_EQ(s->interval, 35);
  pass(36);
  EXPECT_EQ(opened(peer_public).size(), 1u);
  EXPECT_EQ(s->retries, 2);

  peer_send(peer_public, peer_message(MSG_STATUS, s->index).item(ITEM_STATUS, {0, 5, 0x12, 0x34}));
  route_waiting();
  EXPECT_EQ(s->retries, 0);
  EXPECT_EQ(s->interval, 60);
  EXPECT_EQ(s->state, SESSION_CONNECTED);
}

TEST_F(SessionTest, StatusWithoutAFourByteItemIsDropped) {
  log_in_nat(9);
  Session* s = grant_via_service(0);
  pass();
  s->retries = 3;
  peer_send(peer_public, peer_message(MSG_STATUS, s->index).item(ITEM_STATUS, {0, 32, 0}));
  peer_send(peer_public, peer_message(MSG_STATUS, s->index).item(ITEM_STATUS, {0, 32, 0, 0, 0}));
  route_waiting();
  EXPECT_EQ(s->state, SESSION_CONNECTING);
  EXPECT_EQ(s->retries, 3);  // neither is a message: the peer is not heard
  // A well-formed status with a sub-code that connects nothing still shows
  // the peer is there.
  peer_send(peer_public, peer_message(MSG_STATUS, s->index).item(ITEM_STATUS, {0, 32, 0, 1}));
  route_waiting();
  EXPECT_EQ(s->state, SESSION_CONNECTING);
  EXPECT_EQ(s->retries, 0);
}

TEST_F(SessionTest, MaxLifeClosesAtTheNextKeepaliveTimeWithEvents8_9_4) {
  log_in_nat(9);
  Session* s = connected_session(0);
  ASSERT_NE(s, nullptr);
  s->max_life = 30;
  session_events().events.clear();
  // Keep the session heard so the retry limit stays out of the way.
  for (int i = 0; i < 31; ++i) {
    clock_fake_advance(1000000);
    s->retries = 0;
    s->last_send = now_ticks();
    session_tick();
  }
  ASSERT_EQ(session_count(), 1);  // 31 s old, but its keepalive time has not come
  EXPECT_TRUE(session_events().events.empty());
  pass(61);
  EXPECT_EQ(session_count(), 0);
  EXPECT_EQ(session_events().codes(),
            (std::vector<int>{SESSION_EV_COUNTERS, SESSION_EV_MAX_LIFE, SESSION_EV_CLOSED}));
}

TEST_F(SessionTest, RetryLimitClosingASessionEndsThePass) {
  log_in_nat(9);
  ASSERT_EQ(give_grant(grant(0)), 0);  // index 1, behind the next one
  keys.token[0] ^= 0x40;
  ASSERT_EQ(give_grant(grant(0)), 0);  // index 2, head of the table
  Session* head = session_find_by_index(2);
  Session* tail = session_find_by_index(1);
  head->retries = 20;
  const uint16_t tail_send = tail->last_send;
  session_tick();
  EXPECT_EQ(session_find_by_index(2), nullptr);
  EXPECT_EQ(tail->retries, 0);
  EXPECT_EQ(tail->last_send, tail_send);
  session_tick();
  EXPECT_EQ(tail->retries, 1);
}

TEST_F(SessionTest, CloseFromThePeerEndsTheSession) {
  log_in_nat(9);
  Session* s = connected_session(2);
  ASSERT_NE(s, nullptr);
  peer_send(peer_public, peer_message(MSG_CLOSE, s->index).item(ITEM_UID, peer_uid));
  route_waiting();
  EXPECT_EQ(session_count(), 0);
  EXPECT_EQ(session_events().of(SESSION_EV_CLOSED).size(), 1u);
  EXPECT_EQ(pool_blocks_out(), 0);
}

TEST_F(SessionTest, WakeAllSendsAKeepaliveToConnectingSessionsToo) {
  log_in_nat(9);
  Session* s = grant_via_service(1);
  ASSERT_NE(s, nullptr);
  session_wake_all();
  auto got = opened(peer_public);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].type(), MSG_KEEPALIVE);
  EXPECT_EQ(s->last_send, now_ticks());
}

// ---- Sending -------------------------------------------------------------------

// 50 consecutive free ports on 127.0.0.1 outside the ephemeral range.
struct PortBlock {
  std::vector<std::unique_ptr<PeerSocket>> sockets;
  uint16_t base = 0;
  PortBlock() {
    for (uint16_t start = 21000; start < 29000 && base == 0; start = static_cast<uint16_t>(start + 150)) {
      sockets.clear();
      for (uint16_t i = 0; i < 50; ++i) {
        auto sock = std::make_unique<PeerSocket>(static_cast<uint16_t>(start + i));
        if (!sock->ok()) break;
        sockets.push_back(std::move(sock));
      }
      if (sockets.size() == 50) base = start;
    }
  }
  size_t received() {
    size_t n = 0;
    for (size_t i = 0; i < sockets.size(); ++i) n += sockets[i]->drain(i == 0 ? 30 : 0).size();
    return n;
  }
};

struct SweepCase {
  const char* name;
  uint16_t predicted;
  size_t sweep_copies;
};
class SweepTest : public SessionTest, public ::testing::WithParamInterface<SweepCase> {};

TEST_P(SweepTest, HelloBurstSweepsFiftyPortsOnlyWhenThePeerHasAPredictedPort) {
  const SweepCase& c = GetParam();
  log_in_nat(9);
  PortBlock block;
  ASSERT_NE(block.base, 0) << "no 50 free ports in a row";
  TestMessage m = grant(1);
  if (c.predicted != 0) m.item(ITEM_PREDICTED_PORT, be16(c.predicted));
  keys.mode = 1;
  ASSERT_EQ(give_grant(m), 0);
  Session* s = session_find_by_token(keys.token.data());
  s->sweep_port = block.base;

  const uint32_t before = session_bytes_sent();
  pass();
  EXPECT_EQ(opened(peer_local).size(), 1u);
  EXPECT_EQ(opened(peer_public).size(), 1u);
  EXPECT_EQ(block.received(), c.sweep_copies);
  // Only the two first copies count: 68 bytes each under XXTEA.
  EXPECT_EQ(session_bytes_sent() - before, 2u * 68u);
  EXPECT_EQ(s->sweep_port, static_cast<uint16_t>(block.base + c.sweep_copies));
  EXPECT_EQ(s->sweep_on, 0);
  EXPECT_EQ(s->path, PATH_PUBLIC);
}
INSTANTIATE_TEST_SUITE_P(Peers, SweepTest,
                         ::testing::Values(SweepCase{"predicted port", 6000, 50},
                                           SweepCase{"no predicted port", 0, 0}));

TEST_F(SessionTest, SecondBurstSweepsFromFiftyPortsFurtherOn) {
  log_in_nat(3);
  TestMessage m = grant(0);
  m.item(ITEM_PREDICTED_PORT, be16(1));
  ASSERT_EQ(give_grant(m), 0);
  Session* s = session_find_by_token(keys.token.data());
  ASSERT_EQ(s->sweep_port, 1);
  // Aim the sweep at a loopback address and ports below the ephemeral range,
  // where no test of this tree listens; the sends still succeed.
  s->public_addr.ip = htonl(0x7f0000fe);
  s->sweep_port = 22000;
  pass();
  EXPECT_EQ(s->sweep_port, 22000 + 50);
  pass(26);
  EXPECT_EQ(s->sweep_port, 22000 + 100);
}

TEST_F(SessionTest, FailedSendsAreNotCountedAndAnEmptyDatagramIsNotSent) {
  ASSERT_EQ(give_grant(grant(0)), 0);  // no service socket: every send fails
  Session* s = session_find_by_index(1);
  EXPECT_EQ(session_send_status(*s, 5, 0), 20);
  EXPECT_EQ(session_send_control(*s, MSG_KEEPALIVE), 24);
  EXPECT_EQ(session_bytes_sent(), 0u);
  uint8_t buf[1600] = {};
  EXPECT_EQ(session_send(*s, buf, 0), -1);
}

TEST_F(SessionTest, SendWritesTheSpiAndARisingSequenceAndCountsBytes) {
  log_in_nat(9);
  Session* s = connected_session(0);
  ASSERT_NE(s, nullptr);
  const uint32_t before = session_bytes_sent();
  session_send_status(*s, 7, 9);
  session_send_status(*s, 7, 9);
  std::vector<Bytes> got = peer_public.drain();
  ASSERT_EQ(got.size(), 2u);
  for (const Bytes& d : got) {
    EXPECT_EQ(Bytes(d.begin(), d.begin() + 4), keys.spi());
    EXPECT_EQ(d.size(), 20u);
  }
  auto seq = [](const Bytes& d) {
    return static_cast<uint32_t>(d[4]) | (static_cast<uint32_t>(d[5]) << 8) |
           (static_cast<uint32_t>(d[6]) << 16) | (static_cast<uint32_t>(d[7]) << 24);
  };
  EXPECT_GE(seq(got[1]) - seq(got[0]), 2u);
  EXPECT_EQ(session_bytes_sent() - before, 40u);
}

// ---- Hellos from the peer ----------------------------------------------------------

TEST_F(SessionTest, HelloOnTheLocalMarkerSwitchesToTheLocalPathEvenWhenConnected) {
  log_in_nat(9);
  Session* s = connected_session(1);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->path, PATH_PUBLIC);
  s->retries = 3;
  peer_send(peer_local, peer_message(MSG_HELLO, HELLO_LOCAL)
                            .item(ITEM_SESSION_TOKEN, Bytes(keys.token.begin(), keys.token.end()))
                            .item(ITEM_SESSION_INDEX, be16(0x0777))
                            .item(ITEM_SEGMENT_SIZE, be16(512))
                            .item(ITEM_WINDOW, {3}));
  route_waiting();
  EXPECT_EQ(s->path, PATH_LOCAL);
  EXPECT_EQ(s->local_addr.port, peer_local.port());
  EXPECT_EQ(s->peer_index, 0x0777);
  EXPECT_EQ(s->segment_size, 512);
  EXPECT_EQ(s->window, 3);
  EXPECT_EQ(s->retries, 3);  // a hello is no proof the peer hears us
  EXPECT_EQ(s->state, SESSION_CONNECTED);
  auto answer = opened(peer_local);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].destination(), 0x0777);
  EXPECT_EQ(answer[0].items(), (Items{{ITEM_STATUS, {0, 32, 0, 0}}}));
  EXPECT_TRUE(opened(peer_public, 0).empty());
}

TEST_F(SessionTest, HelloOnThePublicMarkerLearnsTheAddressAndKeepsThePath) {
  log_in_nat(9);
  Session* s = grant_via_service(0);
  PeerSocket elsewhere;
  peer_send(elsewhere, peer_message(MSG_HELLO, HELLO_PUBLIC)
                           .item(ITEM_SESSION_TOKEN, Bytes(keys.token.begin(), keys.token.end())));
  route_waiting();
  EXPECT_EQ(s->path, PATH_PUBLIC);
  EXPECT_EQ(s->public_addr.port, elsewhere.port());
  // Without a session index the answer is (32, 1), which connects nobody.
  auto answer = opened(elsewhere);
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].items(), (Items{{ITEM_STATUS, {0, 32, 0, 1}}}));
  EXPECT_EQ(s->peer_index, 0);
}

struct HelloFieldCase {
  const char* name;
  Bytes window;
  Bytes segment;
  uint8_t expect_window;
  uint16_t expect_segment;
};
class HelloFieldTest : public SessionTest, public ::testing::WithParamInterface<HelloFieldCase> {};

TEST_P(HelloFieldTest, WindowIsClampedAndUnusableValuesAreIgnored) {
  const HelloFieldCase& c = GetParam();
  log_in_nat(9);
  Session* s = grant_via_service(2);
  TestMessage m = peer_message(MSG_HELLO, HELLO_PUBLIC);
  m.item(ITEM_SESSION_TOKEN, Bytes(keys.token.begin(), keys.token.end()));
  if (!c.window.empty()) m.item(ITEM_WINDOW, c.window);
  if (!c.segment.empty()) m.item(ITEM_SEGMENT_SIZE, c.segment);
  peer_send(peer_public, m);
  route_waiting();
  EXPECT_EQ(s->window, c.expect_window);
  EXPECT_EQ(s->segment_size, c.expect_segment);
}
INSTANTIATE_TEST_SUITE_P(
    Fields, HelloFieldTest,
    ::testing::Values(HelloFieldCase{"window 9 above 5", {9}, {}, 5, 1024},
                      HelloFieldCase{"window 2", {2}, {}, 2, 1024},
                      HelloFieldCase{"window 0 ignored", {0}, {}, 1, 1024},
                      HelloFieldCase{"window of 2 bytes ignored", {0, 3}, {}, 1, 1024},
                      HelloFieldCase{"segment 700", {}, be16(700), 1, 700},
                      HelloFieldCase{"segment 0 ignored", {}, be16(0), 1, 1024},
                      HelloFieldCase{"segment of 1 byte ignored", {}, {7}, 1, 1024}));

// ---- What the way in accepts ---------------------------------------------------------

struct InboundCase {
  const char* name;
  bool plaintext;
  uint16_t type;
  bool to_marker;  // destination 0xFFFE instead of the session's index
  bool bare = false;  // without the items its type needs
};
class InboundTest : public SessionTest, public ::testing::WithParamInterface<InboundCase> {};

// Only an enciphered, well-formed message of a known type addressed to the
// session counts as hearing the peer: garbage under a known SPI (which
// travels in the clear) cannot keep a dead session alive.
TEST_P(InboundTest, ResetsAndActsOnlyForProvenDatagramsAddressedToTheSession) {
  const InboundCase& c = GetParam();
  log_in_nat(9);
  Session* s = connected_session(1);
  ASSERT_NE(s, nullptr);
  s->retries = 4;
  s->last_heard = 0;
  TestMessage m = peer_message(c.type, c.to_marker ? HELLO_PUBLIC : s->index);
  if (!c.bare) {
    if (c.type == MSG_STATUS) m.item(ITEM_STATUS, {0, 5, 0, 0});
    if (c.type == MSG_CLOSE || c.type == MSG_KEEPALIVE) m.item(ITEM_UID, peer_uid);
    if (c.type == MSG_HELLO) m.item(ITEM_SESSION_TOKEN, Bytes(keys.token.begin(), keys.token.end()));
  }
  Bytes datagram = c.plaintext ? m.plain() : keys.seal(m.plain());
  peer_public.send_to(datagram, svc_local_address().port);
  route_waiting();

  const bool known = c.type == MSG_STATUS || c.type == MSG_KEEPALIVE || c.type == MSG_CLOSE ||
                     c.type == MSG_HELLO;
  const bool acts = !c.plaintext && known && !c.bare;
  const bool heard = acts && !c.to_marker && c.type != MSG_HELLO;
  const size_t answers = opened(peer_public).size();
  if (c.type == MSG_CLOSE) {
    EXPECT_EQ(session_count(), acts ? 0u : 1u);
    return;
  }
  EXPECT_EQ(s->retries, heard ? 0 : 4);
  EXPECT_EQ(s->last_heard != 0, heard);
  if (c.type == MSG_KEEPALIVE) {
    EXPECT_EQ(answers, heard ? 1u : 0u);
  } else if (c.type == MSG_HELLO) {
    EXPECT_EQ(answers, acts ? 1u : 0u);
  }
}
INSTANTIATE_TEST_SUITE_P(
    Kinds, InboundTest,
    ::testing::Values(InboundCase{"enciphered status", false, MSG_STATUS, false},
                      InboundCase{"plaintext status", true, MSG_STATUS, false},
                      InboundCase{"enciphered keepalive", false, MSG_KEEPALIVE, false},
                      InboundCase{"plaintext keepalive", true, MSG_KEEPALIVE, false},
                      InboundCase{"enciphered close", false, MSG_CLOSE, false},
                      InboundCase{"plaintext close", true, MSG_CLOSE, false},
                      InboundCase{"enciphered hello", false, MSG_HELLO, true},
                      InboundCase{"plaintext hello", true, MSG_HELLO, true},
                      InboundCase{"plaintext tunnel open", true, MSG_TUNNEL_OPEN, false},
                      InboundCase{"keepalive to a marker", false, MSG_KEEPALIVE, true},
                      InboundCase{"enciphered unknown type", false, 0x7777, false},
                      InboundCase{"status without its item", false, MSG_STATUS, false, true},
                      InboundCase{"keepalive without its uid", false, MSG_KEEPALIVE, false, true},
                      InboundCase{"close without its uid", false, MSG_CLOSE, false, true},
                      InboundCase{"tunnel data cut short", false, MSG_TUNNEL_DATA, false, true}));

TEST_F(SessionTest, PlaintextPredictedPortIsAcceptedAndSetsThePeersPort) {
  log_in_nat(9);
  Session* s = grant_via_service(1);
  ASSERT_NE(s, nullptr);
  Bytes d = peer_message(MSG_PREDICTED_PORT, HELLO_PUBLIC)
                .item(ITEM_SESSION_TOKEN, keys.spi())
                .item(ITEM_PREDICTED_PORT, be16(31000))
                .plain();
  ASSERT_EQ(d.size(), 24u);
  service.send_to_link(d);
  route_waiting();
  EXPECT_EQ(s->peer_predicted_port, 31000);
  EXPECT_EQ(s->sweep_port, 31000);  // the next burst sweeps from there
  EXPECT_EQ(s->retries, 0);
}

// The service relays the predicted port from its own address; the same
// datagram in the clear from anywhere else (the peer's address included:
// it proves nothing) steers nothing.
TEST_F(SessionTest, PlaintextPredictedPortFromElsewhereThanTheServiceIsIgnored) {
  log_in_nat(9);
  Session* s = grant_via_service(1);
  ASSERT_NE(s, nullptr);
  const uint16_t before = s->sweep_port;
  const Bytes d = peer_message(MSG_PREDICTED_PORT, HELLO_PUBLIC)
                      .item(ITEM_SESSION_TOKEN, keys.spi())
                      .item(ITEM_PREDICTED_PORT, be16(31000))
                      .plain();
  peer_public.send_to(d, svc_local_address().port);
  route_waiting();
  EXPECT_EQ(s->peer_predicted_port, 0);
  EXPECT_EQ(s->sweep_port, before);
}

TEST_F(SessionTest, ADatagramUnderOneSessionsKeyCannotReachAnotherSession) {
  log_in_nat(9);
  Session* victim = connected_session(1);
  ASSERT_NE(victim, nullptr);
  PeerKeys other = keys;
  other.token[0] ^= 0x55;
  other.token[19] ^= 0x55;
  keys = other;
  ASSERT_EQ(give_grant(grant(1)), 0);
  ASSERT_EQ(session_count(), 2);
  victim->retries = 2;
  // The second session's peer sends a close to the first session's index.
  peer_send(peer_public, peer_message(MSG_CLOSE, victim->index).item(ITEM_UID, peer_uid));
  route_waiting();
  EXPECT_EQ(session_count(), 2);
  EXPECT_EQ(victim->retries, 2);
}

// ---- Status listing -------------------------------------------------------------------

std::string sha1_hex(const std::array<uint8_t, 20>& token) {
  Sha1Context ctx;
  sha1_init(ctx);
  sha1_update(ctx, token.data(), token.size());
  uint8_t digest[20];
  sha1_final(digest, ctx);
  char hex[41];
  bytes_to_hex(digest, hex, 20);
  return hex;
}

TEST_F(SessionTest, StatusListingShowsEachSessionWithTheHashOfItsToken) {
  config.mapped_port = 5555;
  log_in_nat(3);
  TestMessage m = grant(1);
  m.item(ITEM_ACCOUNT, Bytes{'a', 'n', 'n'}).item(ITEM_MAX_LIFE, be16(90));
  keys.mode = 1;
  ASSERT_EQ(give_grant(m), 0);
  Session* connecting = session_find_by_token(keys.token.data());
  connecting->last_send = now_ticks();  // no hello burst while the second one connects
  const PeerKeys first = keys;

  keys.token[0] ^= 0x11;
  keys.token[16] = 0x01;
  keys.token[17] = 0x02;
  keys.token[18] = 0x03;
  keys.token[19] = 0x04;
  Session* connected = connected_session(2);
  ASSERT_NE(connected, nullptr);
  ASSERT_EQ(connected->state, SESSION_CONNECTED);
  connecting->peer_predicted_port = 6001;
  connected->path = PATH_LOCAL;
  connected->max_life = 120;
  clock_fake_advance(7000000);  // 7 s after the connect
  connected->last_send = static_cast<uint16_t>(now_ticks() - 45);

  LogCapture cap;
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  session_print_status();
  std::fflush(stdout);
  const std::string direct = testing::internal::GetCapturedStdout();

  char uid_text[kUidTextSize];
  uid_format(uid_text, peer_uid.data());
  char expected[1024];
  snprintf(expected, sizeof expected,
           "session index %d of id 0x%s is in state 3 encrypt type 2 \n"
           " Connected to %s at 127.0.0.1:%d\n"
           "   Session at 7 seconds of 120 seconds max life\n"
           "\tlast packet from Session peer 4 seconds ago\n"
           "session index %d of id 0x%s is in state 2 encrypt type 1 \n"
           " Connecting to Dovri ID ann - %s at 127.0.0.1:%d or at 127.0.0.1:%d"
           "\nOur Predicted Port 5555\nPeer Predicted Port 6001\n"
           "   Session at %d seconds of 90 seconds max life\n",
           connected->index, sha1_hex(keys.token).c_str(), uid_text, peer_local.port(),
           connecting->index, sha1_hex(first.token).c_str(), uid_text, peer_local.port(),
           peer_public.port(), static_cast<int16_t>(now_seconds()));
  EXPECT_EQ(cap.out, expected);
  char spi_lines[64];
  snprintf(spi_lines, sizeof spi_lines, "using spi is 0x1020304\nusing spi is 0x%X\n",
           (static_cast<unsigned>(first.token[16]) << 24) | (first.token[17] << 16) |
               (first.token[18] << 8) | first.token[19]);
  EXPECT_EQ(direct, spi_lines);
  // The listing never shows a token itself.
  char token_hex[41];
  bytes_to_hex(keys.token.data(), token_hex, 20);
  EXPECT_EQ(cap.out.find(token_hex), std::string::npos);
  bytes_to_hex(first.token.data(), token_hex, 20);
  EXPECT_EQ(cap.out.find(token_hex), std::string::npos);
}

}  // namespace
}  // namespace session_test
