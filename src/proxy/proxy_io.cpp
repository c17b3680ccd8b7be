// Bytes between TCP sockets and tunnels: the poll pass, reading into
// tunnels, the tunnel events and the writes towards the TCP peer.
//
// Nothing here waits, and nothing spins: a socket is in the select read set
// only while the proxy will read it (proxy_update_read_watching, at the end
// of every pass), so a full tunnel window or a tunnel not yet open leaves
// select asleep instead of waking it for data nobody takes. A read only
// takes from the socket what the tunnel takes whole right now
// (tunnel_send_room: its window, segment size and the pool), so no byte is
// lost: the rest stays in the socket for the next pass. Tunnel data goes to
// the socket with one write; what the socket does not take waits in the
// connection's pending block, the socket is watched for writability, and
// further data is refused (the tunnel sends it again) until pending is
// empty. When the tunnel goes away while pending still holds bytes, the
// connection stays open for a bounded number of passes to hand them over
// before it closes.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/loop.h"
#include "pool/pool.h"
#include "proxy/proxy_layer.h"
#include "web/socket.h"

namespace {

constexpr char kServiceDown[] = "Peer TCP Service Down<br>\r\n";
static_assert(sizeof kServiceDown - 1 == 27, "the service-down notice is 27 bytes");

// Passes a connection whose tunnel has gone may spend handing its pending
// bytes to a slow TCP peer (about 30 s when the daemon is idle).
constexpr uint16_t kProxyDrainPasses = 150;

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// An open connection whose tunnel has gone counts its drain passes in
// `checks`, which an open connection does not otherwise use.
bool draining(const ProxyConnection& c) { return c.state == PROXY_OPEN && c.checks > 0; }

void close_socket(ProxyConnection& c) {
  fdset_remove(c.socket);
  close(c.socket);
  c.socket = 0;
}

// Keeps the bytes the socket did not take. Without a block: when the socket
// took nothing the segment is refused (1) and comes again; when it took a
// part the stream cannot be kept whole and the connection closes.
int keep_pending(ProxyConnection& c, const uint8_t* rest, int length, bool nothing_taken) {
  uint8_t* block = nullptr;
  if (length <= 0xFFFF) block = static_cast<uint8_t*>(pool_alloc(kProxyPoolTag, __LINE__, length));
  if (block == nullptr) {
    if (nothing_taken) return 1;
    proxy_mark(c);
    return 0;
  }
  std::memcpy(block, rest, static_cast<size_t>(length));
  c.pending = block;
  c.pending_len = static_cast<uint16_t>(length);
  c.pending_off = 0;
  fdset_watch_write(c.socket, true);
  return 0;
}

int deliver(ProxyConnection& c, const uint8_t* data, int length) {
  if (c.pending_len > 0 && proxy_flush_pending(c) != 1) return 1;
  if (length <= 0 || data == nullptr) return 0;
  if (c.socket == 0) {
    proxy_mark(c);
    return 0;
  }
  ssize_t w = send(c.socket, data, static_cast<size_t>(length), MSG_NOSIGNAL);
  if (w == length) return 0;
  if (w < 0) {
    if (!would_block(errno)) {
      proxy_mark(c);
      return 0;
    }
    w = 0;
  }
  return keep_pending(c, data + w, length - static_cast<int>(w), w == 0);
}

}  // namespace

int proxy_flush_pending(ProxyConnection& c) {
  if (c.pending_len == 0) return 1;
  if (c.socket == 0) {
    proxy_mark(c);
    return -1;
  }
  ssize_t w = send(c.socket, c.pending + c.pending_off, c.pending_len, MSG_NOSIGNAL);
  if (w < 0) {
    if (would_block(errno)) return 0;
    proxy_mark(c);
    return -1;
  }
  c.pending_off = static_cast<uint16_t>(c.pending_off + w);
  c.pending_len = static_cast<uint16_t>(c.pending_len - w);
  if (c.pending_len > 0) return 0;
  pool_free(c.pending);
  c.pending = nullptr;
  c.pending_off = 0;
  fdset_watch_write(c.socket, false);
  return 1;
}

int proxy_read(ProxyConnection& c) {
  // One receive takes what up to ten segments carry, as far as the tunnel
  // takes it whole right now; what it cannot take stays in the socket.
  uint8_t buf[kProxyReadSize * kProxyReadsPerPass];
  int result = 0;
  if (tunnel_may_send(c.tunnel) != 0) {
    int segment = tunnel_write_room(c.tunnel);
    int32_t room = tunnel_send_room(c.tunnel);
    if (segment > kProxyReadSize) segment = kProxyReadSize;
    if (room > static_cast<int32_t>(sizeof buf)) room = static_cast<int32_t>(sizeof buf);
    if (segment > 0 && room > 0) {
      const ssize_t n = recv(c.socket, buf, static_cast<size_t>(room), 0);
      result = static_cast<int>(n);
      if (n == 0 || (n < 0 && !would_block(errno))) {
        close_socket(c);
        proxy_mark(c);
      }
      for (ssize_t off = 0; off < n;) {
        const uint16_t part = static_cast<uint16_t>(n - off < segment ? n - off : segment);
        if (tunnel_write(c.tunnel, buf + off, part) != part) {
          // Cannot happen after the room check; if it did, the stream has a hole.
          close_socket(c);
          proxy_mark(c);
          break;
        }
        off += part;
      }
    }
  }
  if (tunnel_may_send(c.tunnel) == 0) return -3;
  return result;
}

bool proxy_wants_read(const ProxyConnection& c) {
  return c.state == PROXY_OPEN && c.socket != 0 && !draining(c) && tunnel_send_room(c.tunnel) > 0;
}

void proxy_update_read_watching() {
  ProxyLayer& p = proxy_layer();
  for (ProxyConnection* c = p.connections; c != nullptr; c = c->next) {
    if (c->socket != 0) fdset_watch_read(c->socket, proxy_wants_read(*c));
  }
  const bool accepting = p.count < kProxyMaxConnections;
  for (ProxyListener* l = p.listeners; l != nullptr; l = l->next) fdset_watch_read(l->socket, accepting);
}

int proxy_poll(int n) {
  ProxyLayer& p = proxy_layer();
  if (n > 0) proxy_accept_clients();
  int reads = 0;
  int window_full = 0;
  for (ProxyConnection* c = p.connections; c != nullptr; c = c->next) {
    if (c->state == PROXY_CONNECTING) {
      proxy_check_connecting(*c);
      continue;
    }
    if (c->state != PROXY_OPEN) continue;
    if (c->pending_len > 0) proxy_flush_pending(*c);
    if (draining(*c)) {
      if (c->pending_len == 0 || ++c->checks > kProxyDrainPasses) proxy_mark(*c);
      continue;
    }
    // A socket that sat out of the last select (its tunnel could not take
    // more then) is tried at once when the tunnel has room again: an empty
    // read costs one system call, a missed one a whole pass.
    if (proxy_wants_read(*c) && (fdset_ready(c->socket) || !fdset_watched(c->socket))) {
      reads++;
      if (proxy_read(*c) == -3) window_full++;
    }
  }
  if (p.reap) {
    p.reap = false;
    proxy_reap();
  }
  proxy_update_read_watching();
  // Every read stopped at a full window: say so, but give nothing up. The
  // sockets of full tunnels have just left the read set, so the loop's
  // select sleeps until an acknowledgement opens a window; a yield here
  // cost a system call on nearly every pass of a bulk transfer.
  return reads > 0 && window_full == reads ? 1 : 0;
}

int proxy_tunnel_event(TunnelKey key, uint16_t event, const uint8_t* data, int length) {
  ProxyConnection* c = proxy_find(key);
  if (c == nullptr) return 1;
  if (event == TUNNEL_EV_REOPEN) {
    if (c->state == PROXY_CONNECTING) return 1;
    if (c->state == PROXY_OPEN) return 0;
  }
  if (event == TUNNEL_EV_OPEN_FAILED) {
    proxy_report(PROXY_LOG_ERROR,
                 "Connection failed on tunnel %d, is service running at peer? destroying "
                 "tunnel/proxy\n",
                 tunnel_key_id(key));
    if (length == 1 && c->socket != 0) {
      (void)send(c->socket, kServiceDown, sizeof kServiceDown - 1, MSG_NOSIGNAL);
    }
    proxy_mark(*c);
    return 0;
  }
  if (event == TUNNEL_EV_OPENED) {
    c->state = PROXY_OPEN;
    c->checks = 0;
    proxy_report(PROXY_LOG_STATUS, "!!status connecttunnel=%d\n", tunnel_key_id(key));
    return 0;
  }
  if ((event & TUNNEL_EV_GONE) != 0) {
    // Bytes already taken from the tunnel still belong to the TCP peer.
    if (c->state == PROXY_OPEN && c->pending_len > 0 && proxy_flush_pending(*c) == 0) {
      c->checks = 1;
      c->tunnel_gone = true;
      return 0;
    }
    proxy_mark(*c);
    return 0;
  }
  if (event == TUNNEL_EV_DATA) {
    // Data can overtake the open answer; refused, it comes again.
    if (c->state == PROXY_WAITING) return 1;
    if (c->state != PROXY_OPEN) return 0;
    return deliver(*c, data, length);
  }
  return 0;
}
