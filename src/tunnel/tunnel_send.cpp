// The sending side of tunnels: open, write, close, the open reply and the
// four message builders.
//
// Every message is built with the checked writer in one session buffer from
// the pool and released as soon as session_send is done with it; without a
// buffer the message is simply not sent (the timers repeat what matters). A
// write takes at most one segment (the session's segment size, never above
// 1024 bytes) and says how much it took, so a caller never loses bytes
// without knowing. Reliable segments are copied once into send_queue and
// stay there until acknowledged.
#include <cstring>

#include "base/clock.h"
#include "pool/pool.h"
#include "session/session.h"
#include "tunnel/tunnel_internal.h"
#include "wire/span.h"

namespace {

uint8_t* take_buffer() {
  return static_cast<uint8_t*>(pool_alloc(kTunnelPoolTag, __LINE__, kSessionBufferSize));
}

int16_t send_and_release(Session& session, uint8_t* buf, int length) {
  int16_t sent = session_send(session, buf, length);
  pool_free(buf);
  return sent;
}

uint16_t segment_limit(const Session& session) {
  return session.segment_size < kTunnelSegmentMax ? session.segment_size : kTunnelSegmentMax;
}

}  // namespace

int16_t tunnel_send_open(Tunnel& t) {
  int16_t result = -1;
  uint8_t* buf = t.session != nullptr ? take_buffer() : nullptr;
  if (buf != nullptr) {
    session_header(buf, MSG_TUNNEL_OPEN, t.session->peer_index);
    uint8_t params[kTunnelParamsLength];
    WireWriter p(params, sizeof(params));
    p.be16(t.flags);
    p.be16(t.service);
    WireWriter w(buf, kSessionBufferSize, kTunnelItemsOffset);
    w.be16_at(kTunnelIdOffset, t.id);
    w.item(ITEM_TUNNEL_PARAMS, params, sizeof(params));
    if (t.open_payload_length != 0 && t.open_payload != nullptr) {
      w.item(ITEM_OPEN_DATA, t.open_payload, t.open_payload_length);
    }
    w.end_items();
    result = send_and_release(*t.session, buf, (w.ok() ? w.length() : 0));
  }
  t.interval = static_cast<uint16_t>(t.rto + 2);
  t.last_send = now_ticks();
  return result;
}

int16_t tunnel_send_data(Tunnel& t, uint16_t seq, const uint8_t* payload, uint16_t length) {
  TunnelLayer& layer = tunnel_layer();
  if (layer.drop_next) {
    layer.drop_next = false;
    return 0;
  }
  if (t.session == nullptr) return -1;
  uint8_t* buf = take_buffer();
  if (buf == nullptr) return -1;
  uint16_t limit = segment_limit(*t.session);
  if (length > limit) length = limit;
  session_header(buf, MSG_TUNNEL_DATA, t.session->peer_index);
  WireWriter w(buf, kSessionBufferSize, kTunnelDataHeader);
  w.be16_at(kTunnelIdOffset, t.id);
  w.be16_at(kTunnelSequenceOffset, seq);
  w.be16_at(kTunnelReservedOffset, 0);
  w.be16_at(kTunnelPayloadLengthOffset, length);
  w.bytes(payload, length);
  int16_t sent = send_and_release(*t.session, buf, (w.ok() ? w.length() : 0));
  t.last_send = now_ticks();
  return sent;
}

int16_t tunnel_send_close(Session& session, uint16_t id) {
  uint8_t* buf = take_buffer();
  if (buf == nullptr) return -1;
  session_header(buf, MSG_TUNNEL_CLOSE, session.peer_index);
  WireWriter w(buf, kSessionBufferSize, kTunnelCloseLength);
  w.be16_at(kTunnelIdOffset, id);
  return send_and_release(session, buf, (w.ok() ? w.length() : 0));
}

int16_t tunnel_send_status(Session& session, uint16_t id, uint16_t code, uint16_t result,
                           bool with_ack, uint16_t ack, uint16_t head) {
  uint8_t* buf = take_buffer();
  if (buf == nullptr) return -1;
  session_header(buf, MSG_TUNNEL_STATUS, session.peer_index);
  WireWriter w(buf, kSessionBufferSize, kTunnelItemsOffset);
  w.be16_at(kTunnelIdOffset, id);
  uint8_t status[kTunnelStatusLength];
  WireWriter s(status, sizeof(status));
  s.be16(code);
  s.be16(result);
  w.item(ITEM_STATUS, status, sizeof(status));
  if (with_ack) {
    uint8_t acked[kTunnelAckLength];
    WireWriter a(acked, sizeof(acked));
    a.be16(ack);
    a.be16(head);
    w.item(ITEM_ACK, acked, sizeof(acked));
  }
  w.end_items();
  return send_and_release(session, buf, (w.ok() ? w.length() : 0));
}

int16_t tunnel_send_ack(Tunnel& t) {
  if (t.session == nullptr) return -1;
  uint16_t head = t.recv_queue != nullptr ? t.recv_queue->seq : t.recv_seq;
  return tunnel_send_status(*t.session, t.id, TUNNEL_STATUS_ACK, 0, true, t.recv_seq, head);
}

TunnelKey tunnel_open(uint16_t session_index, uint16_t flags, uint16_t service,
                      const uint8_t* payload, uint8_t payload_length, TunnelEventCb callback) {
  Session* session = session_find_by_index(session_index);
  if (session == nullptr) return 0;
  auto* t = pool_new<Tunnel>(kTunnelPoolTag);
  if (t == nullptr) return 0;
  t->id = tunnel_alloc_id();
  if (t->id == 0) {  // every id is taken
    pool_delete(t);
    return 0;
  }
  t->state = TUNNEL_OPENING;
  t->flags = flags;
  t->service = service;
  t->session = session;
  t->session_index = session->index;
  t->send_seq = 1;
  t->recv_seq = 0;
  t->rto = session->rtt;
  t->user_cb = callback;
  if (payload_length != 0 && payload != nullptr) {
    t->open_payload = static_cast<uint8_t*>(pool_alloc(kTunnelPoolTag, __LINE__, payload_length + 1));
    if (t->open_payload == nullptr) {
      pool_delete(t);
      return 0;
    }
    std::memcpy(t->open_payload, payload, payload_length);
    t->open_payload[payload_length] = 0;
    t->open_payload_length = payload_length;
  }
  TunnelLayer& layer = tunnel_layer();
  t->next = layer.all;
  layer.all = t;
  t->next_in_session = session->tunnels;
  session->tunnels = t;
  tunnel_send_open(*t);
  return tunnel_key_of(*t);
}

int16_t tunnel_write(TunnelKey key, const uint8_t* data, uint16_t length) {
  Tunnel* t = tunnel_find_key(key);
  if (t == nullptr) return -3;
  if ((t->flags & TUNNEL_CLOSE_PENDING) != 0 || t->state != TUNNEL_OPEN || t->session == nullptr) {
    return -2;
  }
  uint16_t limit = segment_limit(*t->session);
  uint16_t taken = length < limit ? length : limit;
  if ((t->flags & TUNNEL_RELIABLE) == 0) {
    uint16_t seq = t->send_seq++;
    // Nothing is kept for an unreliable segment, so one that could not be
    // built is reported as not taken.
    if (tunnel_send_data(*t, seq, data, taken) < 0) return -4;
    return static_cast<int16_t>(taken);
  }
  t->interval = static_cast<uint16_t>(t->rto + 2);
  if (pool_bytes_free() - taken < kTunnelPoolReserve) return -4;
  auto* seg = pool_new<Segment>(kTunnelPoolTag);
  if (seg == nullptr) return -4;
  // A zero-length write still needs a block to own.
  seg->payload = static_cast<uint8_t*>(pool_alloc(kTunnelPoolTag, __LINE__, taken > 0 ? taken : 1));
  if (seg->payload == nullptr) {
    pool_delete(seg);
    return -4;
  }
  if (taken > 0) std::memcpy(seg->payload, data, taken);
  seg->length = taken;
  seg->seq = t->send_seq++;
  seg->sent = now_ticks();
  Segment** tail = &t->send_queue;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = seg;
  ++t->in_flight;
  // Once queued the segment is the transport's: a failed send is repeated by
  // the retransmission timer, so the bytes count as taken either way.
  tunnel_send_data(*t, seg->seq, seg->payload, seg->length);
  return static_cast<int16_t>(taken);
}

int tunnel_may_send(TunnelKey key) {
  Tunnel* t = tunnel_find_key(key);
  if (t == nullptr || t->session == nullptr) return 1;
  if (t->state == TUNNEL_OPEN && (t->flags & TUNNEL_RELIABLE) != 0 && t->in_flight > t->session->window) {
    return 0;
  }
  return 1;
}

uint16_t tunnel_segment_size(TunnelKey key) {
  Tunnel* t = tunnel_find_key(key);
  if (t == nullptr || t->session == nullptr) return 0;
  return segment_limit(*t->session);
}

uint8_t tunnel_state(TunnelKey key) {
  const Tunnel* t = tunnel_find_key(key);
  return t != nullptr ? t->state : 0;
}

uint16_t tunnel_write_room(TunnelKey key) {
  Tunnel* t = tunnel_find_key(key);
  if (t == nullptr || t->session == nullptr || t->state != TUNNEL_OPEN ||
      (t->flags & TUNNEL_CLOSE_PENDING) != 0) {
    return 0;
  }
  const uint16_t limit = segment_limit(*t->session);
  if ((t->flags & TUNNEL_RELIABLE) != 0 && pool_bytes_free() - limit < kTunnelPoolReserve) return 0;
  return limit;
}

int32_t tunnel_send_room(TunnelKey key) {
  const int32_t limit = tunnel_write_room(key);
  if (limit == 0) return 0;
  Tunnel* t = tunnel_find_key(key);
  if ((t->flags & TUNNEL_RELIABLE) == 0) return limit;
  // Writes go on while in_flight is not above the window.
  const int32_t segments = static_cast<int32_t>(t->session->window) + 1 - t->in_flight;
  if (segments <= 0) return 0;
  // Each queued segment costs its payload, a record and two block headers.
  const int32_t per_segment = limit + static_cast<int32_t>(sizeof(Segment)) + 32;
  const int32_t spare = (pool_bytes_free() - kTunnelPoolReserve) / per_segment;
  return limit * (segments < spare ? segments : spare);
}

int tunnel_close(TunnelKey key) {
  Tunnel* t = tunnel_find_key(key);
  if (t == nullptr) return -1;
  if (t->send_queue != nullptr) {
    t->flags = static_cast<uint16_t>(t->flags | TUNNEL_CLOSE_PENDING);
    return 0;
  }
  if (t->session != nullptr) tunnel_send_close(*t->session, t->id);
  tunnel_mark_dead(*t);
  return 0;
}

int tunnel_send_open_reply(TunnelKey key, int16_t result) {
  Tunnel* t = tunnel_find_key(key);
  if (t == nullptr) return -4;
  if (t->session == nullptr) return -1;
  int16_t sent = tunnel_send_status(*t->session, t->id, TUNNEL_STATUS_OPEN,
                                    static_cast<uint16_t>(result), false, 0, 0);
  return sent < 0 ? -1 : 0;
}

int tunnel_refuse(TunnelKey key, int16_t result) {
  Tunnel* t = tunnel_find_key(key);
  if (t == nullptr) return -4;
  if (t->session != nullptr && t->state != TUNNEL_DEAD) {
    tunnel_send_status(*t->session, t->id, TUNNEL_STATUS_OPEN, static_cast<uint16_t>(result), false,
                       0, 0);
  }
  tunnel_mark_dead(*t);
  return 0;
}

int tunnel_drop_next(TunnelKey key) {
  if (tunnel_find_key(key) != nullptr) tunnel_layer().drop_next = true;
  return 0;
}
