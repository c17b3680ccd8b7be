// The TCP proxy as the core sees it: the device's target, the client's
// listener, and one pass over the proxied connections per main-loop pass.
// Until the remote-access work lands, proxy_stub.cpp keeps only the target
// and the log callback and carries no connections.
#pragma once

#include <cstdint>

constexpr int PROXY_LOG_STATUS = 1;
constexpr int PROXY_LOG_ERROR = 2;

// proxy_log_cb(code, 0, text, 0) -> 0.
using ProxyLogCb = int (*)(int code, int unused, const char* text, int unused2);

int proxy_set_log_callback(ProxyLogCb callback);
int16_t proxy_set_target(uint32_t ip, uint16_t port);  // ip network order
int proxy_listen(uint32_t bind_ip, uint16_t port, uint32_t restrict_ip, uint16_t session_index);
int proxy_poll(int n);
void proxy_close_all_connections();
int proxy_stop_all();
