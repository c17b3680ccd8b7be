// Handlers of the service messages and the link's part of the way in.
//
// Everything that reads bytes from the wire is reachable here as a plain
// function over a buffer and its length, so that tests and the fuzz target
// can feed it without a socket. Each handler reads its items only through
// wire_item_find, which never reads past the body: a truncated list, an item
// running past the end or an empty body reads as "item missing". The
// handlers act on the one service link record, exactly as when the daemon's
// dispatch (daemon/dispatch.h) hands them a datagram from the socket.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "base/uid.h"

// What the way in did with a datagram (svc_take, dispatch_datagram).
enum class SvcRoute : int8_t {
  kDropped = 0,         // too short, unknown SPI, failed to decipher, foreign sender
  kService = 1,         // handed to (or ignored by) the service message handlers
  kSession = 2,         // handed to the session layer
  kSide = 3,            // handed to the side channel
  kLocalShutdown = 4,   // MSG_LOCAL_SHUTDOWN from 127.0.0.1: event 12 raised
};

// The link's part of the way in; the daemon's dispatch calls them in turn.
// True when the 4 SPI bytes at buf are the service key's (never for 0).
bool svc_is_service_spi(const uint8_t* buf);
// Deciphers a datagram under the service key in place: false when it is not
// from the service's address and port, or does not decipher.
bool svc_decipher(uint8_t* buf, int len, const sockaddr_in& from);
// Takes a plaintext or deciphered datagram of channel 0 (service messages,
// the local shutdown) or of the side channel; enciphered tells which it was.
SvcRoute svc_take(uint8_t* buf, int len, const sockaddr_in& from, bool enciphered);

// Handlers of the service message bodies (bytes 12 onward). The router has
// already checked the sender and, after a login, the form of the datagram.
void svc_on_auth_challenge(const uint8_t* body, int len);
void svc_on_status(const uint8_t* body, int len);
void svc_on_keepalive(const uint8_t* body, int len);
void svc_on_session_grant(const uint8_t* body, int len);
void svc_on_command(const uint8_t* body, int len);
void svc_on_shutdown(const uint8_t* body, int len);

// A refused connect request: MSG_STATUS code 7, its detail and the UID in
// ITEM_PEER_UID (exactly 8 bytes). Reads the body only; false when it is not
// such a refusal. Example: items 09 04 00 07 03 00, 0A 08 <uid>, 00 give
// reason 3 (offline) for <uid>.
struct SvcSessionRefusal {
  uint16_t reason = 0;
  uint8_t uid[kUidSize] = {};
};
bool svc_parse_session_refusal(const uint8_t* body, int len, SvcSessionRefusal& out);

// Connection failures counted so far (never reset by a restart).
uint16_t svc_fail_count();
// True once a login was accepted since the last svc_start.
bool svc_logged_in();
// The NAT observation bits gathered from the login answers.
uint8_t svc_natmap();
