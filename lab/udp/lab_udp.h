// The lab's UDP sockets, shared by its service nodes and its relays: one
// way to open them and one way to read where a datagram was sent.
//
// A socket is IPv4, non-blocking and close-on-exec, with receive and send
// buffers of the size asked for (the kernel caps them at its maximum, and a
// failure leaves the default) and IP_PKTINFO on, so that a socket bound to
// 0.0.0.0 learns the local address of each datagram and can answer from it.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "udp/lab_codec.h"

// Binds ip:port (port 0: any free port) and writes what it is bound to into
// bound. The descriptor, or -1 with a reason in error.
int lab_udp_open(uint32_t ip, uint16_t port, int buffer_bytes, LabAddress& bound,
                 std::string& error);

// The local address a received datagram was sent to: bound_ip when the
// socket is bound to one, else the address its IP_PKTINFO names (for a
// unicast datagram, its destination), else 0.
uint32_t lab_udp_local_ip(const msghdr& message, uint32_t bound_ip);
