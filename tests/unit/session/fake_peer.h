// A stand-in for the far end of a peer session, and the fixture that runs
// the session layer against it and against the fake service on 127.0.0.1.
//
// The fake peer owns two UDP sockets on 127.0.0.1, its "local" and its
// "public" address. It opens what the layer sends with its own use of the
// cipher primitives (XXTEA, per-packet RC4) and its own item reader, and
// answers with datagrams it builds itself, so a mistake in the layer's
// envelope cannot hide behind the same mistake here. The fixture logs the
// link in under a chosen NAT type, runs the layer on the fake clock (one
// step = one tick) and records the session events.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "crypto/rc4.h"
#include "daemon/dispatch.h"
#include "service/fake_service.h"
#include "session/session.h"
#include "tunnel/tunnel.h"

namespace session_test {

// Parameterised cases print as their name, never as raw bytes: the case
// tables of each test file live in this same unnamed namespace.
namespace {
template <typename T>
  requires requires(const T& t) { t.name; }
void PrintTo(const T& c, std::ostream* os) {
  *os << tavrin_test::case_label(c.name);
}
}  // namespace

using svc_test::Bytes;
using svc_test::Items;
using svc_test::Received;
using svc_test::TestMessage;
using svc_test::be16;
using svc_test::kLoopback;

// A UDP socket on 127.0.0.1 (port 0: any free port).
class PeerSocket {
 public:
  explicit PeerSocket(uint16_t port = 0) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(kLoopback);
    addr.sin_port = htons(port);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~PeerSocket() {
    if (fd_ >= 0) close(fd_);
  }
  PeerSocket(const PeerSocket&) = delete;
  PeerSocket& operator=(const PeerSocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  uint16_t port() const { return port_; }

  bool receive(Bytes& out, int wait_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return false;
    out.assign(1600, 0);
    ssize_t n = recv(fd_, out.data(), out.size(), 0);
    if (n < 0) return false;
    out.resize(static_cast<size_t>(n));
    return true;
  }
  std::vector<Bytes> drain(int wait_ms = 30) {
    std::vector<Bytes> all;
    Bytes b;
    while (receive(b, wait_ms)) {
      all.push_back(b);
      wait_ms = 5;
    }
    return all;
  }
  void send_to(const Bytes& datagram, uint16_t port) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(kLoopback);
    to.sin_port = htons(port);
    sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to),
           sizeof(to));
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

inline uint16_t rd16(const Bytes& b, size_t at) {
  return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

// The value of the first item with the tag, or an empty optional-like flag.
inline bool find_item(const Items& items, uint8_t tag, Bytes& value) {
  for (const auto& item : items) {
    if (item.first == tag) {
      value = item.second;
      return true;
    }
  }
  return false;
}

// One opened (deciphered) session datagram.
struct PeerDatagram {
  Bytes bytes;
  uint16_t type() const { return rd16(bytes, 8); }
  uint16_t destination() const { return rd16(bytes, 10); }
  Items items() const { return svc_test::parse_items(bytes.data() + 12, bytes.size() - 12); }
  Bytes item(uint8_t tag) const {
    Bytes v;
    find_item(items(), tag, v);
    return v;
  }
};

// The far end's view of the session: its token, its cipher and its index.
struct PeerKeys {
  std::array<uint8_t, 20> token{};
  uint16_t mode = 0;
  Bytes key() const { return Bytes(token.begin(), token.begin() + 16); }
  Bytes spi() const { return Bytes(token.begin() + 16, token.end()); }

  // Deciphers bytes 4 onward in place; false when the SPI is not ours or the
  // cipher refuses the length.
  bool open(Bytes& d) const {
    if (d.size() < 12 || !std::equal(token.begin() + 16, token.end(), d.begin())) return false;
    int n = static_cast<int>(d.size() - 4);
    switch (mode) {
      case 0: return true;
      case 1: return xxtea_decrypt(d.data() + 4, n, token.data()) > 0;
      case 2: {
        Rc4State st;
        rc4_init(st, token.data(), 16);
        rc4_packet_decrypt(st, d.data() + 4, d.data() + 4, static_cast<size_t>(n));
        return true;
      }
      default: return false;
    }
  }
  // Puts our SPI and a sequence in front and enciphers bytes 4 onward.
  // Without a sequence it takes the next of its own rising count, as a real
  // peer numbers every datagram it sends; a replay names an old one.
  Bytes seal(const Bytes& plain) const { return seal(plain, next_sequence()); }
  uint32_t next_sequence() const {
    last_sequence += 777;
    return last_sequence;
  }
  mutable uint32_t last_sequence = 0;
  Bytes seal(const Bytes& plain, uint32_t sequence) const {
    Bytes d = plain;
    std::copy(token.begin() + 16, token.end(), d.begin());
    for (int i = 0; i < 4; ++i) d[4 + i] = static_cast<uint8_t>(sequence >> (8 * i));
    int n = static_cast<int>(d.size() - 4);
    if (mode == 1) {
      size_t rounded = n < 8 ? 8 : (static_cast<size_t>(n) + 3) / 4 * 4;
      d.resize(4 + rounded, 0);
      int got = xxtea_encrypt(d.data() + 4, n, token.data());
      d.resize(4 + static_cast<size_t>(got));
    } else if (mode == 2) {
      Rc4State st;
      rc4_init(st, token.data(), 16);
      rc4_packet_encrypt(st, d.data() + 4, d.data() + 4, static_cast<size_t>(n));
    }
    return d;
  }
};

// Session datagram body builder: header (type, destination) and items.
inline TestMessage peer_message(uint16_t type, uint16_t destination) {
  return TestMessage(type, destination);
}

struct SessionEvent {
  int code;
  Bytes uid;
  bool has_text;
  std::string text;
  Bytes data;  // event 8: the 12 counter bytes; event 11: the token
  uint16_t index;
};

struct SessionEventLog {
  std::vector<SessionEvent> events;
  int answer_10 = 0;
  std::vector<int> codes(bool without_log = true) const {
    std::vector<int> out;
    for (const auto& e : events)
      if (!without_log || e.code != SESSION_EV_LOG) out.push_back(e.code);
    return out;
  }
  std::vector<SessionEvent> of(int code) const {
    std::vector<SessionEvent> out;
    for (const auto& e : events)
      if (e.code == code) out.push_back(e);
    return out;
  }
};

inline SessionEventLog& session_events() {
  static SessionEventLog log;
  return log;
}

inline int record_session_event(int code, const uint8_t* uid, const void* text, uint16_t index) {
  SessionEvent e{code, {}, text != nullptr, {}, {}, index};
  if (uid != nullptr) e.uid.assign(uid, uid + 8);
  if (text != nullptr) {
    const auto* bytes = static_cast<const uint8_t*>(text);
    if (code == SESSION_EV_COUNTERS) {
      e.data.assign(bytes, bytes + 12);
    } else if (code == SESSION_EV_DUPLICATE) {
      e.data.assign(bytes, bytes + 20);
    } else {
      e.text = static_cast<const char*>(text);
    }
  }
  session_events().events.push_back(e);
  return code == SESSION_EV_REQUEST ? session_events().answer_10 : 0;
}

constexpr uint16_t kPublicPort = 40000;  // the link's public port as the fake service reports it

class SessionTest : public svc_test::LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    session_reset_for_tests();
    tunnel_reset_for_tests();
    session_events() = SessionEventLog{};
    session_init(record_session_event);
    config.max_depth = 5;
    config.mapped_port = 0;
    for (size_t i = 0; i < 20; ++i) keys.token[i] = static_cast<uint8_t>(0xA0 + i);
  }
  void TearDown() override {
    session_reset_for_tests();
    tunnel_reset_for_tests();
    LinkTest::TearDown();
  }

  // Logs the link in so that it selects the NAT type (3, 2 or 9). The
  // service key is kept in service_key.
  void log_in_nat(uint16_t nat, uint16_t session_limit = 0) {
    ASSERT_EQ(stack_start(&config, svc_test::record_event), 1);
    Received r;
    ASSERT_GT(step_until_sent(r, 5), 0);
    ASSERT_EQ(r.type(), MSG_AUTH_REQUEST);
    uint16_t local = svc_local_address().port;
    std::vector<uint16_t> ports;
    if (nat == 3) ports = {kPublicPort};
    if (nat == 2) ports = {static_cast<uint16_t>(kPublicPort - 2), kPublicPort};
    if (nat == 9) ports = {local, local};
    for (uint16_t port : ports) {
      service.send_to_link(TestMessage(MSG_AUTH_CHALLENGE)
                               .item(ITEM_ADDRESS, svc_test::address(kLoopback, port))
                               .item(ITEM_CHALLENGE, challenge)
                               .plain());
      take();
    }
    ASSERT_EQ(svc_nat_type(), nat);
    ASSERT_GT(step_until_sent(r, 2), 0);
    service_key = key_for(secret_bytes(), challenge);
    ASSERT_TRUE(r.open(service_key));
    ASSERT_EQ(r.type(), MSG_IDENTIFY);
    TestMessage accepted(MSG_STATUS);
    accepted.item(ITEM_STATUS, {0, 3, 0, 0});
    if (session_limit != 0) accepted.item(ITEM_MAX_SESSIONS, be16(session_limit));
    service.send_to_link(accepted.enciphered(service_key));
    take();
    ASSERT_EQ(svc_state(), 5);
    service.drain();
  }

  // The grant's items as the service would send them for our fake peer.
  TestMessage grant(uint16_t mode) const {
    TestMessage m(MSG_SESSION_GRANT);
    m.item(ITEM_SESSION_TOKEN, Bytes(keys.token.begin(), keys.token.end()))
        .item(ITEM_PEER_UID, peer_uid)
        .item(ITEM_LOCAL_ADDRESS, svc_test::address(kLoopback, peer_local.port()))
        .item(ITEM_ADDRESS, svc_test::address(kLoopback, peer_public.port()))
        .item(ITEM_CIPHER, be16(mode));
    return m;
  }
  // Hands a grant body straight to the layer.
  int16_t give_grant(const TestMessage& m) {
    Bytes body = m.plain();
    return session_on_grant(body.data() + 12, static_cast<int>(body.size() - 12));
  }
  // Grants through the fake service (enciphered under the service key) and
  // returns the new session.
  Session* grant_via_service(uint16_t mode) {
    keys.mode = mode;
    service.send_to_link(grant(mode).enciphered(service_key));
    take();
    return session_find_by_token(keys.token.data());
  }

  // One tick of time, every datagram waiting routed, then the session timer.
  void pass(int ticks = 1) {
    for (int i = 0; i < ticks; ++i) {
      clock_fake_advance(100000);
      route_waiting(0);
      session_tick();
    }
  }
  // Routes what waits on the service socket; waits up to wait_ms for the first.
  int route_waiting(int wait_ms = 50) {
    int handled = 0;
    for (int i = 0; i < 200 && svc_socket() != 0; ++i) {
      pollfd p{svc_socket(), POLLIN, 0};
      if (poll(&p, 1, i == 0 ? wait_ms : 5) <= 0) break;
      handled += endpoint_receive();
    }
    return handled;
  }

  // Everything a peer socket got, opened with the peer's keys.
  std::vector<PeerDatagram> opened(PeerSocket& sock, int wait_ms = 30) {
    std::vector<PeerDatagram> out;
    for (Bytes& b : sock.drain(wait_ms)) {
      EXPECT_TRUE(keys.open(b)) << "a datagram the peer cannot open";
      out.push_back({b});
    }
    return out;
  }
  // Sends a message from one of the peer's sockets to the link, sealed.
  void peer_send(PeerSocket& from, const TestMessage& m) {
    from.send_to(keys.seal(m.plain()), svc_local_address().port);
  }

  // The service messages (opened with the service key) that the link sent.
  std::vector<Received> service_messages(int wait_ms = 30) {
    std::vector<Received> out;
    Received r;
    while (service.receive(r, wait_ms)) {
      EXPECT_TRUE(r.open(service_key));
      out.push_back(r);
      wait_ms = 5;
    }
    return out;
  }

  // Brings a session granted under mode to the connected state: the peer
  // answers the first hello it gets on its public address.
  Session* connected_session(uint16_t mode, uint16_t peer_index = 0x0203) {
    Session* s = grant_via_service(mode);
    if (s == nullptr) return nullptr;
    pass();
    opened(peer_local);
    opened(peer_public);
    peer_send(peer_public, peer_message(MSG_STATUS, s->index).item(ITEM_STATUS, {0, 32, 0, 0}));
    route_waiting();
    s->peer_index = peer_index;
    service_messages();
    return s;
  }

  PeerSocket peer_local;
  PeerSocket peer_public;
  PeerKeys keys;
  Bytes peer_uid = {0xC0, 1, 2, 3, 4, 5, 6, 7};
  Bytes service_key;
};

}  // namespace session_test
