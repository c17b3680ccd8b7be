// No tunnels: every open fails and every lookup misses. It stands in for the
// tunnel transport until it is built.
#include "tunnel/tunnel.h"

TunnelKey tunnel_open(uint16_t, uint16_t, uint16_t, const uint8_t*, uint8_t, TunnelEventCb) { return 0; }
int16_t tunnel_write(TunnelKey, const uint8_t*, uint16_t) { return -3; }
int tunnel_may_send(TunnelKey) { return 1; }
uint16_t tunnel_segment_size(TunnelKey) { return 0; }
int tunnel_close(TunnelKey) { return -1; }
int tunnel_send_open_reply(TunnelKey, int16_t) { return -4; }
int tunnel_drop_next(TunnelKey) { return 0; }
int tunnel_register_service(uint16_t, TunnelAcceptFn accept) { return accept == nullptr ? -2 : 0; }
int tunnel_unregister_service(uint16_t) { return -1; }
void tunnel_tick() {}
void tunnel_on_open(Session&, const uint8_t*, int) {}
void tunnel_on_close(Session&, const uint8_t*, int) {}
void tunnel_on_data(Session&, const uint8_t*, int) {}
void tunnel_on_status(Session&, const uint8_t*, int) {}
void tunnel_close_session(Session&) {}
void tunnel_reap() {}
void tunnel_reset_for_tests() {}
