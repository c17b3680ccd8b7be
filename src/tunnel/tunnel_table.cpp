// The tunnel table: layer state, lookups, id allocation, the service
// registry, the session close and the reap.
//
// Records leave the lists only in tunnel_reap, which callers run when no walk
// is in progress (end of tunnel_tick, service stop). A dead tunnel keeps its
// session_index after its session has gone, so its user can still close it
// by key until the reap. Ids stay unique among this side's tunnels across all
// sessions (the counter skips any id in use), but a tunnel is only ever found
// together with its session: a peer cannot reach another session's tunnel.
#include <cstdlib>

#include "pool/pool.h"
#include "base/log.h"
#include "session/session.h"
#include "tunnel/tunnel_internal.h"

TunnelLayer& tunnel_layer() {
  static TunnelLayer layer;
  return layer;
}

Tunnel* tunnel_find(const Session& session, uint16_t id) {
  for (Tunnel* t = tunnel_layer().all; t != nullptr; t = t->next) {
    if (t->id == id && t->session == &session) return t;
  }
  return nullptr;
}

Tunnel* tunnel_find_key(TunnelKey key) {
  uint16_t index = tunnel_key_session(key);
  uint16_t id = tunnel_key_id(key);
  if (index == 0) return nullptr;
  for (Tunnel* t = tunnel_layer().all; t != nullptr; t = t->next) {
    if (t->id == id && t->session_index == index) return t;
  }
  return nullptr;
}

static bool id_in_use(uint16_t id) {
  for (Tunnel* t = tunnel_layer().all; t != nullptr; t = t->next) {
    if (t->id == id) return true;
  }
  return false;
}

uint16_t tunnel_alloc_id() {
  TunnelLayer& layer = tunnel_layer();
  uint16_t n = layer.id_counter;
  const uint16_t end = static_cast<uint16_t>(n - 1);
  while (n != end) {
    uint16_t x = n;
    n = static_cast<uint16_t>(x + 1);
    if (n == 0) n = 1;
    layer.id_counter = n;
    if (!id_in_use(x)) return x;
  }
  layer.id_counter = 0;
  return 0;
}

int tunnel_event(Tunnel& t, uint16_t event, const uint8_t* data, int length) {
  if (t.user_cb == nullptr) return 0;
  return t.user_cb(tunnel_key_of(t), event, data, length);
}

void tunnel_mark_dead(Tunnel& t) {
  t.state = TUNNEL_DEAD;
  tunnel_layer().reap_pending = true;
}

void tunnel_free_segments(Segment* head) {
  while (head != nullptr) {
    Segment* next = head->next;
    if (head->payload != nullptr) pool_free(head->payload);
    pool_free(head);
    head = next;
  }
}

static void tunnel_release(Tunnel* t) {
  tunnel_free_segments(t->send_queue);
  tunnel_free_segments(t->recv_queue);
  if (t->open_payload != nullptr) pool_free(t->open_payload);
  pool_free(t);
}

static void unlink_from_session(Tunnel* t) {
  if (t->session == nullptr) return;
  for (Tunnel** link = &t->session->tunnels; *link != nullptr; link = &(*link)->next_in_session) {
    if (*link == t) {
      *link = t->next_in_session;
      break;
    }
  }
  t->next_in_session = nullptr;
}

void tunnel_reap() {
  Tunnel** link = &tunnel_layer().all;
  while (*link != nullptr) {
    Tunnel* t = *link;
    if (t->state != TUNNEL_DEAD) {
      link = &t->next;
      continue;
    }
    *link = t->next;
    unlink_from_session(t);
    tunnel_release(t);
  }
}

void tunnel_close_session(Session& session) {
  Tunnel* t = session.tunnels;
  session.tunnels = nullptr;
  while (t != nullptr) {
    Tunnel* next = t->next_in_session;
    // A tunnel that is already gone has told its user once; it is not told again.
    if (t->state != TUNNEL_DEAD) tunnel_event(*t, TUNNEL_EV_SESSION_CLOSED, nullptr, 0);
    tunnel_send_close(session, t->id);
    tunnel_mark_dead(*t);
    t->next_in_session = nullptr;
    t->session = nullptr;
    t = next;
  }
}

int tunnel_register_service(uint16_t service, TunnelAcceptFn accept) {
  if (accept == nullptr) return -2;
  TunnelLayer& layer = tunnel_layer();
  for (TunnelService* s = layer.services; s != nullptr; s = s->next) {
    if (s->service == service) return -3;
  }
  auto* entry = static_cast<TunnelService*>(std::malloc(sizeof(TunnelService)));
  if (entry == nullptr) return -1;
  entry->service = service;
  entry->accept = accept;
  entry->next = layer.services;
  layer.services = entry;
  return 0;
}

int tunnel_unregister_service(uint16_t service) {
  for (TunnelService** link = &tunnel_layer().services; *link != nullptr; link = &(*link)->next) {
    if ((*link)->service == service) {
      TunnelService* gone = *link;
      *link = gone->next;
      std::free(gone);
      return 0;
    }
  }
  return -1;
}

void tunnel_reset_for_tests() {
  TunnelLayer& layer = tunnel_layer();
  while (layer.all != nullptr) {
    Tunnel* t = layer.all;
    layer.all = t->next;
    unlink_from_session(t);
    tunnel_release(t);
  }
  while (layer.services != nullptr) {
    TunnelService* s = layer.services;
    layer.services = s->next;
    std::free(s);
  }
  layer = TunnelLayer{};
  tunnel_attach();
}

namespace {

bool on_session_message(void*, Session& session, uint16_t type, const uint8_t* datagram, int length) {
  switch (type) {
    case MSG_TUNNEL_OPEN: return tunnel_on_open(session, datagram, length);
    case MSG_TUNNEL_CLOSE: return tunnel_on_close(session, datagram, length);
    case MSG_TUNNEL_DATA: return tunnel_on_data(session, datagram, length);
    case MSG_TUNNEL_STATUS: return tunnel_on_status(session, datagram, length);
    default: return false;
  }
}

bool well_formed(void*, const Session& session, uint16_t type, const uint8_t* datagram, int length) {
  return tunnel_well_formed(session, type, datagram, length);
}

void on_session_moved(void*, Session& session) { tunnel_session_moved(session); }

void on_session_close(void*, Session& session) { tunnel_close_session(session); }

void on_session_tick(void*) { tunnel_tick(); }

void print_session_tunnels(void*, const Session& session) {
  for (const Tunnel* t = session.tunnels; t != nullptr; t = t->next_in_session) {
    log_printf("   Tunnel %d state %d send seq %d ack %d\n", t->id, t->state, t->send_seq,
               t->recv_seq);
  }
}

}  // namespace

void tunnel_attach() {
  SessionPayloadHooks hooks;
  hooks.well_formed = well_formed;
  hooks.on_message = on_session_message;
  hooks.moved = on_session_moved;
  hooks.on_close = on_session_close;
  hooks.tick = on_session_tick;
  hooks.print = print_session_tunnels;
  session_set_payload_hooks(hooks);
}
