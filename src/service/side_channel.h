// Side channel: a UDP socket on 127.0.0.1 through which one local program
// registers itself, checks that the daemon is there ("PING"/"REGISTER") and
// receives, as "R" lines, the data that other devices relay to this device
// through the service. A remote side-channel ping (type 5) is answered by
// the daemon itself with a relayed status. The side channel is off (socket
// 0) until side_channel_start succeeds and then stays on for the run.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "base/daemon_state.h"

// Most side-data bytes forwarded after the "R" line's text.
constexpr int kSideDataMax = 128;
// Bytes of the answer to a remote side-channel ping.
constexpr int kSideStatusAnswerSize = 30;

// port in host order, not 0. 1 when the side channel is on, -1 when the port
// cannot be bound (the side channel then stays off).
int side_channel_start(uint16_t port);
// The side-channel socket, 0 while the side channel is off.
int side_channel_socket();
// Handles one datagram waiting on the side-channel socket; 0.
int side_channel_read();
// Handles the length bytes of one datagram from the local program at from
// (only its port is used): "PING" is answered with "PONG <registered port>"
// to the sender, "REGISTER" makes the sender the registered program and is
// answered with "REGISTERED <port>"; anything else, or fewer than 4 bytes,
// is ignored, and so is everything while the side channel is off.
void side_channel_take(const uint8_t* data, int length, const sockaddr_in& from);
// Sends length bytes to 127.0.0.1 at port (network byte order; 0 = the
// registered port). The send result, -2 when port is 0 and nobody has
// registered, -1 while the side channel is off.
int side_channel_send(uint16_t port, const uint8_t* data, int length);
// Handles one side-channel message from the service; -1 always.
int side_channel_relay(ServiceConfig* config, uint8_t* datagram, int length);
// The port (host order) of the local program that registered last; 0 = none.
uint16_t side_channel_registered_port();

// Tests: closes the socket and forgets the registered port.
void side_channel_reset_for_tests();
