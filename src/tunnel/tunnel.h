// Tunnels: ordered, acknowledged byte-stream channels inside a peer session.
//
// A tunnel is named on the wire by its 16-bit id, which the opening side
// chooses. Locally a tunnel is always found by its session and its id
// together (a TunnelKey), so one peer can never reach a tunnel of another
// session even when both picked the same id. Users (the TCP proxy) open,
// write, flow-control and close tunnels through their key and hear back
// through their tunnel_event_cb; the session layer hands in the four tunnel
// messages and runs tunnel_tick once per pass. Single-threaded.
#pragma once

#include <cstdint>

#include "wire/protocol.h"

struct Session;

// The session index in the high half, the wire id in the low half; 0 = none.
using TunnelKey = uint32_t;
constexpr TunnelKey tunnel_key(uint16_t session_index, uint16_t id) {
  return (static_cast<uint32_t>(session_index) << 16) | id;
}
constexpr uint16_t tunnel_key_id(TunnelKey key) { return static_cast<uint16_t>(key & 0xFFFF); }
constexpr uint16_t tunnel_key_session(TunnelKey key) { return static_cast<uint16_t>(key >> 16); }

constexpr uint8_t TUNNEL_OPENING = 1;
constexpr uint8_t TUNNEL_OPEN = 2;
constexpr uint8_t TUNNEL_DEAD = 3;

constexpr uint16_t TUNNEL_RELIABLE = 1;
constexpr uint16_t TUNNEL_ACK_PENDING = 4;
constexpr uint16_t TUNNEL_CLOSE_PENDING = 8;

constexpr uint16_t TUNNEL_EV_DATA = 0;
constexpr uint16_t TUNNEL_EV_REOPEN = 1;
constexpr uint16_t TUNNEL_EV_OPENED = 0x8000;
constexpr uint16_t TUNNEL_EV_OPEN_FAILED = 0x4000;
constexpr uint16_t TUNNEL_EV_PEER_CLOSED = 0x2100;
constexpr uint16_t TUNNEL_EV_TIMEOUT = 0x2200;
constexpr uint16_t TUNNEL_EV_SESSION_CLOSED = 0x2400;
constexpr uint16_t TUNNEL_EV_GONE = 0x2000;  // bit shared by the "tunnel is gone" events

constexpr const char* kTunnelPoolTag = "dovri_tunnel";

// tunnel_event_cb(key, event, data, length) -> integer (see the event table).
using TunnelEventCb = int (*)(TunnelKey key, uint16_t event, const uint8_t* data, int length);
// tunnel_accept_fn(session index, tunnel id, 0, 0, place for the callback).
using TunnelAcceptFn = int (*)(uint16_t session_index, uint16_t id, int, int, TunnelEventCb* place);

struct Segment {
  Segment* next;
  uint16_t seq;
  uint16_t length;
  uint16_t sent;  // tick when queued or received; 0 once sent again
  uint8_t* payload;
};

struct Tunnel {
  uint16_t id;
  uint8_t state;
  uint16_t flags;
  Session* session;        // null once the session has gone
  uint16_t session_index;  // the owning session's index, kept for the key
  uint16_t rto;
  uint16_t interval;
  uint16_t last_send;
  uint16_t retries;
  uint16_t service;
  uint8_t open_payload_length;
  uint8_t* open_payload;
  uint16_t send_seq;
  uint16_t recv_seq;
  uint8_t in_flight;
  Segment* send_queue;
  Segment* recv_queue;
  Tunnel* next_in_session;
  Tunnel* next;
  TunnelEventCb user_cb;
};

// ---- For users ----------------------------------------------------------------

// The new tunnel's key, or 0 when no session has the index or the pool is out.
TunnelKey tunnel_open(uint16_t session_index, uint16_t flags, uint16_t service,
                      const uint8_t* payload, uint8_t payload_length, TunnelEventCb callback);
// Sends user data as one segment of at most the session's segment size: the
// number of bytes taken, -2 not open or closing, -3 no such tunnel, -4 no
// memory. Bytes beyond the segment size are not taken (the count says so).
int16_t tunnel_write(TunnelKey key, const uint8_t* data, uint16_t length);
int tunnel_may_send(TunnelKey key);
// The largest payload one tunnel_write takes for this tunnel (the session's
// segment size, at most 1024), or 0 when there is no such tunnel or session.
uint16_t tunnel_segment_size(TunnelKey key);
// The state of the tunnel with this key (TUNNEL_OPENING, TUNNEL_OPEN or
// TUNNEL_DEAD until it is reaped), or 0 when there is none.
uint8_t tunnel_state(TunnelKey key);
// How many bytes the next tunnel_write takes in full right now: the segment
// size of an open tunnel that is not closing, when the pool can spare it;
// otherwise 0. A user that reads at most this much loses nothing.
uint16_t tunnel_write_room(TunnelKey key);
// How many bytes the tunnel takes, in writes of at most the segment size,
// before its window closes (as tunnel_may_send counts it) or the pool
// reaches its reserve; 0 when tunnel_write_room is 0.
int32_t tunnel_send_room(TunnelKey key);
int tunnel_close(TunnelKey key);
int tunnel_send_open_reply(TunnelKey key, int16_t result);
// For a service that answered an open later (accept result above 0) and
// now cannot serve it: sends the open answer with the (negative) result and
// drops the tunnel without a close, as if the open had been refused at once.
// 0, or -4 when no tunnel has the key.
int tunnel_refuse(TunnelKey key, int16_t result);
int tunnel_drop_next(TunnelKey key);
int tunnel_register_service(uint16_t service, TunnelAcceptFn accept);
int tunnel_unregister_service(uint16_t service);

// ---- For the session layer -------------------------------------------------------

// Registers the layer's hooks with the session layer (message handler, close
// hook, timer step, status lines); the daemon calls it once at start-up.
void tunnel_attach();

void tunnel_tick();
// Each gets the receiving session and the whole deciphered datagram, and
// answers whether the message was well formed (false: dropped unread, and
// no sign of life from the peer).
bool tunnel_on_open(Session& session, const uint8_t* datagram, int length);
bool tunnel_on_close(Session& session, const uint8_t* datagram, int length);
bool tunnel_on_data(Session& session, const uint8_t* datagram, int length);
bool tunnel_on_status(Session& session, const uint8_t* datagram, int length);
void tunnel_close_session(Session& session);
// True when a tunnel message (types 48-51) has the layout its handler
// takes; reads and changes nothing.
bool tunnel_well_formed(const Session& session, uint16_t type, const uint8_t* datagram, int length);
// The session's peer has moved to another address: each of its tunnels
// sends again at once its open request (opening) or the oldest
// unacknowledged segment (open), there.
void tunnel_session_moved(Session& session);
void tunnel_reap();

// For tests: releases every tunnel and service without events and puts the
// counters and hooks back to their start state (attached to the sessions).
void tunnel_reset_for_tests();
