// The relay's logic as plain state and functions with no sockets in them:
// binds checked against the relay key, pairs of bound sides, forwarding of
// session datagrams between them under the caps, teardown and counters.
// docs/relay.md describes the exchange; relay_wire.h the formats.
//
// lab_relay_receive takes one datagram, the address it came from and the
// relay's address it was sent to, and says what to send: the datagram
// itself to the other side (forwarding copies nothing), or a control answer.
// A bind with a valid credential binds its side only once the address it
// came from has shown that it receives there: the first bind from an
// address is answered with a request for proof that carries a cookie for
// that address, pair and side (a MAC under a secret drawn at start, so
// nothing is kept per cookie), and the bind that echoes it is the one that
// counts. Anything else unproven is dropped without an answer and counted.
// The state is not locked here: the server (relay_server.h) holds its own
// mutex around every call.
//
//   LabRelay relay;
//   lab_relay_init(relay, LabRelayConfig{.key = key}, now_us);
//   std::vector<LabRelayOut> out;
//   lab_relay_receive(relay, from, to_ip, datagram, now_us, out);
//   for (const LabRelayOut& o : out) send(o.to, o.forward ? datagram : o.bytes, o.from_ip);
//   lab_relay_sweep(relay, now_us);   // every step; works once a second
//   lab_relay_close(relay);           // wipes the key and the cookie secret
//
// What it holds to, whatever arrives:
//   - a sender that proves no credential gets no answer at all;
//   - an address that has not echoed its cookie is sent nothing but the
//     request for proof (44 bytes), one for each bind it sent, and a bind
//     from it changes no state: no pair, no side, no table grows;
//   - nothing is forwarded, and no "waiting" or "paired" sent, to an
//     address that is not a bound side's, and a side is bound only from an
//     address that echoed its cookie;
//   - every answer is smaller than the datagram that caused it (a bind of
//     54 bytes brings one request for proof of 44; a bind with its cookie,
//     72 bytes, at most two answers of 26);
//   - a side is sent no more forwarded bytes than the other side sent;
//   - every table is bounded: max_pairs pairs, two bound sides each, and
//     kLabRelayEndedFactor * max_pairs ended ids; every lookup is one hash
//     lookup.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "relay/relay_wire.h"
#include "serve/lab_codec.h"

// Defaults of the caps, in the units named.
inline constexpr size_t kLabRelayPairsMax = 1024;                    // pairs, waiting ones included
inline constexpr uint64_t kLabRelayPairRate = 8ull << 20;            // bytes a second per pair
inline constexpr uint64_t kLabRelayTotalRate = 128ull << 20;         // bytes a second in all
inline constexpr uint32_t kLabRelayIdleSeconds = 60;                 // a side silent this long has left
inline constexpr size_t kLabRelayEndedFactor = 4;                    // ended ids kept: this times the pairs
// What a configuration may ask for at most (the command line's bounds).
inline constexpr size_t kLabRelayPairsLimit = 65536;                 // pairs
inline constexpr uint64_t kLabRelayRateLimit = 1ull << 40;           // bytes a second (1 TiB/s)
// The least a rate may be on the command line: one largest datagram a
// second, since a bucket holds a second's worth and a longer datagram
// could never pass.
inline constexpr uint64_t kLabRelayRateLeast = kLabDatagramMax;      // bytes a second
inline constexpr uint32_t kLabRelayIdleLimit = 86400;                // seconds
// The wire's sizes (docs/relay.md), exact: anything else is malformed.
inline constexpr size_t kLabRelayBindSize = 54;                      // bytes of MSG_RELAY_BIND
inline constexpr size_t kLabRelayBindCookieSize = 72;                // bytes of one with its cookie
inline constexpr size_t kLabRelayBoundSize = 26;                     // bytes of MSG_RELAY_BOUND
inline constexpr size_t kLabRelayProveSize = 44;                     // bytes of one asking for proof
inline constexpr size_t kLabRelayLeaveSize = 20;                     // bytes of MSG_RELAY_LEAVE
inline constexpr size_t kLabRelaySessionMin = kLabHeaderSize;        // bytes of a session datagram, least
inline constexpr size_t kLabRelaySessionMax = kLabDatagramMax;       // bytes of a session datagram, most
// Refusal lines printed at most, in all (every refusal is counted).
inline constexpr uint64_t kLabRelayRefusalLinesPerSecond = 5;        // lines a second, and the burst
inline constexpr uint64_t kLabRelaySweepMicros = 1000000;            // the sweep's period, microseconds
// The secret the cookies are made under, drawn when the relay starts.
inline constexpr size_t kLabRelayCookieSecretSize = 32;              // bytes

struct LabRelayConfig {
  std::string key;  // the relay key (relay_wire.h)
  size_t max_pairs = kLabRelayPairsMax;
  uint64_t pair_rate = kLabRelayPairRate;    // bytes a second; a second's worth of burst
  uint64_t total_rate = kLabRelayTotalRate;  // bytes a second; a second's worth of burst
  uint32_t idle_seconds = kLabRelayIdleSeconds;
};

// Why a datagram was refused (counted by reason). None is answered, but for
// a bind with a bad cookie from an address not yet bound: that one is asked
// for proof again, with the right cookie (a relay started again since the
// side was sent its cookie has another secret).
enum class LabRelayRefusal : uint8_t {
  kMalformed = 0,   // not a bind or leave of the exact form, nor a session datagram
  kForged,          // a credential whose tag does not match
  kExpired,         // a credential past its expiry
  kEnded,           // a credential of a pair that has ended
  kPairLimit,       // no room for a new pair
  kSideTaken,       // the side is bound from another address
  kSpiMismatch,     // the credential's SPI is not the pair's
  kAddressInUse,    // the address and SPI are bound already (another pair, or the other side)
  kStranger,        // a session datagram or leave from an address that proved nothing
  kBadCookie,       // a bind whose cookie is not the one for its address, pair and side
  kCount
};
// Why a datagram of a bound side was not forwarded.
enum class LabRelayDrop : uint8_t {
  kUnpaired = 0,  // the other side has not bound yet
  kPairCap,       // past the pair's bandwidth cap
  kTotalCap,      // past the relay's bandwidth cap
  kCount
};
enum class LabRelayEnd : uint8_t { kLeft = 0, kIdle, kExpired, kCount };

// Names as they appear in the event lines and as the metrics' labels.
const char* lab_relay_refusal_name(LabRelayRefusal refusal);
const char* lab_relay_drop_name(LabRelayDrop drop);
const char* lab_relay_end_name(LabRelayEnd end);

struct LabRelayCounters {
  uint64_t pairs_made = 0;     // pairs completed
  uint64_t datagrams = 0;      // forwarded
  uint64_t bytes = 0;          // forwarded
  uint64_t binds = 0;          // valid binds taken
  uint64_t proofs_sent = 0;    // binds unproven: answered with a request for proof
  uint64_t send_failed = 0;    // datagrams the socket would not send (the server counts them)
  std::array<uint64_t, static_cast<size_t>(LabRelayRefusal::kCount)> refused{};
  std::array<uint64_t, static_cast<size_t>(LabRelayDrop::kCount)> dropped{};
  std::array<uint64_t, static_cast<size_t>(LabRelayEnd::kCount)> ended{};
};

// What the lab shows of one pair (its admin listing).
enum class LabRelayPairState : uint8_t { kUnknown = 0, kWaiting, kPaired, kEnded };
struct LabRelayPairView {
  LabRelayPairState state = LabRelayPairState::kUnknown;
  uint64_t bytes = 0;           // forwarded both ways
  uint64_t datagrams = 0;       // forwarded both ways
};

// One thing to send. forward: the datagram handed in, unchanged (bytes
// stays empty); otherwise bytes. from_ip: the relay's address to send from
// (the one the receiver reached; 0: the kernel's choice).
struct LabRelayOut {
  LabAddress to;
  uint32_t from_ip = 0;
  bool forward = false;
  LabBytes bytes;
};

// A token bucket of some unit (bytes, lines) that refills by the
// microsecond: it holds a second's worth at most, kept in millionths so
// that the arithmetic is exact. rate is at most kLabRelayRateLimit.
struct LabRelayBucket {
  uint64_t millionths = 0;  // units held, times 1000000
  uint64_t at_us = 0;       // the time of the last refill
  static LabRelayBucket full(uint64_t rate, uint64_t now_us) {
    return LabRelayBucket{rate * 1000000u, now_us};
  }
  // Refills to now_us; a clock that went back refills nothing.
  void refill(uint64_t rate, uint64_t now_us);
  bool holds(uint64_t units) const { return millionths >= units * 1000000u; }
  void take(uint64_t units) { millionths -= units * 1000000u; }
};

struct LabRelaySide {
  bool bound = false;
  LabAddress address;
  uint32_t reached_ip = 0;   // the relay address it sent its bind to
  uint32_t expiry = 0;       // of its credential
  uint64_t last_heard_us = 0;
  uint64_t bytes_in = 0;     // forwarded from it
};

struct LabRelayPair {
  LabRelayPairId id{};
  std::array<uint8_t, 4> spi{};
  std::array<LabRelaySide, 2> sides{};  // by kRelaySide...
  uint64_t created_us = 0;
  uint32_t expiry = 0;                  // the earliest of the bound sides' expiries
  uint32_t forget_at = 0;               // the latest of them: how long an ended id is kept
  LabRelayBucket bucket;                // the pair's cap, bytes
  uint64_t datagrams = 0;               // forwarded both ways
  bool complete() const { return sides[0].bound && sides[1].bound; }
};

// Where a bound side sends from: its address and the session's SPI.
struct LabRelayEndpoint {
  LabAddress address;
  std::array<uint8_t, 4> spi{};
  bool operator==(const LabRelayEndpoint&) const = default;
};
struct LabRelayBinding {
  LabRelayPair* pair = nullptr;  // a node of LabRelay::pairs (stable until erased)
  uint8_t side = 0;
};

struct LabRelayPairIdHash {
  size_t operator()(const LabRelayPairId& id) const;
};
struct LabRelayEndpointHash {
  size_t operator()(const LabRelayEndpoint& endpoint) const;
};

// An ended pair, kept so that its binds stay refused.
struct LabRelayEnded {
  LabRelayPairView view;  // state kEnded, with what it forwarded
  uint32_t forget_at = 0;
};

struct LabRelay {
  LabRelayConfig config;
  std::unordered_map<LabRelayPairId, LabRelayPair, LabRelayPairIdHash> pairs;
  // Every bound side by its endpoint: at most two a pair.
  std::unordered_map<LabRelayEndpoint, LabRelayBinding, LabRelayEndpointHash> by_endpoint;
  // Ended pairs until their credentials expire; at most kLabRelayEndedFactor
  // * max_pairs, the oldest ended going first when there is no room.
  std::unordered_map<LabRelayPairId, LabRelayEnded, LabRelayPairIdHash> ended;
  std::deque<LabRelayPairId> ended_order;  // the ids of ended, oldest first
  size_t complete = 0;                     // pairs with both sides bound
  LabRelayBucket total;                    // the relay's cap, bytes
  LabRelayBucket lines;                    // refusal lines
  uint64_t swept_us = 0;
  LabRelayCounters counters;
  // What the cookies are made under: drawn by lab_relay_init, wiped by
  // lab_relay_close, never printed.
  std::array<uint8_t, kLabRelayCookieSecretSize> cookie_secret{};
};

// Starts a relay with its configuration (buckets full, no pairs) and a
// cookie secret of its own.
void lab_relay_init(LabRelay& relay, const LabRelayConfig& config, uint64_t now_us);
// Wipes the relay key and the cookie secret.
void lab_relay_close(LabRelay& relay);

// Handles one datagram from `from`, sent to the relay's address to_ip (0:
// not known), at now_us (Unix microseconds; the credential's expiry is
// compared with its seconds). Appends what to send to out: at most two
// records (a bind that completes a pair).
void lab_relay_receive(LabRelay& relay, const LabAddress& from, uint32_t to_ip,
                       std::span<const uint8_t> datagram, uint64_t now_us,
                       std::vector<LabRelayOut>& out);

// Ends pairs whose credential expired or whose side has been silent for the
// idle time (or whose second side never came); forgets ended ids past
// their expiry. Cheap enough to call every step; it does its work at most
// once a second.
void lab_relay_sweep(LabRelay& relay, uint64_t now_us);

// What the relay knows of a pair by its id.
LabRelayPairView lab_relay_pair_view(const LabRelay& relay, const LabRelayPairId& id);
// Pairs at the relay now: complete ones, and ones still waiting for a side.
size_t lab_relay_pairs_complete(const LabRelay& relay);
size_t lab_relay_pairs_waiting(const LabRelay& relay);

// The counters and gauges in the Prometheus text format (version 0.0.4),
// every name beginning "tavrin_relay_".
std::string lab_relay_metrics(const LabRelay& relay);
