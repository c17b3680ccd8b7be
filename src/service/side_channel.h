// Side channel: a loopback UDP port through which local programs exchange
// small messages with the service. Until the console and side-channel work
// lands, side_channel_stub.cpp keeps it off: start fails and service
// side-channel messages are dropped.
#pragma once

#include <cstdint>

#include "core/daemon_state.h"

// 1 when the side channel is on, -1 when the port cannot be bound.
int side_channel_start(uint16_t port);
// The side-channel socket, 0 while the side channel is off.
int side_channel_socket();
// Handles one datagram waiting on the side-channel socket; 0.
int side_channel_read();
// Handles one side-channel message from the service; -1 always.
int side_channel_relay(ServiceConfig* config, uint8_t* datagram, int length);
