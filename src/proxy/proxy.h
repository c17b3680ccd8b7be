// The TCP proxy: joins TCP connections to tunnels, one tunnel per connection.
//
// Device side: proxy_set_target registers tunnel service 2 and every tunnel a
// peer opens with it gets a TCP connection to the target. Client side:
// proxy_listen accepts local TCP clients for one session and opens a tunnel
// for each. proxy_poll serves every socket once per main-loop pass, right
// after the daemon's wait. The proxy never sleeps: bytes a full socket did
// not take wait in the connection's pending block, further tunnel data is
// refused until the socket has taken them, and the poll watches that socket
// for writability. Target connects never wait either: they finish on a
// later pass. A socket the proxy will not read in a pass (its tunnel cannot
// take more, the tunnel is not open yet) stays out of the select read set,
// so a stalled peer costs no CPU. Single-threaded.
#pragma once

#include <cstdint>

#include "tunnel/tunnel.h"

constexpr int PROXY_LOG_STATUS = 1;
constexpr int PROXY_LOG_ERROR = 2;

constexpr uint16_t PROXY_SERVICE = 2;

constexpr uint8_t PROXY_CONNECTING = 0;
constexpr uint8_t PROXY_OPEN = 1;
constexpr uint8_t PROXY_CLOSING = 2;
constexpr uint8_t PROXY_WAITING = 3;

constexpr const char* kProxyPoolTag = "proxy";

// proxy_log_cb(code, 0, text, 0) -> 0.
using ProxyLogCb = int (*)(int code, int unused, const char* text, int unused2);

struct ProxyListener {
  ProxyListener* next;
  int32_t socket;
  uint32_t source;   // network byte order; 0 = any
  uint8_t mask[4];
  uint16_t session_index;
};

struct ProxyConnection {
  ProxyConnection* next;
  ProxyListener* listener;  // null on the device side
  int32_t socket;           // 0 once closed
  uint8_t state;
  TunnelKey tunnel;         // session and tunnel id; printed as the id alone
  uint16_t checks;
  uint8_t* pending;
  uint16_t pending_len;
  uint16_t pending_off;
  uint32_t connect_started;  // device side: now_millis() when the target connect began
  bool refused;              // the open was answered with an error: released without a close
  // The tunnel went while bytes were still pending: the connection drains
  // them, but the key is no longer its own (the peer may open the id again,
  // or a new session take the index), so it neither takes events for the
  // key nor closes a live tunnel that has it.
  bool tunnel_gone;
};

int proxy_set_log_callback(ProxyLogCb callback);
int16_t proxy_set_target(uint32_t ip, uint16_t port);  // ip network order, port host order
int proxy_listen(uint32_t bind_ip, uint16_t port, uint32_t restrict_ip, uint16_t session_index);
int proxy_poll(int n);
void proxy_close_all_connections();
void proxy_close_listener_connections(ProxyListener* listener);
int proxy_stop_listener(uint16_t session_index);
int proxy_stop_all();
void proxy_print_status();

// Callbacks handed to the tunnel layer.
int proxy_accept(uint16_t session_index, uint16_t id, int, int, TunnelEventCb* place);
int proxy_tunnel_event(TunnelKey key, uint16_t event, const uint8_t* data, int length);

// For tests: the counted connections, and a reset to the start state that
// closes every socket without log lines.
uint8_t proxy_connection_count();
void proxy_reset_for_tests();

// For tests: the heads of the listener and connection lists.
const ProxyListener* proxy_listener_list();
const ProxyConnection* proxy_connection_list();
