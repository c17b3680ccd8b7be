// Sessions that follow their peer: which datagrams from a new address of
// the peer move a connected session there (only a proven one with the
// newest sequence), which do not (forged under another key, replayed,
// older, malformed, for another index), in every cipher mode, and a tunnel
// whose bytes stay in order across a move.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/log.h"
#include "session/fake_peer.h"
#include "session/session_layer.h"
#include "tunnel/tunnel.h"

namespace session_test {
namespace {

// What arrives from the new address.
enum class Arrival {
  kFresh,        // a keepalive with the peer's next sequence
  kReplay,       // the very bytes of a keepalive the session already took
  kOlder,        // a keepalive never seen, numbered before the newest taken
  kWrongKey,     // the session's SPI, enciphered under another key
  kMalformed,    // the newest sequence, but without the UID a keepalive needs
  kToMarker,     // the newest sequence, addressed to the hello marker
  kFreshHello,   // the peer's next hello, public marker
  kReplayHello,  // the very bytes of a hello the session already took
};

struct FollowCase {
  const char* name;
  uint16_t mode;
  Arrival arrival;
  bool moves;
};

class FollowTest : public SessionTest, public ::testing::WithParamInterface<FollowCase> {
 protected:
  TestMessage keepalive(const Session& s) const {
    return peer_message(MSG_KEEPALIVE, s.index).item(ITEM_UID, peer_uid);
  }
  TestMessage hello() const {
    return peer_message(MSG_HELLO, HELLO_PUBLIC)
        .item(ITEM_SESSION_TOKEN, Bytes(keys.token.begin(), keys.token.end()))
        .item(ITEM_SESSION_INDEX, be16(0x0203));
  }
  // The datagram of the case, as it leaves the new address. Whatever the
  // case replays went first from the peer's own address and was taken.
  Bytes arrival(const Session& s, Arrival a) {
    switch (a) {
      case Arrival::kFresh:
        return keys.seal(keepalive(s).plain());
      case Arrival::kReplay:
      case Arrival::kReplayHello: {
        Bytes taken = keys.seal(a == Arrival::kReplay ? keepalive(s).plain() : hello().plain());
        peer_public.send_to(taken, svc_local_address().port);
        route_waiting();
        opened(peer_public);
        return taken;
      }
      case Arrival::kOlder: {
        const uint32_t older = keys.next_sequence();
        peer_send(peer_public, keepalive(s));
        route_waiting();
        opened(peer_public);
        return keys.seal(keepalive(s).plain(), older);
      }
      case Arrival::kWrongKey: {
        PeerKeys other = keys;
        for (size_t i = 0; i < 16; ++i) other.token[i] ^= 0x5A;
        other.last_sequence = keys.next_sequence();
        return other.seal(keepalive(s).plain());
      }
      case Arrival::kMalformed:
        return keys.seal(peer_message(MSG_KEEPALIVE, s.index).plain());
      case Arrival::kToMarker:
        return keys.seal(peer_message(MSG_KEEPALIVE, HELLO_PUBLIC).item(ITEM_UID, peer_uid).plain());
      case Arrival::kFreshHello:
        return keys.seal(hello().plain());
    }
    return {};
  }
};

TEST_P(FollowTest, OnlyTheNewestProvenDatagramFromANewAddressMovesTheSession) {
  const FollowCase& c = GetParam();
  log_in_nat(9);
  Session* s = connected_session(c.mode);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->path, PATH_PUBLIC);
  ASSERT_EQ(s->public_addr.port, peer_public.port());
  PeerSocket elsewhere;
  const Bytes datagram = arrival(*s, c.arrival);

  LogCapture cap;
  elsewhere.send_to(datagram, svc_local_address().port);
  route_waiting();

  EXPECT_EQ(s->path, PATH_PUBLIC);
  EXPECT_EQ(s->public_addr.port, c.moves ? elsewhere.port() : peer_public.port());
  char line[96] = "";
  if (c.moves) {
    snprintf(line, sizeof line, "session %d peer moved 127.0.0.1:%d -> 127.0.0.1:%d\n", s->index,
             peer_public.port(), elsewhere.port());
  }
  EXPECT_EQ(cap.out, line);
  // What the session says next goes where it now sends, never to an
  // address that only a replay or a forgery named.
  session_send_control(*s, MSG_KEEPALIVE);
  PeerSocket& now = c.moves ? elsewhere : peer_public;
  PeerSocket& not_now = c.moves ? peer_public : elsewhere;
  bool keepalive_there = false;
  for (const PeerDatagram& d : opened(now)) keepalive_there |= d.type() == MSG_KEEPALIVE;
  EXPECT_TRUE(keepalive_there);
  // After a move the old address may still have had an answer; without one,
  // the new address gets nothing at all.
  const size_t stray = not_now.drain().size();
  if (!c.moves) {
    EXPECT_EQ(stray, 0u) << "a datagram went to an address the session does not use";
  }
}
INSTANTIATE_TEST_SUITE_P(
    Arrivals, FollowTest,
    ::testing::Values(FollowCase{"fresh keepalive, mode 0", 0, Arrival::kFresh, true},
                      FollowCase{"fresh keepalive, XXTEA", 1, Arrival::kFresh, true},
                      FollowCase{"fresh keepalive, RC4", 2, Arrival::kFresh, true},
                      FollowCase{"replayed keepalive, mode 0", 0, Arrival::kReplay, false},
                      FollowCase{"replayed keepalive, XXTEA", 1, Arrival::kReplay, false},
                      FollowCase{"replayed keepalive, RC4", 2, Arrival::kReplay, false},
                      FollowCase{"older keepalive, mode 0", 0, Arrival::kOlder, false},
                      FollowCase{"older keepalive, XXTEA", 1, Arrival::kOlder, false},
                      FollowCase{"older keepalive, RC4", 2, Arrival::kOlder, false},
                      FollowCase{"another key, XXTEA", 1, Arrival::kWrongKey, false},
                      FollowCase{"another key, RC4", 2, Arrival::kWrongKey, false},
                      FollowCase{"keepalive without its uid", 1, Arrival::kMalformed, false},
                      FollowCase{"keepalive to the hello marker", 1, Arrival::kToMarker, false},
                      FollowCase{"fresh hello, XXTEA", 1, Arrival::kFreshHello, true},
                      FollowCase{"fresh hello, mode 0", 0, Arrival::kFreshHello, true},
                      FollowCase{"replayed hello, XXTEA", 1, Arrival::kReplayHello, false},
                      FollowCase{"replayed hello, mode 0", 0, Arrival::kReplayHello, false}));

TEST_F(SessionTest, ARejectedDatagramLeavesTheNextFreshOneFreeToMove) {
  log_in_nat(9);
  Session* s = connected_session(2);
  ASSERT_NE(s, nullptr);
  PeerSocket forger;
  PeerSocket moved;
  // A forger far ahead under another key takes no sequence from the peer.
  PeerKeys other = keys;
  other.token[3] ^= 1;
  other.last_sequence = keys.last_sequence + 0x40000000u;
  forger.send_to(other.seal(peer_message(MSG_KEEPALIVE, s->index).item(ITEM_UID, peer_uid).plain()),
                 svc_local_address().port);
  route_waiting();
  peer_send(moved, peer_message(MSG_KEEPALIVE, s->index).item(ITEM_UID, peer_uid));
  route_waiting();
  EXPECT_EQ(s->public_addr.port, moved.port());
}

TEST_F(SessionTest, AConnectingSessionLearnsItsPeerFromHellosOnly) {
  log_in_nat(9);
  Session* s = grant_via_service(1);
  ASSERT_NE(s, nullptr);
  PeerSocket elsewhere;
  peer_send(elsewhere, peer_message(MSG_KEEPALIVE, s->index).item(ITEM_UID, peer_uid));
  route_waiting();
  EXPECT_EQ(s->public_addr.port, peer_public.port());
  EXPECT_EQ(s->local_addr.port, peer_local.port());
}

// ---- A tunnel across the move ------------------------------------------------------

struct TunnelUse {
  std::string delivered;
  static TunnelUse& get() {
    static TunnelUse use;
    return use;
  }
};

int record_data(TunnelKey, uint16_t event, const uint8_t* data, int length) {
  if (event == TUNNEL_EV_DATA) TunnelUse::get().delivered.append(reinterpret_cast<const char*>(data), length);
  return 0;
}

int accept_tunnel(uint16_t, uint16_t, int, int, TunnelEventCb* place) {
  *place = record_data;
  return 0;
}

constexpr uint16_t kTunnelId = 9;
constexpr uint16_t kTunnelService = 2;

// A data segment exactly as its layout gives it (no end item).
Bytes data_segment(uint16_t destination, uint16_t seq, const std::string& payload) {
  Bytes d = peer_message(MSG_TUNNEL_DATA, destination).bytes;
  for (uint16_t v : {kTunnelId, seq, uint16_t{0}, static_cast<uint16_t>(payload.size())}) {
    d.push_back(static_cast<uint8_t>(v >> 8));
    d.push_back(static_cast<uint8_t>(v));
  }
  d.insert(d.end(), payload.begin(), payload.end());
  return d;
}

struct SeenByPeer {
  std::vector<std::pair<uint16_t, std::string>> segments;  // (seq, payload)
  std::vector<uint16_t> acks;
};

SeenByPeer seen(const std::vector<PeerDatagram>& got) {
  SeenByPeer out;
  for (const PeerDatagram& d : got) {
    if (d.type() == MSG_TUNNEL_DATA) {
      const uint16_t length = rd16(d.bytes, 18);
      out.segments.emplace_back(rd16(d.bytes, 14),
                                std::string(d.bytes.begin() + 20, d.bytes.begin() + 20 + length));
    } else if (d.type() == MSG_TUNNEL_STATUS) {
      Items items = svc_test::parse_items(d.bytes.data() + 14, d.bytes.size() - 14);
      Bytes ack;
      if (find_item(items, ITEM_ACK, ack) && ack.size() == 4) out.acks.push_back(rd16(ack, 0));
    }
  }
  return out;
}

// A connected session with one tunnel that the peer opened from its public
// address; what the peer got for it is drained.
class TunnelPeerTest : public SessionTest {
 protected:
  TunnelKey open_peer_tunnel(const Session& s) {
    EXPECT_EQ(tunnel_register_service(kTunnelService, accept_tunnel), 0);
    peer_send(peer_public, peer_message(MSG_TUNNEL_OPEN, s.index)
                               .raw(be16(kTunnelId))
                               .item(ITEM_TUNNEL_PARAMS, {0, 1, 0, kTunnelService}));
    route_waiting();
    opened(peer_public);
    return tunnel_key(s.index, kTunnelId);
  }
};

class FollowTunnelTest : public TunnelPeerTest, public ::testing::WithParamInterface<uint16_t> {};

TEST_P(FollowTunnelTest, BytesStayInOrderAndEverythingAfterTheMoveGoesToTheNewAddress) {
  TunnelUse::get() = TunnelUse{};
  log_in_nat(9);
  Session* s = connected_session(GetParam());
  ASSERT_NE(s, nullptr);
  s->window = 5;
  const TunnelKey key = open_peer_tunnel(*s);
  ASSERT_EQ(tunnel_state(key), TUNNEL_OPEN);

  // Before the move: one segment each way; ours is not acknowledged yet.
  ASSERT_GT(tunnel_write(key, reinterpret_cast<const uint8_t*>("AB"), 2), 0);
  const Bytes first = keys.seal(data_segment(s->index, 1, "xy"));
  peer_public.send_to(first, svc_local_address().port);
  route_waiting();
  SeenByPeer before = seen(opened(peer_public));
  ASSERT_EQ(before.segments.size(), 1u);

  // The peer's address changes: its next segment comes from elsewhere.
  PeerSocket elsewhere;
  elsewhere.send_to(keys.seal(data_segment(s->index, 2, "zw")), svc_local_address().port);
  route_waiting();
  ASSERT_GT(tunnel_write(key, reinterpret_cast<const uint8_t*>("CD"), 2), 0);
  // The old address, sending its first segment again as it was, moves
  // nothing back.
  peer_public.send_to(first, svc_local_address().port);
  route_waiting();

  EXPECT_EQ(TunnelUse::get().delivered, "xyzw");
  EXPECT_EQ(s->public_addr.port, elsewhere.port());
  EXPECT_EQ(s->duplicates, 1u);
  SeenByPeer after = seen(opened(elsewhere));
  // The acknowledgement of both segments, the unanswered one sent again at
  // once and the next one, all at the new address.
  EXPECT_EQ(after.acks, (std::vector<uint16_t>{2, 2}));
  EXPECT_EQ(after.segments,
            (std::vector<std::pair<uint16_t, std::string>>{{1, "AB"}, {2, "CD"}}));
  EXPECT_TRUE(peer_public.drain().empty());
}
INSTANTIATE_TEST_SUITE_P(Modes, FollowTunnelTest, ::testing::Values(0, 1, 2));

// After a silence that was reported, the first word of the peer has the
// tunnels send again at once what it has not acknowledged: their timers
// have backed off meanwhile.
TEST_F(TunnelPeerTest, ThePeerHeardAfterAReportedSilenceGetsTheUnacknowledgedAtOnce) {
  TunnelUse::get() = TunnelUse{};
  log_in_nat(9);
  Session* s = connected_session(1);
  ASSERT_NE(s, nullptr);
  const TunnelKey key = open_peer_tunnel(*s);
  ASSERT_GT(tunnel_write(key, reinterpret_cast<const uint8_t*>("AB"), 2), 0);
  ASSERT_EQ(seen(opened(peer_public)).segments.size(), 1u);
  // Nothing comes back until the silence has been reported.
  for (int tick = 0; tick <= kPeerSilentTicks && s->silence_told == 0; ++tick) pass();
  ASSERT_NE(s->silence_told, 0);
  opened(peer_public);
  // The peer's keepalive, with no tick of time: the segment goes again.
  peer_send(peer_public, peer_message(MSG_KEEPALIVE, s->index).item(ITEM_UID, peer_uid));
  route_waiting();
  EXPECT_EQ(seen(opened(peer_public)).segments,
            (std::vector<std::pair<uint16_t, std::string>>{{1, "AB"}}));
}

// ---- The service's word on where the peer is ---------------------------------------

// A grant again for a live session: hellos go to each address it names that
// the session does not already use, and nothing moves until the peer's
// proven answer comes from there.
struct GreetCase {
  const char* name;
  bool new_local;
  bool new_public;
};

class GreetTest : public SessionTest, public ::testing::WithParamInterface<GreetCase> {};

TEST_P(GreetTest, AGrantAgainSendsHellosWhereThePeerIsNowAndMovesOnlyOnItsAnswer) {
  const GreetCase& c = GetParam();
  log_in_nat(9);
  Session* s = connected_session(1);
  ASSERT_NE(s, nullptr);
  PeerSocket new_local;
  PeerSocket new_public;
  TestMessage again(MSG_SESSION_GRANT);
  again.item(ITEM_SESSION_TOKEN, Bytes(keys.token.begin(), keys.token.end()))
      .item(ITEM_PEER_UID, peer_uid)
      .item(ITEM_LOCAL_ADDRESS,
            svc_test::address(kLoopback, c.new_local ? new_local.port() : peer_local.port()))
      .item(ITEM_ADDRESS,
            svc_test::address(kLoopback, c.new_public ? new_public.port() : peer_public.port()))
      .item(ITEM_CIPHER, be16(1));
  service.send_to_link(again.enciphered(service_key));
  take();

  const auto hellos = [&](PeerSocket& sock, uint16_t marker) {
    int n = 0;
    for (const PeerDatagram& d : opened(sock)) n += d.type() == MSG_HELLO && d.destination() == marker;
    return n;
  };
  EXPECT_EQ(hellos(new_local, HELLO_LOCAL), c.new_local ? 1 : 0);
  EXPECT_EQ(hellos(new_public, HELLO_PUBLIC), c.new_public ? 1 : 0);
  EXPECT_EQ(hellos(peer_public, HELLO_PUBLIC), 0);
  EXPECT_EQ(hellos(peer_local, HELLO_LOCAL), 0);
  // The session still sends where it did; the grant moved nothing.
  EXPECT_EQ(s->public_addr.port, peer_public.port());
  EXPECT_EQ(s->local_addr.port, peer_local.port());
  EXPECT_EQ(s->state, SESSION_CONNECTED);
  if (c.new_public) {
    // The peer's answer to the hello, from where it is now, moves it.
    peer_send(new_public, peer_message(MSG_STATUS, s->index).item(ITEM_STATUS, {0, 32, 0, 0}));
    route_waiting();
    EXPECT_EQ(s->public_addr.port, new_public.port());
  }
}
INSTANTIATE_TEST_SUITE_P(
    Grants, GreetTest,
    ::testing::Values(GreetCase{"the same addresses", false, false},
                      GreetCase{"a new public address", false, true},
                      GreetCase{"a new local address", true, false},
                      GreetCase{"both new", true, true}));

// A session whose datagrams go unanswered has the link send one full
// heartbeat, so that the service learns where we are now; an answered one,
// or one that only answered the peer, does not.
struct SilenceCase {
  const char* name;
  uint16_t sent;   // what the session sends: a keepalive or a status answer
  bool answered;   // whether the peer answers within a second
  int heartbeats;  // full heartbeats the service gets in the next 3 s
};

class SilenceTest : public SessionTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(SilenceTest, UnansweredDatagramsBringOneFullHeartbeat) {
  const SilenceCase& c = GetParam();
  log_in_nat(9);
  Session* s = connected_session(1);
  ASSERT_NE(s, nullptr);
  if (c.sent == MSG_KEEPALIVE) {
    session_send_control(*s, MSG_KEEPALIVE);
  } else {
    session_send_status(*s, STATUS_KEEPALIVE, 0);
  }
  int heartbeats = 0;
  for (int tick = 0; tick < 30; ++tick) {
    if (tick == 5 && c.answered) {
      peer_send(peer_public, peer_message(MSG_STATUS, s->index).item(ITEM_STATUS, {0, 5, 0, 0}));
    }
    pass();
    svc_tick();
    Received r;
    while (service.receive(r, 0)) {
      if (r.bytes.size() > 1 && r.open(service_key) && r.type() == MSG_KEEPALIVE) heartbeats++;
    }
    opened(peer_public, 0);
  }
  EXPECT_EQ(heartbeats, c.heartbeats);
}
INSTANTIATE_TEST_SUITE_P(
    Sends, SilenceTest,
    ::testing::Values(SilenceCase{"unanswered keepalive", MSG_KEEPALIVE, false, 1},
                      SilenceCase{"answered keepalive", MSG_KEEPALIVE, true, 0},
                      SilenceCase{"a status answer alone", MSG_STATUS, false, 0}));

}  // namespace
}  // namespace session_test
