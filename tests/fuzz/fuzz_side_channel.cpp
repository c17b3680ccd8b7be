// Fuzz target of the side channel's way in: the bytes a local program sends
// to the side-channel socket, and the side-channel messages (channel 0xFFFD)
// that the service relays to this device.
//
// The first input byte picks the state: side channel on or off, a program
// registered or not, which of two local programs the bytes come from, and
// whether the configuration has a UID (a remote ping is answered only then).
// The rest of the input then goes
//  - to side_channel_take as a local program's datagram, in a buffer of
//    exactly its length so that ASan catches a read past it;
//  - through the real socket: sent from the program's loopback socket to the
//    side channel's port and read by side_channel_read (so the receive and
//    its cut at 1600 bytes run too);
//  - to side_channel_relay as a whole message, as it came and with its type
//    set to the keepalive ping (5) and to side data (96);
//  - to the daemon's dispatch as a plaintext channel-0xFFFD datagram, once
//    from the service's address and once from a stranger.
// Afterwards every datagram the two programs got is read back: each must be
// a PONG or REGISTERED answer or an "R" line of bounded size.
//
// Everything is on 127.0.0.1 and made once; the side channel's socket is
// only closed and made again when an input asks for a state that needs it
// (off, or on with nobody registered after someone registered). The link has
// no service socket, so relayed answers and the remote-ping status are built
// but never sent.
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
#include "daemon/dispatch.h"
#include "pool/pool.h"
#include "service/link_state.h"
#include "service/side_channel.h"

namespace {

constexpr uint16_t kServicePort = 5959;
constexpr size_t kMaxInput = 2048;

uint8_t g_uid[8] = {0x80, 0, 0, 0, 0, 0, 0, 0x01};
ServiceConfig g_config{};
ServiceConfig g_config_without_uid{};
uint16_t g_side_port = 0;  // host order

struct Program {
  int fd = -1;
  sockaddr_in address{};
};
Program g_programs[2];

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

bool open_program(Program& p) {
  p.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (p.fd < 0) return false;
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (bind(p.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(p.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return false;
  }
  p.address = a;
  return true;
}

// A free port on 127.0.0.1 for the side channel.
uint16_t free_port() {
  Program probe;
  if (!open_program(probe)) return 0;
  close(probe.fd);
  return ntohs(probe.address.sin_port);
}

bool side_on() { return side_channel_socket() != 0; }

void side_start() {
  if (!side_on()) side_channel_start(g_side_port);
}

// Puts the side channel into the state the selector asks for.
void set_state(uint8_t selector) {
  const bool on = (selector & 0x01) != 0;
  const bool registered = (selector & 0x02) != 0;
  if (!on) {
    side_channel_reset_for_tests();
    return;
  }
  if (!registered && side_channel_registered_port() != 0) side_channel_reset_for_tests();
  side_start();
  if (registered && side_channel_registered_port() != ntohs(g_programs[0].address.sin_port)) {
    static const uint8_t kRegister[] = {'R', 'E', 'G', 'I', 'S', 'T', 'E', 'R'};
    side_channel_take(kRegister, sizeof kRegister, g_programs[0].address);
  }
}

// Reads back everything the programs got and checks its form.
void drain_programs() {
  uint8_t buf[4096];
  for (Program& p : g_programs) {
    for (;;) {
      const ssize_t n = recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) break;
      const auto length = static_cast<size_t>(n);
      const bool pong = length >= 5 && std::memcmp(buf, "PONG ", 5) == 0;
      const bool registered = length >= 11 && std::memcmp(buf, "REGISTERED ", 11) == 0;
      const bool r_line = length >= 2 && buf[0] == 'R' && buf[1] == ' ';
      if (!pong && !registered && !r_line) abort();
      if (r_line && length > 64 + kSideDataMax) abort();
    }
  }
}

// An exact-size copy of the header fields given and the input after them.
std::vector<uint8_t> message(uint16_t type, const uint8_t* body, size_t length) {
  std::vector<uint8_t> m(12 + length, 0);
  m[8] = static_cast<uint8_t>(type >> 8);
  m[9] = static_cast<uint8_t>(type);
  m[10] = 0xFF;
  m[11] = 0xFD;
  if (length > 0) std::memcpy(m.data() + 12, body, length);
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pool_create();
  clock_fake_start(6550ull * 1000000ull);
  g_config.uid = g_uid;
  for (Program& p : g_programs) {
    if (!open_program(p)) abort();
  }
  g_side_port = free_port();
  if (g_side_port == 0) abort();
  ServiceLink& link = svc_link();
  link.config = &g_config;
  link.service.ip = htonl(INADDR_LOOPBACK);
  link.service.port = kServicePort;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  LogCapture quiet;
  const uint8_t selector = data[0];
  const uint8_t* rest = data + 1;
  const size_t length = size - 1;
  const Program& sender = g_programs[(selector >> 2) & 1];
  ServiceConfig* config = (selector & 0x08) != 0 ? &g_config_without_uid : &g_config;
  if ((selector & 0x30) == 0x30) config = nullptr;
  svc_link().config = config;

  // The bytes as a local program's datagram, handed straight to the reader.
  set_state(selector);
  {
    std::vector<uint8_t> datagram(rest, rest + length);
    side_channel_take(datagram.data(), static_cast<int>(datagram.size()), sender.address);
  }

  // The same through the socket, as the daemon's wait hands it over.
  set_state(selector);
  if (side_on()) {
    const sockaddr_in to = loopback(g_side_port);
    if (sendto(sender.fd, rest, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
        static_cast<ssize_t>(length)) {
      side_channel_read();
    }
  }

  // The bytes as a relayed side-channel message: as they came, then as a
  // remote ping and as side data.
  set_state(selector);
  {
    std::vector<uint8_t> datagram(rest, rest + length);
    side_channel_relay(config, datagram.empty() ? nullptr : datagram.data(),
                       static_cast<int>(datagram.size()));
  }
  for (uint16_t type : {uint16_t{MSG_KEEPALIVE}, uint16_t{96}}) {
    std::vector<uint8_t> datagram = message(type, rest, length);
    side_channel_relay(config, datagram.data(), static_cast<int>(datagram.size()));
  }

  // The side-data form through the daemon's dispatch, from the service and
  // from a stranger (which must be dropped before the side channel).
  for (bool from_service : {true, false}) {
    std::vector<uint8_t> datagram = message((selector & 0x40) != 0 ? MSG_KEEPALIVE : 96, rest, length);
    sockaddr_in from = loopback(from_service ? kServicePort : 4000);
    const SvcRoute route = dispatch_datagram(datagram.data(), static_cast<int>(datagram.size()), from);
    if (!from_service && route != SvcRoute::kDropped) abort();
  }

  drain_programs();
  if (pool_blocks_out() != 0) abort();  // a pool buffer was lost
  return 0;
}
