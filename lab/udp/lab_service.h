// The service side of the login, heartbeat and command exchange, as plain
// state and functions with no sockets in them.
//
// The lab runs two service nodes, one per socket: the first on the service
// port, where logins start, and the second on the port above it. Both serve
// everything. A login request at the first node is sent on to the second
// (a challenge-less answer with the address seen and a redirect), so that the
// device sees how its router maps one local port towards two destinations and
// can tell its NAT type; the second node always answers with the challenge.
//
// lab_service_receive takes one datagram, the node it reached, the address it
// came from and the lab's address it was sent to, and appends the answers it
// wants sent to an outbox; the caller owns the sockets and sends them.
// Answers go to the address a datagram came from and leave from the node and
// the lab's address it reached. Every logged-in peer remembers the address it
// was last heard from and the node and lab address it reached, and whatever
// the lab sends it on its own (admin sends, grants, relays) goes there from
// those: a device takes service messages only from the address and port it
// sent its last request to. Logins are keyed by the sender's address from the
// challenge to the identify message (which carries no UID); logged-in peers
// are keyed by UID and found again by the SPI of their key block (the
// indexes are lab_peers.cpp's; logins are lab_login.cpp's, device records
// lab_devices.cpp's). Each peer's record also goes to the store, so that a
// new process on the same store answers it with no new login (see
// kLabPeerMarksSeconds for when), and lab_service_apply_changes takes in
// what other writers of the store changed. Connect
// requests, relays and session notices from logged-in peers go on to the
// broker (lab_broker.h). The state is not locked here: the server wraps every
// call in its mutex.
//
// Against strangers: every answer to an unproven datagram (challenge,
// redirect, probe reply, refusal) is rate-limited per source address, so the
// lab reflects little; outstanding challenges are bounded per source address
// and in all, and a full table refuses new ones instead of evicting old
// ones, so a flood cannot push out a login that is under way. A peer's
// address and node move only on a datagram that is newer than the last one
// taken from it: by its transaction number when it carries one (the device
// counts those from 1 at each login, so a replay is always older), else by
// its sequence (serial-number order). An older one from another address
// is dropped, so a replayed datagram cannot re-point a peer. A cheap
// keep-alive from an address nobody holds draws at most a few heartbeat
// requests, each under a peer's own key, within the limits below; only the
// peer's answer under its key moves it. A login proven
// only with the key anyone can derive from the UID may enroll and nothing
// else (lab_broker.h).
#pragma once

#include <cstdint>
#include <deque>
#include <utility>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "udp/lab_broker.h"
#include "udp/lab_codec.h"
#include "udp/lab_limits.h"
#include "udp/lab_peer.h"
#include "store/lab_registry.h"
#include "store/lab_store.h"

inline constexpr size_t kLabPendingLoginsMax = 65536;     // challenges outstanding at once
inline constexpr uint32_t kLabPendingPerSourceMax = 256;  // of those, from one IPv4 address
inline constexpr uint32_t kLabPendingLoginSeconds = 120;  // a challenge's life
inline constexpr size_t kLabNatChecksMax = 256;           // NAT findings kept for the listing
// The detail of a refused login (MSG_STATUS code 3). The wire tells an
// unknown account from a wrong hash by nothing (both 1); the lab's own
// line does.
inline constexpr uint16_t kLabRefusedDetail = 1;       // the key does not match
inline constexpr uint16_t kLabRefusedUnknown = 2;      // unknown device, none enrolled (known, none)
inline constexpr uint16_t kLabRefusedLostSecret = 3;   // no secret sent, but one is enrolled
inline constexpr uint16_t kLabRefusedNotEnrolled = 4;  // no secret, and none enrolled (none)
inline constexpr uint16_t kLabRefusedNoRoom = 5;       // no new records for now (limits below)

// Answers to datagrams that prove nothing (challenges, NAT-check redirects,
// probe replies, login refusals), per source IPv4 address: 100 a second on
// average with bursts of 1000. A device sends two login requests (one per
// node) and a few probes per session; a carrier's NAT puts many devices
// behind one address.
inline constexpr LabRate kLabUnprovenAnswers{100, 1000};
// Connect requests and relays from logged-in peers, per source address:
// 5 connect requests a second with bursts of 20, 50 relays a second with
// bursts of 200. Past them a request is dropped without a word.
inline constexpr LabRate kLabConnectRequests{5, 20};
inline constexpr LabRate kLabRelays{50, 200};
// The cheap keep-alive cadence of a logged-in device, as the lab expects
// it: after an accepted login one cheap keep-alive, after an answered full
// heartbeat nine (one, when the answer told it a new address; none, when
// the heartbeat reported a new local address: a login follows). The first
// comes kLabKeepaliveFirstMillis after the answer, each further one
// kLabKeepaliveEveryMillis after the one before, and the full heartbeat
// about 8 seconds after the last.
inline constexpr uint32_t kLabKeepaliveFirstMillis = 3600;
inline constexpr uint32_t kLabKeepaliveEveryMillis = 14100;
inline constexpr uint32_t kLabHeartbeatAfterMillis = 8100;
inline constexpr uint8_t kLabKeepalivesPerAnswer = 9;
inline constexpr uint8_t kLabKeepalivesAfterChange = 1;
// A cheap keep-alive from an address no online peer holds comes from a
// peer whose router moved it. The lab asks the peers it may come from for
// a heartbeat (MSG_KEEPALIVE under each one's key, to that address); the
// one it was answers under its key and so moves there. Who may have sent
// it: online peers not heard from for kLabKeepaliveQuietMillis whose next
// cheap keep-alive is due within kLabKeepaliveSlackMillis of now (one far
// overdue is probably gone), at most kLabHeartbeatRequestsPerKeepalive of
// them, closest to due first. The keep-alive proves nothing, so: one
// charge to the sender's allowance (kLabUnprovenAnswers) per keep-alive
// that draws requests, one request for a peer per
// kLabHeartbeatRequestPeerMillis, and kLabHeartbeatRequests lab-wide (50
// a second, bursts of 50). Each request is 16 bytes of UDP payload.
inline constexpr uint32_t kLabKeepaliveQuietMillis = 3000;
inline constexpr uint32_t kLabKeepaliveSlackMillis = 2000;
inline constexpr size_t kLabHeartbeatRequestsPerKeepalive = 4;
inline constexpr uint32_t kLabHeartbeatRequestPeerMillis = 10000;
inline constexpr LabRate kLabHeartbeatRequests{50, 50};
// A logged-in peer that has sent nothing for this long is forgotten (a
// device that comes back logs in again).
inline constexpr uint32_t kLabSessionIdleSeconds = 1800;
// Peer records in the store: written at each login (before the acceptance
// goes out), when a peer's address, node, lab address, local address or
// online state moves, and removed when it is forgotten. What changes with
// every datagram (the newest sequence and transaction taken, the time last
// heard) is written in batches instead: at most every kLabPeerMarksSeconds,
// at most kLabPeerMarksPerPass records a pass, all in one transaction, the
// rest at the next pass.
inline constexpr uint32_t kLabPeerMarksSeconds = 5;
inline constexpr size_t kLabPeerMarksPerPass = 2048;

// Records the lab makes by itself for devices nobody registered (a login
// under an unknown UID, the plain UID service) are bounded: at most
// kLabNewDevicesPerSecond a second on average with bursts of
// kLabNewDevicesBurst, at most kLabProvisionalMax not yet enrolled at once,
// and one that is still not enrolled after kLabProvisionalSeconds (and is
// not online) is removed by the sweep. Past a limit, such a login is
// refused and such a UID request answered 503.
inline constexpr uint32_t kLabNewDevicesPerSecond = 10;
inline constexpr uint32_t kLabNewDevicesBurst = 100;
inline constexpr size_t kLabProvisionalMax = 10000;
inline constexpr int64_t kLabProvisionalSeconds = 3600;
inline constexpr uint32_t kLabSweepSeconds = 60;  // between two sweeps
// Besides, one source address may make one such record every 10 seconds on
// average with bursts of 20, and there are never more than
// kLabSelfMadeMax records the lab made by itself, enrolled ones included
// (an enrolled one no longer expires, so it counts here for good).
inline constexpr LabRate kLabNewDevicesPerSource{0.1, 20};
inline constexpr size_t kLabSelfMadeMax = 100000;

// Which devices a login may enroll: any (unknown UIDs become provisional
// records and are enrolled), known (only UIDs already in the registry; a
// known one without a secret is enrolled) or none (a device must already
// have a secret in the registry).
enum class LabEnrollPolicy : uint8_t { any, known, none };

struct LabServiceConfig {
  LabStore* store = nullptr;  // nullptr: the registry is kept in memory only
  LabEnrollPolicy enroll = LabEnrollPolicy::any;
  uint16_t max_sessions = 4;
  bool redirect = false;       // first requests (no ITEM_ADDRESS) go to redirect_to
  LabAddress redirect_to;
  bool nat_check = true;       // the first node sends logins on to the second
  uint16_t second_port = 0;    // the second node's port; 0: none (no NAT check)
  bool cipher_forced = false;  // grants carry cipher instead of the mode asked for
  uint16_t cipher = 0;
  uint16_t max_life = 0;       // seconds in every grant; 0: no ITEM_MAX_LIFE
  // Relays offered with every grant (lab_broker.h); none: grants as without.
  std::vector<LabRelayTarget> relays;
  std::string relay_key;       // the key credentials are minted under (relay_wire.h)
  uint32_t relay_life = kLabRelayLifeDefault;  // seconds a credential is valid
};

// A challenge sent, waiting for the identify message from the same address.
struct LabPendingLogin {
  LabAddress from;
  LabReached reached;    // where it was heard (the identify's, once that came)
  LabUid uid{};
  bool account = false;
  std::string account_name;
  std::array<uint8_t, kLabChallengeSize> challenge{};
  uint32_t created = 0;
  // The NAT check's finding: "same mapping" when the first and the second
  // node saw the same public address and port, "new mapping per
  // destination" when the same address with another port, "-" otherwise.
  const char* nat = "-";
};


// What the lab counts for /metrics; only ever increased.
struct LabCounters {
  uint64_t logins_accepted = 0;
  uint64_t logins_refused = 0;
  uint64_t new_devices_refused = 0;  // past the limits above
  uint64_t unproven_unanswered = 0;  // answers not sent: the source's allowance was spent
  uint64_t logins_unchallenged = 0;  // login requests without a challenge: no room
  uint64_t stale_dropped = 0;        // proven but older datagrams from another address
  uint64_t requests_limited = 0;     // connect requests and relays past their rate
  uint64_t connects_refused = 0;     // connect requests refused (permission, state)
  uint64_t sessions_expired = 0;     // peers forgotten after kLabSessionIdleSeconds
  uint64_t relays = 0;
  uint64_t relayed_bytes = 0;
  uint64_t relay_offers = 0;         // grants that offered a relay
  uint64_t heartbeat_requests = 0;          // sent for keep-alives from unknown addresses
  uint64_t heartbeat_requests_limited = 0;  // not sent: past kLabHeartbeatRequests
  uint64_t grants_resent = 0;               // grants sent again after a peer moved
  uint64_t datagrams_in = 0;
  uint64_t bytes_in = 0;
  uint64_t datagrams_out = 0;
  uint64_t bytes_out = 0;
};

// Outstanding challenges by the address they were sent to, with how many
// each IPv4 address holds.
struct LabPendingLogins {
  std::unordered_map<uint64_t, LabPendingLogin> by_address;
  std::unordered_map<uint32_t, uint32_t> per_ip;
  uint32_t swept_at = 0;  // now_seconds of the last pass over expired ones
};

struct LabService {
  LabServiceConfig config;
  LabRegistry registry;
  std::vector<LabSession> sessions;
  LabPendingLogins pending;
  LabSourceLimits unproven_answers{kLabUnprovenAnswers};
  LabSourceLimits new_devices_per_source{kLabNewDevicesPerSource};
  LabSourceLimits connect_requests{kLabConnectRequests};
  LabSourceLimits relays{kLabRelays};
  uint32_t sequence = 0;  // our own counter for enciphered datagrams
  std::vector<LabPairing> pairings;  // brokered pairs, oldest grant first
  uint32_t grants = 0;               // grants made so far (the last pair id)
  // What it takes to send a live pair's grants again, by pair id, in
  // memory only (lab_broker.h), and now_seconds of the last pass over it.
  std::unordered_map<uint32_t, LabGrantKeep> grant_keeps;
  uint32_t grant_keeps_swept_at = 0;
  // Logged-in peers by when their next cheap keep-alive is due: UIDs by
  // keepalive_due / 1024 (lab_peers.cpp), and now_seconds of the last pass
  // that dropped the buckets gone by.
  std::unordered_map<uint32_t, std::unordered_set<LabUid, LabUidHash>> keepalives_due;
  uint32_t keepalives_swept_at = 0;
  LabBucket heartbeat_requests = LabBucket::full(kLabHeartbeatRequests, 0);
  LabCounters counters;
  double new_device_allowance = kLabNewDevicesBurst;  // of the rate limit above
  uint32_t allowance_at = 0;                          // now_seconds of its last refill
  uint32_t swept_at = 0;                              // now_seconds of the last sweep
  // Indexes into sessions, by UID, by public address and by the SPI of the
  // key block, kept by the service as it adds sessions and changes their
  // address or key. Lookups check what they find against the record and
  // fall back to a scan, so a record changed behind their back (tests do)
  // is still found, only slower.
  std::unordered_map<LabUid, size_t, LabUidHash> uid_index;
  std::unordered_multimap<uint64_t, size_t> address_index;
  std::unordered_multimap<uint32_t, size_t> spi_index;
  // Where the first node last saw each UID it sent on to the second (at
  // most kLabNatChecksMax, the oldest going first), for the NAT finding.
  std::deque<std::pair<LabUid, LabAddress>> nat_checks;
  // Peers whose record in memory is newer than the stored one (their marks,
  // or a write that failed), by UID, and when the last batch went.
  std::unordered_set<LabUid, LabUidHash> peers_unsaved;
  uint32_t peers_saved_at = 0;
};

enum class LabSendKind : uint8_t { command, secret, heartbeat, shutdown };

// Handles one datagram that reached the node `socket` from `from`, sent to
// the lab's address to_ip (0: not known, and then no NAT check is made: the
// redirect could not name the address the device reached). Malformed or
// unproven input is dropped.
void lab_service_receive(LabService& service, LabSocket socket, const LabAddress& from,
                         uint32_t to_ip, std::span<const uint8_t> datagram,
                         std::vector<LabOutgoing>& out);

// An admin request to send to an online peer. Returns the HTTP status:
// 200 queued in out, 404 unknown or offline peer, 400 bad body.
int lab_service_send(LabService& service, const LabUid& uid, LabSendKind kind,
                     std::string_view body, std::vector<LabOutgoing>& out);

// The peer record of a UID (online or not), or nullptr.
LabSession* lab_service_peer(LabService& service, const LabUid& uid);
// Enciphers message under block with the next sequence and queues it for
// `to`, from the node and address in via.
void lab_service_send_enciphered(LabService& service, LabBytes message, const LabHash& block,
                                 const LabAddress& to, const LabReached& via,
                                 std::vector<LabOutgoing>& out);

// The registry's devices as a JSON array (no secrets).
std::string lab_service_devices_json(const LabService& service);

// Hands a changed device record to the store, when there is one; a failure
// is reported on standard error and the state in memory is kept.
bool lab_service_store_device(const LabService& service, const LabDevice& device);

// Whether the lab may make one more record by itself now, for a request
// from source_ip (0: no source to charge; see the limits above); true takes
// one from the rate limits' allowances.
bool lab_service_may_add_device(LabService& service, uint32_t now, uint32_t source_ip = 0);
// Makes such a record for uid (provisional, self-made, created now) and
// stores it.
LabDevice& lab_service_add_provisional(LabService& service, const LabUid& uid);
// Removes provisional records that expired (all in one store transaction),
// peers idle for kLabSessionIdleSeconds and expired challenges; runs at
// most once in kLabSweepSeconds. Returns how many records went.
size_t lab_service_sweep(LabService& service, uint32_t now);
// Puts a challenge into the table of outstanding ones, as if it had just
// been sent (for tests and fuzz targets that start from a lab half-way).
void lab_service_add_pending(LabService& service, const LabPendingLogin& login);
// Adds or removes a permission in memory and in the store; false (nothing
// changed in memory) when the store failed.
bool lab_service_permit(LabService& service, const LabPermission& permission);
bool lab_service_revoke(LabService& service, const LabPermission& permission);
// The permissions as a JSON array (kind, requester, device).
std::string lab_service_permissions_json(const LabService& service);
// Whether the peer may ask for sessions with device (see lab_broker.h).
bool lab_service_permits(const LabService& service, const LabSession& requester,
                         const LabUid& device);

// Takes what other writers committed (LabStoreChanges, from the store) into
// the service: the registry as loaded again when changes.registry (reloaded
// then holds it), device records added, changed or removed, peers another
// node wrote or removed. A peer whose device or account record is gone is
// forgotten (it must log in again, and is refused if it is not let in any
// more). changes.sends are not the service's: the server sends them.
// Peers in changes.peers replace the record of the same UID (serve hands
// in the stored peers this way at start); one whose device or account is
// not in the registry is not taken. A line "lab registry reloaded: ..."
// for a reload and "lab forgot <uid>: ..." for each peer forgotten.
void lab_service_apply_changes(LabService& service, const LabStoreChanges& changes,
                               LabRegistry* reloaded);

// Writes a peer's record to the store (when there is one); false when it
// could not (the reason went to standard error; the record is then kept
// for the next batch of lab_service_save_peers).
bool lab_service_store_peer(LabService& service, const LabSession& peer);
// Writes the records of peers whose marks moved since they were stored (see
// kLabPeerMarksSeconds); serve's loop calls it every step.
void lab_service_save_peers(LabService& service, uint32_t now);

// One line per event on standard output, flushed at once (the system tests
// wait for these lines).
void lab_log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

const char* lab_send_kind_name(LabSendKind kind);
