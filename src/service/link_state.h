// The one record behind the service link, shared by its modules.
//
// codec.cpp, messages.cpp, connection.cpp and link.cpp all read and write the
// single ServiceLink instance returned by svc_link(); nothing outside
// src/service includes this header except the link's own tests. Addresses
// are IPv4 in network byte order, ports in host order. The record holds no
// pointers it owns: the ServiceConfig belongs to the daemon, and the socket
// the link opens is handed to the endpoint (endpoint/endpoint.h). Key material
// (service key block, secret hashes, password) lives here for the whole run
// and is wiped by svc_reset_for_tests.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "base/daemon_state.h"
#include "service/service.h"
#include "wire/bytes.h"

// Limits of the link, in the units named.
constexpr int kSvcMaxItemValue = 255;        // bytes in one item value
constexpr int kSvcChallengeSize = 20;        // bytes of a login challenge kept
constexpr int kSvcSaltSize = 16;             // bytes of an account password salt
constexpr int kSvcAccountNameSize = 126;     // 125 characters and a terminator
constexpr int kSvcPasswordMaxChars = 63;     // characters of an account password
constexpr int kSvcPasswordWideSize = 126;    // bytes: 63 characters as UTF-16LE
constexpr int kSvcHostOverrideSize = 64;     // 63 characters and a terminator
constexpr int kSvcCommandTextSize = 256;     // event 70 buffer, room for a terminator
constexpr int kSvcEventTextSize = 256;       // formatted event 98/99 texts
constexpr int kSvcSocketOpenAttempts = 6;
// Login requests and full heartbeats that went unanswered before a failed
// round names the address that stays silent (once a run of silence).
constexpr int kSvcSilentAttempts = 2;
// UIDs of the last connect requests sent: a refusal for any other is ignored.
constexpr int kSvcAskedPeers = 4;
constexpr uint8_t kSvcOneByteKeepAlive = 0x02;
// Ticks (tenths of a second) at least between two heartbeats that changes
// of the network send: a run of changes costs about one full heartbeat a
// second at most.
constexpr uint16_t kSvcChangeHeartbeatTicks = 10;
constexpr const char* kSvcPoolTag = "dovri_service";

struct ServiceLink {
  // Codec
  std::array<uint8_t, kServiceKeyBlockSize> key_block{};  // 16 key bytes, 4 SPI bytes
  uint32_t transaction = 0;
  uint32_t tx_bytes = 0;

  // Connection
  ServerState state = ServerState::SRV_UNCONNECTED;
  uint16_t last_tick = 0;
  uint16_t interval = 0;
  uint16_t retry_count = 0;
  uint16_t fail_count = 0;
  uint8_t fe_index = 0;
  SvcAddress service{};
  std::array<char, kSvcHostOverrideSize> host_override{};
  uint16_t override_port = 0;
  SvcAddress redirect{};
  uint32_t local_ip = 0;
  uint16_t local_port = 0;
  SvcAddress public_addr{};
  uint32_t pending_ip = 0;
  std::array<uint8_t, 20> secret_hash{};
  std::array<uint8_t, 20> alternate_hash{};
  std::array<uint8_t, kSvcPasswordWideSize> password_wide{};
  uint8_t password_wide_length = 0;
  std::array<uint8_t, kSvcChallengeSize> challenge{};
  int16_t challenge_length = 0;
  uint8_t answer_count = 0;
  uint16_t first_public_port = 0;
  uint8_t natmap = 0;
  uint16_t nat_type = 0;
  uint8_t hb_pending = 0;
  uint16_t session_limit = 0;
  // When the last heartbeat that a change of the network sent at once left,
  // and whether one has: a run of changes sends the next one at most a
  // second later.
  uint16_t change_tick = 0;
  bool change_sent = false;

  // Requests sent since the service last answered, and whether the silence
  // was reported.
  uint16_t silent_sends = 0;
  bool silence_reported = false;
  // The peers of the last connect requests, a ring of kSvcAskedPeers.
  std::array<std::array<uint8_t, kUidSize>, kSvcAskedPeers> asked{};
  uint8_t asked_count = 0;
  uint8_t asked_next = 0;

  // Start-up settings
  ServiceConfig* config = nullptr;
  ServiceEventCb callback = nullptr;
  bool account_mode = false;
  bool password_login = false;  // account mode with a password text, not a ready hash
  std::array<uint8_t, kUidSize> uid{};  // the UID the link logs in with
  std::array<char, kSvcAccountNameSize> account{};

  // Set when a login was accepted.
  bool logged_in = false;
  // The key of the last MSG_IDENTIFY came from the UID alone (an unconfigured
  // device, or the alternate hash): anybody who knows the UID can answer such
  // a login, so it proves nothing and no command that runs something is
  // taken under it.
  bool public_key = false;
};

ServiceLink& svc_link();

// Raises a service event; 0 when no callback is installed.
int svc_raise(int code, int32_t number, uint8_t* data, int count);
// Raises event 98 or 99 (or 12) with a formatted text; the count is 0.
void svc_raise_text(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));

bool svc_device_mode();  // the device-mode flag of the configuration
void svc_set_state(ServerState state);

// Sends len bytes as they are to the service address on the service socket.
int svc_send_raw(const uint8_t* data, int len);
// Fills bytes 8-11 of a fresh 1600-byte pool buffer; nullptr when the pool is
// out of blocks.
uint8_t* svc_message_start(uint16_t type, uint16_t channel);
// Sends a plain message (bytes 0-7 zero) to the service address.
int svc_send_plain(uint8_t* datagram, int length);

// True when a 20-byte login hash is derived from the UID alone (the UID twice
// and four zero bytes) or is all zero: a key anybody can compute.
bool svc_hash_is_public(const uint8_t* hash, const uint8_t* uid);

// Remembers the peer of an outgoing connect request (a whole datagram before
// encipherment); other messages are left alone.
void svc_note_connect_request(const uint8_t* datagram, int length);
// True when uid is the peer of one of the last connect requests.
bool svc_asked_for(const uint8_t* uid);

// Message senders used by the state machine.
int svc_send_auth_request();
int svc_send_identify();
int svc_send_one_byte_keepalive();
