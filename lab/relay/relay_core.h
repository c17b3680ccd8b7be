// The relay's logic as plain state and functions with no sockets in them:
// binds checked against the relay key, pairs of bound sides, forwarding of
// session datagrams between them under the caps (shaped: what is past a cap
// waits in its pair's queue), teardown and counters. docs/relay.md
// describes the exchange; relay_wire.h the formats.
//
// lab_relay_receive takes one datagram, the address it came from and the
// relay's address it was sent to, and says what to send: the datagram
// itself to the other side (forwarding copies nothing), or a control answer.
// A session datagram that finds a bucket short, or its pair's queue not
// empty, is copied into that queue with where it goes, and
// lab_relay_release sends it once the buckets allow, in order, taking the
// pairs that have a queue in turn; only what does not fit a queue is
// dropped.
//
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
//   lab_relay_release(relay, now_us, out);   // every step, first: what waited
//   lab_relay_receive(relay, from, to_ip, datagram, now_us, out);
//   for (const LabRelayOut& o : out) send(o.to, o.bytes.empty() ? datagram : o.bytes, o.from_ip);
//   lab_relay_sweep(relay, now_us);          // every step; works once a second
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
//   - a side is sent no more forwarded bytes than the other side sent (a
//     queued datagram counts once it is sent), and what it is sent of one
//     pair comes in the order it was sent;
//   - every table is bounded: max_pairs pairs, two bound sides each, and
//     kLabRelayEndedFactor * max_pairs ended ids; every lookup is one hash
//     lookup; the queues hold at most the bounds below, per pair and in all,
//     and a pair that ends drops its queue.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <list>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "relay/relay_wire.h"
#include "udp/lab_codec.h"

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
// The shaping queues. A tunnel keeps at most 64 segments of about 1 KiB in
// flight and a session carries a few tunnels, so a pair has some 256 KiB
// between its sides at most: its queue holds that much, which at the
// default pair rate leaves in 31 ms, a fraction of a tunnel's
// retransmission time-out (counted in tenths of a second). In all, 64 such
// queues: 16 MiB, 125 ms at the default total rate. The bounds in
// datagrams keep what a queued datagram costs beyond its bytes (its entry,
// a hundred bytes or so) within the same order, however small the
// datagrams: they are the byte bounds in datagrams of 256 bytes, and 1024
// holds four tunnels' full windows with an acknowledgement for each
// segment, twice over.
inline constexpr size_t kLabRelayQueuePairBytes = 256u << 10;        // bytes waiting per pair
inline constexpr size_t kLabRelayQueueTotalBytes = 16u << 20;        // bytes waiting in all
inline constexpr size_t kLabRelayQueuePairDatagrams = 1024;          // datagrams waiting per pair
inline constexpr size_t kLabRelayQueueTotalDatagrams = 65536;        // datagrams waiting in all
// What a pair with a queue may send in its turn, when the relay's cap is
// what holds the queues back (deficit round robin): one largest datagram,
// so that every turn sends at least one and the pairs share the total in
// bytes, whatever the sizes of their datagrams.
inline constexpr uint64_t kLabRelayTurnBytes = kLabRelaySessionMax;  // bytes a turn
// Datagrams one release sends at most, so that a step stays short; the
// server releases again at once when it sent that many.
inline constexpr size_t kLabRelayReleaseDatagramsMax = 256;          // datagrams

struct LabRelayConfig {
  std::string key;  // the relay key (relay_wire.h)
  size_t max_pairs = kLabRelayPairsMax;
  uint64_t pair_rate = kLabRelayPairRate;    // bytes a second; a second's worth of burst
  uint64_t total_rate = kLabRelayTotalRate;  // bytes a second; a second's worth of burst
  uint32_t idle_seconds = kLabRelayIdleSeconds;
  // The queues' bounds: the constants, or lower ones (tests); lab_relay_init
  // takes no higher.
  size_t queue_pair_bytes = kLabRelayQueuePairBytes;
  size_t queue_total_bytes = kLabRelayQueueTotalBytes;
  size_t queue_pair_datagrams = kLabRelayQueuePairDatagrams;
  size_t queue_total_datagrams = kLabRelayQueueTotalDatagrams;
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
// Why a datagram of a bound side was not forwarded. Past a cap means: held
// by that cap and no room left in the queues.
enum class LabRelayDrop : uint8_t {
  kUnpaired = 0,  // the other side has not bound yet
  kPairCap,       // past the pair's bandwidth cap
  kTotalCap,      // past the relay's bandwidth cap
  kEnded,         // queued when its pair ended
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
  uint64_t delayed = 0;        // datagrams that waited in a queue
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

// One thing to send. forward: a session datagram passed on; from
// lab_relay_receive it is the datagram handed in, unchanged (bytes stays
// empty), from lab_relay_release the queued copy in bytes. Otherwise a
// control answer in bytes. from_ip: the relay's address to send from (the
// one the receiver reached; 0: the kernel's choice).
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

// A datagram waiting in its pair's queue: a copy of it, where it goes (the
// other side's address and the relay address it reached) and the side it
// came from, whose bytes it counts to once it is sent.
struct LabRelayWaiting {
  LabAddress to;
  uint32_t from_ip = 0;
  uint8_t from_side = 0;
  LabBytes bytes;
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
  // The shaping queue: both ways in one, as the bucket is, oldest first.
  std::list<LabRelayWaiting> queue;
  size_t queued_bytes = 0;
  LabRelayDrop held_by = LabRelayDrop::kPairCap;  // the cap its queue waits for
  uint64_t deficit = 0;                 // bytes it may still send in this turn
  // Its links on LabRelay::shaped's ring while it has a queue, else null.
  LabRelayPair* shaped_prev = nullptr;
  LabRelayPair* shaped_next = nullptr;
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
  // The pairs that have a queue, on a ring, shaped the one whose turn is
  // next; turn_open: its turn began in the last release and goes on.
  LabRelayPair* shaped = nullptr;
  bool turn_open = false;
  size_t queued_bytes = 0;                 // in all the queues
  size_t queued_datagrams = 0;
  std::vector<LabRelayPair*> serving;      // lab_relay_release's list, kept for its room
  uint64_t swept_us = 0;
  LabRelayCounters counters;
  // What the cookies are made under: drawn by lab_relay_init, wiped by
  // lab_relay_close, never printed.
  std::array<uint8_t, kLabRelayCookieSecretSize> cookie_secret{};
};

// Starts a relay with its configuration (buckets full, no pairs) and a
// cookie secret of its own.
void lab_relay_init(LabRelay& relay, const LabRelayConfig& config, uint64_t now_us);
// Wipes the relay key and the cookie secret and empties the queues.
void lab_relay_close(LabRelay& relay);

// Handles one datagram from `from`, sent to the relay's address to_ip (0:
// not known), at now_us (Unix microseconds; the credential's expiry is
// compared with its seconds). Appends what to send to out: at most two
// records (a bind that completes a pair). A session datagram past a cap is
// queued (nothing is appended) for lab_relay_release.
void lab_relay_receive(LabRelay& relay, const LabAddress& from, uint32_t to_ip,
                       std::span<const uint8_t> datagram, uint64_t now_us,
                       std::vector<LabRelayOut>& out);

// Refills the buckets to now_us and sends from the queues what they allow:
// each queue in its order, the pairs in turn (each sends up to
// kLabRelayTurnBytes a turn while the relay's bucket lasts, the next
// release going on where this one stopped). A pair whose credential has
// expired ends here, its queue dropped. Appends the datagrams to out
// (forward, the copy in bytes) and returns how many: at most
// kLabRelayReleaseDatagramsMax, and when that many, more may go at once.
// Cheap when nothing is queued; the server calls it every step, before it
// hands the step's datagrams to lab_relay_receive, so that what waited goes
// first.
size_t lab_relay_release(LabRelay& relay, uint64_t now_us, std::vector<LabRelayOut>& out);
// Bytes and datagrams waiting in all the queues.
size_t lab_relay_queued_bytes(const LabRelay& relay);
size_t lab_relay_queued_datagrams(const LabRelay& relay);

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
