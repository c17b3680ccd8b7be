// Fuzz target for the session layer's way in: the input as a grant's item
// list, and as a deciphered session datagram (in the clear, and as if it
// came under a live session's key) addressed to a session and to the hello
// markers, followed by timer passes.
//
// The first input byte picks the session's cipher, the NAT type, device
// mode, whether the session is connected, and whether its grant offered a
// relay at the sender's address (then the session has sent its bind, and a
// connected one is on the relay path), so that the relay's answers and the
// datagrams it forwards reach their handlers. A connected session follows
// the sender's address once a datagram proves itself; the datagram
// addressed to the session comes a second time from another port, as a
// replay from a new address would. The link has no socket, so
// nothing is sent and no probe socket is ever read. Every buffer is exactly
// as long as the input, so a read past it is caught by ASan.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "daemon/dispatch.h"
#include "pool/pool.h"
#include "service/link_state.h"
#include "session/session.h"
#include "tunnel/tunnel.h"
#include "wire/span.h"

namespace {

uint8_t g_uid[8] = {1, 2, 3, 4, 5, 6, 7, 8};
ServiceConfig g_config{};
const uint8_t kToken[20] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9,
                            0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF, 0xB0, 0xB1, 0xB2, 0xB3};

int answer_event(int, const uint8_t*, const void*, uint16_t) { return 0; }

// A live session made by a grant built here; its index, or 0.
uint16_t prepare(uint8_t selector) {
  session_reset_for_tests();
  tunnel_reset_for_tests();
  dispatch_reset_for_tests();
  ServiceLink& link = svc_link();
  g_config.service_flags = (selector & 0x10) != 0 ? kServiceFlagDeviceMode : 0;
  g_config.mapped_port = (selector & 0x20) != 0 ? 7000 : 0;
  link.config = &g_config;
  session_set_config(&g_config);
  link.uid = {1, 2, 3, 4, 5, 6, 7, 8};
  static const uint16_t kNat[4] = {0, 3, 9, 3};  // never 2: no probe sockets
  link.nat_type = kNat[(selector >> 2) & 3];
  session_init(answer_event);

  uint8_t items[96];
  WireWriter w(items, sizeof items);
  w.item(ITEM_SESSION_TOKEN, kToken, 20);
  w.item(ITEM_PEER_UID, g_uid, 8);
  const uint8_t mode[2] = {0, static_cast<uint8_t>(selector % 3)};
  w.item(ITEM_CIPHER, mode, 2);
  const bool relayed = (selector & 0x80) != 0;
  if (relayed) {
    // The relay at the address every datagram here comes from (peer()).
    static constexpr uint8_t kOffer[] = {10, 0, 0, 1, 0x0F, 0xA0, 1, 2, 3, 4, 5, 6, 7, 8};
    w.item(ITEM_RELAY, kOffer, sizeof kOffer);
  }
  w.end_items();
  session_on_grant(items, w.length());
  Session* s = session_find_by_token(kToken);
  if (s == nullptr) return 0;
  if (relayed) s->relay_state = RELAY_BINDING;
  if ((selector & 0x40) != 0) {
    s->state = SESSION_CONNECTED;
    if (relayed) {
      s->relay_state = RELAY_PAIRED;
      s->path = PATH_RELAY;
    }
  }
  return s->index;
}

sockaddr_in peer(uint16_t port = 4000) {
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x0a000001);
  from.sin_port = htons(port);
  return from;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pool_create();
  clock_fake_start(6550ull * 1000000ull);
  g_config.uid = g_uid;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  LogCapture quiet;
  const uint8_t selector = data[0];
  const uint8_t* rest = data + 1;
  const size_t length = size - 1;

  // The input as a grant's items: a second session, or a repeat of the first.
  prepare(selector);
  {
    std::vector<uint8_t> items(rest, rest + length);
    session_on_grant(items.empty() ? nullptr : items.data(), static_cast<int>(items.size()));
  }
  session_tick();

  // The input as a whole datagram: as it came, then under the session's SPI
  // with the destination set to the session's index or to a hello marker.
  for (int form = 0; form < 3; ++form) {
    uint16_t index = prepare(selector);
    std::vector<uint8_t> datagram(rest, rest + length);
    if (form > 0 && datagram.size() >= 12) {
      std::memcpy(datagram.data(), kToken + 16, 4);
      uint16_t destination = form == 1 ? index : HELLO_LOCAL;
      datagram[10] = static_cast<uint8_t>(destination >> 8);
      datagram[11] = static_cast<uint8_t>(destination);
    }
    uint8_t* bytes = datagram.empty() ? nullptr : datagram.data();
    Session* owner = datagram.size() >= 4 ? session_find_by_spi(bytes) : nullptr;
    // Deciphering is in place, so the copy a replay sends is taken first.
    const std::vector<uint8_t> again = datagram;
    session_receive(owner, bytes, static_cast<int>(datagram.size()), peer());
    if (form == 1 && session_find_by_index(index) != nullptr) {
      // The same datagram again from another port of the peer: a replay
      // from a new address, which must move nothing.
      datagram = again;
      bytes = datagram.empty() ? nullptr : datagram.data();
      owner = datagram.size() >= 4 ? session_find_by_spi(bytes) : nullptr;
      session_receive(owner, bytes, static_cast<int>(datagram.size()), peer(4001));
    }
    for (int i = 0; i < 3; ++i) {
      clock_fake_advance(3000000);
      session_tick();
    }
  }
  session_reset_for_tests();
  tunnel_reset_for_tests();
  dispatch_reset_for_tests();
  return 0;
}
