// Socket helpers: blocking mode, time-outs, host lookup, the local address,
// UDP port checks and TCP connects with a time-out.
//
// IPv4 only. Addresses are returned in network order, ports are taken in host
// order. Nothing here keeps state between calls except the route-probe
// address of get_local_ip, a setting so that tests and closed networks never
// reach the public default. Host lookups use the reentrant resolver call and
// copy the addresses out at once. Every select() goes through socket_select,
// which refuses descriptors at or above FD_SETSIZE instead of overrunning the
// fd_set.
#pragma once

#include <sys/time.h>

#include <cstdint>

#include "base/fd_io.h"  // set_nonblocking, set_blocking

int set_send_timeout(int sock, int seconds);
int set_recv_timeout(int sock, int seconds);
int last_error();

// Waits with select() until fd is readable (want_read) or writable
// (want_write), at most *tv (null: no limit). Linux leaves the time not used
// in *tv. Returns select's result; -1 (errno EBADF) for a descriptor that is
// negative or does not fit an fd_set.
int socket_select(int fd, bool want_read, bool want_write, timeval* tv);

// IPv4 address (network order) of a dotted address or a host name; 0 when it
// cannot be resolved. Standard output is flushed around a name lookup.
uint32_t resolve_host(const char* host);

// Address whose route get_local_ip examines; null restores "8.8.8.8".
void web_set_route_probe(const char* addr);
const char* web_route_probe();

// Local IPv4 address (network order) the system would use towards the
// route-probe address, 0 when it cannot tell. No datagram is sent.
uint32_t get_local_ip();

// Binds a UDP socket to port (0: any) on all addresses and closes it again;
// the port bound, or -1.
int udp_port_probe(uint16_t port);

// A UDP socket bound to 127.0.0.1:port; -1 no socket, -2 bind failed.
int udp_bind_loopback(uint16_t port);

// 0 and a connected, non-blocking socket in *sock; -1 on failure (*sock -1).
// The ms budget is shared by all addresses of the host.
int tcp_connect(const char* host, uint16_t port, int ms, int* sock);

// Starts a TCP connect to ip (network order) and port without waiting:
// 0 connected at once, 1 under way (the socket turns writable when it has
// finished, see tcp_connect_result), -1 failed (nothing left open). *sock
// receives the non-blocking socket for 0 and 1, -1 otherwise.
int tcp_connect_start(uint32_t ip, uint16_t port, int* sock);
// The outcome of a connect started by tcp_connect_start once its socket is
// writable: 0 connected, else the error number.
int tcp_connect_result(int sock);

// 0 and a connected, blocking socket in *sock; -5 bad arguments, -2 host not
// resolved, -3 no socket, -1 no address connected. Logs each failure.
int tcp_connect_logged(const char* host, uint16_t port, int ms, int* sock);
