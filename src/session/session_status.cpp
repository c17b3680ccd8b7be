// The console's session listing.
//
// One block per session in table order. The session token is the session's
// key, so the listing names a session by the SHA-1 of its token, never by
// the token itself; the SPI (sent in the clear in every datagram) is shown
// as it stands. A session that bound the relay its grant offered gets one
// more line: the relay, how far its bind went and, once connected, the path
// by name.
// The SPI line goes straight to standard output, everything
// else through log_printf; both end up on the same buffered stream.
#include <cstdio>

#include "base/clock.h"
#include "base/hex.h"
#include "base/log.h"
#include "crypto/sha1.h"
#include "session/session_layer.h"

namespace {

// " at a.b.c.d:port", with "or" in front when asked.
void print_address(bool alternative, const PeerAddress& address) {
  const auto* ip = reinterpret_cast<const uint8_t*>(&address.ip);
  log_printf("%s at %d.%d.%d.%d:%d", alternative ? " or" : "", ip[0], ip[1], ip[2], ip[3],
             address.port);
}

const char* relay_state_name(uint8_t state) {
  switch (state) {
    case RELAY_BINDING:
      return "binding";
    case RELAY_WAITING:
      return "waiting";
    default:
      return "paired";
  }
}

// One more line for a session that turned to the relay its grant offered:
// where it is, how far the bind went and, once connected, the path in use
// by name. A session that never bound one lists as it always did.
void print_relay(const Session& s) {
  if (s.relay_state < RELAY_BINDING) return;
  if (s.state == SESSION_CONNECTED) {
    log_printf("   Path %s, relay", session_path_name(s.path));
  } else {
    log_printf("   Relay");
  }
  print_address(false, s.relay_addr);
  log_printf(" %s\n", relay_state_name(s.relay_state));
}

void print_session(const Session& s) {
  uint8_t digest[kSha1DigestSize];
  Sha1Context sha;
  sha1_init(sha);
  sha1_update(sha, s.token, sizeof(s.token));
  sha1_final(digest, sha);
  char name[2 * kSha1DigestSize + 1];
  bytes_to_hex(digest, name, static_cast<int>(kSha1DigestSize));
  log_printf("session index %d of id 0x%s is in state %x encrypt type %x \n", s.index, name,
             s.state, static_cast<unsigned>(s.cipher.mode));

  const uint8_t* spi = session_spi(s);
  unsigned spi_word = (static_cast<unsigned>(spi[0]) << 24) | (static_cast<unsigned>(spi[1]) << 16) |
                      (static_cast<unsigned>(spi[2]) << 8) | spi[3];
  std::printf("using spi is 0x%X\n", spi_word);

  const uint32_t now = now_seconds();
  if (s.state == SESSION_CONNECTED) {
    log_printf(" Connected to ");
    if (s.requester != nullptr) log_printf("Dovri ID %s - ", s.requester);
    uid_print(s.peer_uid);
    print_address(false, s.path == PATH_LOCAL   ? s.local_addr
                         : s.path == PATH_RELAY ? s.relay_addr
                                                : s.public_addr);
    log_printf("\n");
    print_relay(s);
    if (s.max_life != 0) {
      log_printf("   Session at %d seconds of %d seconds max life\n",
                 static_cast<int>(now - s.start_time), s.max_life);
    }
    if (s.last_send != 0) {
      log_printf("\tlast packet from Session peer %d seconds ago\n",
                 static_cast<uint16_t>(now_ticks() - s.last_send) / 10);
    }
    const SessionPayloadHooks& hooks = session_layer().payload;
    if (hooks.print != nullptr) hooks.print(hooks.context, s);
    return;
  }

  log_printf(" Connecting to ");
  if (s.requester != nullptr) log_printf("Dovri ID %s - ", s.requester);
  uid_print(s.peer_uid);
  print_address(false, s.local_addr);
  print_address(true, s.public_addr);
  if (s.probe != nullptr) log_printf("\nOur Predicted Port %d", s.probe->port);
  log_printf("\nPeer Predicted Port %d", s.peer_predicted_port);
  log_printf("\n");
  print_relay(s);
  if (s.max_life != 0) {
    log_printf("   Session at %d seconds of %d seconds max life\n",
               static_cast<int16_t>(now - s.start_time), s.max_life);
  }
}

}  // namespace

void session_print_status() {
  for (const Session* s = session_layer().table; s != nullptr; s = s->next) print_session(*s);
}
