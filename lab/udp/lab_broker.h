// The lab's session broker: connect requests answered with a grant to both
// sides, relayed inner datagrams, and the session up/down notices that the
// peers send back, kept per pair for the admin listing.
//
// The broker acts only for a peer whose key the service has already proven
// (the service calls it with that peer's record) and only answers under each
// receiver's own key.
//
// Who may reach whom (the lab denies by default): a session is granted only
// where the registry holds a permission for the requester (an account by
// its name, or a device by its UID) to reach the device (lab_registry.h). A
// datagram is relayed only between two peers that hold a live grant (one
// granted in the last kLabGrantLiveSeconds or up, and not down) or where
// either may reach the other. A peer proven only with the key derived from
// its UID gets neither, and is never granted to anyone. A refused connect
// request is answered with MSG_STATUS code 7 (kLabConnectRefusedCode), its
// detail the cause (LabConnectRefusal), and ITEM_PEER_UID, the device asked
// for, under the requester's own key: one answer per request, never longer
// than the request (a shorter request gets none) and so never more than the
// rate limit below lets in. A request without permission is refused before
// the device is looked up, so it reads the same whether or not the UID
// exists or is online. A malformed request, a refused relay and a request
// past the rate get nothing back. Connect requests and relays are also
// rate-limited per source address (lab_service.h); past the rate they are
// dropped unlogged. Grants and relayed datagrams leave from the node and
// lab address each receiver was last heard on: its service address. The
// session token is drawn fresh for every grant and sent to both sides; it
// is kept in memory while the pair is live, for the re-sends below, and
// never stored, logged or listed. Pair records are bounded
// (kLabPairingsMax); when full, the oldest ended pair makes room, else the
// oldest of all.
//
// Grants follow a peer that moved (lab_broker_peer_moved): while a pair is
// live the broker keeps what it takes to send either side its grant again
// (LabGrantKeep: the token, the requester's predicted port, both sides'
// relay offers; the cipher and the account name are in the pair record).
// When a side's public or local address changes, a pair granted but not up
// on either side within kLabGrantLiveSeconds sends that side its own grant
// again (it was probably lost at the old address), and a pair that is up
// sends the other side its grant again with the moved side's current
// addresses: the same token names the live session there, which takes the
// new addresses and sends its hellos to them (opening its own router
// towards them). At most one re-send per pair per kLabGrantResendMillis.
// The kept values are wiped when the record goes or is replaced, when
// either side reports the session down or neither side is online any more,
// and when a grant never came up within kLabGrantLiveSeconds. Only the node
// that brokered a pair holds them: a move seen by another node re-sends
// nothing, and pair records never come back from the store with them.
//
// The relay offer (docs/relay.md): when the lab knows relays, each side's
// grant carries one more item, ITEM_RELAY (the relay's address, its port
// and that side's credential), after every other item, so a grant is
// otherwise byte for byte what it would be without relays. Both credentials
// carry one fresh random pair id, their side, the session's SPI and an
// expiry of now plus the relay life. The relay is the least loaded one the
// lab knows: the fewest live relayed grants it gave that relay (granted
// within the relay life and not down), the first on a tie. A relay listed
// without an address (the one built into serve, bound to any address) is
// offered at the lab address that side reached; when that is unknown for
// either side, neither is offered a relay, since one side alone could never
// be paired. Credentials and the key are never logged, listed or stored;
// the relay offered and the pair id stay in memory with the pair record,
// and both sides' offers with the token while the pair is live.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "relay/relay_core.h"
#include "relay/relay_wire.h"
#include "udp/lab_codec.h"

inline constexpr size_t kLabPairingsMax = 1024;  // pair records kept for the listing
inline constexpr size_t kLabTokenSize = 20;      // bytes of ITEM_SESSION_TOKEN
inline constexpr uint32_t kLabGrantLiveSeconds = 120;  // a grant that never came up lets relays pass
inline constexpr size_t kLabRelayTargetsMax = 64;          // relays the lab offers from
inline constexpr uint32_t kLabRelayLifeDefault = 86400;    // seconds a relay credential is valid
inline constexpr uint32_t kLabRelayLifeMax = 31536000;     // seconds: the longest life, a year
inline constexpr uint32_t kLabGrantResendMillis = 1000;    // between two re-sends for one pair

inline constexpr uint16_t MSG_SESSION_GRANT = 6;
inline constexpr uint16_t MSG_CONNECT_REQUEST = 7;
inline constexpr uint16_t MSG_SESSION_UP = 33;
inline constexpr uint16_t MSG_SESSION_DOWN = 34;
inline constexpr uint16_t MSG_RELAY = 80;

inline constexpr uint16_t CHANNEL_SIDE = 0xFFFD;  // side-channel messages between devices

inline constexpr uint8_t ITEM_PEER_UID = 10;
inline constexpr uint8_t ITEM_SESSION_TOKEN = 12;
inline constexpr uint8_t ITEM_CIPHER = 15;
inline constexpr uint8_t ITEM_PAYLOAD = 70;
inline constexpr uint8_t ITEM_PREDICTED_PORT = 71;
inline constexpr uint8_t ITEM_MAX_LIFE = 113;

// MSG_STATUS code of the answer to a refused connect request; its detail
// is the cause. A peer that does not know the code ignores it.
inline constexpr uint16_t kLabConnectRefusedCode = 7;

// Why a connect request was refused, as the answer's detail says it. The
// broker checks them in the order not logged in, self, not permitted,
// unknown, offline, session limit.
enum class LabConnectRefusal : uint16_t {
  none = 0,
  not_permitted = 1,  // the requester may not reach the device (or is enroll-only)
  unknown = 2,        // no such device
  offline = 3,        // the device is not logged in (or only to be enrolled)
  session_limit = 4,  // the device has max_sessions sessions up
  not_logged_in = 5,  // the requester said goodbye
  self = 6,           // the requester asked for itself
};

// A relay the lab offers with its grants.
struct LabRelayTarget {
  // Where daemons reach it; ip 0 (the built-in relay bound to any address):
  // at the lab address each side reached.
  LabAddress address;
  bool built_in = false;  // the relay inside serve, whose pairs the lab can see
};

// What one side of a pair last told us about its session.
enum class LabSideState : uint8_t { granted = 0, up = 1, down = 2 };

// One brokered pair: a device and the peer that asked for it. A new grant
// for the same two UIDs replaces the record.
struct LabPairing {
  uint32_t id = 0;  // grant number, 1 upward
  LabUid device{};
  LabUid requester{};
  std::string requester_name;  // account name; empty when a device asked
  uint16_t cipher = 0;
  LabSideState device_state = LabSideState::granted;
  LabSideState requester_state = LabSideState::granted;
  uint32_t granted_at = 0;  // now_seconds
  uint32_t changed_at = 0;  // now_seconds of the last change of either side
  uint64_t relayed_bytes = 0;  // payload bytes the lab relayed between the two
  // The relay offered with the grant, in memory only (the store keeps the
  // history without it): its index in config.relays (-1: none offered), the
  // address offered to the device, and the pair id of both credentials.
  int relay = -1;
  LabAddress relay_address;
  LabRelayPairId relay_pair{};
};

// What it takes to send a pair's grants again (see above), in memory only;
// wiped when it goes.
struct LabGrantKeep {
  LabUid device{};     // the pair it belongs to, checked against the record
  LabUid requester{};
  std::array<uint8_t, kLabTokenSize> token{};
  uint16_t predicted_port = 0;  // the requester's, in the device's grant
  bool offered = false;         // a relay was offered: offers holds both values
  std::array<std::array<uint8_t, kRelayOfferSize>, 2> offers{};  // by kRelaySide...
  bool resent = false;          // a re-send went out,
  uint32_t resent_millis = 0;   // at this now_millis()

  LabGrantKeep() = default;
  LabGrantKeep(const LabGrantKeep&) = default;
  LabGrantKeep& operator=(const LabGrantKeep&) = default;
  ~LabGrantKeep() { wipe(); }
  void wipe();
};

struct LabService;
struct LabSession;
struct LabOutgoing;

// MSG_CONNECT_REQUEST from requester, whose key deciphered it; logged_in is
// false when the requester had said goodbye. Grants go to the device first.
void lab_broker_connect(LabService& service, const LabSession& requester, bool logged_in,
                        std::span<const uint8_t> body, std::vector<LabOutgoing>& out);
// MSG_RELAY from sender: its payload goes to the target's public address,
// from where the target reached us, as a datagram of its own, unchanged. A
// side-channel payload (channel 0xFFFD) names its sender in ITEM_UID, which
// the receiving device trusts: it must be exactly the relaying peer's own
// UID, else the relay is dropped. Only between peers with a live grant or a
// permission either way (see above).
void lab_broker_relay(LabService& service, const LabSession& sender, bool logged_in,
                      std::span<const uint8_t> body, std::vector<LabOutgoing>& out);
// MSG_SESSION_UP (up true) or MSG_SESSION_DOWN from reporter.
void lab_broker_notice(LabService& service, const LabSession& reporter, bool up,
                       std::span<const uint8_t> body);
// The public or local address of moved (a logged-in peer's record) has
// just changed: the grants of its live pairs go again (see above). A line
// "lab grant <device> to <requester> again" per grant sent.
void lab_broker_peer_moved(LabService& service, const LabSession& moved,
                           std::vector<LabOutgoing>& out);
// Wipes what is kept for pairs that are no longer live at now (see above);
// the service runs it at most once a second.
void lab_broker_expire(LabService& service, uint32_t now);

// The pair state: down when either side ended, else up when either side is
// up, else granted.
LabSideState lab_pairing_state(const LabPairing& pairing);
// Whether a and b hold a live grant at now (see above).
bool lab_broker_live_grant(const LabService& service, const LabUid& a, const LabUid& b,
                           uint32_t now);
const char* lab_side_state_name(LabSideState state);
// The word the lab's "connect refused" line uses for a cause.
const char* lab_connect_refusal_name(LabConnectRefusal refusal);
// The relay's word on a pair by its id, for a relay whose pairs the lab can
// see (the built-in one); context is the caller's.
using LabRelayPairViewFn = LabRelayPairView (*)(void* context, const LabRelayPairId& id);
// The relay a new grant would be offered with (see above): its index in
// config.relays, or -1 when the lab knows none.
int lab_broker_pick_relay(const LabService& service, uint32_t now);
const char* lab_relay_pair_state_name(LabRelayPairState state);
// The pair records as a JSON array, oldest grant first (no token, no
// credential). A pair offered the built-in relay shows that relay's state
// and bytes from view ("unknown" and 0 without one); one offered a separate
// relay shows null for both.
std::string lab_broker_sessions_json(const LabService& service, LabRelayPairViewFn view = nullptr,
                                     void* context = nullptr);
