// The service side of the login, heartbeat and command exchange, as plain
// state and functions with no sockets in them.
//
// lab_service_receive takes one datagram and the address it came from and
// appends the answers it wants sent to an outbox; the caller owns the
// sockets and sends them. Answers only ever go to the address a datagram
// came from. Logins are keyed by the sender's address from the challenge to
// the identify message (which carries no UID); logged-in peers are keyed by
// UID and found again by the SPI of their key block. Connect requests,
// relays and session notices from logged-in peers go on to the broker
// (lab_broker.h). The state is not locked here: the server wraps every call
// in its mutex.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "serve/lab_broker.h"
#include "serve/lab_codec.h"
#include "serve/lab_registry.h"

inline constexpr size_t kLabPendingLoginsMax = 256;    // challenges outstanding at once
inline constexpr uint32_t kLabPendingLoginSeconds = 120; // a challenge's life
inline constexpr uint16_t kLabRefusedDetail = 1;

struct LabServiceConfig {
  std::string registry_path;  // empty: the registry is kept in memory only
  uint16_t max_sessions = 4;
  bool redirect = false;
  LabAddress redirect_to;
  bool cipher_forced = false;  // grants carry cipher instead of the mode asked for
  uint16_t cipher = 0;
  uint16_t max_life = 0;       // seconds in every grant; 0: no ITEM_MAX_LIFE
};

// A peer (device or account client) that proved its key.
struct LabSession {
  LabUid uid{};
  bool account = false;
  LabHash block{};       // key block of its login: the service key
  LabAddress address;    // where it was last seen from: its public address
  LabAddress local;      // the local address it reported, when has_local
  bool has_local = false;
  std::string account_name;  // accounts only
  bool online = false;   // false after MSG_GOODBYE
  uint32_t last_seen = 0;  // now_seconds of the last datagram
};

// A challenge sent, waiting for the identify message from the same address.
struct LabPendingLogin {
  LabAddress from;
  LabUid uid{};
  bool account = false;
  std::string account_name;
  std::array<uint8_t, kLabChallengeSize> challenge{};
  uint32_t created = 0;
};

enum class LabSocket : uint8_t { service = 0, probe = 1 };

struct LabOutgoing {
  LabSocket socket = LabSocket::service;
  LabAddress to;
  LabBytes bytes;
};

struct LabService {
  LabServiceConfig config;
  LabRegistry registry;
  std::vector<LabSession> sessions;
  std::deque<LabPendingLogin> pending;
  uint32_t sequence = 0;  // our own counter for enciphered datagrams
  std::vector<LabPairing> pairings;  // brokered pairs, oldest grant first
  uint32_t grants = 0;               // grants made so far (the last pair id)
};

enum class LabSendKind : uint8_t { command, secret, heartbeat, shutdown };

// Handles one received datagram; malformed or unproven input is dropped.
void lab_service_receive(LabService& service, LabSocket socket, const LabAddress& from,
                         std::span<const uint8_t> datagram, std::vector<LabOutgoing>& out);

// An admin request to send to an online peer. Returns the HTTP status:
// 200 queued in out, 404 unknown or offline peer, 400 bad body.
int lab_service_send(LabService& service, const LabUid& uid, LabSendKind kind,
                     std::string_view body, std::vector<LabOutgoing>& out);

// The peer record of a UID (online or not), or nullptr.
LabSession* lab_service_peer(LabService& service, const LabUid& uid);
// Enciphers message under block with the next sequence and queues it for to.
void lab_service_send_enciphered(LabService& service, LabBytes message, const LabHash& block,
                                 const LabAddress& to, std::vector<LabOutgoing>& out);

// The registry's devices as a JSON array (no secrets).
std::string lab_service_devices_json(const LabService& service);

// Saves the registry when a path is set; a failure is reported on standard
// error and the state in memory is kept.
bool lab_service_save(const LabService& service);

// One line per event on standard output, flushed at once (the system tests
// wait for these lines).
void lab_log_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

const char* lab_send_kind_name(LabSendKind kind);
