// Peer sessions as the service link and the core see them.
//
// The session layer owns the table of peer sessions that share the service
// socket; the service link hands it every datagram whose SPI names a session
// and runs its timers once per poll pass. Until the remote-access work lands
// the layer holds no sessions: session_stub.cpp answers every call as an
// empty table would. All calls run on the main thread.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "crypto/cipher.h"

struct Session;

// session_event_cb(code, peer uid, text or pointer, index) -> 0.
using SessionEventCb = int (*)(int code, const uint8_t* uid, const void* text, uint16_t index);

struct SessionInfo {
  uint8_t token[20];
  uint8_t peer_uid[8];
  uint8_t state;
  uint8_t path;
  uint16_t cipher_mode;
  uint32_t ip;    // network byte order
  uint16_t port;  // host byte order
};

void session_init(SessionEventCb callback);
void session_set_max_outstanding(uint8_t n);
uint32_t session_bytes_sent();
uint16_t session_count();
// The first session whose SPI equals the 4 bytes, or null.
Session* session_find_by_spi(const uint8_t* spi);
// The cipher that deciphers the session's datagrams.
CipherContext& session_cipher(Session& session);
int session_get_info(uint16_t index, SessionInfo& info);
uint32_t session_total_retransmits();
uint32_t session_total_duplicates();
uint32_t session_total_out_of_order();
int session_receive(uint8_t* datagram, int length, const sockaddr_in& from);
void session_tick();
int session_close(uint16_t index);
void session_close_all();
// Handshake: a grant from the service (its item list) and a client's request.
int16_t session_on_grant(const uint8_t* items, int length);
int16_t session_connect(const uint8_t* peer_uid);
// Tunnel layer: closes every tunnel that is no longer wanted.
void tunnel_reap();
