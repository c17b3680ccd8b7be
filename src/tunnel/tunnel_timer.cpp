// Tunnel timer work, once per pass of the daemon's wait (first step of the
// session timers): owed acknowledgements, open retries, retransmission of
// the oldest unacknowledged segment, the close after a drained send queue,
// and the retry limit; and, when a session's peer has moved, the at-once
// sending again of what waits for an answer.
//
// Elapsed times are 16-bit tick differences, so they survive the wrap of
// now_ticks. Dead tunnels are skipped and released in one reap after the
// walk; user callbacks may mark tunnels dead or open new ones meanwhile.
#include "base/clock.h"
#include "session/session.h"
#include "tunnel/tunnel_internal.h"

void tunnel_retransmit(Tunnel& t) {
  Segment* head = t.send_queue;
  if (head == nullptr) return;
  head->sent = 0;
  if (t.session != nullptr) ++t.session->retransmits;
  tunnel_send_data(t, head->seq, head->payload, head->length);
}

void tunnel_session_moved(Session& session) {
  for (Tunnel* t = session.tunnels; t != nullptr; t = t->next_in_session) {
    if (t->state == TUNNEL_OPENING) {
      tunnel_send_open(*t);
    } else if (t->state == TUNNEL_OPEN && t->send_queue != nullptr) {
      // Not counted as a retry: the segment went to an address the peer
      // had left, not unanswered to where it is.
      tunnel_retransmit(*t);
      t->last_send = now_ticks();
    }
  }
}

static void tick_one(Tunnel& t) {
  if ((t.flags & TUNNEL_ACK_PENDING) != 0 && t.state == TUNNEL_OPEN) {
    tunnel_send_ack(t);
    t.flags = static_cast<uint16_t>(t.flags & ~TUNNEL_ACK_PENDING);
  }
  uint16_t elapsed = static_cast<uint16_t>(now_ticks() - t.last_send);
  if (elapsed <= t.interval) return;

  if (t.state == TUNNEL_OPENING) {
    ++t.retries;
    t.interval = static_cast<uint16_t>(t.retries * t.rto);
    t.last_send = now_ticks();
    if (t.retries < kTunnelOpenAttempts) {
      tunnel_send_open(t);
    } else {
      tunnel_event(t, TUNNEL_EV_OPEN_FAILED, nullptr, 1);
      tunnel_mark_dead(t);
      return;
    }
  } else if (t.state == TUNNEL_OPEN && t.send_queue == nullptr) {
    if ((t.flags & TUNNEL_CLOSE_PENDING) != 0) {
      if (t.session != nullptr) tunnel_send_close(*t.session, t.id);
      tunnel_mark_dead(t);
    }
    t.interval = kTunnelIdleInterval;
    t.last_send = now_ticks();
  } else if (t.state == TUNNEL_OPEN) {
    tunnel_retransmit(t);
    uint16_t rto = static_cast<uint16_t>(t.rto + 2);
    t.rto = rto > kTunnelRtoCap ? kTunnelRtoCap : rto;
    t.interval = t.rto;
    ++t.retries;
    t.last_send = now_ticks();
  }
  if (t.retries > kTunnelMaxRetries && t.state != TUNNEL_DEAD) {
    tunnel_event(t, TUNNEL_EV_TIMEOUT, nullptr, t.state);
    tunnel_mark_dead(t);
  }
}

void tunnel_tick() {
  TunnelLayer& layer = tunnel_layer();
  for (Tunnel* t = layer.all; t != nullptr; t = t->next) {
    if (t->state == TUNNEL_DEAD) continue;
    tick_one(*t);
  }
  if (layer.reap_pending) {
    layer.reap_pending = false;
    tunnel_reap();
  }
}
