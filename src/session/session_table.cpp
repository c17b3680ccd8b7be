// The session table: its one instance, lookups, index allocation, counters
// and the info record for the daemon.
//
// Lookups walk the list; the table is short (the service limits it). Index
// allocation never hands out 0 or the two hello markers 0xFFFE and 0xFFFF,
// because a session holding a marker could never be addressed by index, and
// it gives up after one round of the 16-bit space so a full table cannot
// make it spin. A record leaves the table before anything of it is given
// back, so a callback that runs during a close never finds it half released.
#include <unistd.h>

#include <cstring>

#include "crypto/wipe.h"
#include "pool/pool.h"
#include "service/service.h"
#include "wire/bytes.h"
#include "session/session_layer.h"

namespace {
SessionLayer g_layer;

// 0 names the service channel and 0xFFFD the side channel: a session with
// either index would never hear its peer, whose datagrams name the index in
// the same field. 0xFFFE and 0xFFFF mark hellos.
bool index_usable(uint16_t index) {
  return index != CHANNEL_SERVICE && index != CHANNEL_SIDE && index != HELLO_LOCAL &&
         index != HELLO_PUBLIC;
}
}  // namespace

SessionLayer& session_layer() { return g_layer; }

int session_raise(int code, const uint8_t* uid, const void* text, uint16_t index) {
  if (g_layer.callback == nullptr) return 0;
  return g_layer.callback(code, uid, text, index);
}

bool session_in_table(const Session* session) {
  for (Session* s = g_layer.table; s != nullptr; s = s->next) {
    if (s == session) return true;
  }
  return false;
}

void port_probe_release(PortProbe* probe) {
  if (probe == nullptr) return;
  if (probe->socket > 0) close(probe->socket);
  pool_delete(probe);
}

void session_release(Session* session) {
  if (session == nullptr) return;
  cipher_release(session->cipher);
  if (session->probe != nullptr) port_probe_release(session->probe);
  if (session->requester != nullptr) pool_free(session->requester);
  // The token and the cipher hold the session key: neither outlives the
  // session in the pool.
  crypto_wipe(session, sizeof(*session));
  pool_delete(session);
}

void session_set_config(const ServiceConfig* config) { g_layer.config = config; }

void session_set_payload_hooks(const SessionPayloadHooks& hooks) { g_layer.payload = hooks; }

uint16_t session_mapped_port() {
  return g_layer.config != nullptr ? g_layer.config->mapped_port : 0;
}

bool session_device_mode() {
  return g_layer.config != nullptr && (g_layer.config->service_flags & kServiceFlagDeviceMode) != 0;
}

uint16_t session_encryption() {
  return g_layer.config != nullptr ? g_layer.config->encryption : 0;
}

void session_init(SessionEventCb callback) {
  session_close_all();
  g_layer.callback = callback;
}

void session_set_max_outstanding(uint8_t n) { g_layer.max_outstanding = n < 2 ? 1 : n; }

uint32_t session_bytes_sent() { return g_layer.bytes_sent; }

uint16_t session_count() {
  uint16_t count = 0;
  for (Session* s = g_layer.table; s != nullptr; s = s->next) count++;
  return count;
}

Session* session_find_by_spi(const uint8_t* spi) {
  if (spi == nullptr) return nullptr;
  for (Session* s = g_layer.table; s != nullptr; s = s->next) {
    if (std::memcmp(session_spi(*s), spi, 4) == 0) return s;
  }
  return nullptr;
}

Session* session_find_by_index(uint16_t index) {
  for (Session* s = g_layer.table; s != nullptr; s = s->next) {
    if (s->index == index) return s;
  }
  return nullptr;
}

Session* session_find_by_token(const uint8_t* token) {
  if (token == nullptr) return nullptr;
  for (Session* s = g_layer.table; s != nullptr; s = s->next) {
    if (std::memcmp(s->token, token, sizeof(s->token)) == 0) return s;
  }
  return nullptr;
}

uint16_t session_alloc_index() {
  uint16_t n = g_layer.index_counter;
  const uint16_t stop = static_cast<uint16_t>(n - 1);
  // The counter is left on the index handed out; the next call steps past it
  // once the new session holds it. A counter left at 0 by a full table starts
  // again from 1 instead of handing out 0 for ever.
  for (uint32_t steps = 0; n != stop && steps < 0x10000; ++steps) {
    if (index_usable(n) && session_find_by_index(n) == nullptr) {
      g_layer.index_counter = n;
      return n;
    }
    n = static_cast<uint16_t>(n + 1);
    if (n == 0) n = 1;
  }
  g_layer.index_counter = 0;
  return 0;
}

CipherContext& session_cipher(Session& session) { return session.cipher; }

int session_get_info(uint16_t index, SessionInfo& info) {
  Session* s = session_find_by_index(index);
  if (s == nullptr) return -1;
  std::memcpy(info.token, s->token, sizeof(info.token));
  std::memcpy(info.peer_uid, s->peer_uid, sizeof(info.peer_uid));
  info.state = s->state;
  info.path = s->path;
  info.cipher_mode = static_cast<uint16_t>(s->cipher.mode);
  const PeerAddress& in_use = s->path == PATH_RELAY    ? s->relay_addr
                              : s->path != PATH_PUBLIC ? s->local_addr
                                                       : s->public_addr;
  info.ip = in_use.ip;
  info.port = in_use.port;
  return 0;
}

const char* session_path_name(uint8_t path) {
  switch (path) {
    case PATH_LOCAL:
      return "local";
    case PATH_RELAY:
      return "relay";
    default:
      return "public";
  }
}

int session_set_max_life(uint16_t index, uint16_t seconds) {
  Session* s = session_find_by_index(index);
  if (s == nullptr) return -1;
  s->max_life = seconds;
  return 0;
}

uint32_t session_last_heard(uint16_t index) {
  Session* s = session_find_by_index(index);
  return s != nullptr ? s->last_heard : 0;
}

uint32_t session_total_retransmits() {
  uint32_t sum = 0;
  for (Session* s = g_layer.table; s != nullptr; s = s->next) sum += s->retransmits;
  return sum;
}

uint32_t session_total_duplicates() {
  uint32_t sum = 0;
  for (Session* s = g_layer.table; s != nullptr; s = s->next) sum += s->duplicates;
  return sum;
}

uint32_t session_total_out_of_order() {
  uint32_t sum = 0;
  for (Session* s = g_layer.table; s != nullptr; s = s->next) sum += s->out_of_order;
  return sum;
}

void session_reset_for_tests() {
  session_close_all();
  PortProbe& global = g_layer.global.probe;
  if (global.socket > 0) close(global.socket);
  g_layer = SessionLayer{};
}

void session_set_index_counter_for_tests(uint16_t value) { g_layer.index_counter = value; }
