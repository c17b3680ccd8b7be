// Per-pass timer work of the sessions, and the two ways a session ends.
//
// session_tick sends hellos while a session connects and keepalives once it
// is connected, and ends a session after 21 unanswered ones or past its
// maximum life; for a session whose grant offered a relay it first runs the
// fallback's step (relay_path.cpp). A connected session whose datagrams go
// unanswered has the service link send a full heartbeat at once
// (session_follow.cpp says why). A close tells the relay, when one was
// bound, that the session left. A close unlinks the record first, so callbacks raised while
// it is taken down never see it; the walk of the table re-checks the next
// record after any close, because the daemon's reaction to a close may close
// other sessions too. session_close_all detaches the whole table before it
// starts, raises no events and leaves the table empty.
#include "base/clock.h"
#include "service/service.h"
#include "session/session_layer.h"

namespace {

bool past_max_life(const Session& s) {
  return s.max_life != 0 && static_cast<uint16_t>(now_seconds() - s.start_time) > s.max_life;
}

void unlink(Session* session) {
  SessionLayer& layer = session_layer();
  for (Session** link = &layer.table; *link != nullptr; link = &(*link)->next) {
    if (*link == session) {
      *link = session->next;
      session->next = nullptr;
      return;
    }
  }
}

void send_session_down_twice(const uint8_t* peer_uid) {
  svc_send_session_notice(peer_uid, false);
  yield_cpu();
  svc_send_session_notice(peer_uid, false);
}

// The tunnels riding in the session hear that it goes.
void close_payload(Session& s) {
  const SessionPayloadHooks& hooks = session_layer().payload;
  if (hooks.on_close != nullptr) hooks.on_close(hooks.context, s);
}

}  // namespace

void session_tick() {
  const SessionPayloadHooks& hooks = session_layer().payload;
  if (hooks.tick != nullptr) hooks.tick(hooks.context);
  SessionLayer& layer = session_layer();
  if (layer.global.probe.state != 0) port_probe_step(nullptr);

  Session* next = nullptr;
  for (Session* s = layer.table; s != nullptr; s = next) {
    next = s->next;
    if (s->probe != nullptr && s->probe->state != 0) port_probe_step(s->probe);
    session_relay_step(*s);
    // Our datagrams go unanswered: perhaps our router moved us and the
    // peer's drops them. The service hears from us at once and tells the
    // peer where we are now.
    if (session_silent(*s)) svc_network_changed();

    uint16_t elapsed = static_cast<uint16_t>(now_ticks() - s->last_send);
    if (elapsed <= s->interval) continue;
    if (s->state == SESSION_CONNECTING) {
      session_send_hello(*s);
      s->interval = kHelloInterval;
      s->retries++;
    } else {
      if (past_max_life(*s)) {
        session_close(s->index);
        if (next != nullptr && !session_in_table(next)) return;
        continue;
      }
      session_send_control(*s, MSG_KEEPALIVE);
      s->interval = kKeepaliveInterval;
      s->retries++;
    }
    if (s->retries >= kSessionRetryLimit) {
      session_close(s->index);
      return;  // the sessions behind it wait for the next pass
    }
  }
}

int session_close(uint16_t index) {
  Session* s = session_find_by_index(index);
  if (s == nullptr) return -1;
  unlink(s);
  close_payload(*s);
  session_send_control(*s, MSG_CLOSE);
  session_relay_leave(*s);
  cipher_release(s->cipher);
  if (s->probe != nullptr) {
    port_probe_release(s->probe);
    s->probe = nullptr;
  }
  session_raise(SESSION_EV_COUNTERS, s->peer_uid, &s->retransmits, s->index);
  if (past_max_life(*s)) session_raise(SESSION_EV_MAX_LIFE, s->peer_uid, nullptr, s->index);
  session_raise(SESSION_EV_CLOSED, s->peer_uid, s->requester, s->index);
  send_session_down_twice(s->peer_uid);
  session_release(s);
  return 0;
}

void session_close_all() {
  SessionLayer& layer = session_layer();
  Session* s = layer.table;
  layer.table = nullptr;
  while (s != nullptr) {
    Session* next = s->next;
    s->next = nullptr;
    session_send_control(*s, MSG_CLOSE);
    session_relay_leave(*s);
    send_session_down_twice(s->peer_uid);
    close_payload(*s);
    session_release(s);
    s = next;
  }
}
