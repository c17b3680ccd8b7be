// The receiving side of tunnels: the four message handlers and the in-order
// delivery from the receive queue.
//
// Each handler gets the session that carried the datagram and the whole
// deciphered datagram, and looks its tunnel up by that session and the id in
// bytes 12-13 only. Fixed fields are read with the checked reader over the
// received length: a message too short for its fixed fields, or a data or
// close message whose length is not exactly what its layout gives (plus the
// cipher's padding), is dropped without a word, and the handler says so
// (false), so that the session does not count it as a sign of life. The
// same checks alone (tunnel_well_formed) let the session layer know a
// message is well formed before anything acts on it. Items are read with
// wire_item_find, which treats a cut-short item as missing.
//
// Sequence numbers wrap at 65536 and are always compared with serial-number
// arithmetic (tunnel_internal.h): a segment is in order, behind (a
// duplicate), a little ahead (queued) or too far ahead to be genuine
// (dropped). Acknowledgements outside what is in flight are ignored. The
// receive queue is kept in ascending serial order, so draining looks at its
// head only.
#include <cstring>

#include "base/clock.h"
#include "pool/pool.h"
#include "session/session.h"
#include "tunnel/tunnel_internal.h"
#include "wire/items.h"
#include "wire/span.h"

namespace {

constexpr int kRefused = 1;  // a user's answer to TUNNEL_EV_DATA that refuses the payload

// A 4-byte item of the items the reader stands at, or false when it is
// missing or has another length.
bool find4(const WireReader& items, uint8_t tag, uint8_t (&out)[4]) {
  return wire_item_find(items.here(), static_cast<int>(items.remaining()), tag, out, sizeof(out)) == 4;
}

TunnelService* find_service(uint16_t number) {
  for (TunnelService* s = tunnel_layer().services; s != nullptr; s = s->next) {
    if (s->service == number) return s;
  }
  return nullptr;
}

// Queues a copy of an out-of-order segment. Q goes before the first queued
// segment that follows it in modular order and after all others.
void queue_ahead(Tunnel& t, uint16_t seq, const uint8_t* payload, uint16_t length) {
  // Below the reserve the segment is dropped; its retransmission brings it.
  if (pool_bytes_free() - length < kTunnelPoolReserve) return;
  auto* seg = pool_new<Segment>(kTunnelPoolTag);
  if (seg == nullptr) return;
  seg->payload = static_cast<uint8_t*>(pool_alloc(kTunnelPoolTag, __LINE__, length + 1));
  if (seg->payload == nullptr) {
    pool_delete(seg);
    return;
  }
  if (length > 0) std::memcpy(seg->payload, payload, length);
  seg->payload[length] = 0;
  seg->seq = seq;
  seg->length = length;
  seg->sent = now_ticks();
  Segment** link = &t.recv_queue;
  while (*link != nullptr && (static_cast<uint16_t>(seq - (*link)->seq) & 0x8000) == 0) {
    link = &(*link)->next;
  }
  seg->next = *link;
  *link = seg;
}

int live_tunnels(const Session& session) {
  int n = 0;
  for (const Tunnel* t = session.tunnels; t != nullptr; t = t->next_in_session) {
    if (t->state != TUNNEL_DEAD) ++n;
  }
  return n;
}

bool already_queued(const Tunnel& t, uint16_t seq) {
  for (const Segment* s = t.recv_queue; s != nullptr; s = s->next) {
    if (s->seq == seq) return true;
  }
  return false;
}

// The fixed layout of each message, checked over the received length; the
// handlers start with the same checks, so a message that passes here is
// never dropped there as malformed.
bool data_well_formed(const Session& session, const uint8_t* datagram, int length) {
  WireReader r = WireReader::over(datagram, length);
  const uint16_t payload_length = r.be16_at(kTunnelPayloadLengthOffset);
  if (!r.seek(kTunnelDataHeader)) return false;  // shorter than the data header
  return session_length_fits(session, length, kTunnelDataHeader + payload_length);
}

bool open_well_formed(const uint8_t* datagram, int length) {
  WireReader r = WireReader::over(datagram, length);
  return r.seek(kTunnelItemsOffset);
}

bool status_well_formed(const uint8_t* datagram, int length) {
  WireReader r = WireReader::over(datagram, length);
  if (!r.seek(kTunnelItemsOffset)) return false;
  uint8_t status[kTunnelStatusLength];
  return find4(r, ITEM_STATUS, status);
}

bool close_well_formed(const Session& session, const uint8_t* datagram, int length) {
  if (!session_length_fits(session, length, kTunnelCloseLength)) return false;
  WireReader r = WireReader::over(datagram, length);
  r.be16_at(kTunnelIdOffset);
  return r.ok();
}

}  // namespace

bool tunnel_well_formed(const Session& session, uint16_t type, const uint8_t* datagram, int length) {
  switch (type) {
    case MSG_TUNNEL_OPEN: return open_well_formed(datagram, length);
    case MSG_TUNNEL_CLOSE: return close_well_formed(session, datagram, length);
    case MSG_TUNNEL_DATA: return data_well_formed(session, datagram, length);
    case MSG_TUNNEL_STATUS: return status_well_formed(datagram, length);
    default: return false;
  }
}

int tunnel_drain(Tunnel& t) {
  while (t.recv_queue != nullptr && t.recv_queue->seq == static_cast<uint16_t>(t.recv_seq + 1)) {
    Segment* head = t.recv_queue;
    if (tunnel_event(t, TUNNEL_EV_DATA, head->payload, head->length) == kRefused) return -1;
    t.recv_queue = head->next;
    head->next = nullptr;
    tunnel_free_segments(head);
    ++t.recv_seq;
  }
  return 0;
}

bool tunnel_on_data(Session& session, const uint8_t* datagram, int length) {
  if (!data_well_formed(session, datagram, length)) return false;
  WireReader r = WireReader::over(datagram, length);
  uint16_t id = r.be16_at(kTunnelIdOffset);
  uint16_t seq = r.be16_at(kTunnelSequenceOffset);
  uint16_t payload_length = r.be16_at(kTunnelPayloadLengthOffset);
  r.seek(kTunnelDataHeader);
  const uint8_t* payload = r.here();

  Tunnel* t = tunnel_find(session, id);
  if (t == nullptr) {
    tunnel_send_close(session, id);
    return true;
  }
  uint16_t ack = seq;
  uint16_t head = seq;
  if ((t->flags & TUNNEL_RELIABLE) == 0) {
    tunnel_event(*t, TUNNEL_EV_DATA, payload, payload_length);
  } else {
    bool refused = t->recv_queue != nullptr && tunnel_drain(*t) < 0;
    if (!refused) {
      const uint16_t ahead = seq_ahead(t->recv_seq, seq);
      if (ahead == 1) {
        if (tunnel_event(*t, TUNNEL_EV_DATA, payload, payload_length) != kRefused) {
          ++t->recv_seq;
          if (t->recv_queue != nullptr) tunnel_drain(*t);
        }
      } else {
        t->flags = static_cast<uint16_t>(t->flags | TUNNEL_ACK_PENDING);
        if (seq_behind_or_same(t->recv_seq, seq) || already_queued(*t, seq)) {
          ++session.duplicates;
        } else if (ahead <= kTunnelReceiveAhead) {
          ++session.out_of_order;
          queue_ahead(*t, seq, payload, payload_length);
        }
        // Further ahead than any window reaches: stale or forged, dropped;
        // the acknowledgement below tells a genuine peer where we are.
      }
    }
    ack = t->recv_seq;
    head = t->recv_queue != nullptr ? t->recv_queue->seq : ack;
  }
  if ((t->flags & TUNNEL_ACK_PENDING) != 0) {
    tunnel_send_status(session, t->id, TUNNEL_STATUS_ACK, 0, true, ack, head);
    t->flags = static_cast<uint16_t>(t->flags & ~TUNNEL_ACK_PENDING);
  } else {
    t->flags = static_cast<uint16_t>(t->flags | TUNNEL_ACK_PENDING);
  }
  return true;
}

bool tunnel_on_open(Session& session, const uint8_t* datagram, int length) {
  if (!open_well_formed(datagram, length)) return false;
  WireReader r = WireReader::over(datagram, length);
  uint16_t id = r.be16_at(kTunnelIdOffset);
  r.seek(kTunnelItemsOffset);
  int result;
  Tunnel* existing = tunnel_find(session, id);
  if (existing != nullptr) {
    if (existing->state == TUNNEL_DEAD || (existing->flags & TUNNEL_CLOSE_PENDING) != 0) {
      result = -1;
    } else {
      result = tunnel_event(*existing, TUNNEL_EV_REOPEN, nullptr, 0);
      if (result > 0) return true;
    }
  } else {
    uint8_t params[kTunnelParamsLength] = {};
    const bool has_params = find4(r, ITEM_TUNNEL_PARAMS, params);
    WireReader p(params, sizeof(params));
    const uint16_t peer_flags = p.be16();
    const uint16_t number = p.be16();
    TunnelService* service = nullptr;
    if (!has_params) {
      result = -4;
    } else if ((service = find_service(number)) == nullptr) {
      result = -3;
    } else if (live_tunnels(session) >= kTunnelsPerSession) {
      result = -1;  // one peer may not take every tunnel and socket the device has
    } else {
      // The record is taken before the service is asked, so that a service
      // never accepts a tunnel that then cannot exist.
      auto* t = pool_new<Tunnel>(kTunnelPoolTag);
      if (t == nullptr) {
        result = -1;
      } else {
        TunnelEventCb callback = nullptr;
        result = service->accept(session.index, id, 0, 0, &callback);
        if (result < 0) {
          pool_delete(t);
        } else {
          t->id = id;
          t->state = TUNNEL_OPEN;
          // ACK_PENDING and CLOSE_PENDING are this side's own state, never the peer's.
          t->flags = static_cast<uint16_t>(peer_flags & ~kTunnelLocalFlags);
          t->service = number;
          t->session = &session;
          t->session_index = session.index;
          t->send_seq = 1;
          t->recv_seq = 0;
          t->last_send = now_ticks();
          t->rto = session.rtt;
          t->interval = session.rtt;
          t->user_cb = callback;
          TunnelLayer& layer = tunnel_layer();
          t->next = layer.all;
          layer.all = t;
          t->next_in_session = session.tunnels;
          session.tunnels = t;
          if (result > 0) return true;  // the service answers later
        }
      }
    }
  }
  tunnel_send_status(session, id, TUNNEL_STATUS_OPEN, static_cast<uint16_t>(result), false, 0, 0);
  return true;
}

bool tunnel_on_status(Session& session, const uint8_t* datagram, int length) {
  if (!status_well_formed(datagram, length)) return false;
  WireReader r = WireReader::over(datagram, length);
  const uint16_t id = r.be16_at(kTunnelIdOffset);
  r.seek(kTunnelItemsOffset);
  uint8_t status[kTunnelStatusLength];
  if (!find4(r, ITEM_STATUS, status)) return false;
  Tunnel* t = tunnel_find(session, id);
  if (t == nullptr) return true;
  WireReader s(status, sizeof(status));
  uint16_t code = s.be16();
  uint16_t result = s.be16();

  if (code == TUNNEL_STATUS_OPEN) {
    if (t->state == TUNNEL_DEAD) return true;  // its user has already been told it is gone
    if (result == 0) {
      if (t->state != TUNNEL_OPENING) return true;
      t->state = TUNNEL_OPEN;
      t->retries = 0;
      uint8_t reply[kTunnelOpenDataMax];
      int n = wire_item_find(r.here(), static_cast<int>(r.remaining()), ITEM_OPEN_DATA, reply,
                            sizeof(reply));
      if (n < 0) n = 0;
      tunnel_event(*t, TUNNEL_EV_OPENED, n > 0 ? reply : nullptr, n);
      return true;
    }
    tunnel_event(*t, TUNNEL_EV_OPEN_FAILED, nullptr, result);
    tunnel_mark_dead(*t);
    return true;
  }

  uint8_t ack[kTunnelAckLength];
  if (code != TUNNEL_STATUS_ACK || result != 0 || !find4(r, ITEM_ACK, ack)) return true;
  WireReader a(ack, sizeof(ack));
  uint16_t k = a.be16();
  // Only [oldest unacknowledged - 1, last sent] can be a genuine cumulative
  // acknowledgement; anything else (a stale one from a wrap ago, a forged
  // one far ahead) would release segments the peer never had.
  if (t->send_queue != nullptr) {
    const uint16_t base = static_cast<uint16_t>(t->send_queue->seq - 1);
    if (seq_ahead(base, k) > seq_ahead(base, static_cast<uint16_t>(t->send_seq - 1))) return true;
  }
  t->retries = 0;
  bool measure = true;
  const uint16_t now = now_ticks();
  while (t->send_queue != nullptr && seq_behind_or_same(k, t->send_queue->seq)) {
    Segment* h = t->send_queue;
    t->send_queue = h->next;
    h->next = nullptr;
    // Karn's rule: a segment that was sent again gives no sample, and
    // neither does anything this acknowledgement releases after it.
    if (h->sent == 0) measure = false;
    if (measure) {
      uint16_t sample = static_cast<uint16_t>(now - h->sent);
      if (sample == 0) sample = 1;
      t->rto = static_cast<uint16_t>(0.2 * t->rto + 0.8 * sample);
      if (t->session != nullptr) {
        t->session->rtt = static_cast<uint16_t>(0.2 * t->session->rtt + 0.8 * sample);
      }
    }
    tunnel_free_segments(h);
    if (t->in_flight > 0) --t->in_flight;
    if (t->send_queue != nullptr) t->last_send = t->send_queue->sent;
  }
  // A close that waited for the queue goes out as soon as the last segment
  // is acknowledged, not a retransmission interval later: the user's TCP
  // peer is waiting for the end of the stream.
  if (t->send_queue == nullptr && (t->flags & TUNNEL_CLOSE_PENDING) != 0 &&
      t->state == TUNNEL_OPEN) {
    if (t->session != nullptr) tunnel_send_close(*t->session, t->id);
    tunnel_mark_dead(*t);
  }
  return true;
}

bool tunnel_on_close(Session& session, const uint8_t* datagram, int length) {
  if (!close_well_formed(session, datagram, length)) return false;
  WireReader r = WireReader::over(datagram, length);
  const uint16_t id = r.be16_at(kTunnelIdOffset);
  Tunnel* t = tunnel_find(session, id);
  if (t == nullptr) return true;
  if (t->state != TUNNEL_DEAD) tunnel_event(*t, TUNNEL_EV_PEER_CLOSED, nullptr, 0);
  tunnel_mark_dead(*t);
  return true;
}
