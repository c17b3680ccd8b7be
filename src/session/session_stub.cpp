// Empty session table: every lookup misses, every counter is 0 and incoming
// session datagrams are dropped. It stands in for the session and handshake
// layers until they are built, so the service link and the core can run and
// be tested as a registered device without peers.
#include "session/session.h"

namespace {
SessionEventCb g_callback = nullptr;
}

void session_init(SessionEventCb callback) { g_callback = callback; }
void session_set_max_outstanding(uint8_t) {}
uint32_t session_bytes_sent() { return 0; }
uint16_t session_count() { return 0; }
Session* session_find_by_spi(const uint8_t*) { return nullptr; }
Session* session_find_by_index(uint16_t) { return nullptr; }
Session* session_find_by_token(const uint8_t*) { return nullptr; }
uint16_t session_alloc_index() { return 0; }
CipherContext& session_cipher(Session& session) { return session.cipher; }
int session_get_info(uint16_t, SessionInfo&) { return -1; }
int session_set_max_life(uint16_t, uint16_t) { return -1; }
uint32_t session_last_heard(uint16_t) { return 0; }
uint32_t session_total_retransmits() { return 0; }
uint32_t session_total_duplicates() { return 0; }
uint32_t session_total_out_of_order() { return 0; }
void session_header(uint8_t*, uint16_t, uint16_t) {}
int16_t session_send(Session&, uint8_t*, int) { return -1; }
int16_t session_send_status(Session&, uint16_t, uint16_t) { return -1; }
int16_t session_send_control(Session&, uint16_t) { return -1; }
void session_wake_all() {}
int session_receive(uint8_t*, int, const sockaddr_in&) { return 0; }
void session_tick() {}
int session_close(uint16_t) { return -1; }
void session_close_all() {}
void session_print_status() {}
int16_t session_connect(const uint8_t*) { return -1; }
int16_t session_send_connect_request(const uint8_t*, uint16_t) { return -1; }
int16_t session_on_grant(const uint8_t*, int) { return -1; }
int16_t session_send_hello(Session&) { return -1; }
int session_send_predicted_port(Session&) { return -1; }
void port_probe_step(PortProbe*) {}
void session_reset_for_tests() { g_callback = nullptr; }
