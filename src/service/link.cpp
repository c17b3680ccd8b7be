// The service link's face towards the daemon: start, the accessors and the
// service events.
//
// There is one ServiceLink record per process. svc_start fills it from the
// daemon's ServiceConfig (the link keeps only a pointer; the daemon owns the
// record for the whole run). The daemon's loop drives the link with svc_tick
// once per pass and hands it what arrives on the shared socket.
#include <arpa/inet.h>
#include <netinet/ip.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/clock.h"
#include "base/strings.h"
#include "base/uid.h"
#include "crypto/sha1.h"
#include "crypto/wipe.h"
#include "endpoint/endpoint.h"
#include "net/loop.h"
#include "service/handlers.h"
#include "service/link_state.h"
#include "service/side_channel.h"
#include "web/socket.h"

namespace {

ServiceLink g_link;

}  // namespace

ServiceLink& svc_link() { return g_link; }

int svc_raise(int code, int32_t number, uint8_t* data, int count) {
  if (g_link.callback == nullptr) return 0;
  return g_link.callback(code, number, data, count);
}

void svc_raise_text(int code, const char* format, ...) {
  char text[kSvcEventTextSize];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  svc_raise(code, 0, reinterpret_cast<uint8_t*>(text), 0);
}

bool svc_device_mode() {
  return g_link.config != nullptr && (g_link.config->service_flags & kServiceFlagDeviceMode) != 0;
}

// ---- Start ----------------------------------------------------------------

int svc_start(ServiceConfig* config, ServiceEventCb callback) {
  ServiceLink& link = g_link;
  if (link.state != ServerState::SRV_UNCONNECTED) return static_cast<int>(link.state);
  if (callback == nullptr) return -2;
  if (config == nullptr) return -3;
  if (config->uid == nullptr) return -1;

  link.redirect = {};
  link.session_limit = 0;
  link.local_ip = 0;
  link.pending_ip = 0;
  link.retry_count = 0;
  link.hb_pending = 0;
  link.logged_in = false;
  link.public_key = false;
  link.secret_hash.fill(0);
  link.alternate_hash.fill(0);
  link.password_wide.fill(0);
  link.password_wide_length = 0;
  link.account.fill('\0');
  link.password_login = false;
  link.silent_sends = 0;
  link.silence_reported = false;
  link.asked_count = 0;
  link.asked_next = 0;

  link.config = config;
  link.callback = callback;

  std::memcpy(link.uid.data(), config->uid, kUidSize);
  link.account_mode = config->user_name != nullptr && config->user_name[0] != '\0';
  if (link.account_mode) {
    text_copy(link.account.data(), link.account.size(), config->user_name);
    link.uid[0] |= 0x01;
    if ((config->service_flags & kServiceFlagHashedSecret) != 0) {
      // A ready hash that is not there is as unusable as a missing password.
      if (config->secret == nullptr) return -5;
      std::memcpy(link.secret_hash.data(), config->secret, 20);
    } else {
      const auto* password = static_cast<const char*>(config->secret);
      if (password == nullptr) return -5;
      size_t length = strnlen(password, kSvcPasswordMaxChars + 1);
      if (length > kSvcPasswordMaxChars) return -5;
      for (size_t i = 0; i < length; ++i) {
        link.password_wide[2 * i] = static_cast<uint8_t>(password[i]);
        link.password_wide[2 * i + 1] = 0;
      }
      link.password_wide_length = static_cast<uint8_t>(2 * length);
      link.password_login = true;
    }
  } else if (config->secret != nullptr) {
    const auto* secret = static_cast<const uint8_t*>(config->secret);
    // The secret is named by the start of its SHA-1, never by its own bytes.
    uint8_t check[kSha1DigestSize];
    Sha1Context sha;
    sha1_init(sha);
    sha1_update(sha, secret, 20);
    sha1_final(check, sha);
    svc_raise_text(SVC_EV_INFO, "Tavrin Registration Code Provided (checkhash %x:%x)\n", check[0],
                   check[1]);
    crypto_wipe(&sha, sizeof sha);
    crypto_wipe(check, sizeof check);
    svc_raise(SVC_EV_DEVICE_SECRET, 0, nullptr, 0);
    std::memcpy(link.secret_hash.data(), secret, 20);
    if (!uid_is_zero(config->uid)) {
      std::memcpy(link.alternate_hash.data(), config->uid, 8);
      std::memcpy(link.alternate_hash.data() + 8, config->uid, 8);
    }
  } else {
    if (!uid_is_zero(config->uid)) {
      std::memcpy(link.secret_hash.data(), config->uid, 8);
      std::memcpy(link.secret_hash.data() + 8, config->uid, 8);
    }
    svc_raise_text(SVC_EV_INFO, "Unconfigured Device Startup");
  }

  link.state = ServerState::SRV_RESTART;
  link.interval = 25;
  link.last_tick = static_cast<uint16_t>(now_ticks() - 25);
  svc_tick();
  return static_cast<int>(link.state);
}

// ---- Accessors ------------------------------------------------------------

uint32_t svc_tx_bytes() { return g_link.tx_bytes; }
uint32_t svc_rx_bytes() { return endpoint_rx_bytes(); }
uint8_t svc_state() { return static_cast<uint8_t>(g_link.state); }
SvcAddress svc_local_address() { return {g_link.local_ip, g_link.local_port}; }
SvcAddress svc_public_address() { return g_link.public_addr; }
SvcAddress svc_server_address() { return g_link.service; }
bool svc_from_server(const sockaddr_in& from) {
  return from.sin_family == AF_INET && from.sin_addr.s_addr == g_link.service.ip &&
         ntohs(from.sin_port) == g_link.service.port;
}
uint32_t svc_spi() {
  uint32_t spi;
  std::memcpy(&spi, g_link.key_block.data() + 16, 4);
  return spi;
}
uint16_t svc_session_limit() { return g_link.session_limit; }
uint16_t svc_nat_type() { return g_link.nat_type; }
const uint8_t* svc_uid() { return g_link.uid.data(); }
int svc_socket() { return endpoint_socket(); }
uint16_t svc_fail_count() { return g_link.fail_count; }
bool svc_logged_in() { return g_link.logged_in; }
uint8_t svc_natmap() { return g_link.natmap; }

// ---- Tests ----------------------------------------------------------------

void svc_reset_for_tests() {
  // Sessions and tunnels live on the link's socket and pool: their layers
  // are reset first by whoever resets the whole stack (see the daemon).
  side_channel_reset_for_tests();
  endpoint_reset_for_tests();
  crypto_wipe(&g_link, sizeof(g_link));
  g_link = ServiceLink{};
  fdset_clear();
  for (int i = 0; i < 4; ++i) svc_set_builtin_front_end(i, nullptr);
}
