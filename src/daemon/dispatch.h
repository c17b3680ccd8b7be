// The way in: every datagram on the shared socket, classified and handed to
// the layer it belongs to, and the daemon's wait for work.
//
// dispatch_datagram reads the SPI and the channel: the service key's SPI
// (or none) goes to the service link, which takes service messages and the
// side channel; a session's SPI goes to the session layer, which finds the
// session once, deciphers and checks the datagram, and hands tunnel messages
// to the tunnel layer, whose users (the proxy) write to their sockets at
// once. Nothing on this way returns to a lower layer except to send.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "service/handlers.h"  // SvcRoute
#include "service/service.h"

// Classifies and routes one received datagram of len bytes (buf is
// writable: it is deciphered in place); from is its sender.
SvcRoute dispatch_datagram(uint8_t* buf, int len, const sockaddr_in& from);

// Makes dispatch_datagram the receiver of the shared socket.
void dispatch_attach();

// Starts the stack as the daemon does: the session layer gets the
// configuration record and its outstanding-segment limit (max_depth), the
// tunnels attach to the sessions, the dispatch to the socket, then the
// service link starts (svc_start's result).
int stack_start(ServiceConfig* config, ServiceEventCb callback);

// One wait of the loop: the service link's timer step, one wait of at most
// 200 ms for the watched descriptors (the shared socket and the side channel
// are read by their callbacks), then the session timers. Ready descriptors,
// 0 on time-out (or when the shared socket was the only one), -1 on a wait
// error, -2 when there is no shared socket (only without no_sleep, which then
// sleeps a second instead of waiting).
int daemon_poll(bool no_sleep);

// For tests: every layer of the stack back to its start state, top first
// (tunnels, sessions, the service link, the side channel, the socket, the
// registry), with the dispatch attached again.
void dispatch_reset_for_tests();
