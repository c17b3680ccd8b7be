// The relay fallback of a session: the offer a grant may carry, the bind at
// the relay when the direct paths have not answered soon enough, the relay's
// answers, the direct tries of a session that the relay carries, and the
// leave when the session ends. docs/relay.md describes the exchange.
//
// The relay forwards the session's datagrams as they are: it never holds
// the key, so everything that passes through it is enciphered as on a
// direct path, and a datagram it forwards is taken like any other. What it
// says itself (MSG_RELAY_BOUND) is taken only from its own address and only
// for a session that sent it a bind; the credential is the service's and is
// handed on unread. Before the relay binds a side it asks the address the
// bind came from to prove that it receives there: its answer carries a
// cookie, which every later bind of the session echoes. Nothing here is sent to the relay before the session
// has waited kRelayDelay ticks, so a pair that connects directly at once
// never touches a relay.
#include <arpa/inet.h>

#include <cstring>

#include "base/clock.h"
#include "endpoint/endpoint.h"
#include "pool/pool.h"
#include "session/session_layer.h"
#include "wire/items.h"
#include "wire/span.h"

namespace {

uint16_t since(uint16_t then) { return static_cast<uint16_t>(now_ticks() - then); }

// Sends a plain control message for the session to its relay: the header
// with destination 0xFFFE, then the items the writer gets.
template <typename Items>
void send_to_relay(const Session& s, uint16_t type, Items items) {
  uint8_t* buf = session_message_start(type, HELLO_PUBLIC);
  if (buf == nullptr) return;
  WireWriter w(buf, kSessionBufferSize, kHeaderSize);
  items(w);
  w.end_items();
  if (w.ok()) endpoint_send_to(buf, static_cast<int>(w.length()), s.relay_addr.ip, s.relay_addr.port);
  pool_free(buf);
}

void send_bind(Session& s) {
  send_to_relay(s, MSG_RELAY_BIND, [&s](WireWriter& w) {
    w.item(ITEM_RELAY_CREDENTIAL, s.relay_credential, s.relay_credential_length);
    if (s.relay_cookie_length != 0) w.item(ITEM_RELAY_COOKIE, s.relay_cookie, s.relay_cookie_length);
  });
  s.relay_last = now_ticks();
  if (s.relay_state == RELAY_OFFERED) s.relay_state = RELAY_BINDING;
}

// One direct hello burst (local, public, sweep) of a session on the relay
// path. The keepalive timer of the relay path is not touched by it.
void try_direct(Session& s) {
  const uint16_t last_send = s.last_send;
  session_send_hello(s);
  s.last_send = last_send;
  s.direct_last = now_ticks();
  if (s.direct_tries < kDirectBurstsFast) s.direct_tries++;
}

}  // namespace

void session_relay_offer(Session& s, const uint8_t* items, int length) {
  uint8_t value[kRelayAddressLength + kRelayCredentialMax];
  const int n = wire_item_find(items, length, ITEM_RELAY, value, sizeof(value));
  // An offer needs an address, a port and at least one credential byte; a
  // longer or shorter item is no offer, and the session goes on without.
  if (n <= kRelayAddressLength) return;
  WireReader r(value, static_cast<size_t>(n));
  r.bytes(&s.relay_addr.ip, 4);
  s.relay_addr.port = r.be16();
  if (s.relay_addr.ip == 0 || s.relay_addr.port == 0) {
    s.relay_addr = PeerAddress{};
    return;
  }
  s.relay_credential_length = static_cast<uint8_t>(n - kRelayAddressLength);
  r.bytes(s.relay_credential, s.relay_credential_length);
  s.relay_state = RELAY_OFFERED;
}

bool session_relayed(const Session& s, const sockaddr_in& from) {
  return s.relay_state >= RELAY_BINDING && from.sin_addr.s_addr == s.relay_addr.ip &&
         ntohs(from.sin_port) == s.relay_addr.port;
}

void session_relay_step(Session& s) {
  if (s.relay_state == RELAY_NONE) return;
  if (s.state == SESSION_CONNECTING) {
    switch (s.relay_state) {
      case RELAY_OFFERED:
        if (since(s.granted_at) > kRelayDelay) send_bind(s);
        break;
      case RELAY_BINDING:
        if (since(s.relay_last) > kRelayBindInterval) send_bind(s);
        break;
      case RELAY_WAITING:
        // The relay says "paired" once the peer binds; should that be lost,
        // the bind again brings it.
        if (since(s.relay_last) > kHelloInterval) send_bind(s);
        break;
      default:
        break;
    }
    return;
  }
  if (s.path != PATH_RELAY) return;
  const uint16_t period = s.direct_tries < kDirectBurstsFast ? kHelloInterval : kDirectSlowInterval;
  if (since(s.direct_last) > period) try_direct(s);
}

void session_on_relay_bound(const uint8_t* datagram, int length, const sockaddr_in& from) {
  WireReader r = WireReader::over(datagram, length);
  if (!r.seek(kHeaderSize)) return;
  const uint8_t* body = r.here();
  const int body_length = static_cast<int>(r.remaining());
  Session* s = session_of_spi_item(body, body_length);
  if (s == nullptr || !session_relayed(*s, from)) return;
  uint8_t status[kRelayStatusLength];
  if (wire_item_find(body, body_length, ITEM_STATUS, status, sizeof(status)) != kRelayStatusLength) {
    return;
  }
  WireReader v(status, sizeof(status));
  const uint16_t code = v.be16();
  if (code == RELAY_STATUS_PROVE) {
    // The relay binds a side only from an address that shows it receives
    // there: the bind goes again at once with the cookie it sent here. The
    // same cookie again brings no extra bind (the timer repeats it).
    uint8_t cookie[kRelayCookieMax];
    const int n = wire_item_find(body, body_length, ITEM_RELAY_COOKIE, cookie, sizeof(cookie));
    // A relay started again since asks once more, with a cookie of its own.
    if (n <= 0 || (s->relay_state != RELAY_BINDING && s->relay_state != RELAY_WAITING)) return;
    if (n == s->relay_cookie_length && std::memcmp(cookie, s->relay_cookie, static_cast<size_t>(n)) == 0) {
      return;
    }
    std::memcpy(s->relay_cookie, cookie, static_cast<size_t>(n));
    s->relay_cookie_length = static_cast<uint8_t>(n);
    s->relay_state = RELAY_BINDING;
    send_bind(*s);
  } else if (code == RELAY_STATUS_WAITING) {
    if (s->relay_state == RELAY_BINDING) s->relay_state = RELAY_WAITING;
  } else if (code == RELAY_STATUS_PAIRED && s->relay_state != RELAY_PAIRED) {
    s->relay_state = RELAY_PAIRED;
    // The first hello through the relay goes at once, not with the next
    // burst: this is the moment the fallback waited for.
    if (s->state == SESSION_CONNECTING) {
      uint8_t* buf = session_message_start(MSG_HELLO, HELLO_PUBLIC);
      if (buf == nullptr) return;
      const int hello = session_hello_items(*s, buf);
      if (hello > 0) session_send_hello_copy(*s, buf, hello, HELLO_PUBLIC, PATH_RELAY);
      pool_free(buf);
    }
  }
}

void session_relay_leave(Session& s) {
  if (s.relay_state < RELAY_BINDING) return;
  send_to_relay(s, MSG_RELAY_LEAVE,
                [&s](WireWriter& w) { w.item(ITEM_SESSION_TOKEN, session_spi(s), 4); });
}

void session_take_path(Session& s, uint8_t path) {
  if (s.path == path) return;
  s.path = path;
  if (s.state == SESSION_CONNECTED) session_raise(SESSION_EV_PATH, s.peer_uid, nullptr, s.index);
}
