// The service link: what keeps the device registered with the Tavrin Service
// over the shared UDP socket (endpoint/endpoint.h), and the messages that
// travel between the two.
//
// Three concerns live behind this header: the datagram codec (item lists,
// encipherment with the service key, the link's part of the way in), the
// connection state machine (restart, login, heartbeats, back-off) and the
// face towards the daemon (start, accessors and the service events). One instance exists per process; it runs on the main
// thread only. Addresses are IPv4 in network byte order, ports in host order
// unless a comment says otherwise. A descriptor value of 0 means "no socket".
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "base/daemon_state.h"
#include "wire/items.h"
#include "wire/protocol.h"

// Connection states. The console prints them as numbers.
enum class ServerState : uint8_t {
  SRV_UNCONNECTED = 0,
  SRV_RESTART = 1,
  SRV_NAT_CHECK = 2,  // reserved: never entered
  SRV_REQ_AUTH = 3,
  SRV_IDENTIFY = 4,
  SRV_CONNECTED = 5,
};

// Service events raised through the daemon's callback.
constexpr int SVC_EV_DEVICE_SECRET = 1;
constexpr int SVC_EV_HEARTBEAT = 2;
constexpr int SVC_EV_BOUND = 11;
constexpr int SVC_EV_SHUTDOWN = 12;
constexpr int SVC_EV_NEW_SECRET = 40;
constexpr int SVC_EV_STATE = 51;
constexpr int SVC_EV_AUTH_REFUSED = 52;
constexpr int SVC_EV_BAD_ANSWER = 53;
constexpr int SVC_EV_CONNECT_FAILED = 54;
// The service refused a session this process asked for: number the reason
// (SESSION_REFUSED_*, wire/protocol.h), data the 8-byte UID asked for, count 8.
constexpr int SVC_EV_SESSION_REFUSED = 55;
constexpr int SVC_EV_COMMAND = 70;
constexpr int SVC_EV_LOG = 98;
constexpr int SVC_EV_INFO = 99;
// For the daemon, which hands them to the session layer above the link:
// a grant's item list (data, count) and the link's stop, before its goodbyes.
constexpr int SVC_EV_GRANT = 60;
constexpr int SVC_EV_STOPPING = 61;

// service_event_cb(code, number, data, count): data is null or count bytes
// (a text for 12, 98 and 99, which ends with a zero byte). For event 70 the
// buffer holds at least 256 bytes, so the daemon may write data[count] = 0.
using ServiceEventCb = int16_t (*)(int code, int32_t number, uint8_t* data, int count);

struct SvcAddress {
  uint32_t ip = 0;    // network byte order
  uint16_t port = 0;  // host byte order
};

// ---- Start, poll, stop --------------------------------------------------
// Results as documented: positive state, or -2 no callback, -3 no
// configuration, -1 no uid, -5 account mode without a usable password.
int svc_start(ServiceConfig* config, ServiceEventCb callback);
// -1 when already stopped; else 0 after the goodbyes and closing the socket.
int svc_stop(int arg);

// ---- Connection state machine -------------------------------------------
void svc_tick();
void svc_restart();
int svc_change_port(uint16_t port);
int svc_local_ip_changed(uint32_t ip);
// The network under the device changed (an address or a route came or
// went). Logged in, the link sends its next full heartbeat at once instead
// of the one-byte keep-alives before it (at most one a second through a run
// of changes): enciphered with the service key, it proves the device's
// address to the service, and it carries a pending local-address report.
// In other states the login under way is left alone.
void svc_network_changed();
void svc_set_server(const char* host, uint16_t port);
int svc_resolve_server();

// ---- Accessors ----------------------------------------------------------
uint32_t svc_tx_bytes();
uint32_t svc_rx_bytes();
uint8_t svc_state();
SvcAddress svc_local_address();
SvcAddress svc_public_address();
SvcAddress svc_server_address();
// Whether a datagram came from the service's current address and port.
bool svc_from_server(const sockaddr_in& from);
uint32_t svc_spi();  // the 4 SPI bytes read in memory order as one word
uint16_t svc_session_limit();
uint16_t svc_nat_type();
const uint8_t* svc_uid();
int svc_socket();  // the service socket, 0 when there is none

// ---- Codec --------------------------------------------------------------
// The endpoint's sequence counter, which the link draws from.
uint32_t svc_next_sequence();
uint32_t svc_next_transaction();
int svc_send_enciphered(uint8_t* datagram, int length);

// ---- Message senders that other subsystems use ----------------------------
int svc_send_status(uint16_t code, uint16_t detail);
int svc_send_session_notice(const uint8_t* peer_uid, bool up);
int svc_send_relay(const uint8_t* target_uid, const uint8_t* inner, int length);
// ip network order, port host order.
int svc_send_port_probe(int sock, uint32_t ip, uint16_t port);
int svc_send_goodbye();
// A full heartbeat (MSG_KEEPALIVE) to the service now (the console's wake-up).
int svc_send_heartbeat();

// ---- Tests ----------------------------------------------------------------
// Closes the socket without goodbyes and clears every field, the counters
// included: the state of a freshly started process.
void svc_reset_for_tests();
// Replaces the built-in front-end host names (index 0..3); null restores the
// built-in name. The built-in names are only reached when neither -y nor the
// configuration file names a server.
void svc_set_builtin_front_end(int index, const char* host);
// The built-in front-end host of index 0..3 (fe1..fe4.tavrin.test unless a
// test replaced it); "" for other indexes. The network diagnostics try them.
const char* svc_front_end_name(int index);
