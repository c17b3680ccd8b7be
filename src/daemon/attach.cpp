// Attach: from settled settings to a started service link.
//
// The secret lives in the DaemonState (secret_text, secret_key); the
// ServiceConfig only points at secret_key. The -a value is a credential: it
// is echoed as its first four characters and "..." only. Where a key is
// named ("hash %x:%x"), the two bytes are the start of its SHA-1, never key
// bytes. A device with a
// user name makes its own UID (f2 and seven non-zero random bytes) and asks
// the web API for a UID before starting the link.
#include "daemon/attach.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/clock.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/strings.h"
#include "crypto/sha1.h"
#include "crypto/wipe.h"
#include "daemon/dispatch.h"
#include "daemon/events.h"
#include "daemon/main_loop.h"
#include "proxy/proxy.h"
#include "service/service.h"
#include "service/side_channel.h"
#include "session/session.h"
#include "web/uid_api.h"

namespace {

constexpr size_t kSecretTextLength = 40;
constexpr size_t kAuthSecretOffset = 3;  // "|A|" before the secret
constexpr uint8_t kOwnUidMark = 0xF2;

void set_status(DaemonState& st, const char* text) {
  text_copy(st.status.status_text.data(), st.status.status_text.size(), text);
}

void set_error(DaemonState& st, const char* text) {
  text_copy(st.status.error_text.data(), st.status.error_text.size(), text);
}

void set_proxy_target(DaemonState& st, ServiceConfig& config) {
  if (st.proxy_dest_port == 0) return;
  uint32_t address = st.proxy_target;
  if (address == 0) {
    const uint8_t loopback[4] = {127, 0, 0, 1};
    std::memcpy(&address, loopback, sizeof address);
  }
  uint8_t a[4];
  std::memcpy(a, &address, sizeof a);
  log_printf("initialize proxy client target %d.%d.%d.%d port %d\n", a[0], a[1], a[2], a[3],
             st.proxy_dest_port);
  log_syslog(LOG_INFO, "proxy client target %d.%d.%d.%d port %d\n", a[0], a[1], a[2], a[3],
             st.proxy_dest_port);
  // A client (-c, -p, -g) or a login test (-j) serves nothing to its peer:
  // without a registered service every tunnel the peer opens is refused, so
  // the device it talks to cannot reach this machine's own ports. The
  // target still goes into the login, as before.
  if (!st.client_mode && st.client_state == 0) proxy_set_target(address, st.proxy_dest_port);
  config.proxy_dest_port = st.proxy_dest_port;
  config.proxy_target = address;
}

void start_link(DaemonState& st, ServiceConfig& config) {
  if (st.user_name[0] != '\0') {
    st.start_result = static_cast<int16_t>(uid_fetch_plain(st.uid.data()));
    if (st.start_result > 0) {
      log_printf("  No UID specified or found; using uid from service == ");
      uid_print(st.uid.data());
      log_printf("\n");
      log_flush();
    } else if (st.start_result < 0) {
      log_printf("Still no UID\n");
      log_flush();
    }
    if (st.start_result >= 0) {
      st.start_result = static_cast<int16_t>(stack_start(&config, service_event_cb));
    }
  } else {
    config.service_flags = static_cast<uint16_t>(config.service_flags | kServiceFlagDeviceMode);
    st.start_result = static_cast<int16_t>(stack_start(&config, service_event_cb));
  }
  if (st.start_result >= 0) return;
  if (st.start_result == -2) set_error(st, "Failed, UID is invalid.");
  if (st.start_result == -1) set_error(st, "Failed, cannot bind socket.");
  log_printf("cannot recover from error exiting\n");
  log_flush();
  st.run_state = kRunStop;
}

}  // namespace

void auth_arg_evaluate(DaemonState& st) {
  const char* arg = st.auth_arg.data();
  const size_t length = std::strlen(arg);
  if (length < kSecretTextLength) return;
  char shown[kMaskedCredentialSize];
  mask_credential(shown, sizeof shown, arg);
  log_printf("config data = %s\n", shown);
  if (arg[0] == '|') {
    if (arg[1] == 'A') {
      text_copy(st.secret_text.data(), st.secret_text.size(), arg + kAuthSecretOffset);
    } else if (arg[1] == 'D') {
      set_status(st, "Disabled By User");
      st.status.status_code = kStatusDisabledByUser;
      st.status.dirty = 1;
      st.run_state = kRunStop;
    }
  } else if (length == kSecretTextLength) {
    text_copy(st.secret_text.data(), st.secret_text.size(), arg);
  } else {
    log_printf("non valid config data\n");
  }
}

void secret_key_hash(const DaemonState& st, uint8_t* out) {
  uint8_t digest[kSha1DigestSize];
  Sha1Context sha;
  sha1_init(sha);
  sha1_update(sha, st.secret_key.data(), st.secret_key.size());
  sha1_final(digest, sha);
  out[0] = digest[0];
  out[1] = digest[1];
  crypto_wipe(&sha, sizeof sha);
  crypto_wipe(digest, sizeof digest);
}

void attach_secret(DaemonState& st, ServiceConfig& config) {
  if (st.user_name[0] != '\0') return;
  if (std::strlen(st.secret_text.data()) == kSecretTextLength) {
    hex_to_bytes(st.secret_text.data(), st.secret_key.data(), static_cast<int>(st.secret_key.size()));
    config.secret = st.secret_key.data();
    uint8_t hash[2];
    secret_key_hash(st, hash);
    log_printf("Secret Provided (hash %x:%x)\n", hash[0], hash[1]);
    std::snprintf(st.status.status_text.data(), st.status.status_text.size(),
                  "Secret Provided (hash %x:%x))", hash[0], hash[1]);
    st.status.status_code = kStatusSecretProvided;
    st.status.initialized = 1;
  } else {
    set_status(st, "No Secret Provided");
    config.secret = nullptr;
    st.status.status_code = kStatusNoSecret;
    st.status.initialized = 0;
  }
  st.status.dirty = 1;
  main_loop_set_local_check(true);
}

void generate_own_uid(uint8_t* uid) {
  uid[0] = kOwnUidMark;
  for (int i = 1; i < kUidSize; ++i) uid[i] = static_cast<uint8_t>(random_upto(255));
}

uint32_t attach_seed(uint32_t pid, uint16_t proxy_local_port, const uint8_t* uid, uint32_t local_ip) {
  const uint32_t w = (uint32_t{uid[6]} << 24) | (uint32_t{uid[6]} << 16) | (uint32_t{uid[6]} << 8) |
                     uint32_t{uid[7]};
  uint8_t b[4];
  std::memcpy(b, &local_ip, sizeof b);
  const uint32_t a = uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) |
                     (uint32_t{b[3]} << 24);
  return (pid + proxy_local_port) ^ w ^ a;
}

void attach(DaemonState& st, ServiceConfig& config) {
  attach_secret(st, config);
  session_init(session_event_cb);
  proxy_set_log_callback(proxy_log_cb);
  set_proxy_target(st, config);
  if (st.server_name[0] != '\0') {
    svc_set_server(st.server_name.data(), st.server_port);
  } else {
    svc_set_server(nullptr, 0);
  }
  if (st.user_name[0] != '\0') {
    generate_own_uid(st.uid.data());
    log_printf("generate our own UID= ");
    uid_print(st.uid.data());
    log_printf("\n");
  }
  random_seed(static_cast<int>(attach_seed(static_cast<uint32_t>(getpid()), st.proxy_local_port,
                                           st.uid.data(), config.local_ip)));
  if (st.status_lines) {
    log_printf("Attach to Tavrin Service...\n");
    log_flush();
  }
  start_link(st, config);
  if (config.side_channel_port != 0) side_channel_start(config.side_channel_port);
}
