// Fuzz target of the readers of port-probe replies: the session layer's
// (port_probe_answer, and port_probe_step around it) and the network
// diagnostics' (diag_probe_reply_fields). The DNS reply parser of the
// diagnostics has a target of its own (fuzz_dns_reply).
//
// The first input byte picks the sender and the probe; the rest is the
// reply. It goes
//  - to port_probe_answer in a buffer of exactly its length, as if it came
//    from the service, from the service's address at another port, and from
//    a stranger; a port read must be a 16-bit value and a stranger never
//    has an answer;
//  - to diag_probe_reply_fields in a buffer of exactly its length (and cut
//    to the 1024 bytes the diagnostics receive at most);
//  - through a real socket: sent from the service's (or a stranger's)
//    loopback socket to the probe socket, where port_probe_step reads it
//    for the global probe or for a session's probe, as the session timer
//    does. An answer ends the probe and makes it send the connect request or
//    the predicted port; the link has no service socket, so those are built
//    but never sent.
//
// All sockets are on 127.0.0.1 and made once. The probe gets a duplicate of
// the probe socket, which it may close when it is done; whatever it leaves
// is closed here, and every socket is drained, so no descriptor or datagram
// outlives an input.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "diag/diagnostics.h"
#include "pool/pool.h"
#include "service/link_state.h"
#include "session/session.h"
#include "session/session_layer.h"
#include "wire/span.h"

namespace {

constexpr size_t kMaxInput = 2048;
constexpr size_t kDiagReceiveMax = 1024;

uint8_t g_uid[8] = {1, 2, 3, 4, 5, 6, 7, 8};
ServiceConfig g_config{};
const uint8_t kToken[20] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9,
                            0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3};
const uint8_t kPeer[8] = {9, 9, 9, 9, 9, 9, 9, 9};

struct Endpoint {
  int fd = -1;
  sockaddr_in address{};
};
Endpoint g_service;   // where the probes go, and the replies come from
Endpoint g_stranger;  // anyone else
Endpoint g_probe;     // the probe's socket (the probe works on a duplicate)

bool open_endpoint(Endpoint& e) {
  e.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (e.fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(e.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(e.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return false;
  }
  e.address = a;
  return true;
}

void drain(const Endpoint& e) {
  uint8_t buf[2048];
  while (recv(e.fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
  }
}

int answer_event(int, const uint8_t*, const void*, uint16_t) { return 0; }

// A session under NAT type 3 in device mode, whose grant gives it an idle
// probe; null when the grant made none.
Session* session_with_probe() {
  session_reset_for_tests();
  session_init(answer_event);
  session_set_config(&g_config);
  uint8_t items[64];
  WireWriter w(items, sizeof items);
  w.item(ITEM_SESSION_TOKEN, kToken, 20);
  w.item(ITEM_PEER_UID, kPeer, 8);
  w.end_items();
  session_on_grant(items, w.length());
  Session* s = session_find_by_token(kToken);
  return s != nullptr && s->probe != nullptr ? s : nullptr;
}

// Sends the reply to the probe socket and lets the probe read it.
void step_probe(PortProbe& probe, PortProbe* argument, const Endpoint& from, const uint8_t* reply,
                size_t length) {
  const int own = dup(g_probe.fd);
  if (own < 0) return;
  probe.state = 2;
  probe.socket = own;
  probe.last_probe = now_ticks();
  sendto(from.fd, reply, length, 0, reinterpret_cast<const sockaddr*>(&g_probe.address),
         sizeof g_probe.address);
  port_probe_step(argument);
  if (probe.state == 2) {
    // No answer: once the interval has passed the probe asks again.
    clock_fake_advance(3000000);
    port_probe_step(argument);
  }
  if (probe.socket > 0) close(probe.socket);
  probe.socket = 0;
  probe.state = 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pool_create();
  clock_fake_start(6550ull * 1000000ull);
  if (!open_endpoint(g_service) || !open_endpoint(g_stranger) || !open_endpoint(g_probe)) abort();
  g_config.uid = g_uid;
  g_config.service_flags = kServiceFlagDeviceMode;
  ServiceLink& link = svc_link();
  link.config = &g_config;
  link.uid = {1, 2, 3, 4, 5, 6, 7, 8};
  link.nat_type = 3;
  link.service.ip = g_service.address.sin_addr.s_addr;
  link.service.port = ntohs(g_service.address.sin_port);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  LogCapture quiet;
  const uint8_t selector = data[0];
  const uint8_t* rest = data + 1;
  const size_t length = size - 1;
  const SvcAddress service = svc_server_address();

  // The reply straight to the readers.
  {
    std::vector<uint8_t> reply(rest, rest + length);
    sockaddr_in other_port = g_service.address;
    other_port.sin_port = htons(static_cast<uint16_t>(service.port + 1));
    const sockaddr_in* senders[3] = {&g_service.address, &other_port, &g_stranger.address};
    for (int k = 0; k < 3; ++k) {
      const int port = port_probe_answer(reply.data(), reply.size(), *senders[k], service.ip,
                                         service.port);
      if (port < -1 || port > 0xFFFF) abort();
      if (k > 0 && port != -1) abort();  // only the service answers
    }
    const DiagProbeReply fields = diag_probe_reply_fields(reply.data(), reply.size());
    if (reply.size() < 10 && fields.type != 0) abort();
    if (reply.size() < 20 && (fields.ip != 0 || fields.port != 0)) abort();
  }
  if (length > kDiagReceiveMax) {
    std::vector<uint8_t> cut(rest, rest + kDiagReceiveMax);
    diag_probe_reply_fields(cut.data(), cut.size());
  }

  // The reply through the probe socket, to the global probe or a session's.
  const Endpoint& from = (selector & 0x01) != 0 ? g_stranger : g_service;
  if ((selector & 0x02) == 0) {
    session_reset_for_tests();
    session_init(answer_event);
    session_set_config(&g_config);
    std::memcpy(session_layer().global.target, kPeer, sizeof kPeer);
    step_probe(session_layer().global.probe, nullptr, from, rest, length);
  } else if (Session* s = session_with_probe(); s != nullptr) {
    step_probe(*s->probe, s->probe, from, rest, length);
  }
  session_reset_for_tests();
  drain(g_probe);
  drain(g_service);
  if (pool_blocks_out() != 0) abort();  // a pool buffer was lost
  return 0;
}
