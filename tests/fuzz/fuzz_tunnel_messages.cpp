// Fuzz target for the four tunnel message handlers.
//
// One session record (made here, not through a grant) carries a reliable
// and an unreliable tunnel that its peer opened, so that data, status and
// close messages find a tunnel. The input is cut into datagrams: a length
// byte, a byte that picks the handler (and every so often runs the timer
// work after a step of the fake clock), then the datagram, copied into a
// buffer of exactly its length so that a read past it is caught by ASan.
// The service link has no socket, so nothing leaves the process.
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "pool/pool.h"
#include "session/session.h"
#include "tunnel/tunnel.h"

namespace {

int user(TunnelKey, uint16_t event, const uint8_t*, int length) {
  // Refuse some data, answer reopens in every way.
  if (event == TUNNEL_EV_DATA) return length % 3 == 0 ? 1 : 0;
  if (event == TUNNEL_EV_REOPEN) return length - 1;
  return 0;
}

int accept(uint16_t, uint16_t id, int, int, TunnelEventCb* place) {
  *place = user;
  return static_cast<int>(id % 3) - 1;
}

void open_from_peer(Session& s, uint16_t id, uint16_t flags) {
  uint8_t msg[22] = {};
  msg[9] = MSG_TUNNEL_OPEN;
  msg[12] = static_cast<uint8_t>(id >> 8);
  msg[13] = static_cast<uint8_t>(id);
  msg[14] = ITEM_TUNNEL_PARAMS;
  msg[15] = 4;
  msg[17] = static_cast<uint8_t>(flags);
  msg[19] = 2;
  tunnel_on_open(s, msg, sizeof(msg));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pool_create();
  clock_fake_start(6550ull * 1000000ull);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LogCapture quiet;
  tunnel_reset_for_tests();
  tunnel_register_service(2, accept);
  Session* s = pool_new<Session>(kSessionPoolTag);
  if (s == nullptr) return 0;
  s->index = 1;
  s->peer_index = 2;
  s->segment_size = 1024;
  s->window = 1;
  s->rtt = 60;
  open_from_peer(*s, 1, TUNNEL_RELIABLE);  // id 1: accepted at once
  open_from_peer(*s, 4, 0);                // id 4: unreliable, accepted later

  size_t pos = 0;
  while (pos + 2 <= size) {
    size_t length = data[pos];
    uint8_t pick = data[pos + 1];
    pos += 2;
    if (length > size - pos) length = size - pos;
    std::vector<uint8_t> datagram(data + pos, data + pos + length);
    pos += length;
    const int n = static_cast<int>(datagram.size());
    switch (pick & 3) {
      case 0: tunnel_on_open(*s, datagram.data(), n); break;
      case 1: tunnel_on_close(*s, datagram.data(), n); break;
      case 2: tunnel_on_data(*s, datagram.data(), n); break;
      default: tunnel_on_status(*s, datagram.data(), n); break;
    }
    if ((pick & 0x80) != 0) {
      clock_fake_advance(static_cast<uint64_t>(pick & 0x3F) * 100000u);
      tunnel_tick();
    }
  }
  tunnel_close_session(*s);
  tunnel_reap();
  pool_free(s);
  return 0;
}
