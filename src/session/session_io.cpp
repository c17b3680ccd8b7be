// The session datagram envelope: building, enciphering and sending, and the
// way in for deciphered session datagrams.
//
// Every message goes out on the service socket with the session's SPI in
// bytes 0-3 and the next link sequence in bytes 4-7; bytes 4 onward are
// enciphered in place, so a sent buffer stays enciphered. Only the first
// copy of a datagram counts towards the bytes-sent total, never a sweep copy.
// On the way in nothing is allocated and nothing changes until the datagram
// has proven itself: a plaintext datagram may only carry a predicted port
// relayed by the service (from the service's address), and an enciphered
// one may only touch the session whose SPI it bears. A proven datagram with
// the newest sequence of the peer moves the session to its source
// (session_follow.cpp) before it is acted on. The relay path sends
// to the relay the grant offered; what the relay forwards is the peer's own
// datagram, taken like any other.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "pool/pool.h"
#include "endpoint/endpoint.h"
#include "service/service.h"
#include "session/session_layer.h"
#include "wire/items.h"
#include "wire/span.h"

namespace {

bool send_to(const uint8_t* buf, int length, uint32_t ip, uint16_t port) {
  return endpoint_send_to(buf, length, ip, port) >= 0;
}

// The session connects: its own hello was answered with status (32, 0).
void session_connects(Session& s) {
  s.retries = 0;
  s.state = SESSION_CONNECTED;
  s.interval = kConnectedInterval;
  s.start_time = now_seconds();
  uint8_t peer[8];
  std::memcpy(peer, s.peer_uid, sizeof(peer));
  session_raise(SESSION_EV_CONNECTED, peer, s.requester, s.index);
  svc_send_session_notice(peer, true);
  svc_send_session_notice(peer, true);
}

// The (code, sub-code) of a status message, when it has a 4-byte ITEM_STATUS.
std::optional<std::pair<uint16_t, uint16_t>> status_item(const uint8_t* body, int body_length) {
  uint8_t status[4];
  if (wire_item_find(body, body_length, ITEM_STATUS, status, sizeof(status)) != 4) return std::nullopt;
  WireReader r(status, sizeof(status));
  const uint16_t code = r.be16();
  const uint16_t sub_code = r.be16();
  return std::make_pair(code, sub_code);
}

// Keepalives and closes name their sender by its 8-byte UID.
bool names_a_uid(const uint8_t* body, int body_length) {
  uint8_t uid[kUidSize];
  return wire_item_find(body, body_length, ITEM_UID, uid, sizeof(uid)) == kUidSize;
}

// A proven message from the peer: it is alive.
// After a silence long enough to have been reported (session_silent), the
// tunnels send again at once what waits for an answer: their timers have
// backed off meanwhile.
void heard(Session& s) {
  const bool back = s.silence_told != 0;
  s.retries = 0;
  s.last_heard = now_seconds();
  s.unanswered_set = 0;
  s.silence_told = 0;
  if (back) session_moved(s);
}

// What a proven datagram did to the session: whether its sequence was the
// newest yet, and whether that moved the session's peer address.
struct Proof {
  bool newest;
  bool moved;
};

// Takes the sequence of a datagram that has just proven itself and lets the
// newest one move the session (session_follow.cpp), before it is acted on.
Proof prove(Session& s, const uint8_t* datagram, int length, const sockaddr_in& from) {
  const bool newest = session_take_sequence(s, datagram, length);
  return Proof{newest, session_follow(s, from, newest)};
}

// After a move, once the datagram has been acted on: the tunnels send again
// what waits for an answer, when the session is still there.
void after(const Proof& proof, Session* s, uint16_t index) {
  if (proof.moved && session_find_by_index(index) == s) session_moved(*s);
}

// An answer (32, 0) to one of our hellos: it connects a connecting session
// on the path it came by, and moves a session on the relay path to the
// direct path that answered (the peer's local address, else its public one
// as the answer came from it), when it is the newest datagram of the peer
// (a replayed answer moves nothing).
void on_hello_answer(Session& s, const sockaddr_in& from, bool newest) {
  const bool relayed = session_relayed(s, from);
  if (s.state == SESSION_CONNECTING) {
    if (relayed) {
      s.path = PATH_RELAY;
      // The direct tries go on from the last hello burst, at its period.
      s.direct_last = s.last_send;
    }
    session_connects(s);
    return;
  }
  if (s.path != PATH_RELAY || relayed || !newest) return;
  const uint16_t port = ntohs(from.sin_port);
  if (from.sin_addr.s_addr == s.local_addr.ip && port == s.local_addr.port) {
    session_take_path(s, PATH_LOCAL);
    return;
  }
  s.public_addr.ip = from.sin_addr.s_addr;
  s.public_addr.port = port;
  session_take_path(s, PATH_PUBLIC);
}

void on_status(Session& s, uint16_t code, uint16_t sub_code, const sockaddr_in& from,
               bool newest) {
  if (code == STATUS_KEEPALIVE) {
    s.retries = 0;
    s.interval = kConnectedInterval;
  } else if (code == STATUS_HELLO && sub_code == 0) {
    on_hello_answer(s, from, newest);
  }
}

}  // namespace

void session_header(uint8_t* buf, uint16_t type, uint16_t destination) {
  WireWriter w(buf, kHeaderSize);
  w.zeros(kTypeOffset);
  w.be16(type);
  w.be16(destination);
}

uint8_t* session_message_start(uint16_t type, uint16_t destination) {
  auto* buf = static_cast<uint8_t*>(pool_alloc(kSessionPoolTag, __LINE__, kSessionBufferSize));
  if (buf == nullptr) return nullptr;
  session_header(buf, type, destination);
  return buf;
}

int16_t session_send(Session& session, uint8_t* buf, int length) {
  // Shorter than a header or longer than a message buffer is no datagram.
  if (buf == nullptr || length < kHeaderSize || length > kSessionBufferSize) return -1;
  const PeerAddress& to = session.path == PATH_LOCAL   ? session.local_addr
                          : session.path == PATH_RELAY ? session.relay_addr
                                                       : session.public_addr;

  const uint16_t type = WireReader::over(buf, length).be16_at(kTypeOffset);
  // The SPI, then the sequence number least significant byte first.
  uint32_t seq = endpoint_next_sequence();
  WireWriter header(buf, static_cast<size_t>(length));
  header.bytes(session_spi(session), 4);
  for (int i = 0; i < 4; ++i) header.u8(static_cast<uint8_t>(seq >> (8 * i)));
  // XXTEA rounds the length up to a multiple of 4: the bytes it takes past
  // the message are zero, never what an earlier user left in the block.
  const int pad = kSessionBufferSize - length < 4 ? kSessionBufferSize - length : 4;
  WireWriter padding(buf, kSessionBufferSize, static_cast<size_t>(length));
  padding.zeros(static_cast<size_t>(pad));
  int n = cipher_encrypt(session.cipher, buf + kSequenceOffset, length - kSequenceOffset);
  int total = n + kSequenceOffset;

  if (!send_to(buf, total, to.ip, to.port)) return static_cast<int16_t>(total);
  session_layer().bytes_sent += static_cast<uint32_t>(total);
  session_sent(session, type);

  if (session.sweep_on != 0 && session.path == PATH_SWEEP) {
    for (uint16_t copy = 0; copy < kSweepCopies; ++copy) {
      uint16_t port = session.sweep_port;
      session.sweep_port = static_cast<uint16_t>(session.sweep_port + 1);
      if (!send_to(buf, total, session.public_addr.ip, port)) break;
    }
  }
  return static_cast<int16_t>(total);
}

bool session_length_fits(const Session& session, int received, int expected) {
  if (session.cipher.mode != CipherMode::CIPHER_XXTEA) return received == expected;
  int body = expected - 4;
  if (body < 8) body = 8;
  body = (body + 3) & ~3;
  return received == body + 4;
}

int16_t session_send_status(Session& session, uint16_t code, uint16_t sub_code) {
  uint8_t* buf = session_message_start(MSG_STATUS, session.peer_index);
  if (buf == nullptr) return -1;
  uint8_t value[4];
  WireWriter v(value, sizeof(value));
  v.be16(code);
  v.be16(sub_code);
  WireWriter w(buf, kSessionBufferSize, kHeaderSize);
  w.item(ITEM_STATUS, value, 4);
  w.end_items();
  int16_t result = session_send(session, buf, (w.ok() ? w.length() : 0));
  pool_free(buf);
  return result;
}

int16_t session_send_status_on(Session& session, uint8_t path, uint16_t code, uint16_t sub_code) {
  const uint8_t kept = session.path;
  session.path = path;
  const int16_t result = session_send_status(session, code, sub_code);
  session.path = kept;
  return result;
}

int16_t session_send_control(Session& session, uint16_t type) {
  int16_t result = -1;
  uint8_t* buf = session_message_start(type, session.peer_index);
  if (buf != nullptr) {
    WireWriter w(buf, kSessionBufferSize, kHeaderSize);
    w.item(ITEM_UID, svc_uid(), kUidSize);
    w.end_items();
    result = session_send(session, buf, (w.ok() ? w.length() : 0));
    pool_free(buf);
  }
  session.last_send = now_ticks();
  return result;
}

void session_wake_all() {
  for (Session* s = session_layer().table; s != nullptr; s = s->next) {
    session_send_control(*s, MSG_KEEPALIVE);
  }
}

Session* session_decipher(uint8_t* datagram, int length) {
  if (datagram == nullptr || length < kHeaderSize) return nullptr;
  Session* session = session_find_by_spi(datagram);
  if (session == nullptr) return nullptr;
  if (cipher_decrypt(session->cipher, datagram + kSequenceOffset, length - kSequenceOffset) == 0) {
    return nullptr;
  }
  return session;
}

int session_receive(Session* owner, uint8_t* datagram, int length, const sockaddr_in& from) {
  WireReader r = WireReader::over(datagram, length);
  const uint16_t type = r.be16_at(kTypeOffset);
  const uint16_t destination = r.be16_at(kChannelOffset);
  if (!r.seek(kHeaderSize)) return 0;
  static constexpr uint8_t kPlain[4] = {0, 0, 0, 0};

  // In the clear only the predicted port travels, and only as the service
  // relays it: from the service's own address; and a relay's answer to a
  // bind, from that relay's address (session_on_relay_bound checks it).
  // Anything else unenciphered, or from elsewhere, could come from anyone
  // on the path.
  if (std::memcmp(datagram, kPlain, 4) == 0) {
    if (type == MSG_PREDICTED_PORT && svc_from_server(from)) {
      session_on_predicted_port(datagram, length);
    } else if (type == MSG_RELAY_BOUND && destination == HELLO_PUBLIC) {
      session_on_relay_bound(datagram, length, from);
    }
    return 0;
  }

  // A datagram deciphered under one session's key speaks for that session
  // only: the peer of another session cannot reach this one by its index.
  Session* s = nullptr;
  if (destination != HELLO_LOCAL && destination != HELLO_PUBLIC && owner != nullptr &&
      owner->index == destination) {
    s = owner;
  }

  const uint8_t* body = r.here();
  const int body_length = static_cast<int>(r.remaining());
  switch (type) {
    case MSG_HELLO:
      session_on_hello(datagram, length, from);
      return 0;
    case MSG_PREDICTED_PORT:
      session_on_predicted_port(datagram, length);
      return 0;
    default:
      break;
  }
  if (s == nullptr) return 0;

  // The peer counts as heard only once the datagram has proven to be a
  // well-formed message of a known type; until then nothing of the session
  // changes, so garbage under a known SPI cannot keep a dead session alive.
  // A proven datagram that is the newest of the peer moves the session to
  // where it came from before it is acted on, so the answer goes there.
  switch (type) {
    case MSG_STATUS: {
      const auto status = status_item(body, body_length);
      if (!status.has_value()) return 0;
      const Proof proof = prove(*s, datagram, length, from);
      heard(*s);
      on_status(*s, status->first, status->second, from, proof.newest);
      after(proof, s, destination);
      return 0;
    }
    case MSG_KEEPALIVE:
    case MSG_CLOSE: {
      if (!names_a_uid(body, body_length)) return 0;
      const Proof proof = prove(*s, datagram, length, from);
      heard(*s);
      if (type == MSG_KEEPALIVE) {
        session_send_status(*s, STATUS_KEEPALIVE, 0);
        after(proof, s, destination);
      } else {
        session_close(s->index);
      }
      return 0;
    }
    case MSG_TUNNEL_OPEN:
    case MSG_TUNNEL_CLOSE:
    case MSG_TUNNEL_DATA:
    case MSG_TUNNEL_STATUS: {
      // The tunnel layer checks the message first (reading and changing
      // nothing), so that a proven one can move the session before the
      // tunnel acts on it and answers; the session is counted as heard
      // afterwards when it was well formed (and still there: a tunnel's
      // user may have ended it meanwhile).
      const SessionPayloadHooks& hooks = session_layer().payload;
      if (hooks.on_message == nullptr) return 0;
      Proof proof{false, false};
      const bool checked = hooks.well_formed != nullptr;
      if (checked) {
        if (!hooks.well_formed(hooks.context, *s, type, datagram, length)) return 0;
        proof = prove(*s, datagram, length, from);
      }
      const bool valid = hooks.on_message(hooks.context, *s, type, datagram, length);
      if (session_find_by_index(destination) != s) return 0;
      if (!valid) return 0;
      heard(*s);
      if (!checked) proof = prove(*s, datagram, length, from);
      after(proof, s, destination);
      return 0;
    }
    default:
      return 0;
  }
}
