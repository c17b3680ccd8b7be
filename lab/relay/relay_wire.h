// What the lab, its relays and the daemons say about a relayed session: the
// grant's relay offer, the credential that admits one side of one session at
// a relay, the cookie by which a side proves that it receives at the address
// it binds from, and the three control messages between a daemon and a
// relay. docs/relay.md describes the whole exchange.
//
// The credential is minted by the lab (lab_relay_credential_mint) and
// checked by a relay (lab_relay_credential_check) under the relay key that
// both hold; the daemon carries it as opaque bytes. It binds a pair id, a
// side, the session's SPI and an expiry, so that a relay needs no registry:
// a valid tag is the lab's word that this side may use this pair until then.
//
//   LabRelayCredential c{.version = 1, .pair = id, .side = 0, .spi = spi,
//                        .expiry = now + 86400};
//   auto bytes = lab_relay_credential_mint(key, c);      // 38 bytes
//   LabRelayCredential back;
//   lab_relay_credential_check(key, bytes, back);        // kValid
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

// The grant's offer: relay IPv4 address (4), port (2, big-endian), then the
// side's credential.
inline constexpr uint8_t ITEM_RELAY = 120;
// The credential in a bind.
inline constexpr uint8_t ITEM_RELAY_CREDENTIAL = 121;
// The relay's cookie for the address a bind came from: sent in a request
// for proof, echoed in the next bind from that address.
inline constexpr uint8_t ITEM_RELAY_COOKIE = 122;

// Control messages between a daemon and a relay (plain, channel 0xFFFE).
inline constexpr uint16_t MSG_RELAY_BIND = 88;   // daemon -> relay: the credential
inline constexpr uint16_t MSG_RELAY_BOUND = 89;  // relay -> daemon: SPI and status
inline constexpr uint16_t MSG_RELAY_LEAVE = 90;  // daemon -> relay: SPI
inline constexpr uint16_t kRelayControlChannel = 0xFFFE;
// Codes of MSG_RELAY_BOUND's ITEM_STATUS.
inline constexpr uint16_t kRelayWaiting = 1;  // bound; the other side is not yet
inline constexpr uint16_t kRelayPaired = 2;   // both sides bound: forwarding
inline constexpr uint16_t kRelayProve = 3;    // echo the ITEM_RELAY_COOKIE sent with it

inline constexpr uint8_t kRelayCredentialVersion = 1;
inline constexpr size_t kRelayCredentialSize = 38;  // bytes
inline constexpr size_t kRelayOfferSize = 6 + kRelayCredentialSize;
inline constexpr size_t kRelayTagSize = 20;         // HMAC-SHA1
inline constexpr size_t kRelayPairIdSize = 8;
inline constexpr std::string_view kRelayCredentialLabel = "tavrin relay credential 1";
// The cookie: the first kRelayCookieSize bytes of HMAC-SHA1, under a secret
// the relay draws when it starts, of this label, the pair id, the side and
// the address the bind came from (IPv4, then the port, big-endian).
inline constexpr size_t kRelayCookieSize = 16;      // bytes
inline constexpr std::string_view kRelayCookieLabel = "tavrin relay cookie 1";
// The relay key: a text secret, 32 to 256 printable characters.
inline constexpr size_t kRelayKeyMin = 32;
inline constexpr size_t kRelayKeyMax = 256;

// Sides of a pair.
inline constexpr uint8_t kRelaySideDevice = 0;
inline constexpr uint8_t kRelaySideRequester = 1;

using LabRelayPairId = std::array<uint8_t, kRelayPairIdSize>;
using LabRelayCredentialBytes = std::array<uint8_t, kRelayCredentialSize>;

struct LabRelayCredential {
  uint8_t version = kRelayCredentialVersion;
  LabRelayPairId pair{};
  uint8_t side = kRelaySideDevice;
  std::array<uint8_t, 4> spi{};
  uint32_t expiry = 0;  // Unix seconds
};

// The 38 credential bytes: the fields, then their tag under key.
LabRelayCredentialBytes lab_relay_credential_mint(std::string_view key,
                                                  const LabRelayCredential& credential);

enum class LabRelayCheck : uint8_t {
  kValid = 0,
  kMalformed,  // not 38 bytes, another version, or a side other than 0 or 1
  kForged,     // the tag does not match
  kExpired,    // now is at or past the expiry
};
// Reads bytes as a credential and checks its tag (in constant time) and its
// expiry against now; out is filled only for kValid and kExpired.
LabRelayCheck lab_relay_credential_check(std::string_view key, std::span<const uint8_t> bytes,
                                         uint32_t now, LabRelayCredential& out);
const char* lab_relay_check_name(LabRelayCheck check);
