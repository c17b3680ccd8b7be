// Fuzz target of the TCP proxy as the tunnel layer's user: tunnel messages
// from a peer reach the proxy through the tunnel layer's events, and the
// proxy moves bytes between its tunnels and real local sockets.
//
// Each input is a small script. Its first byte sets up the one peer session
// (window, segment size, connected or not); then each operation is one byte
// (the low 4 bits pick it, the high 4 bits pick a connection slot) and the
// bytes it needs:
//   0 client open   a local client connects: the proxy gets one end of a
//                   socket pair (proxy_add_client) and opens a tunnel
//   1 peer open     the peer opens a tunnel of service 2 (or another): the
//                   device side connects to the target, a loopback listener
//   2 open answer   the peer answers a client-side open (result, open data)
//   3 data          a data segment of any length, in order, repeated or ahead
//   4 ack           an acknowledgement (all, the oldest, or any value)
//   5 peer close    the peer closes the tunnel
//   6 pass          the fake clock moves, then one pass of the main loop:
//                   a select without waiting, the session timers (with the
//                   tunnel timers) and proxy_poll, in the daemon's order
//   7 poll          the same pass without moving the clock
//   8 far write     the local client (or target) writes bytes
//   9 far read      the local client (or target) reads what has come
//  10 far shutdown  the local client (or target) shuts its socket down
//  11 raw message   raw bytes as one of the four tunnel messages
//  12 session close the session goes; the daemon runs a proxy pass inside
//                   its close event, as here
//  13 close all     proxy_close_all_connections
// The tunnel layer is driven as the session layer drives it (the four
// message handlers, any number of them between two passes as in one batch of
// datagrams, and the timer hook once per pass, always followed by the proxy
// pass as in the main loop); the proxy is attached to it as the daemon
// attaches it (proxy_set_target registers service 2; client
// connections open their tunnels with proxy_tunnel_event). One pass-through
// observer sits between the tunnel layer and the proxy's event callback and
// records the data the proxy took for an open connection: whatever the far
// end reads must be exactly the next bytes of that record, or the proxy lost,
// reordered or made up data. A record ends when its tunnel is gone: the key
// may come back for a new tunnel while the old connection still hands its
// last bytes over, and nothing of the new tunnel may reach the old socket.
//
// Sockets: four AF_UNIX socket pairs with a small send buffer on the proxy's
// end stand for local clients; the proxy gets a duplicate of its end and
// each pair serves at most one connection per input. A pair that was shut
// down is replaced after the input. Device-side connections are real
// loopback TCP connects (the proxy makes them itself), at most two per
// input from peer opens and any number from raw open messages; every
// device-side connection gets a slot. A connection's target end is the
// accepted socket whose peer port is the local port of the proxy's socket:
// the order of the listen queue says nothing, since every open that reaches
// the proxy (a raw one too) connects. The target ends are closed with a
// reset so that no connection lingers in TIME_WAIT. After every input the
// proxy, tunnel and session layers are reset, every leftover byte is
// drained and no descriptor is left behind. Nothing blocks: every socket
// is non-blocking and every select waits 0 us.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "net/loop.h"
#include "pool/pool.h"
#include "proxy/proxy_layer.h"
#include "service/link_state.h"
#include "session/session.h"
#include "tunnel/tunnel_internal.h"
#include "wire/span.h"

namespace {

constexpr size_t kMaxInput = 4096;
constexpr int kMaxOps = 96;
constexpr int kPairs = 4;
constexpr int kMaxSlots = 8;
constexpr int kMaxDeviceOpens = 2;
constexpr int kProxySendBuffer = 4096;
constexpr int kMaxPayload = kDatagramSize - kTunnelDataHeader;
constexpr char kServiceDown[] = "Peer TCP Service Down<br>\r\n";

uint8_t g_uid[8] = {1, 2, 3, 4, 5, 6, 7, 8};
ServiceConfig g_config{};
const uint8_t kToken[20] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9,
                            0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3};
const uint8_t kPeer[8] = {9, 9, 9, 9, 9, 9, 9, 9};

struct Pair {
  int proxy_end = -1;  // the proxy works on a duplicate
  int far_end = -1;
  bool used = false;   // taken by a connection in this input
  bool spoilt = false; // shut down: replaced after the input
};
Pair g_pairs[kPairs];

int g_target = -1;  // the device side's target: a listener on 127.0.0.1
uint16_t g_target_port = 0;
ProxyListener g_listener{};  // the listener the client connections belong to
uint8_t g_pattern[256 + kMaxPayload];  // payload filler: counting bytes
char g_filler[32768];                  // what a far end writes in bulk

struct Slot {
  TunnelKey key = 0;
  int far = -1;           // the local client's or the target's socket; -1 none
  bool device = false;    // far is an accepted target socket (closed here)
  std::string expected;   // bytes the proxy took for this connection, in order
  size_t seen = 0;        // how many of them the far end has read
  bool ended = false;     // its tunnel is gone: no more bytes belong to it
};
Slot g_slots[kMaxSlots];
int g_slot_count = 0;
uint16_t g_session_index = 0;
// Accepted target sockets, closed with a reset after the input.
struct Accepted {
  int fd;
  uint16_t peer_port;  // network order: the local port of the proxy's socket
  bool taken;          // paired with a slot
};
std::vector<Accepted> g_accepted;

// The input, read front to back; reads past the end give zeros.
struct Script {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  bool more() const { return pos < size; }
  uint8_t u8() { return pos < size ? data[pos++] : 0; }
  uint16_t u16() {
    const uint16_t high = u8();
    return static_cast<uint16_t>(high << 8 | u8());
  }
  // Up to n bytes of the input (fewer at its end).
  size_t take(size_t n, const uint8_t** out) {
    if (n > size - pos) n = size - pos;
    *out = data + pos;
    pos += n;
    return n;
  }
};

// The newest slot with the key. A key can come back while the connection
// that had it before still drains; that one's slot has ended by then.
Slot* slot_of(TunnelKey key) {
  for (int i = g_slot_count - 1; i >= 0; --i) {
    if (g_slots[i].key == key) return &g_slots[i];
  }
  return nullptr;
}

ProxyConnection* connection_of(TunnelKey key) {
  for (const ProxyConnection* c = proxy_connection_list(); c != nullptr; c = c->next) {
    if (c->tunnel == key) return const_cast<ProxyConnection*>(c);
  }
  return nullptr;
}

// Between the tunnel layer and proxy_tunnel_event: records what the proxy
// took for an open connection.
int observe(TunnelKey key, uint16_t event, const uint8_t* data, int length) {
  const ProxyConnection* c = connection_of(key);
  Slot* s = slot_of(key);
  const bool open = c != nullptr && c->state == PROXY_OPEN && c->socket != 0;
  if (s != nullptr && c != nullptr && c->socket != 0 && event == TUNNEL_EV_OPEN_FAILED && length == 1) {
    // An unanswered open: the client hears the notice, after what already
    // reached its socket (bytes still pending never will: the connection
    // closes at once).
    s->expected.resize(s->expected.size() - c->pending_len);
    s->expected.append(kServiceDown);
  }
  const int result = proxy_tunnel_event(key, event, data, length);
  if (s != nullptr && !s->ended && event == TUNNEL_EV_DATA && result == 0 && open && length > 0) {
    s->expected.append(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
  }
  if (s != nullptr && ((event & TUNNEL_EV_GONE) != 0 || event == TUNNEL_EV_OPEN_FAILED)) s->ended = true;
  return result;
}

int accept_observed(uint16_t session_index, uint16_t id, int a, int b, TunnelEventCb* place) {
  const int result = proxy_accept(session_index, id, a, b, place);
  if (place != nullptr && *place == proxy_tunnel_event) *place = observe;
  return result;
}

int proxy_log(int, int, const char* text, int) {
  if (text == nullptr || std::strlen(text) >= kProxyLineSize) abort();
  return 0;
}

// The daemon runs a proxy pass inside a session's close event.
int session_event(int code, const uint8_t*, const void*, uint16_t) {
  if (code == SESSION_EV_CLOSED) proxy_poll(0);
  return 0;
}

bool make_pair(Pair& p) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds) != 0) return false;
  const int small = kProxySendBuffer;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  p = Pair{fds[0], fds[1], false, false};
  return true;
}

void drain(int fd) {
  char buf[16384];
  while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

void close_with_reset(int fd) {
  linger hard{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(fd);
}

// Everything back to the start, every descriptor of the input closed.
void reset_all() {
  for (const Accepted& a : g_accepted) close_with_reset(a.fd);
  g_accepted.clear();
  for (;;) {  // connects the proxy made that were never taken
    const int fd = accept4(g_target, nullptr, nullptr, SOCK_NONBLOCK);
    if (fd < 0) break;
    close_with_reset(fd);
  }
  proxy_reset_for_tests();
  session_reset_for_tests();
  tunnel_reset_for_tests();
  fdset_clear();
  for (Pair& p : g_pairs) {
    if (p.spoilt) {
      close(p.proxy_end);
      close(p.far_end);
      if (!make_pair(p)) abort();
      continue;
    }
    if (p.used) {
      drain(p.proxy_end);
      drain(p.far_end);
    }
    p.used = false;
  }
  for (Slot& s : g_slots) s = Slot{};
  g_slot_count = 0;
}

void setup(uint8_t first) {
  session_set_config(&g_config);
  session_init(session_event);

  uint8_t items[64];
  WireWriter w(items, sizeof items);
  w.item(ITEM_SESSION_TOKEN, kToken, 20);
  w.item(ITEM_PEER_UID, kPeer, 8);
  const uint8_t mode[2] = {0, 0};  // no cipher: message lengths are exact
  w.item(ITEM_CIPHER, mode, 2);
  w.end_items();
  session_on_grant(items, w.length());
  Session* s = session_find_by_token(kToken);
  g_session_index = s != nullptr ? s->index : 0;
  if (s != nullptr) {
    static const uint16_t kSegments[4] = {1024, 512, 100, 1};
    s->window = static_cast<uint8_t>(first & 7);
    s->segment_size = kSegments[(first >> 3) & 3];
    s->peer_index = 77;
    if ((first & 0x20) != 0) s->state = SESSION_CONNECTED;
  }
  proxy_set_log_callback(proxy_log);
  proxy_set_target(htonl(INADDR_LOOPBACK), g_target_port);
  // The same accept, with the observer placed in front of the events.
  tunnel_unregister_service(PROXY_SERVICE);
  tunnel_register_service(PROXY_SERVICE, accept_observed);
  g_listener = ProxyListener{};
  g_listener.socket = -1;
  g_listener.session_index = g_session_index;
}

Session* session() { return g_session_index != 0 ? session_find_by_index(g_session_index) : nullptr; }

Slot* pick(uint8_t op) { return g_slot_count > 0 ? &g_slots[(op >> 4) % g_slot_count] : nullptr; }

// A datagram of the given type: the session header, then the body.
std::vector<uint8_t> datagram(uint16_t type, size_t body_length) {
  std::vector<uint8_t> d(kHeaderSize + body_length, 0);
  d[8] = static_cast<uint8_t>(type >> 8);
  d[9] = static_cast<uint8_t>(type);
  return d;
}

void put16(std::vector<uint8_t>& d, size_t at, uint16_t v) {
  d[at] = static_cast<uint8_t>(v >> 8);
  d[at + 1] = static_cast<uint8_t>(v);
}

void client_open() {
  if (g_slot_count >= kMaxSlots || g_session_index == 0) return;
  for (Pair& p : g_pairs) {
    if (p.used || p.spoilt) continue;
    p.used = true;
    const int sock = dup(p.proxy_end);
    if (sock < 0) return;
    const ProxyConnection* before = proxy_connection_list();
    proxy_add_client(g_listener, sock);
    const ProxyConnection* c = proxy_connection_list();
    if (c == before || c == nullptr) return;  // no tunnel: the socket is closed
    if (Tunnel* t = tunnel_find_key(c->tunnel); t != nullptr && t->user_cb == proxy_tunnel_event) {
      t->user_cb = observe;
    }
    Slot& s = g_slots[g_slot_count++];
    s.key = c->tunnel;
    s.far = p.far_end;
    return;
  }
}

// The target end of a device-side connection: every connect waiting in the
// listen queue is taken first, then the accepted socket whose peer is the
// proxy's socket is picked; -1 when there is none, or more than one could be.
int target_end(const ProxyConnection& c) {
  for (;;) {
    const int fd = accept4(g_target, nullptr, nullptr, SOCK_NONBLOCK);
    if (fd < 0) break;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const uint16_t port =
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 ? peer.sin_port : 0;
    g_accepted.push_back(Accepted{fd, port, false});
  }
  sockaddr_in own{};
  socklen_t len = sizeof own;
  if (c.socket <= 0 || getsockname(c.socket, reinterpret_cast<sockaddr*>(&own), &len) != 0 ||
      own.sin_port == 0) {
    return -1;
  }
  Accepted* match = nullptr;
  for (Accepted& a : g_accepted) {
    if (a.taken || a.peer_port != own.sin_port) continue;
    if (match != nullptr) return -1;
    match = &a;
  }
  if (match == nullptr) return -1;
  match->taken = true;
  return match->fd;
}

// A slot for the device-side connection an open message made, if it made one.
void note_device_open(const ProxyConnection* before) {
  const ProxyConnection* c = proxy_connection_list();
  if (c == before || c == nullptr || c->listener != nullptr || g_slot_count >= kMaxSlots) return;
  Slot& slot = g_slots[g_slot_count++];
  slot.key = c->tunnel;
  slot.device = true;
  slot.far = target_end(*c);
}

void peer_open(Script& in, int& device_opens) {
  const uint16_t id = in.u16();
  const uint16_t flags = in.u16();
  const uint8_t service_pick = in.u8();
  const uint8_t extra = in.u8() % 16;  // raw item bytes after the parameters
  Session* s = session();
  if (s == nullptr || device_opens >= kMaxDeviceOpens) return;
  ++device_opens;
  const uint8_t* raw = nullptr;
  const size_t raw_length = in.take(extra, &raw);
  std::vector<uint8_t> d = datagram(MSG_TUNNEL_OPEN, 2 + 6 + raw_length + 1);
  put16(d, 12, id);
  d[14] = ITEM_TUNNEL_PARAMS;
  d[15] = 4;
  put16(d, 16, flags);
  put16(d, 18, (service_pick & 0x80) != 0 ? service_pick : PROXY_SERVICE);
  if (raw_length > 0) std::memcpy(d.data() + 20, raw, raw_length);
  const ProxyConnection* before = proxy_connection_list();
  tunnel_on_open(*s, d.data(), static_cast<int>(d.size()));
  note_device_open(before);
}

void open_answer(Script& in, Slot* slot) {
  const uint8_t result_pick = in.u8();
  const uint8_t data_length = in.u8();
  Session* s = session();
  if (s == nullptr || slot == nullptr) return;
  const uint8_t* raw = nullptr;
  const size_t n = (result_pick & 0x40) != 0 ? in.take(data_length, &raw) : 0;
  std::vector<uint8_t> d = datagram(MSG_TUNNEL_STATUS, 2 + 6 + (n > 0 ? 2 + n : 0) + 1);
  put16(d, 12, tunnel_key_id(slot->key));
  d[14] = ITEM_STATUS;
  d[15] = 4;
  put16(d, 16, TUNNEL_STATUS_OPEN);
  const int16_t result = (result_pick & 0x80) != 0 ? static_cast<int16_t>(-(result_pick & 7)) : 0;
  put16(d, 18, static_cast<uint16_t>(result));
  if (n > 0) {
    d[20] = ITEM_OPEN_DATA;
    d[21] = static_cast<uint8_t>(n);
    std::memcpy(d.data() + 22, raw, n);
  }
  tunnel_on_status(*s, d.data(), static_cast<int>(d.size()));
}

void data(Script& in, Slot* slot) {
  const uint8_t mode = in.u8();
  const uint16_t asked = static_cast<uint16_t>(in.u16() % (kMaxPayload + 1));
  const uint16_t raw_seq = (mode & 3) == 3 ? in.u16() : 0;
  Session* s = session();
  if (s == nullptr || slot == nullptr) return;
  const Tunnel* t = tunnel_find_key(slot->key);
  const uint16_t next = t != nullptr ? static_cast<uint16_t>(t->recv_seq + 1) : 1;
  uint16_t seq = next;
  switch (mode & 3) {
    case 1: seq = static_cast<uint16_t>(next - 1 - (mode >> 4)); break;  // a repeat
    case 2: seq = static_cast<uint16_t>(next + 1 + (mode >> 4)); break;  // ahead
    case 3: seq = raw_seq; break;
    default: break;
  }
  std::vector<uint8_t> d = datagram(MSG_TUNNEL_DATA, 8 + asked);
  put16(d, 12, tunnel_key_id(slot->key));
  put16(d, 14, seq);
  put16(d, 18, asked);
  // The payload: input bytes while there are any, then a counting pattern.
  const uint8_t* raw = nullptr;
  const size_t n = (mode & 4) != 0 ? in.take(asked, &raw) : 0;
  if (n > 0) std::memcpy(d.data() + 20, raw, n);
  if (asked > n) std::memcpy(d.data() + 20 + n, g_pattern + (seq & 0xFF), asked - n);
  tunnel_on_data(*s, d.data(), static_cast<int>(d.size()));
}

void ack(Script& in, Slot* slot) {
  const uint8_t mode = in.u8();
  const uint16_t raw = (mode & 3) == 3 ? in.u16() : 0;
  Session* s = session();
  if (s == nullptr || slot == nullptr) return;
  const Tunnel* t = tunnel_find_key(slot->key);
  uint16_t value = raw;
  if (t != nullptr) {
    switch (mode & 3) {
      case 0: value = static_cast<uint16_t>(t->send_seq - 1); break;  // everything sent
      case 1: value = t->send_queue != nullptr ? t->send_queue->seq : t->send_seq; break;
      case 2: value = static_cast<uint16_t>(t->send_seq - 2); break;
      default: break;
    }
  }
  const bool plain_status = (mode & 4) != 0;  // the ack without its status item first
  std::vector<uint8_t> d = datagram(MSG_TUNNEL_STATUS, 2 + 12 + 1);
  put16(d, 12, tunnel_key_id(slot->key));
  size_t at = 14;
  if (!plain_status) {
    d[at] = ITEM_STATUS;
    d[at + 1] = 4;
    put16(d, at + 2, TUNNEL_STATUS_ACK);
    put16(d, at + 4, (mode & 8) != 0 ? 1 : 0);
    at += 6;
  }
  d[at] = ITEM_ACK;
  d[at + 1] = 4;
  put16(d, at + 2, value);
  put16(d, at + 4, value);
  tunnel_on_status(*s, d.data(), static_cast<int>(d.size()));
}

void peer_close(Slot* slot) {
  Session* s = session();
  if (s == nullptr || slot == nullptr) return;
  std::vector<uint8_t> d = datagram(MSG_TUNNEL_CLOSE, 2);
  put16(d, 12, tunnel_key_id(slot->key));
  tunnel_on_close(*s, d.data(), static_cast<int>(d.size()));
}

// One pass of the main loop after the wait: the session (and tunnel) timers,
// then the proxy.
void pass(uint64_t tenths) {
  clock_fake_advance(tenths * 100000u);
  const int ready = net_run_once(0);
  session_tick();
  proxy_poll(ready > 0 ? ready : 0);
}

void far_write(Script& in, Slot* slot) {
  const uint8_t amount = in.u8();
  if (slot == nullptr || slot->far < 0) return;
  const uint8_t* raw = nullptr;
  size_t n = 0;
  if ((amount & 0x80) != 0) {
    raw = reinterpret_cast<const uint8_t*>(g_filler);
    n = static_cast<size_t>(amount & 0x7F) * 256;  // up to 32 KiB
  } else {
    n = in.take(amount, &raw);
  }
  if (n > 0) (void)send(slot->far, raw, n, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void far_read(Script& in, Slot* slot) {
  const size_t want = (static_cast<size_t>(in.u8()) + 1) * 64;
  if (slot == nullptr || slot->far < 0) return;
  std::vector<char> buf(want);
  const ssize_t n = recv(slot->far, buf.data(), buf.size(), MSG_DONTWAIT);
  if (n <= 0) return;
  const auto got = static_cast<size_t>(n);
  // Exactly the next bytes the proxy took from the tunnel, nothing else.
  if (slot->seen + got > slot->expected.size()) abort();
  if (std::memcmp(buf.data(), slot->expected.data() + slot->seen, got) != 0) abort();
  slot->seen += got;
}

void far_shutdown(Script& in, Slot* slot) {
  const uint8_t how = in.u8() % 3;  // SHUT_RD, SHUT_WR, SHUT_RDWR
  if (slot == nullptr || slot->far < 0) return;
  shutdown(slot->far, static_cast<int>(how));
  if (slot->device) return;
  for (Pair& p : g_pairs) {
    if (p.far_end == slot->far) p.spoilt = true;
  }
}

void raw_message(Script& in, Slot* slot) {
  const uint8_t kind = in.u8();
  const uint16_t body = static_cast<uint16_t>(in.u8());
  Session* s = session();
  if (s == nullptr) return;
  const uint8_t* raw = nullptr;
  const size_t n = in.take(body, &raw);
  std::vector<uint8_t> d = datagram(static_cast<uint16_t>(MSG_TUNNEL_OPEN + (kind & 3)), n);
  if (n > 0) std::memcpy(d.data() + kHeaderSize, raw, n);
  if ((kind & 4) != 0 && slot != nullptr && d.size() >= 14) put16(d, 12, tunnel_key_id(slot->key));
  const int length = static_cast<int>(d.size());
  const ProxyConnection* before = proxy_connection_list();
  switch (kind & 3) {
    case 0:
      tunnel_on_open(*s, d.data(), length);
      note_device_open(before);
      break;
    case 1: tunnel_on_close(*s, d.data(), length); break;
    case 2: tunnel_on_data(*s, d.data(), length); break;
    default: tunnel_on_status(*s, d.data(), length); break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pool_create();
  clock_fake_start(6550ull * 1000000ull);
  g_config.uid = g_uid;
  g_config.service_flags = kServiceFlagDeviceMode;
  for (size_t k = 0; k < sizeof g_pattern; ++k) g_pattern[k] = static_cast<uint8_t>(k);
  std::memset(g_filler, 'x', sizeof g_filler);
  ServiceLink& link = svc_link();
  link.config = &g_config;
  link.uid = {1, 2, 3, 4, 5, 6, 7, 8};
  for (Pair& p : g_pairs) {
    if (!make_pair(p)) abort();
  }
  g_target = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (g_target < 0 || bind(g_target, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(g_target, 64) != 0 || getsockname(g_target, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    abort();
  }
  g_target_port = ntohs(a.sin_port);
  reset_all();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  LogCapture quiet;
  Script in{bytes, size};
  setup(in.u8());
  int device_opens = 0;
  for (int ops = 0; ops < kMaxOps && in.more(); ++ops) {
    const uint8_t op = in.u8();
    Slot* slot = pick(op);
    switch (op & 0x0F) {
      case 0: client_open(); break;
      case 1: peer_open(in, device_opens); break;
      case 2: open_answer(in, slot); break;
      case 3: data(in, slot); break;
      case 4: ack(in, slot); break;
      case 5: peer_close(slot); break;
      case 6: pass(in.u8() % 64 + 1); break;
      case 7: pass(0); break;
      case 8: far_write(in, slot); break;
      case 9: far_read(in, slot); break;
      case 10: far_shutdown(in, slot); break;
      case 11: raw_message(in, slot); break;
      case 12:
        if (g_session_index != 0) session_close(g_session_index);
        break;
      case 13: proxy_close_all_connections(); break;
      default: pass(0); break;
    }
  }
  // A last pass, so that marked connections are reaped by the proxy itself.
  pass(0);
  reset_all();
  if (pool_blocks_out() != 0) abort();  // a pool block was lost
  return 0;
}
