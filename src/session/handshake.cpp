// How a session comes to be and how the two peers find each other: the
// connect request, the grant, the hello bursts and their answers, and the
// predicted port that the peers pass through the service.
//
// A grant is read item by item with exact lengths; an item of another
// length counts as missing. Nothing of a new session is visible before it
// is complete: the record enters the table only after the daemon accepted it
// and its cipher is keyed. A hello must name its session by the full token
// and come enciphered under that session; it never resets the retry count
// and never connects a session by itself; only the peer's answer to our own
// hello does. Only a hello that is the newest datagram of the peer (by its
// link sequence) moves an address or the path, so a replayed one moves
// nothing. A hello through the session's relay moves no address, and a
// session on the relay path moves off it only when a hello of its own is
// answered directly (one that got in from the peer proves nothing of the
// way back). Known limit: the predicted port travels in the clear (the
// service relays it) and is taken only from the service's address, so only
// someone on the path who forges that address can steer where hellos are
// swept, and nothing more.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdio>

#include <cstring>

#include "base/clock.h"
#include "pool/pool.h"
#include "service/service.h"
#include "session/session_layer.h"
#include "wire/span.h"
#include "wire/items.h"

namespace {

// A 2-byte big-endian item, or 0 when it is missing or of another length.
uint16_t item_u16(const uint8_t* items, int length, uint8_t tag) {
  uint8_t value[2];
  if (wire_item_find(items, length, tag, value, sizeof(value)) != 2) return 0;
  WireReader r(value, sizeof(value));
  return r.be16();
}

// A 6-byte address item into address; left zero when missing.
void item_address(const uint8_t* items, int length, uint8_t tag, PeerAddress& address) {
  uint8_t value[6];
  if (wire_item_find(items, length, tag, value, sizeof(value)) != 6) return;
  WireReader r(value, sizeof(value));
  r.bytes(&address.ip, 4);
  address.port = r.be16();
}

// The public port of the service socket as the service last reported it.
uint16_t public_port() { return svc_public_address().port; }

bool mapped_port_differs() {
  uint16_t mapped = session_mapped_port();
  return mapped != 0 && mapped != public_port();
}

// Port prediction for a fresh session (device side only).
void start_prediction(Session& s) {
  uint16_t nat = svc_nat_type();
  if (nat != 2 && nat != 3 && !mapped_port_differs()) return;
  if (!session_device_mode()) return;
  PortProbe* probe = pool_new<PortProbe>(kSessionPoolTag);
  if (probe == nullptr) return;
  s.probe = probe;
  if (nat == 2) {
    probe->state = 1;
    port_probe_step(probe);
    return;
  }
  probe->port = mapped_port_differs() ? session_mapped_port() : public_port();
  session_send_predicted_port(s);
}

}  // namespace

int16_t session_connect(const uint8_t* peer_uid) {
  if (peer_uid == nullptr) return -1;
  uint16_t limit = svc_session_limit();
  if (limit != 0 && session_count() > limit) return -2;
  uint16_t nat = svc_nat_type();
  if (nat == 2) {
    PortProbe& probe = session_layer().global.probe;
    // A probe still waiting holds a socket; a new start would lose it.
    if (probe.socket > 0) close(probe.socket);
    probe.socket = 0;
    probe.state = 1;
    std::memcpy(session_layer().global.target, peer_uid, kUidSize);
    return 1;
  }
  uint16_t predicted = 0;
  if (mapped_port_differs()) {
    predicted = session_mapped_port();
  } else if (nat == 3) {
    predicted = kNatSweepStart;
  }
  return session_send_connect_request(peer_uid, predicted);
}

int16_t session_send_connect_request(const uint8_t* peer_uid, uint16_t predicted_port) {
  if (peer_uid == nullptr) return -1;
  uint8_t* buf = session_message_start(MSG_CONNECT_REQUEST, CHANNEL_SERVICE);
  if (buf == nullptr) return -1;
  WireWriter w(buf, kSessionBufferSize, kHeaderSize);
  w.item(ITEM_UID, svc_uid(), kUidSize);
  w.item(ITEM_PEER_UID, peer_uid, kUidSize);
  w.item_be16(ITEM_CIPHER, session_encryption());
  if (predicted_port != 0) w.item_be16(ITEM_PREDICTED_PORT, predicted_port);
  static constexpr uint8_t kAccountLogin[2] = {0x01, 0x00};
  w.item(ITEM_ACCOUNT_LOGIN, kAccountLogin, 2);
  w.end_items();
  int result = svc_send_enciphered(buf, (w.ok() ? w.length() : 0));
  pool_free(buf);
  return static_cast<int16_t>(result);
}

int16_t session_on_grant(const uint8_t* items, int length) {
  uint8_t token[20];
  if (items == nullptr || length <= 0) return 0;
  if (wire_item_find(items, length, ITEM_SESSION_TOKEN, token, sizeof(token)) != 20) return 0;
  uint8_t peer_uid[kUidSize] = {};
  wire_item_find(items, length, ITEM_PEER_UID, peer_uid, sizeof(peer_uid));

  if (Session* known = session_find_by_token(token); known != nullptr) {
    if (std::memcmp(known->peer_uid, peer_uid, kUidSize) != 0) {
      session_raise(SESSION_EV_DUPLICATE, peer_uid, token, 0);
      return -1;
    }
    if (known->state == SESSION_CONNECTED) {
      // A grant again names where the peer is now (the service sends one
      // when a peer of a live session moved): hellos go there.
      PeerAddress local{};
      PeerAddress pub{};
      item_address(items, length, ITEM_LOCAL_ADDRESS, local);
      item_address(items, length, ITEM_ADDRESS, pub);
      session_greet(*known, local, pub);
      svc_send_session_notice(known->peer_uid, true);
      return -3;
    }
    if (mapped_port_differs() && known->probe != nullptr) session_send_predicted_port(*known);
    return -2;
  }

  // Up to 124 characters of a name of at most 125 bytes; a longer one is
  // ignored and the name stays empty.
  char name[kAccountNameMax + 1] = {};
  uint8_t raw_name[kAccountNameMax];
  int name_length = wire_item_find(items, length, ITEM_ACCOUNT, raw_name, kAccountNameMax);
  if (name_length > 0) {
    int used = name_length < kAccountNameUsed ? name_length : kAccountNameUsed;
    std::memcpy(name, raw_name, static_cast<size_t>(used));
    name[used] = '\0';
  }

  // Every index taken: there is nothing the new session could be called by.
  uint16_t index = session_alloc_index();
  if (index == 0) return -1;

  Session* s = pool_new<Session>(kSessionPoolTag);
  if (s == nullptr) return -1;
  std::memcpy(s->token, token, sizeof(token));
  std::memcpy(s->peer_uid, peer_uid, kUidSize);
  item_address(items, length, ITEM_LOCAL_ADDRESS, s->local_addr);
  item_address(items, length, ITEM_ADDRESS, s->public_addr);
  std::memcpy(s->cipher.key.data(), token, s->cipher.key.size());
  s->cipher.mode = static_cast<CipherMode>(item_u16(items, length, ITEM_CIPHER));
  s->cipher.packet_state = nullptr;
  s->peer_predicted_port = item_u16(items, length, ITEM_PREDICTED_PORT);
  s->max_life = item_u16(items, length, ITEM_MAX_LIFE);
  s->interval = kHelloInterval;
  s->last_send = static_cast<uint16_t>(now_ticks() - (kHelloInterval + 1));
  s->state = SESSION_CONNECTING;
  s->index = index;
  s->segment_size = kInitialSegmentSize;
  s->path = PATH_PUBLIC;
  s->own_window = session_layer().max_outstanding;
  s->window = 1;
  s->rtt = kInitialRtt;
  // The sweep aims at the peer's predicted port: that is where its router
  // opens the mapping its hellos leave from. Without one there is no sweep;
  // the start keeps its old default (32768 under NAT type 3, else 0) until
  // a predicted-port message replaces it.
  s->sweep_port = s->peer_predicted_port != 0 ? s->peer_predicted_port
                  : svc_nat_type() == 3       ? kNatSweepStart
                                              : 0;
  s->granted_at = now_ticks();
  session_relay_offer(*s, items, length);

  if (session_raise(SESSION_EV_REQUEST, s->peer_uid, name, s->index) == -1) {
    session_release(s);
    return -1;
  }
  if (cipher_setup(s->cipher) == -1) {
    session_release(s);
    return -1;
  }
  size_t used = std::strlen(name);
  if (used > 0) {
    auto* copy = static_cast<char*>(pool_alloc(kSessionPoolTag, __LINE__, static_cast<int32_t>(used + 1)));
    if (copy != nullptr) {
      std::memcpy(copy, name, used + 1);
      s->requester = copy;
    }
  }
  s->next = session_layer().table;
  session_layer().table = s;

  start_prediction(*s);
  return 0;
}

int session_send_hello_copy(Session& session, uint8_t* buf, int length, uint16_t destination,
                            uint8_t path) {
  WireWriter header(buf, kSessionBufferSize);
  header.be16_at(kChannelOffset, destination);
  const uint8_t kept = session.path;
  session.path = path;
  const int sent = session_send(session, buf, length);
  session.path = kept;
  // The buffer left enciphered; get the plain message back for the next copy.
  if (sent > kSequenceOffset) {
    cipher_decrypt(session.cipher, buf + kSequenceOffset, sent - kSequenceOffset);
  }
  return sent;
}

int session_hello_items(const Session& session, uint8_t* buf) {
  WireWriter w(buf, kSessionBufferSize, kHeaderSize);
  w.item(ITEM_SESSION_TOKEN, session.token, 20);
  w.item(ITEM_PEER_UID, session.peer_uid, kUidSize);
  w.item(ITEM_UID, svc_uid(), kUidSize);
  w.item_be16(ITEM_SESSION_INDEX, session.index);
  w.item_be16(ITEM_SEGMENT_SIZE, session.segment_size);
  w.item(ITEM_WINDOW, &session.own_window, 1);
  w.end_items();
  return w.ok() ? static_cast<int>(w.length()) : 0;
}

int16_t session_send_hello(Session& session) {
  int16_t result = -1;
  uint8_t* buf = session_message_start(MSG_HELLO, HELLO_LOCAL);
  if (buf != nullptr) {
    const int length = session_hello_items(session, buf);

    if (session_layer().callback != nullptr) {
      char text[96];
      const auto* ip = reinterpret_cast<const uint8_t*>(&session.public_addr.ip);
      snprintf(text, sizeof(text), "session_send_hello : send source id %d to %d.%d.%d.%d.%d\n",
               session.index, ip[0], ip[1], ip[2], ip[3], session.public_addr.port);
      session_raise(SESSION_EV_LOG, nullptr, text, 0);
    }

    int local = session_send_hello_copy(session, buf, length, HELLO_LOCAL, PATH_LOCAL);
    yield_cpu();
    // The public copy keeps XXTEA's rounded length, which the end item covers.
    const int public_length = local > 0 ? local : length;
    session.sweep_on = 1;
    result = static_cast<int16_t>(session_send_hello_copy(
        session, buf, public_length, HELLO_PUBLIC,
        session.peer_predicted_port != 0 ? PATH_SWEEP : PATH_PUBLIC));
    session.sweep_on = 0;
    // Once the relay has paired both sides, a connecting session's burst
    // also goes through it; the peer answers there.
    if (session.state == SESSION_CONNECTING && session.relay_state == RELAY_PAIRED) {
      session_send_hello_copy(session, buf, public_length, HELLO_PUBLIC, PATH_RELAY);
    }
    pool_free(buf);
  }
  session.last_send = now_ticks();
  return result;
}

void session_on_hello(const uint8_t* datagram, int length, const sockaddr_in& from) {
  WireReader r = WireReader::over(datagram, length);
  if (!r.seek(kHeaderSize)) return;
  const uint8_t* body = r.here();
  const int body_length = static_cast<int>(r.remaining());
  uint8_t token[20];
  if (wire_item_find(body, body_length, ITEM_SESSION_TOKEN, token, sizeof(token)) != 20) return;
  Session* s = session_find_by_token(token);
  if (s == nullptr || std::memcmp(session_spi(*s), datagram, 4) != 0) return;

  // A hello through the relay says nothing of where the peer is: it leaves
  // both addresses and the path alone and is answered through the relay.
  // A direct hello to a session on the relay path is answered directly,
  // so that the peer learns the direct path works.
  const uint16_t destination = r.be16_at(kChannelOffset);
  if (destination != HELLO_LOCAL && destination != HELLO_PUBLIC) return;
  // Only the newest datagram of the peer says where it is: a replayed hello
  // (an older sequence, or one already taken) is answered where the session
  // already sends, and moves no address and no path.
  const bool newest = session_take_sequence(*s, datagram, length);
  const DirectPeer was = session_direct_peer(*s);
  uint8_t answer_path = s->path;
  if (session_relayed(*s, from)) {
    answer_path = PATH_RELAY;
  } else if (destination == HELLO_LOCAL) {
    if (newest) {
      s->local_addr.ip = from.sin_addr.s_addr;
      s->local_addr.port = ntohs(from.sin_port);
      // On the relay path the session leaves only once a hello of its own
      // is answered directly: a hello that got in says nothing of the way
      // back.
      if (s->path != PATH_RELAY) {
        if (s->state == SESSION_CONNECTED) {
          session_take_path(*s, PATH_LOCAL);
        } else {
          s->path = PATH_LOCAL;
        }
      }
    }
    answer_path = PATH_LOCAL;
  } else {
    if (newest) {
      s->public_addr.ip = from.sin_addr.s_addr;
      s->public_addr.port = ntohs(from.sin_port);
    }
    if (answer_path == PATH_RELAY) answer_path = PATH_PUBLIC;
  }
  const bool moved = session_note_move(*s, was);

  // A segment size or window of 0 would leave the session unable to carry
  // any data; such a value is ignored.
  uint16_t segment = item_u16(body, body_length, ITEM_SEGMENT_SIZE);
  if (segment != 0) s->segment_size = segment;
  uint8_t window = 0;
  if (wire_item_find(body, body_length, ITEM_WINDOW, &window, 1) == 1 && window != 0) {
    uint8_t most = session_layer().max_outstanding;
    s->window = window > most ? most : window;
  }
  uint8_t index[2];
  if (wire_item_find(body, body_length, ITEM_SESSION_INDEX, index, sizeof(index)) == 2) {
    WireReader v(index, sizeof(index));
    s->peer_index = v.be16();
    session_send_status_on(*s, answer_path, STATUS_HELLO, 0);
  } else {
    session_send_status_on(*s, answer_path, STATUS_HELLO, 1);
  }
  if (moved) session_moved(*s);
}

void session_on_predicted_port(const uint8_t* datagram, int length) {
  WireReader r = WireReader::over(datagram, length);
  if (!r.seek(kHeaderSize)) return;
  const uint8_t* body = r.here();
  const int body_length = static_cast<int>(r.remaining());
  Session* s = session_of_spi_item(body, body_length);
  if (s == nullptr) return;
  uint8_t port[2];
  if (wire_item_find(body, body_length, ITEM_PREDICTED_PORT, port, sizeof(port)) != 2) return;
  WireReader v(port, sizeof(port));
  s->peer_predicted_port = v.be16();
  // A port learned while the direct path is still sought (connecting, or
  // connected through the relay) restarts the sweep there.
  if ((s->state == SESSION_CONNECTING || s->path == PATH_RELAY) && s->peer_predicted_port != 0) {
    s->sweep_port = s->peer_predicted_port;
  }
}

Session* session_of_spi_item(const uint8_t* body, int body_length) {
  uint8_t spi[4];
  if (wire_item_find(body, body_length, ITEM_SESSION_TOKEN, spi, sizeof(spi)) != 4) return nullptr;
  return session_find_by_spi(spi);
}

int session_send_predicted_port(Session& session) {
  uint8_t* buf = session_message_start(MSG_PREDICTED_PORT, HELLO_PUBLIC);
  if (buf == nullptr) return -1;
  WireWriter w(buf, kSessionBufferSize, kHeaderSize);
  w.item(ITEM_SESSION_TOKEN, session_spi(session), 4);
  w.item_be16(ITEM_PREDICTED_PORT, session.probe != nullptr ? session.probe->port : 0);
  w.end_items();
  svc_send_relay(session.peer_uid, buf, (w.ok() ? w.length() : 0));
  pool_free(buf);
  return 0;
}
