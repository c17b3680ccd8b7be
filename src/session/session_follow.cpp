// Following the peer: a session goes on when its peer's address changes (a
// new lease, a new public address of its router, another network), in the
// manner of WireGuard: the newest proven datagram says where the peer is.
//
// Proof comes first. A datagram counts only once it has proven itself to the
// session: deciphered under the session's key, bearing its SPI and its index
// (a hello: its whole token), and a well-formed message of a known type.
// Of those, only one whose link sequence (bytes 4-7, from the sender's
// rising counter) is newer than every one the session has taken may move
// it. A replayed datagram, from wherever it comes, carries a sequence that
// was taken already or is older, so it never moves anything; it is still
// handled as it always was (the tunnels drop repeated segments themselves).
// Sequences are compared in 32-bit serial-number arithmetic, so the
// counter's wrap changes nothing.
//
// What moves is the address in use of a connected session on a direct path:
// local_addr on the local path, public_addr on the public one. A connecting
// session learns its peer's addresses from hellos (handshake.cpp, under the
// same sequence rule), a session on the relay path leaves it as
// relay_path.cpp says, and a datagram that came through the relay moves
// nothing. The move happens before the datagram is acted on, so that its
// answer, the next segments and the acknowledgements all go to the new
// address; once it has been acted on, the tunnels send again at once what
// still waits for an answer (the payload hook `moved`, session_moved)
// instead of waiting for their timers.
//
// Known limit, cipher mode 0: every field is in the clear, so the rule keeps
// out only a sender that never saw the session's traffic (it would have to
// guess the SPI and the index) and a replay; a party that reads the traffic
// can write a newer datagram and move the session.
#include <arpa/inet.h>

#include "base/clock.h"
#include "base/log.h"
#include "session/session_layer.h"
#include "wire/span.h"

namespace {

// Half the 32-bit sequence space: a sequence less than this far ahead of the
// newest taken one is newer, anything else is as old or older.
constexpr uint32_t kSequenceHalfSpace = 0x80000000u;

PeerAddress& address_in_use(Session& s) {
  return s.path == PATH_LOCAL ? s.local_addr : s.public_addr;
}

bool direct(uint8_t path) { return path == PATH_PUBLIC || path == PATH_LOCAL; }

void log_move(const Session& s, const PeerAddress& from, const PeerAddress& to) {
  const auto* a = reinterpret_cast<const uint8_t*>(&from.ip);
  const auto* b = reinterpret_cast<const uint8_t*>(&to.ip);
  log_printf("session %d peer moved %d.%d.%d.%d:%d -> %d.%d.%d.%d:%d\n", s.index, a[0], a[1],
             a[2], a[3], from.port, b[0], b[1], b[2], b[3], to.port);
}

}  // namespace

DirectPeer session_direct_peer(const Session& s) {
  if (!direct(s.path)) return DirectPeer{false, {}};
  return DirectPeer{true, s.path == PATH_LOCAL ? s.local_addr : s.public_addr};
}

bool session_note_move(const Session& s, const DirectPeer& was) {
  if (s.state != SESSION_CONNECTED || !was.direct) return false;
  const DirectPeer now = session_direct_peer(s);
  if (!now.direct || (now.address.ip == was.address.ip && now.address.port == was.address.port)) {
    return false;
  }
  log_move(s, was.address, now.address);
  return true;
}

bool session_take_sequence(Session& s, const uint8_t* datagram, int length) {
  WireReader r = WireReader::over(datagram, length);
  uint8_t bytes[4];
  if (!r.seek(kSequenceOffset) || !r.bytes(bytes, sizeof(bytes))) return false;
  // Written least significant byte first (session_send).
  const uint32_t sequence = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
                            (static_cast<uint32_t>(bytes[2]) << 16) |
                            (static_cast<uint32_t>(bytes[3]) << 24);
  if (s.peer_sequence_known != 0) {
    const uint32_t ahead = sequence - s.peer_sequence;
    if (ahead == 0 || ahead >= kSequenceHalfSpace) return false;
  }
  s.peer_sequence = sequence;
  s.peer_sequence_known = 1;
  return true;
}

bool session_follow(Session& s, const sockaddr_in& from, bool newest) {
  if (!newest || s.state != SESSION_CONNECTED || !direct(s.path)) return false;
  if (session_relayed(s, from)) return false;
  PeerAddress& in_use = address_in_use(s);
  const PeerAddress to{from.sin_addr.s_addr, ntohs(from.sin_port)};
  if (in_use.ip == to.ip && in_use.port == to.port) return false;
  const PeerAddress was = in_use;
  in_use = to;
  log_move(s, was, to);
  return true;
}

void session_moved(Session& s) {
  const uint16_t now = now_ticks();
  if (s.resent_set != 0 && s.resent_at == now) return;
  s.resent_set = 1;
  s.resent_at = now;
  const SessionPayloadHooks& hooks = session_layer().payload;
  if (hooks.moved != nullptr) hooks.moved(hooks.context, s);
}
