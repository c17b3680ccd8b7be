// Proxy connection records: the device-side target connection, the
// connection check, closing and reaping, the stop operations and the status
// listing.
//
// A connection is found by its tunnel key (session index and wire id), so
// equal ids in two sessions never meet; one that still drains after its
// tunnel went is no longer found, since the key may come back for a new
// tunnel meanwhile. Closing is two-step: proxy_mark sets PROXY_CLOSING and
// the reap flag, and proxy_reap releases every marked record in one sweep
// (socket, tunnel, pending block, record), either at the end of the next
// proxy_poll or at once in the stop operations. The connection count goes
// up for every connection made and down for every release while it is
// above 0.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/clock.h"
#include "base/log.h"
#include "net/loop.h"
#include "pool/pool.h"
#include "proxy/proxy_layer.h"
#include "session/session.h"
#include "web/socket.h"

namespace {
ProxyLayer g_proxy;
}  // namespace

ProxyLayer& proxy_layer() { return g_proxy; }

void proxy_report(int code, const char* format, ...) {
  if (g_proxy.log == nullptr) return;
  char line[kProxyLineSize];
  va_list args;
  va_start(args, format);
  vsnprintf(line, sizeof line, format, args);
  va_end(args);
  g_proxy.log(code, 0, line, 0);
}

int proxy_set_log_callback(ProxyLogCb callback) {
  if (callback == nullptr) return -1;
  g_proxy.log = callback;
  return 0;
}

int16_t proxy_set_target(uint32_t ip, uint16_t port) {
  if (g_proxy.target_port != 0) return -1;
  int r = tunnel_register_service(PROXY_SERVICE, proxy_accept);
  if (r == 0) {
    g_proxy.target_ip = ip;
    g_proxy.target_port = port;
  }
  return static_cast<int16_t>(r);
}

ProxyConnection* proxy_find(TunnelKey key) {
  for (ProxyConnection* c = g_proxy.connections; c != nullptr; c = c->next) {
    if (c->tunnel == key && !c->tunnel_gone) return c;
  }
  return nullptr;
}

void proxy_mark(ProxyConnection& c) {
  c.state = PROXY_CLOSING;
  g_proxy.reap = true;
}

void proxy_mark_closing(TunnelKey key) {
  ProxyConnection* c = proxy_find(key);
  if (c != nullptr) proxy_mark(*c);
}

void proxy_reap() {
  ProxyConnection** link = &g_proxy.connections;
  while (*link != nullptr) {
    ProxyConnection* c = *link;
    if (c->state != PROXY_CLOSING) {
      link = &c->next;
      continue;
    }
    const bool at_head = link == &g_proxy.connections;
    *link = c->next;
    if (c->socket != 0) {
      fdset_remove(c->socket);
      close(c->socket);
    }
    // A refused open was answered already and its tunnel dropped: the peer
    // hears no close, and there is no tunnel to report, as for a target
    // connect that failed at once.
    if (!c->refused) {
      // A connection that outlived its tunnel closes the key's tunnel only
      // while that is its own, dead and not yet reaped; a live one with the
      // key is a new tunnel that is not this connection's.
      const bool foreign = c->tunnel_gone && tunnel_state(c->tunnel) != TUNNEL_DEAD;
      const int td = foreign ? -1 : tunnel_close(c->tunnel);
      proxy_report(PROXY_LOG_STATUS,
                   at_head ? "!!status closetunnel=%d, count=%d td=%d  -\n"
                           : "!!status closetunnel=%d, count=%d td=%d\n",
                   tunnel_key_id(c->tunnel), g_proxy.count, td);
    }
    if (g_proxy.count > 0) g_proxy.count--;
    if (c->pending != nullptr) pool_free(c->pending);
    pool_delete(c);
  }
}

namespace {

void target_bytes(uint8_t (&a)[4]) { std::memcpy(a, &g_proxy.target_ip, sizeof a); }

void report_target_failure() {
  uint8_t a[4];
  target_bytes(a);
  proxy_report(PROXY_LOG_ERROR, "proxy client target %d.%d.%d.%d port %d\n", a[0], a[1], a[2], a[3],
               g_proxy.target_port);
}

uint32_t connect_timeout_ms() {
  uint8_t a[4];
  target_bytes(a);
  return a[0] == 127 ? kProxyLocalTimeoutMs : kProxyRemoteTimeoutMs;
}

int target_connections() {
  int n = 0;
  for (const ProxyConnection* c = g_proxy.connections; c != nullptr; c = c->next) {
    if (c->listener == nullptr) ++n;
  }
  return n;
}

// The target could not be reached in time: the open is answered as a failed
// connect (-2), as when the connect fails at once.
void connect_failed(ProxyConnection& c) {
  report_target_failure();
  tunnel_refuse(c.tunnel, -2);
  c.refused = true;
  proxy_mark(c);
}

}  // namespace

int proxy_connect_target(int* sock) {
  const int started = tcp_connect_start(g_proxy.target_ip, g_proxy.target_port, sock);
  if (started < 0) report_target_failure();
  return started;
}

int proxy_accept(uint16_t session_index, uint16_t id, int, int, TunnelEventCb* place) {
  const TunnelKey key = tunnel_key(session_index, id);
  if (proxy_find(key) != nullptr) {
    if (place != nullptr) *place = proxy_tunnel_event;
    return 0;
  }
  if (target_connections() >= kProxyMaxTargets) return -1;
  auto* c = pool_new<ProxyConnection>(kProxyPoolTag);
  if (c == nullptr) return -1;
  c->tunnel = key;
  int sock = -1;
  if (proxy_connect_target(&sock) < 0) {
    pool_delete(c);
    return -2;
  }
  c->socket = sock;
  c->connect_started = now_millis();
  // Not read before it is open; select wakes when the connect has finished.
  fdset_watch_write(sock, true);
  c->state = PROXY_CONNECTING;
  g_proxy.count++;
  if (place != nullptr) *place = proxy_tunnel_event;
  c->next = g_proxy.connections;
  g_proxy.connections = c;
  return 1;
}

// The connect was started without waiting; select reports the socket
// writable once it has finished. Until then every pass only compares the
// time with the connect time-out (250 ms for a 127.x.x.x target, else one
// second). A finished connect is checked as before: the peer address
// answers, and the open is answered as accepted.
void proxy_check_connecting(ProxyConnection& c) {
  if (!fdset_writable(c.socket)) {
    if (now_millis() - c.connect_started > connect_timeout_ms()) connect_failed(c);
    return;
  }
  if (tcp_connect_result(c.socket) != 0) {
    connect_failed(c);
    return;
  }
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  if (getpeername(c.socket, reinterpret_cast<sockaddr*>(&peer), &len) == 0 || errno == EISCONN) {
    c.state = PROXY_OPEN;
    c.checks = 0;  // an open connection keeps its drain count here
    fdset_watch_write(c.socket, false);
    tunnel_send_open_reply(c.tunnel, 0);
    return;
  }
  if (errno == ENOTCONN) {
    c.checks++;
    if (c.checks > kProxyFailedChecks) proxy_mark(c);
    return;
  }
  proxy_mark(c);
}

void proxy_close_all_connections() {
  for (ProxyConnection* c = g_proxy.connections; c != nullptr; c = c->next) proxy_mark(*c);
  g_proxy.reap = false;
  proxy_reap();
  session_close_all();
}

void proxy_close_listener_connections(ProxyListener* listener) {
  for (ProxyConnection* c = g_proxy.connections; c != nullptr; c = c->next) {
    if (c->listener == listener) proxy_mark(*c);
  }
  g_proxy.reap = false;
  proxy_reap();
}

void proxy_print_status() {
  log_printf("Active Proxies:\n");
  for (const ProxyConnection* c = g_proxy.connections; c != nullptr; c = c->next) {
    log_printf("state %d, tunnel num %d, socket %d \n", c->state, tunnel_key_id(c->tunnel),
               c->socket);
  }
}

uint8_t proxy_connection_count() { return g_proxy.count; }

const ProxyListener* proxy_listener_list() { return g_proxy.listeners; }
const ProxyConnection* proxy_connection_list() { return g_proxy.connections; }

void proxy_reset_for_tests() {
  // The records live in the pool: once a test has reset the pool they are
  // gone, and only the lists are forgotten.
  if (pool_region_get() != nullptr) {
    while (g_proxy.connections != nullptr) {
      ProxyConnection* c = g_proxy.connections;
      g_proxy.connections = c->next;
      if (c->socket != 0) {
        fdset_remove(c->socket);
        close(c->socket);
      }
      if (c->pending != nullptr) pool_free(c->pending);
      pool_delete(c);
    }
    while (g_proxy.listeners != nullptr) {
      ProxyListener* l = g_proxy.listeners;
      g_proxy.listeners = l->next;
      fdset_remove(l->socket);
      close(l->socket);
      pool_delete(l);
    }
  }
  g_proxy = ProxyLayer{};
}
