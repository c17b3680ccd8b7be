// Placeholder bodies for the service link interface, so that the core links
// while the link itself is written. Each function answers as a link that
// never started would. This file goes away as the real modules arrive.
#include "service/service.h"

int svc_start(ServiceConfig*, ServiceEventCb callback) { return callback == nullptr ? -2 : 1; }
int svc_poll(bool) { return 0; }
int svc_stop(int) { return -1; }
void svc_tick() {}
void svc_restart() {}
int svc_change_port(uint16_t) { return 0; }
int svc_local_ip_changed(uint32_t) { return 0; }
void svc_set_server(const char*, uint16_t) {}
int svc_resolve_server() { return -1; }
void fdset_clear() {}
void fdset_add(int) {}
void fdset_remove(int) {}
bool fdset_ready(int) { return false; }
int svc_udp_open(uint16_t*) { return -1; }
uint32_t svc_tx_bytes() { return 0; }
uint32_t svc_rx_bytes() { return 0; }
uint8_t svc_state() { return 0; }
SvcAddress svc_local_address() { return {}; }
SvcAddress svc_public_address() { return {}; }
SvcAddress svc_server_address() { return {}; }
uint32_t svc_spi() { return 0; }
uint16_t svc_session_limit() { return 0; }
uint16_t svc_nat_type() { return 0; }
const uint8_t* svc_uid() { static const uint8_t zero[8] = {}; return zero; }
int svc_socket() { return 0; }
uint8_t* svc_item_put(uint8_t* pos, uint8_t, const void*, uint8_t) { return pos; }
int svc_item_find(const uint8_t*, int, uint8_t, uint8_t*, int) { return -1; }
uint32_t svc_next_sequence() { return 0; }
uint32_t svc_next_transaction() { return 0; }
int svc_send_enciphered(uint8_t*, int) { return -1; }
int svc_receive() { return 0; }
int svc_send_status(uint16_t, uint16_t) { return -1; }
int svc_send_session_notice(const uint8_t*, bool) { return -1; }
int svc_send_relay(const uint8_t*, const uint8_t*, int) { return -1; }
int svc_send_port_probe(int, uint32_t, uint16_t) { return -1; }
int svc_send_goodbye() { return -1; }
void svc_reset_for_tests() {}
void svc_set_builtin_front_end(int, const char*) {}
