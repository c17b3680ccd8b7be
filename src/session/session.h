// Peer sessions: the table, the session datagram envelope, the timers, the
// handshake with its NAT traversal aids, and the close.
//
// A session is a direct, enciphered UDP conversation with one peer on the
// shared socket (endpoint/endpoint.h). The daemon's dispatch hands this layer
// every datagram whose first four bytes name a session (session_decipher,
// then session_receive), every grant from the service, and one tick per loop
// pass. The tunnel layer (tunnel/tunnel.h) rides inside sessions: it reaches
// the peer through session_send and registers its hooks here
// (SessionPayloadHooks). The layer sends its service messages through the
// service link below it. All calls run on the main thread; events reach the
// daemon synchronously.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "base/daemon_state.h"
#include "crypto/cipher.h"
#include "wire/protocol.h"

struct Tunnel;

constexpr uint8_t SESSION_CONNECTING = 2;
constexpr uint8_t SESSION_CONNECTED = 3;

constexpr uint8_t PATH_PUBLIC = 0;
constexpr uint8_t PATH_LOCAL = 1;
constexpr uint8_t PATH_SWEEP = 2;
// Through the relay the grant offered (its address is relay_addr).
constexpr uint8_t PATH_RELAY = 3;

// Where a session stands with the relay its grant offered.
constexpr uint8_t RELAY_NONE = 0;     // no relay offered
constexpr uint8_t RELAY_OFFERED = 1;  // offered, not bound yet
constexpr uint8_t RELAY_BINDING = 2;  // bind sent, no answer yet
constexpr uint8_t RELAY_WAITING = 3;  // bound; the peer's side is not yet
constexpr uint8_t RELAY_PAIRED = 4;   // both sides bound: hellos may go through it


// Session event codes for the daemon's callback.
constexpr int SESSION_EV_CONNECTED = 3;
constexpr int SESSION_EV_CLOSED = 4;
constexpr int SESSION_EV_COUNTERS = 8;
constexpr int SESSION_EV_MAX_LIFE = 9;
constexpr int SESSION_EV_REQUEST = 10;
constexpr int SESSION_EV_DUPLICATE = 11;
// A connected session moved to another path (relay to direct, or to the
// peer's local address); text is null.
constexpr int SESSION_EV_PATH = 12;
constexpr int SESSION_EV_LOG = 99;

// Pool tag of session records, probes and message buffers.
constexpr const char* kSessionPoolTag = "dovri_session";
// Every session message is built in a pool buffer of this size.
constexpr int kSessionBufferSize = 1600;

// session_event_cb(code, peer uid, text or pointer, index) -> integer.
using SessionEventCb = int (*)(int code, const uint8_t* uid, const void* text, uint16_t index);

struct PeerAddress {
  uint32_t ip;    // network byte order
  uint16_t port;  // host byte order
};

// One mapped-port probe: the global one of session_connect, or a session's.
struct PortProbe {
  uint8_t state;       // 0 idle, 1 start requested, 2 waiting for the answer
  int32_t socket;      // -1 while being opened, 0 when there is none
  uint16_t port;       // learned or predicted port
  uint16_t last_probe; // now_ticks of the last MSG_PORT_PROBE
};

struct Session {
  uint8_t token[20];   // [0,16) cipher key, [16,20) spi as it stands
  uint8_t peer_uid[8];
  Session* next;
  uint8_t state;
  uint8_t path;
  uint16_t index;
  uint16_t peer_index;
  uint16_t sweep_on;
  uint16_t sweep_port;
  PeerAddress public_addr;
  PeerAddress local_addr;
  uint16_t segment_size;
  uint8_t window;
  uint32_t last_heard;
  uint16_t interval;
  uint16_t last_send;
  uint16_t max_life;
  uint32_t start_time;
  uint16_t retries;
  uint16_t rtt;
  uint8_t own_window;
  Tunnel* tunnels;
  CipherContext cipher;
  uint16_t peer_predicted_port;
  PortProbe* probe;
  char* requester;
  uint32_t retransmits;
  uint32_t duplicates;
  uint32_t out_of_order;
  // The relay the grant offered (relay_state RELAY_NONE when none): where
  // it is, this side's credential for it, and the timers of the fallback.
  PeerAddress relay_addr;
  uint8_t relay_state;
  uint8_t relay_credential_length;
  uint8_t relay_credential[kRelayCredentialMax];
  uint8_t relay_cookie_length;  // 0 until the relay asked for a proof
  uint8_t relay_cookie[kRelayCookieMax];
  uint16_t granted_at;   // now_ticks at the grant
  uint16_t relay_last;   // now_ticks of the last bind
  uint16_t direct_last;  // now_ticks of the last direct hello burst on the relay path
  uint16_t direct_tries; // direct hello bursts sent on the relay path
  // The newest link sequence (bytes 4-7) of a proven datagram from the
  // peer; only a proven datagram newer than it may move the session's peer
  // address (session_follow.cpp). peer_sequence_known is 0 until the first.
  uint32_t peer_sequence;
  uint8_t peer_sequence_known;
  // now_ticks when a move last had the tunnels send again (at most once a
  // tick, however often a peer flits between addresses); valid when set.
  uint8_t resent_set;
  uint16_t resent_at;
  // now_ticks of the first datagram sent since the peer was last heard that
  // asks for an answer (a keepalive, tunnel data), valid when set; and
  // whether this silence has been reported to the service already.
  uint8_t unanswered_set;
  uint16_t unanswered_since;
  uint8_t silence_told;
};

struct SessionInfo {
  uint8_t token[20];
  uint8_t peer_uid[8];
  uint8_t state;
  uint8_t path;
  uint16_t cipher_mode;
  uint32_t ip;    // network byte order
  uint16_t port;  // host byte order
};

// ---- Table and lifecycle ----------------------------------------------------

void session_init(SessionEventCb callback);
void session_set_max_outstanding(uint8_t n);
uint32_t session_bytes_sent();
uint16_t session_count();
// The first session whose SPI equals the 4 bytes, or null.
Session* session_find_by_spi(const uint8_t* spi);
Session* session_find_by_index(uint16_t index);
Session* session_find_by_token(const uint8_t* token);
// A free index (never 0, 0xFFFD, 0xFFFE or 0xFFFF), or 0 when every index is
// taken.
uint16_t session_alloc_index();
// The cipher that deciphers the session's datagrams.
CipherContext& session_cipher(Session& session);
// The address in use is local_addr when path is not 0, relay_addr on the
// relay path, else public_addr.
int session_get_info(uint16_t index, SessionInfo& info);
// "local", "public" or "relay": the path a session's datagrams take.
const char* session_path_name(uint8_t path);
int session_set_max_life(uint16_t index, uint16_t seconds);
uint32_t session_last_heard(uint16_t index);
uint32_t session_total_retransmits();
uint32_t session_total_duplicates();
uint32_t session_total_out_of_order();

// Writes bytes 0-11 of a session datagram: zero spi and sequence (filled in
// by session_send), the type and the destination index, big-endian. Items
// or tunnel fields follow from byte 12.
void session_header(uint8_t* buf, uint16_t type, uint16_t destination);
// Sends one prepared datagram (see the envelope above). The buffer must have
// room for the enciphered length. The datagram length, or -1 for length 0.
int16_t session_send(Session& session, uint8_t* buf, int length);
int16_t session_send_status(Session& session, uint16_t code, uint16_t sub_code);
// True when a deciphered datagram of `received` bytes is exactly a message of
// `expected` bytes as this session's cipher delivers it (XXTEA pads to a
// multiple of 4 after the SPI, at least 8 bytes; the others add nothing).
bool session_length_fits(const Session& session, int received, int expected);
int16_t session_send_control(Session& session, uint16_t type);
void session_wake_all();

// The way in, in two steps so that a datagram's session is found once: the
// session whose SPI the datagram bears deciphers it in place (null when no
// session has the SPI or it does not decipher); then the deciphered (or
// plaintext) datagram is taken, owner being the session that deciphered it
// (null for plaintext or the service key). Always 0.
Session* session_decipher(uint8_t* datagram, int length);
int session_receive(Session* owner, uint8_t* datagram, int length, const sockaddr_in& from);

// What the layer above (the tunnels) registers: its check of the tunnel
// messages (types 48-51; true when well formed: it reads and changes
// nothing), its handler of them (false when malformed, so the peer is not
// counted as heard), its move hook (the session's peer address has just
// moved: what waits for an answer goes again to the new address), its
// close hook (the session is going), its timer step (once per session
// tick) and its status lines for one session. Each gets the context. The
// check runs before the handler, so that a proven message can move the
// session before anything answers it.
struct SessionPayloadHooks {
  void* context = nullptr;
  bool (*well_formed)(void* context, const Session& session, uint16_t type,
                      const uint8_t* datagram, int length) = nullptr;
  bool (*on_message)(void* context, Session& session, uint16_t type, const uint8_t* datagram,
                     int length) = nullptr;
  void (*moved)(void* context, Session& session) = nullptr;
  void (*on_close)(void* context, Session& session) = nullptr;
  void (*tick)(void* context) = nullptr;
  void (*print)(void* context, const Session& session) = nullptr;
};
void session_set_payload_hooks(const SessionPayloadHooks& hooks);

// The daemon's configuration record, which the layer reads for the mapped
// port, the encryption mode and the device-mode flag (null: zero / false).
void session_set_config(const ServiceConfig* config);
void session_tick();
int session_close(uint16_t index);
void session_close_all();
void session_print_status();

// ---- Handshake and NAT traversal -------------------------------------------

int16_t session_connect(const uint8_t* peer_uid);
int16_t session_send_connect_request(const uint8_t* peer_uid, uint16_t predicted_port);
// A grant from the service: its item list (the datagram from byte 12).
int16_t session_on_grant(const uint8_t* items, int length);
int16_t session_send_hello(Session& session);
int session_send_predicted_port(Session& session);
// One step of a probe; null steps the global probe.
void port_probe_step(PortProbe* probe);
// Reads a datagram that reached a probe socket: the port (host order) that
// its ITEM_ADDRESS carries when it is a MSG_PORT_PROBE_REPLY on channel 0
// from the service (address in network order, port in host order) with an
// address item of exactly 6 bytes; -1 for anything else.
int port_probe_answer(const uint8_t* datagram, size_t length, const sockaddr_in& from,
                      uint32_t service_ip, uint16_t service_port);

// For tests: closes every session without events and puts the layer
// (callback, counters, global probe) back to its start state.
void session_reset_for_tests();
// For tests: where the next session_alloc_index starts looking.
void session_set_index_counter_for_tests(uint16_t value);
