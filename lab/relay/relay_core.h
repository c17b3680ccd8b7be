// The relay's logic as plain state and functions with no sockets in them:
// binds checked against the relay key, pairs of bound sides, forwarding of
// session datagrams between them under the caps, teardown and counters.
// docs/relay.md describes the exchange; relay_wire.h the formats.
//
// lab_relay_receive takes one datagram, the address it came from and the
// relay's address it was sent to, and says what to send: the datagram
// itself to the other side (forwarding copies nothing), or a control answer.
// Anything unproven is dropped without an answer and counted. The state is
// not locked here: the server (relay_server.h) holds its own mutex around
// every call.
#pragma once

#include <array>
#include <cstdint>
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

struct LabRelayConfig {
  std::string key;  // the relay key (relay_wire.h)
  size_t max_pairs = kLabRelayPairsMax;
  uint64_t pair_rate = kLabRelayPairRate;    // bytes a second; a second's worth of burst
  uint64_t total_rate = kLabRelayTotalRate;  // bytes a second; a second's worth of burst
  uint32_t idle_seconds = kLabRelayIdleSeconds;
};

// Why a datagram was refused (counted by reason, never answered).
enum class LabRelayRefusal : uint8_t {
  kMalformed = 0,   // not a bind, bound or leave of the right form, nor a session datagram
  kForged,          // a credential whose tag does not match
  kExpired,         // a credential past its expiry
  kEnded,           // a credential of a pair that has ended
  kPairLimit,       // no room for a new pair
  kSideTaken,       // the side is bound from another address
  kSpiMismatch,     // the credential's SPI is not the pair's
  kAddressInUse,    // the address and SPI are bound for another pair
  kStranger,        // a session datagram or leave from an address that proved nothing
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

const char* lab_relay_refusal_name(LabRelayRefusal refusal);
const char* lab_relay_drop_name(LabRelayDrop drop);
const char* lab_relay_end_name(LabRelayEnd end);

struct LabRelayCounters {
  uint64_t pairs_made = 0;     // pairs completed
  uint64_t datagrams = 0;      // forwarded
  uint64_t bytes = 0;          // forwarded
  uint64_t binds = 0;          // valid binds taken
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

// One thing to send. forward: the datagram handed in, unchanged; otherwise
// bytes. from_ip: the relay's address to send from (the one the receiver
// reached; 0: the kernel's choice).
struct LabRelayOut {
  LabAddress to;
  uint32_t from_ip = 0;
  bool forward = false;
  LabBytes bytes;
};

struct LabRelay;  // defined in relay_core.cpp's companion below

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
  double tokens = 0;                    // the pair's bucket, bytes
  uint64_t refilled_us = 0;
  uint64_t datagrams = 0;
};

struct LabRelayPairIdHash {
  size_t operator()(const LabRelayPairId& id) const;
};

struct LabRelay {
  LabRelayConfig config;
  std::unordered_map<LabRelayPairId, LabRelayPair, LabRelayPairIdHash> pairs;
  // (address, SPI) of every bound side -> its pair and side.
  std::unordered_map<uint64_t, std::vector<std::pair<LabRelayPairId, uint8_t>>> by_address;
  // Ended pairs, with their expiry, so that their binds stay refused; at most
  // kLabRelayEndedFactor * max_pairs, the oldest going first.
  std::unordered_map<LabRelayPairId, LabRelayPairView, LabRelayPairIdHash> ended;
  std::vector<std::pair<LabRelayPairId, uint32_t>> ended_order;
  double total_tokens = 0;
  uint64_t total_refilled_us = 0;
  uint64_t swept_us = 0;
  LabRelayCounters counters;
};

// Starts a relay with its configuration (buckets full).
void lab_relay_init(LabRelay& relay, const LabRelayConfig& config, uint64_t now_us);

// Handles one datagram from `from`, sent to the relay's address to_ip (0:
// not known), at now_us (Unix microseconds; the credential's expiry is
// compared with its seconds). Appends what to send to out.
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
