// A fixture for the tunnel layer: real sessions on the real service socket,
// and a fake peer on 127.0.0.1 that receives what the tunnels send.
//
// Sessions come from grants built here (the peer's public and local address
// are the fake peer's socket), so every tunnel message goes through
// session_send and the session's cipher to the peer. The fixture's own
// decoder checks those datagrams byte by byte; its own writer builds tunnel
// datagrams, which reach the layer through session_receive (as the service
// link hands them over: deciphered, the session's spi in bytes 0-3) or
// straight through the tunnel_on_* handlers. Time runs on the fake clock.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "crypto/cipher.h"
#include "crypto/xxtea.h"
#include "daemon/dispatch.h"
#include "service/fake_service.h"
#include "session/session.h"
#include "tunnel/tunnel.h"
#include "tunnel/tunnel_internal.h"

namespace svc_test {

struct TunnelEvent {
  TunnelKey key;
  uint16_t event;
  Bytes data;
  int length;
};

struct TunnelUser {
  std::vector<TunnelEvent> events;
  int data_answer = 0;     // answer to TUNNEL_EV_DATA (1 refuses)
  int reopen_answer = 0;   // answer to TUNNEL_EV_REOPEN
  int accept_result = 0;   // what the accept function returns
  bool accept_gives_callback = true;
  std::vector<std::pair<uint16_t, uint16_t>> accepted;  // (session index, id) per accept call

  std::vector<TunnelEvent> of(uint16_t event) const {
    std::vector<TunnelEvent> out;
    for (const auto& e : events)
      if (e.event == event) out.push_back(e);
    return out;
  }
  std::vector<Bytes> data_for(TunnelKey key) const {
    std::vector<Bytes> out;
    for (const auto& e : events)
      if (e.event == TUNNEL_EV_DATA && e.key == key) out.push_back(e.data);
    return out;
  }
};

inline TunnelUser& tunnel_user() {
  static TunnelUser user;
  return user;
}

inline int record_tunnel_event(TunnelKey key, uint16_t event, const uint8_t* data, int length) {
  TunnelEvent e{key, event, {}, length};
  if (data != nullptr && length > 0) e.data.assign(data, data + length);
  tunnel_user().events.push_back(e);
  if (event == TUNNEL_EV_DATA) return tunnel_user().data_answer;
  if (event == TUNNEL_EV_REOPEN) return tunnel_user().reopen_answer;
  return 0;
}

inline int record_accept(uint16_t session_index, uint16_t id, int, int, TunnelEventCb* place) {
  tunnel_user().accepted.emplace_back(session_index, id);
  if (tunnel_user().accept_gives_callback) *place = record_tunnel_event;
  return tunnel_user().accept_result;
}

// One tunnel message as the peer sees it, deciphered and taken apart.
struct PeerMsg {
  Bytes raw;  // deciphered datagram
  uint16_t type() const { return static_cast<uint16_t>((raw[8] << 8) | raw[9]); }
  uint16_t dest() const { return static_cast<uint16_t>((raw[10] << 8) | raw[11]); }
  uint16_t id() const { return static_cast<uint16_t>((raw[12] << 8) | raw[13]); }
  uint16_t u16(size_t at) const { return static_cast<uint16_t>((raw[at] << 8) | raw[at + 1]); }
  // Data messages.
  uint16_t seq() const { return u16(14); }
  uint16_t payload_length() const { return u16(18); }
  Bytes payload() const { return Bytes(raw.begin() + 20, raw.begin() + 20 + payload_length()); }
  // Open and status messages.
  Items items() const { return parse_items(raw.data() + 14, raw.size() - 14); }
};

constexpr uint16_t kService = 2;
constexpr uint16_t kPeerIndexBase = 0x0700;

class TunnelTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    tunnel_reset_for_tests();
    session_reset_for_tests();
    tunnel_user() = TunnelUser{};
    ASSERT_EQ(stack_start(&config, record_event), 1);
    step();  // opens the service socket
    ASSERT_NE(svc_socket(), 0);
    service.drain();
  }
  void TearDown() override {
    tunnel_reset_for_tests();
    session_reset_for_tests();
    LinkTest::TearDown();
  }

  // A connected-looking session whose peer is the fake peer; returns its index.
  uint16_t make_session(uint8_t n, uint16_t cipher_mode = 0, FakeService* to = nullptr) {
    FakeService& p = to != nullptr ? *to : peer;
    Bytes token(20);
    for (size_t i = 0; i < token.size(); ++i) token[i] = static_cast<uint8_t>(0x40 + n * 20 + i);
    Bytes peer_uid = {0xee, 0, 0, 0, 0, 0, 0, n};
    Bytes items = TestMessage(MSG_SESSION_GRANT)
                      .item(ITEM_SESSION_TOKEN, token)
                      .item(ITEM_PEER_UID, peer_uid)
                      .item(ITEM_LOCAL_ADDRESS, address(kLoopback, p.port()))
                      .item(ITEM_ADDRESS, address(kLoopback, p.port()))
                      .item(ITEM_CIPHER, be16(cipher_mode))
                      .plain();
    EXPECT_EQ(session_on_grant(items.data() + 12, static_cast<int>(items.size() - 12)), 0);
    Session* s = session_find_by_token(token.data());
    EXPECT_NE(s, nullptr);
    if (s == nullptr) return 0;
    s->peer_index = static_cast<uint16_t>(kPeerIndexBase + n);
    p.drain();
    return s->index;
  }
  Session& session(uint16_t index) {
    Session* s = session_find_by_index(index);
    EXPECT_NE(s, nullptr);
    return *s;
  }

  // Everything the peer got, deciphered with the session's key, in order.
  std::vector<PeerMsg> sent(uint16_t index, FakeService* from = nullptr) {
    Session& s = session(index);
    std::vector<PeerMsg> out;
    for (Received& r : (from != nullptr ? *from : peer).drain()) {
      EXPECT_GE(r.bytes.size(), 12u);
      if (r.bytes.size() < 12) continue;
      EXPECT_EQ(0, std::memcmp(r.bytes.data(), s.token + 16, 4)) << "spi";
      Bytes b = r.bytes;
      switch (static_cast<uint16_t>(s.cipher.mode)) {
        case 0:
          break;
        case 1:
          EXPECT_GT(xxtea_decrypt(b.data() + 4, static_cast<int>(b.size() - 4), s.token), 0);
          break;
        default: {
          CipherContext ctx{};
          std::memcpy(ctx.key.data(), s.token, 16);
          ctx.mode = s.cipher.mode;
          EXPECT_EQ(cipher_setup(ctx), 0);
          cipher_decrypt(ctx, b.data() + 4, static_cast<int>(b.size() - 4));
          cipher_release(ctx);
        }
      }
      out.push_back(PeerMsg{b});
    }
    return out;
  }

  // The peer's own writer: a tunnel datagram addressed to the session.
  Bytes envelope(uint16_t index, uint16_t type, uint16_t id) {
    Session& s = session(index);
    Bytes b(14, 0);
    std::memcpy(b.data(), s.token + 16, 4);
    b[8] = static_cast<uint8_t>(type >> 8);
    b[9] = static_cast<uint8_t>(type);
    b[10] = static_cast<uint8_t>(index >> 8);
    b[11] = static_cast<uint8_t>(index);
    b[12] = static_cast<uint8_t>(id >> 8);
    b[13] = static_cast<uint8_t>(id);
    return b;
  }
  static void append_item(Bytes& b, uint8_t tag, const Bytes& value) {
    b.push_back(tag);
    b.push_back(static_cast<uint8_t>(value.size()));
    b.insert(b.end(), value.begin(), value.end());
  }
  static Bytes two16(uint16_t a, uint16_t b) {
    Bytes v = be16(a);
    Bytes w = be16(b);
    v.insert(v.end(), w.begin(), w.end());
    return v;
  }
  Bytes data_msg(uint16_t index, uint16_t id, uint16_t seq, const Bytes& payload) {
    Bytes b = envelope(index, MSG_TUNNEL_DATA, id);
    Bytes fields = two16(seq, 0);
    Bytes len = be16(static_cast<uint16_t>(payload.size()));
    b.insert(b.end(), fields.begin(), fields.end());
    b.insert(b.end(), len.begin(), len.end());
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
  }
  Bytes open_msg(uint16_t index, uint16_t id, uint16_t flags, uint16_t service_number) {
    Bytes b = envelope(index, MSG_TUNNEL_OPEN, id);
    append_item(b, ITEM_TUNNEL_PARAMS, two16(flags, service_number));
    b.insert(b.end(), {0, 0});
    return b;
  }
  Bytes status_msg(uint16_t index, uint16_t id, uint16_t code, uint16_t result,
                   std::optional<Bytes> extra = std::nullopt, uint8_t extra_tag = ITEM_ACK) {
    Bytes b = envelope(index, MSG_TUNNEL_STATUS, id);
    append_item(b, ITEM_STATUS, two16(code, result));
    if (extra) append_item(b, extra_tag, *extra);
    b.insert(b.end(), {0, 0});
    return b;
  }
  Bytes ack_msg(uint16_t index, uint16_t id, uint16_t k) {
    return status_msg(index, id, TUNNEL_STATUS_ACK, 0, two16(k, k));
  }
  Bytes close_msg(uint16_t index, uint16_t id) { return envelope(index, MSG_TUNNEL_CLOSE, id); }

  // Hands a datagram to the session layer, as the service link would.
  void deliver(Bytes b) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(kLoopback);
    from.sin_port = htons(peer.port());
    b.reserve(1600);
    session_receive(session_find_by_spi(b.data()), b.data(), static_cast<int>(b.size()), from);
  }

  // Ticks of fake time, each followed by the tunnel timer work.
  void run(int ticks) {
    for (int i = 0; i < ticks; ++i) {
      clock_fake_advance(100000);
      tunnel_tick();
    }
  }

  // A responder tunnel opened by the peer with this id; its key.
  TunnelKey accept_tunnel(uint16_t index, uint16_t id, uint16_t flags = TUNNEL_RELIABLE) {
    if (tunnel_layer().services == nullptr) {
      EXPECT_EQ(tunnel_register_service(kService, record_accept), 0);
    }
    deliver(open_msg(index, id, flags, kService));
    sent(index);
    return tunnel_key(index, id);
  }
  // An initiator tunnel that the peer has accepted; its key.
  TunnelKey open_tunnel(uint16_t index, uint16_t flags = TUNNEL_RELIABLE) {
    TunnelKey key = tunnel_open(index, flags, kService, nullptr, 0, record_tunnel_event);
    EXPECT_NE(key, 0u);
    deliver(status_msg(index, tunnel_key_id(key), TUNNEL_STATUS_OPEN, 0));
    sent(index);
    tunnel_user().events.clear();
    return key;
  }
  Tunnel& tunnel(TunnelKey key) {
    Tunnel* t = tunnel_find_key(key);
    EXPECT_NE(t, nullptr);
    return *t;
  }

  FakeService peer;
};

}  // namespace svc_test
