// The proxy's own state and the helpers its three files share.
//
// One ProxyLayer per process: the listener list, the connection list (both
// with new records at the head), the log callback, the connection count, the
// reap flag and the device-side target. Records come from the pool under the
// "proxy" tag and go back only through proxy_reap or the stop operations, so
// a pointer taken from a list stays good until the next reap. Nothing here
// sleeps: a pass of proxy_poll costs at most a few non-blocking system calls
// per socket.
#pragma once

#include <cstdint>

#include "proxy/proxy.h"

// Limits of the proxy, each with its unit.
constexpr int kProxyReadSize = 1024;          // bytes per tunnel segment at most
constexpr int kProxyReadsPerPass = 10;        // segments' worth read per connection per pass
constexpr uint8_t kProxyMaxConnections = 80;  // counted connections before accepting stops
// Device-side target connections in all, whatever session asks: opens
// beyond are refused, so one peer cannot take every socket of the device.
constexpr int kProxyMaxTargets = 64;
constexpr int kProxyListenBacklog = 10;       // pending TCP connections per listener
constexpr int kProxyLocalTimeoutMs = 250;     // target connect time-out, 127.x.x.x targets
constexpr int kProxyRemoteTimeoutMs = 1000;   // target connect time-out, other targets
constexpr uint16_t kProxyFailedChecks = 1;    // a connection check failing more often closes
constexpr int kProxyLineSize = 160;           // bytes of one line handed to the log callback

struct ProxyLayer {
  ProxyListener* listeners = nullptr;
  ProxyConnection* connections = nullptr;
  ProxyLogCb log = nullptr;
  uint8_t count = 0;  // connections made minus connections released
  bool reap = false;
  uint32_t target_ip = 0;  // network order
  uint16_t target_port = 0;  // 0 = no target
};

ProxyLayer& proxy_layer();

// Formats a line and hands it to the log callback with the code (1 status,
// 2 error); nothing happens without a callback.
void proxy_report(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));

ProxyConnection* proxy_find(TunnelKey key);
void proxy_mark_closing(TunnelKey key);
void proxy_mark(ProxyConnection& c);  // the same for a record already in hand
void proxy_reap();

// Starts a connect to the target: 0 connected at once, 1 under way (the
// socket in *sock, non-blocking), -1 failed after the "proxy client target"
// line.
int proxy_connect_target(int* sock);

// Reads the socket into the tunnel: the last receive result, -3 when the
// tunnel's window is full at the end, -2 without a buffer.
int proxy_read(ProxyConnection& c);
// Writes what pending holds: 1 nothing left, 0 some still waiting, -1 the
// socket failed (the connection is marked closing).
int proxy_flush_pending(ProxyConnection& c);
// The connection check of a device-side connection, once per pass.
void proxy_check_connecting(ProxyConnection& c);
// Takes new clients from every listener (at most one per listener).
void proxy_accept_clients();
// Turns an accepted client socket (non-blocking) into a connection of the
// listener's session: a reliable tunnel of service 2 is opened for it and
// the connection waits for the open answer. Without a record or a tunnel
// the socket is closed at once.
void proxy_add_client(ProxyListener& listener, int sock);
// True when the proxy reads this connection's socket in a pass: it is open,
// not draining, and its tunnel takes more data now.
bool proxy_wants_read(const ProxyConnection& c);
// Puts into the select read set exactly the sockets the proxy will read:
// connections that want to read, and listeners while connections may still
// be accepted.
void proxy_update_read_watching();

// For tests: the filter a restricted listener applies to a client address
// (network order); true lets the client in.
bool proxy_source_allowed(const ProxyListener& listener, uint32_t client_ip);
