// A proxy without connections: it remembers its target and log callback and
// answers every other call as an idle proxy would.
#include "proxy/proxy.h"

#include "session/session.h"

namespace {
ProxyLogCb g_log = nullptr;
bool g_target_set = false;
}

int proxy_set_log_callback(ProxyLogCb callback) {
  if (callback == nullptr) return -1;
  g_log = callback;
  return 0;
}

int16_t proxy_set_target(uint32_t, uint16_t) {
  if (g_target_set) return -1;
  g_target_set = true;
  return 0;
}

int proxy_listen(uint32_t, uint16_t, uint32_t, uint16_t) { return 0; }
int proxy_poll(int) { return 0; }
void proxy_close_all_connections() { session_close_all(); }
void proxy_close_listener_connections(ProxyListener*) {}
int proxy_stop_listener(uint16_t) { return -1; }
int proxy_stop_all() {
  proxy_close_all_connections();
  return 0;
}
void proxy_print_status() {}
int proxy_accept(uint16_t, uint16_t, int, int, TunnelEventCb*) { return -1; }
int proxy_tunnel_event(TunnelKey, uint16_t, const uint8_t*, int) { return 1; }
uint8_t proxy_connection_count() { return 0; }
void proxy_reset_for_tests() { g_target_set = false; }
