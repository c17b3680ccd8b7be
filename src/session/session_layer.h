// The session layer's own record and the helpers its files share.
//
// One SessionLayer exists per process (session_layer()). It owns the table
// (a singly linked list, new sessions at the head), the event callback, the
// index counter, the per-tunnel window this daemon offers, the bytes-sent
// total and the global port probe of session_connect. Only src/session
// includes this header. Every record hanging off a Session (cipher packet
// state, probe, requester text, the record itself) is a pool block that
// session_release gives back, each only when it is set.
#pragma once

#include <cstdint>

#include <netinet/in.h>

#include "session/session.h"

// Limits and timer values of the layer, in the units named.
constexpr int kSessionRetryLimit = 21;            // unanswered hellos or keepalives
constexpr uint16_t kHelloInterval = 25;           // ticks between hello bursts
constexpr uint16_t kKeepaliveInterval = 35;       // ticks after a keepalive went out
constexpr uint16_t kConnectedInterval = 60;       // ticks after a reply or a connect
constexpr uint16_t kPeerSilentTicks = 20;         // ticks unanswered before the service hears from us
constexpr uint16_t kInitialSegmentSize = 1024;    // bytes of tunnel payload per segment
constexpr uint16_t kInitialRtt = 60;              // ticks
constexpr uint16_t kSweepCopies = 50;             // extra hello copies per burst
constexpr uint16_t kNatSweepStart = 32768;        // first swept port under NAT type 3
constexpr int kAccountNameMax = 125;              // bytes an account item may hold
constexpr int kAccountNameUsed = 124;             // characters of it that are kept
constexpr int kProbeOpenAttempts = 6;             // sockets tried by a probe
constexpr uint16_t kProbeInterval = 25;           // ticks between port probes
constexpr uint16_t kProbePortOffset = 4;          // learned port minus this is predicted
constexpr int kHelloLength = 67;                  // bytes before encipherment
constexpr int kControlLength = 24;                // keepalive and close
constexpr int kStatusLength = 20;
constexpr int kPredictedPortLength = 24;
// The relay fallback (docs/relay.md). Direct connections in the NAT matrix
// are all made within 0.02 s of the grant (first hello burst) or about 2.6 s
// after it (second burst); binding 1 s after the grant leaves the first
// burst room and brings a relayed pair its first byte in about a second.
constexpr uint16_t kRelayDelay = 10;           // ticks after the grant before binding
constexpr uint16_t kRelayBindInterval = 10;    // ticks between binds until one is answered
constexpr uint16_t kDirectBurstsFast = 21;     // direct hello bursts at the hello period on the relay
constexpr uint16_t kDirectSlowInterval = 600;  // ticks between direct bursts after those
constexpr int kRelayAddressLength = 6;         // IPv4 and port in front of the credential
constexpr int kRelayStatusLength = 4;

struct GlobalProbe {
  PortProbe probe;
  uint8_t target[8];  // the UID the connect request will ask for
};

struct SessionLayer {
  Session* table = nullptr;
  SessionEventCb callback = nullptr;
  uint16_t index_counter = 1;
  uint8_t max_outstanding = 5;
  uint32_t bytes_sent = 0;
  GlobalProbe global{};
  SessionPayloadHooks payload{};
  const ServiceConfig* config = nullptr;
};

SessionLayer& session_layer();

// Raises an event when a callback is registered; 0 otherwise.
int session_raise(int code, const uint8_t* uid, const void* text, uint16_t index);

// The 4 SPI bytes of a session: the last 4 bytes of its token.
inline const uint8_t* session_spi(const Session& session) { return session.token + 16; }

// True while the record is linked into the table.
bool session_in_table(const Session* session);

// Gives back everything the record holds and the record itself (no sends,
// no events). The record must already be out of the table.
void session_release(Session* session);

// Closes a probe's socket (when it has one) and gives the probe back.
void port_probe_release(PortProbe* probe);

// A fresh 1600-byte message buffer from the pool with bytes 0-11 written,
// or nullptr.
uint8_t* session_message_start(uint16_t type, uint16_t destination);

// The session that the 4-byte ITEM_SESSION_TOKEN of a plain message (a
// predicted port, a relay's answer) names by its SPI, or null.
Session* session_of_spi_item(const uint8_t* body, int body_length);

// Handlers of the two handshake messages, for session_receive.
void session_on_hello(const uint8_t* datagram, int length, const sockaddr_in& from);
void session_on_predicted_port(const uint8_t* datagram, int length);

// The relay fallback (relay_path.cpp): the offer of a grant, the per-pass
// step of one session (bind, direct tries), the relay's answers, and the
// leave at close. session_relayed tells whether a datagram from `from`
// came through the session's relay.
void session_relay_offer(Session& s, const uint8_t* items, int length);
void session_relay_step(Session& s);
void session_on_relay_bound(const uint8_t* datagram, int length, const sockaddr_in& from);
void session_relay_leave(Session& s);
bool session_relayed(const Session& s, const sockaddr_in& from);
// Writes the hello's items into buf after its header; the message length,
// or 0 when it does not fit.
int session_hello_items(const Session& s, uint8_t* buf);
// Sends one copy of the hello held plain in buf (length bytes) on path,
// with destination; returns session_send's result and leaves buf plain.
int session_send_hello_copy(Session& s, uint8_t* buf, int length, uint16_t destination,
                            uint8_t path);
// Sends a status answer on path (the session's own path is kept).
int16_t session_send_status_on(Session& s, uint8_t path, uint16_t code, uint16_t sub_code);
// A connected session takes another path: the event, when it changed.
void session_take_path(Session& s, uint8_t path);

// Following the peer (session_follow.cpp). session_take_sequence is called
// once for every datagram that has proven itself to the session (deciphered
// under its key, its SPI and index or token, a well-formed message of a
// known type): true when its link sequence is newer than every one taken
// before, which it then records. session_follow moves the address in use of
// a connected session on a direct path to `from` when `newest` is true and
// the datagram did not come through the session's relay; true when it moved.
// After a move, once the datagram has been acted on, session_moved lets the
// tunnels send again at once what waits for an answer.
bool session_take_sequence(Session& s, const uint8_t* datagram, int length);
// Where a session on a direct path sends (direct false on the relay path).
// session_note_move logs the move of a connected session whose direct
// address changed since `was` was taken (a hello may change it); true then.
struct DirectPeer {
  bool direct;
  PeerAddress address;
};
DirectPeer session_direct_peer(const Session& s);
bool session_note_move(const Session& s, const DirectPeer& was);
bool session_follow(Session& s, const sockaddr_in& from, bool newest);
void session_moved(Session& s);
// A grant again for a connected session on a direct path: the service says
// where the peer is now. Hellos go to each of the grant's addresses that is
// not already where the session sends, so that our router lets the peer's
// datagrams in from there; the address in use stays until a proven datagram
// moves it. True when a hello went out.
bool session_greet(Session& s, const PeerAddress& local, const PeerAddress& pub);
// Silence on a connected direct path: session_sent notes a datagram that
// asks for an answer, session_silent is true once per silence that has
// lasted kPeerSilentTicks (the peer's answers, or our own new address, may
// be lost in a router that changed).
void session_sent(Session& s, uint16_t type);
bool session_silent(Session& s);

// ServiceConfig values the layer reads (0 / false without a configuration).
uint16_t session_mapped_port();
bool session_device_mode();
uint16_t session_encryption();
