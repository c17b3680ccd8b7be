// Client side of the proxy: listeners and the connections they accept.
//
// A listener belongs to one session (at most one listener per session) and
// turns each accepted TCP client into a tunnel of service 2 in that session.
// A restricted listener compares the client's address byte by byte with its
// source wherever the source byte is not 0, and closes everyone else. Each
// listener takes at most one new client per pass, and none while 80
// connections are counted; the rest wait in the listen backlog. A listener
// is unlinked before its session is closed, because the daemon may run a
// proxy pass from inside the session's close event.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/clock.h"
#include "base/log.h"
#include "net/loop.h"
#include "pool/pool.h"
#include "proxy/proxy_layer.h"
#include "session/session.h"
#include "web/socket.h"

namespace {

ProxyListener* find_listener(uint16_t session_index) {
  for (ProxyListener* l = proxy_layer().listeners; l != nullptr; l = l->next) {
    if (l->session_index == session_index) return l;
  }
  return nullptr;
}

void accept_from(ProxyListener& l) {
  ProxyLayer& p = proxy_layer();
  while (p.count < kProxyMaxConnections && fdset_ready(l.socket)) {
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    int sock = accept(l.socket, reinterpret_cast<sockaddr*>(&from), &from_len);
    if (sock < 0) return;
    if (proxy_source_allowed(l, from.sin_addr.s_addr)) {
      set_nonblocking(sock);
      proxy_add_client(l, sock);
      return;
    }
    uint8_t s[4];
    std::memcpy(s, &l.source, sizeof s);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    log_printf("Reject connection : filter against %d.%d.%d.%d ", s[0], s[1], s[2], s[3]);
    log_printf("against connecting source %s\n", text);
    close(sock);
    yield_cpu();
  }
}

}  // namespace

void proxy_add_client(ProxyListener& listener, int sock) {
  ProxyLayer& p = proxy_layer();
  auto* c = pool_new<ProxyConnection>(kProxyPoolTag);
  if (c == nullptr) {
    close(sock);
    return;
  }
  TunnelKey key = tunnel_open(listener.session_index, TUNNEL_RELIABLE, PROXY_SERVICE, nullptr, 0,
                              proxy_tunnel_event);
  if (key == 0) {
    pool_delete(c);
    close(sock);
    return;
  }
  c->socket = sock;
  c->state = PROXY_WAITING;
  c->listener = &listener;
  c->tunnel = key;
  // Watched for reading only once the tunnel is open (the end of the pass
  // puts it in the read set then).
  c->next = p.connections;
  p.connections = c;
  p.count++;
}

bool proxy_source_allowed(const ProxyListener& listener, uint32_t client_ip) {
  if (listener.source == 0) return true;
  uint8_t client[4];
  uint8_t source[4];
  std::memcpy(client, &client_ip, sizeof client);
  std::memcpy(source, &listener.source, sizeof source);
  for (int i = 0; i < 4; ++i) {
    if ((client[i] & listener.mask[i]) != source[i]) return false;
  }
  return true;
}

void proxy_accept_clients() {
  for (ProxyListener* l = proxy_layer().listeners; l != nullptr; l = l->next) accept_from(*l);
}

int proxy_listen(uint32_t bind_ip, uint16_t port, uint32_t restrict_ip, uint16_t session_index) {
  ProxyLayer& p = proxy_layer();
  if (find_listener(session_index) != nullptr) return -1;
  auto* l = pool_new<ProxyListener>(kProxyPoolTag);
  if (l == nullptr) return -1;
  int sock = socket(AF_INET, SOCK_STREAM, 0);
  if (sock < 0) {
    pool_delete(l);
    return -1;
  }
  set_nonblocking(sock);
  if (bind_ip != 0) {
    int on = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
      close(sock);
      pool_delete(l);
      return 0;
    }
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = bind_ip;
  sa.sin_port = htons(port);
  if (bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      listen(sock, kProxyListenBacklog) != 0) {
    close(sock);
    pool_delete(l);
    return 0;
  }
  fdset_add(sock);
  l->socket = sock;
  l->source = restrict_ip;
  uint8_t s[4];
  std::memcpy(s, &restrict_ip, sizeof s);
  for (int i = 0; i < 4; ++i) l->mask[i] = s[i] != 0 ? 0xFF : 0;
  l->session_index = session_index;
  l->next = p.listeners;
  p.listeners = l;
  return 1;
}

int proxy_stop_listener(uint16_t session_index) {
  ProxyLayer& p = proxy_layer();
  ProxyListener** link = &p.listeners;
  while (*link != nullptr && (*link)->session_index != session_index) link = &(*link)->next;
  ProxyListener* l = *link;
  if (l == nullptr) return -1;
  *link = l->next;
  fdset_remove(l->socket);
  close(l->socket);
  session_close(session_index);
  proxy_close_listener_connections(l);
  pool_delete(l);
  return 0;
}

int proxy_stop_all() {
  ProxyLayer& p = proxy_layer();
  while (p.listeners != nullptr) {
    ProxyListener* l = p.listeners;
    p.listeners = l->next;
    fdset_remove(l->socket);
    close(l->socket);
    session_close(l->session_index);
    for (ProxyConnection* c = p.connections; c != nullptr; c = c->next) {
      if (c->listener == l) c->listener = nullptr;
    }
    pool_delete(l);
  }
  proxy_close_all_connections();
  return tunnel_unregister_service(PROXY_SERVICE);
}
