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
// When our own side moves without the host seeing it (the router got a new
// public address), the peer's router may drop what we send from there: a
// session whose datagrams that ask for an answer (keepalives, tunnel data)
// have gone unanswered for kPeerSilentTicks has the service hear from us at
// once (session_silent; session_timer.cpp sends the full heartbeat), and
// the service, which then knows the new address, grants the peer's session
// again. A grant again for a connected session on a direct path
// (session_greet, from handshake.cpp) sends hellos to the addresses it
// names, which opens our router towards a peer that moved; the address in
// use moves only on the peer's proven answer, by the rule above.
//
// Known limit, cipher mode 0: every field is in the clear, so the rule keeps
// out only a sender that never saw the session's traffic (it would have to
// guess the SPI and the index) and a replay; a party that reads the traffic
// can write a newer datagram and move the session.
#include <arpa/inet.h>

#include "base/clock.h"
#include "base/log.h"
#include "pool/pool.h"
#include "session/session_layer.h"
#include "wire/protocol.h"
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

bool session_greet(Session& s, const PeerAddress& local, const PeerAddress& pub) {
  if (s.state != SESSION_CONNECTED || !direct(s.path)) return false;
  const auto fresh = [](const PeerAddress& a, const PeerAddress& held) {
    return a.ip != 0 && a.port != 0 && !(a.ip == held.ip && a.port == held.port);
  };
  const bool to_local = fresh(local, s.local_addr);
  const bool to_public = fresh(pub, s.public_addr);
  if (!to_local && !to_public) return false;
  uint8_t* buf = session_message_start(MSG_HELLO, HELLO_LOCAL);
  if (buf == nullptr) return false;
  const int length = session_hello_items(s, buf);
  bool sent = false;
  if (length > 0) {
    // Each copy leaves from the session's own field, which is put back at
    // once: where the session sends stays as it was.
    int public_length = length;
    if (to_local) {
      const PeerAddress kept = s.local_addr;
      s.local_addr = local;
      const int n = session_send_hello_copy(s, buf, length, HELLO_LOCAL, PATH_LOCAL);
      s.local_addr = kept;
      // The public copy keeps XXTEA's rounded length, which the end item covers.
      if (n > 0) public_length = n;
      sent = sent || n > 0;
    }
    if (to_public) {
      const PeerAddress kept = s.public_addr;
      s.public_addr = pub;
      sent = session_send_hello_copy(s, buf, public_length, HELLO_PUBLIC, PATH_PUBLIC) > 0 || sent;
      s.public_addr = kept;
    }
  }
  pool_free(buf);
  return sent;
}

void session_sent(Session& s, uint16_t type) {
  if (s.unanswered_set != 0 || s.state != SESSION_CONNECTED || !direct(s.path)) return;
  if (type != MSG_KEEPALIVE && type != MSG_TUNNEL_DATA) return;
  s.unanswered_set = 1;
  s.unanswered_since = now_ticks();
}

bool session_silent(Session& s) {
  if (s.unanswered_set == 0 || s.silence_told != 0 || s.state != SESSION_CONNECTED ||
      !direct(s.path)) {
    return false;
  }
  if (static_cast<uint16_t>(now_ticks() - s.unanswered_since) <= kPeerSilentTicks) return false;
  s.silence_told = 1;
  return true;
}
