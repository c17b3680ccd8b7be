// Mapped-port probes: ask the service which public port the router gives a
// fresh UDP socket, so the peer can be told where to send its hellos.
//
// A probe owns its socket from state 2 until the answer arrives (or its
// owner goes); the socket is read without waiting, once per pass, and never
// joins the descriptor registry. Only a MSG_PORT_PROBE_REPLY that comes from
// the service's address counts as an answer: the probe socket talks to no
// one else. There is no limit on the number of probes sent while waiting;
// the session's own retry limit ends a session whose probe never hears back.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/clock.h"
#include "pool/pool.h"
#include "service/service.h"
#include "endpoint/endpoint.h"
#include "session/session_layer.h"
#include "wire/items.h"
#include "wire/span.h"

namespace {

Session* owner_of(const PortProbe* probe) {
  for (Session* s = session_layer().table; s != nullptr; s = s->next) {
    if (s->probe == probe) return s;
  }
  return nullptr;
}

// The port the service saw, or -1 when what waits on the socket (if
// anything) is no answer.
int read_answer(const PortProbe& probe) {
  auto* buf = static_cast<uint8_t*>(pool_alloc(kSessionPoolTag, __LINE__, kSessionBufferSize));
  if (buf == nullptr) return -1;
  sockaddr_in from{};
  socklen_t from_length = sizeof(from);
  ssize_t got = recvfrom(probe.socket, buf, kSessionBufferSize, MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&from), &from_length);
  const SvcAddress service = svc_server_address();
  const int port = port_probe_answer(buf, got < 0 ? 0 : static_cast<size_t>(got), from,
                                     service.ip, service.port);
  pool_free(buf);
  return port;
}

}  // namespace

int port_probe_answer(const uint8_t* datagram, size_t length, const sockaddr_in& from,
                      uint32_t service_ip, uint16_t service_port) {
  WireReader r(datagram, length);
  if (!r.seek(kHeaderSize) || from.sin_addr.s_addr != service_ip ||
      ntohs(from.sin_port) != service_port || r.be16_at(kTypeOffset) != MSG_PORT_PROBE_REPLY ||
      r.be16_at(kChannelOffset) != CHANNEL_SERVICE) {
    return -1;
  }
  uint8_t address[6];
  if (wire_item_find(r.here(), static_cast<int>(r.remaining()), ITEM_ADDRESS, address,
                     sizeof(address)) != 6) {
    return -1;
  }
  WireReader a(address, sizeof(address));
  a.skip(4);  // the address the service saw; only its port is wanted
  return a.be16();
}

void port_probe_step(PortProbe* probe) {
  const bool global = probe == nullptr;
  PortProbe& p = global ? session_layer().global.probe : *probe;
  if (p.state == 0) return;

  if (p.state == 1) {
    p.port = 0;
    p.socket = -1;
    for (int attempt = 0; attempt < kProbeOpenAttempts && p.socket <= 0; ++attempt) {
      uint16_t port = 0;
      int sock = endpoint_udp_open(&port);
      if (sock > 0) p.socket = sock;
    }
    if (p.socket <= 0) {
      p.socket = 0;
      p.state = 0;
      return;
    }
    p.state = 2;
    p.last_probe = static_cast<uint16_t>(now_ticks() - (kProbeInterval + 1));
  }

  if (p.state != 2) return;
  int learned = read_answer(p);
  if (learned < 0) {
    if (static_cast<uint16_t>(now_ticks() - p.last_probe) > kProbeInterval) {
      const SvcAddress service = svc_server_address();
      svc_send_port_probe(p.socket, service.ip, service.port);
      p.last_probe = now_ticks();
    }
    return;
  }

  const auto port = static_cast<uint16_t>(learned);
  p.state = 0;
  if (p.socket != 0) close(p.socket);
  p.socket = 0;
  if (global) {
    p.port = port;
    session_send_connect_request(session_layer().global.target, port);
  } else {
    p.port = static_cast<uint16_t>(port - kProbePortOffset);
    if (Session* s = owner_of(probe); s != nullptr) session_send_predicted_port(*s);
  }
}
