// What the tunnel files share: the layer state, the wire limits and the small
// helpers for keys, lookups, events and big-endian fields.
//
// The layer owns every Tunnel and Segment (pool blocks, tag dovri_tunnel) and
// the service registry (system heap). A tunnel sits on two lists: the layer's
// `all` list and its session's `tunnels` list; only tunnel_reap unlinks and
// releases, so a walk over either list stays valid while callbacks run. A
// tunnel is found by (session, id) or (session index, id), never by id alone.
#pragma once

#include <cstdint>

#include "wire/bytes.h"
#include "wire/items.h"
#include "tunnel/tunnel.h"

struct TunnelService {
  TunnelService* next;
  uint16_t service;
  TunnelAcceptFn accept;
};

struct TunnelLayer {
  Tunnel* all = nullptr;
  TunnelService* services = nullptr;
  uint16_t id_counter = 1;
  bool reap_pending = false;
  bool drop_next = false;  // test hook: the next data segment is not transmitted
};

TunnelLayer& tunnel_layer();

// Limits of the tunnel messages, in bytes.
constexpr int kTunnelOpenDataMax = 128;      // largest open reply payload delivered
constexpr uint16_t kTunnelSegmentMax = 1024; // largest payload of one segment, whatever the session says
// Queued tunnel data may not take the pool below this many free bytes: the
// rest is kept for building and receiving messages (acknowledgements among
// them), which otherwise could not free the queues that filled the pool.
constexpr int32_t kTunnelPoolReserve = 16 * 1600;

// A received segment further ahead of recv_seq than this is dropped: no
// peer may have more than its window (at most 255) plus one segment
// unacknowledged, so it can only be a stale or forged one.
constexpr uint16_t kTunnelReceiveAhead = 256;
// Live tunnels one session may hold; opens from the peer beyond it are
// refused as if the pool were out of room.
constexpr int kTunnelsPerSession = 32;

// Timer figures, in ticks (tenths of a second) or counts.
constexpr uint16_t kTunnelIdleInterval = 25;   // period of an open tunnel with nothing in flight
constexpr uint16_t kTunnelRtoCap = 20;         // rto after a retransmission is at most this
constexpr uint16_t kTunnelOpenAttempts = 3;    // open requests before the open fails
constexpr uint16_t kTunnelMaxRetries = 15;     // more retransmissions than this kill the tunnel
constexpr uint16_t kTunnelLocalFlags = TUNNEL_ACK_PENDING | TUNNEL_CLOSE_PENDING;

// Sequence numbers are 16-bit and wrap, so they are compared with serial-
// number arithmetic: `to` lies `seq_ahead(from, to)` steps after `from`, and
// it is behind (or equal) when that distance is 0 or has its top bit set.
constexpr uint16_t seq_ahead(uint16_t from, uint16_t to) { return static_cast<uint16_t>(to - from); }
constexpr bool seq_behind_or_same(uint16_t reference, uint16_t seq) {
  const uint16_t d = seq_ahead(reference, seq);
  return d == 0 || (d & 0x8000) != 0;
}

// The tunnel with this id inside this session (handlers), or null.
Tunnel* tunnel_find(const Session& session, uint16_t id);
// The tunnel with this key (user operations); also finds a dead tunnel whose
// session has gone, until it is reaped.
Tunnel* tunnel_find_key(TunnelKey key);
inline TunnelKey tunnel_key_of(const Tunnel& t) { return tunnel_key(t.session_index, t.id); }

uint16_t tunnel_alloc_id();
// Calls the tunnel's user; 0 when it has none.
int tunnel_event(Tunnel& t, uint16_t event, const uint8_t* data, int length);
// Marks the tunnel dead and asks for a reap at the end of the pass.
void tunnel_mark_dead(Tunnel& t);
void tunnel_free_segments(Segment* head);

// Senders: each builds its message in a session buffer and sends it with
// session_send; the datagram length, or -1 without a buffer (or a session).
int16_t tunnel_send_open(Tunnel& t);
int16_t tunnel_send_data(Tunnel& t, uint16_t seq, const uint8_t* payload, uint16_t length);
int16_t tunnel_send_close(Session& session, uint16_t id);
int16_t tunnel_send_status(Session& session, uint16_t id, uint16_t code, uint16_t result,
                           bool with_ack, uint16_t ack, uint16_t head);
// An acknowledgement of what this tunnel has: recv_seq and the head of recv_queue.
int16_t tunnel_send_ack(Tunnel& t);
void tunnel_retransmit(Tunnel& t);
int tunnel_drain(Tunnel& t);
