// Event reactions of the daemon.
//
// Everything here runs synchronously inside daemon_poll, svc_start or the proxy
// pass, on the main thread. Reactions change the DaemonState, the status
// record and the run flag; the loop acts on them at its next step. The texts
// of the service (events 12, 98, 99) end with a zero byte; a server command
// (70) is terminated here at its count. Server commands are trusted as the
// logged-in service's own: '*' runs its text through the shell and '#'
// broadcasts the file it names.
#include "daemon/events.h"

#include <syslog.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/clock.h"
#include "base/daemon_state.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/uid.h"
#include "config/write_back.h"
#include "crypto/sha1.h"
#include "daemon/broadcast.h"
#include "daemon/main_loop.h"
#include "daemon/startup.h"
#include "proxy/proxy.h"
#include "service/service.h"
#include "session/session.h"
#include "tunnel/tunnel.h"
#include "wire/protocol.h"

namespace {

constexpr uint8_t kLoginTimeouts = 10;  // timeout_count once logged in
constexpr int kLoggedIn = 5;

ServerCommandRunner g_runner = nullptr;

template <size_t N>
void set_text(std::array<char, N>& field, const char* text) {
  text_copy(field.data(), field.size(), text);
}

const char* as_text(const uint8_t* data) {
  return data != nullptr ? reinterpret_cast<const char*>(data) : "";
}

void address_bytes(uint32_t ip, uint8_t (&b)[4]) { std::memcpy(b, &ip, sizeof b); }

void on_shutdown_packet(DaemonState& st, const uint8_t* data) {
  set_text(st.status.status_text, "Shutdown packet received");
  if (data != nullptr) {
    log_syslog(LOG_INFO, "Shutdown packet received (%s)", as_text(data));
  } else {
    log_syslog(LOG_INFO, "shutdown packet received");
  }
  if (st.status_lines) {
    if (data != nullptr) {
      log_printf("!!status - shutdown packet received (%s)\n", as_text(data));
    } else {
      log_printf("!!status - shutdown packet received\n");
    }
    log_flush();
  }
  st.exit_reason_set = true;
  st.run_state = kRunStop;
}

void on_state_change(DaemonState& st, int32_t s) {
  const SvcAddress server = svc_server_address();
  uint8_t a[4];
  address_bytes(server.ip, a);
  const uint32_t now = now_seconds();
  // A restart keeps the shared socket and the peer sessions on it, so the
  // proxy's connections through them stay open too.
  if (s == kLoggedIn) {
    st.timeout_count = kLoginTimeouts;
    st.last_heartbeat = st.login_time = now;
    if (st.verify_mode) log_printf("state 5\n");
  }
  // The record holds the new state before any line announces it: a fatal
  // signal that arrives after the line writes the status file from it.
  std::snprintf(st.status.status_text.data(), st.status.status_text.size(),
                "Connected to server is %d.%d.%d.%d:%d", a[0], a[1], a[2], a[3], server.port);
  st.status.server_state = s;
  st.status.dirty = 1;
  log_syslog(LOG_INFO, "Server Connection changed to state %d \n", static_cast<int>(s));
  if (s == kLoggedIn) {
    log_syslog(LOG_INFO, "Connected to server is %d.%d.%d.%d:%d \n", a[0], a[1], a[2], a[3],
               server.port);
  }
  if (st.status_lines) {
    log_printf("!!status - server connection changed to state %d  - time %d  <%05d>\n",
               static_cast<int>(s), static_cast<int>(now - st.start_time), now_ticks());
    log_printf("!!status - Connected to server is %d.%d.%d.%d:%d\n", a[0], a[1], a[2], a[3],
               server.port);
    log_flush();
  }
}

// What a refusal detail says, in the words of the operator's side; null for
// a detail the service did not define. An account login and a device login
// refused for the key have different things to check.
const char* login_refusal_text(int detail, bool account) {
  switch (detail) {
    case LOGIN_REFUSED_KEY:
      return account ? "the account name or password hash does not match"
                     : "the device secret does not match";
    case LOGIN_REFUSED_UNKNOWN_DEVICE:
      return "the service does not know this device and enrolls no new ones";
    case LOGIN_REFUSED_SECRET_LOST:
      return "the device logged in without a secret, but the service has one enrolled for it: "
             "restore the password line of the configuration file, or re-enroll the device on "
             "the service";
    case LOGIN_REFUSED_NO_ENROLLMENT:
      return "the service enrolls no devices and this one has no secret";
    case LOGIN_REFUSED_FULL:
      return "the service takes no new devices for now";
    default:
      return nullptr;
  }
}

const char* session_refusal_text(int reason) {
  switch (reason) {
    case SESSION_REFUSED_NOT_PERMITTED: return "not permitted";
    case SESSION_REFUSED_UNKNOWN: return "unknown device";
    case SESSION_REFUSED_OFFLINE: return "device offline";
    case SESSION_REFUSED_SESSION_LIMIT: return "session limit";
    case SESSION_REFUSED_NOT_LOGGED_IN: return "not logged in as it may ask";
    case SESSION_REFUSED_SELF: return "a session to itself";
    default: return nullptr;
  }
}

void on_session_refused(DaemonState& st, int32_t reason, const uint8_t* data, int count) {
  if (data == nullptr || count != kUidSize) return;
  char uid[kUidTextSize];
  uid_format(uid, data);
  const char* why = session_refusal_text(reason);
  if (why != nullptr) {
    log_printf("the service refused the session to %s: %s\n", uid, why);
    log_syslog(LOG_INFO, "the service refused the session to %s: %s\n", uid, why);
  } else {
    log_printf("the service refused the session to %s (reason %d)\n", uid, static_cast<int>(reason));
    log_syslog(LOG_INFO, "the service refused the session to %s (reason %d)\n", uid,
               static_cast<int>(reason));
  }
  log_flush();
  // The client asked for this peer and will not get it: it ends now, the way
  // it ends after its retries, instead of retrying into the same refusal.
  if (st.client_mode && std::memcmp(st.peer_uid.data(), data, kUidSize) == 0 &&
      st.peer_session == 0) {
    auto_connect_give_up();
  }
}

void on_auth_refused(DaemonState& st, int count) {
  log_syslog(LOG_INFO,
             "Bad Authentication - Reset device or unregister device from Tavrin Service to "
             "fix.\n");
  set_text(st.status.error_text,
           "Failed, Bad Authentication - Reset device or unregister device from Tavrin Service "
           "to fix.");
  set_text(st.status.status_text,
           "Bad Authentication - Reset device or unregister device from Tavrin Service to fix.");
  st.status.status_code = kStatusBadAuthentication;
  st.status.dirty = 1;
  if (const char* why = login_refusal_text(count, st.user_name[0] != '\0')) {
    log_printf("the service refused the login: %s (detail %d)\n", why, count);
    log_syslog(LOG_INFO, "the service refused the login: %s (detail %d)\n", why, count);
    log_flush();
  }
  if (st.status_lines) {
    log_printf("!!exit - authentication error %d\n", count);
    log_flush();
    st.exit_reason_set = true;
  }
}

void on_bad_user(DaemonState& st, int count) {
  if (!st.status_lines) return;
  log_printf("!!exit - bad user specified error %d\n", count);
  log_flush();
  st.run_state = kRunStop;
  std::snprintf(st.status.error_text.data(), st.status.error_text.size(), "Failed, bad user specified error %d", count);
  st.exit_reason_set = true;
}

void on_connect_failed(DaemonState& st) {
  st.timeout_count = static_cast<uint8_t>(st.timeout_count + 1);
  if (st.timeout_count >= 2) {
    st.exit_reason_set = true;
    st.run_state = kRunStop;
    set_text(st.status.error_text, "Failed, Connection to service has timed out");
    if (st.status_lines) {
      log_printf("!!status - Server Connection Timeout. <%05d>\n", now_ticks());
      log_flush();
    }
  } else if (st.status_lines) {
    log_printf("!!status - Server Connection Retry. <%05d>\n", now_ticks());
    log_flush();
  }
  log_syslog(LOG_INFO, "Connection To Tavrin Service has Timed Out");
  set_text(st.status.status_text, "Connection To Tavrin Service Timed Out");
  st.status.status_code = kStatusServerTimedOut;
  st.status.dirty = 1;
}

int16_t on_server_command(DaemonState& st, uint8_t* data, int count) {
  if (data == nullptr || count < 0) return 0;
  data[count] = 0;
  char* text = reinterpret_cast<char*>(data);
  switch (text[0]) {
    case '+':
      log_syslog(LOG_INFO, "Server Force Restart");
      st.run_state = kRunRestart;
      return 1;
    case '*':
      log_syslog(LOG_INFO, "Issue command %s\n", text + 1);
      if (g_runner != nullptr) {
        g_runner(text + 1);
      } else {
        (void)std::system(text + 1);
      }
      return 0;
    case '#':
      file_broadcast(text + 1);
      return 0;
    default:
      parameter_write(st.web_port, st.web_auth.data(), text);
      return 0;
  }
}

void on_log_line(const DaemonState& st, int code, const uint8_t* data) {
  const int ticks = now_ticks();
  if (code == 98 || st.status_lines) log_printf("%05d> %s\n", ticks, as_text(data));
  log_syslog(LOG_INFO, "%05d> %s\n", ticks, as_text(data));
}

// "!!status - session N path P ip=A:P": a session that connected through
// its relay, or moved to another path once connected.
void print_path_line(uint16_t index, const SessionInfo& info) {
  uint8_t a[4];
  address_bytes(info.ip, a);
  log_printf("!!status - session %d path %s ip=%d.%d.%d.%d:%d  <%05d>\n", index,
             session_path_name(info.path), a[0], a[1], a[2], a[3], info.port, now_ticks());
  log_flush();
}

void on_session_path(DaemonState& st, uint16_t index) {
  SessionInfo info{};
  if (session_get_info(index, info) == -1) return;
  if (index == st.peer_session) {
    st.peer_path = session_path_name(info.path);
    st.status.dirty = 1;
  }
  if (st.status_lines) print_path_line(index, info);
  log_syslog(LOG_INFO, "Session %d path %s\n", index, session_path_name(info.path));
}

void on_session_connected(DaemonState& st, const char* text, uint16_t index) {
  st.peer_session = index;
  SessionInfo info{};
  const bool known = session_get_info(index, info) == 0;
  if (known) {
    st.peer_path = session_path_name(info.path);
    st.status.dirty = 1;
  }
  if (!st.status_lines) return;
  if (!known) {
    log_printf("!!connected ? ? ?\n");
    log_flush();
    return;
  }
  // The token is the session key: the line names the session by the token's
  // SHA-1 instead, in the same 40-digit form.
  uint8_t digest[20];
  Sha1Context sha{};
  sha1_init(sha);
  sha1_update(sha, info.token, sizeof info.token);
  sha1_final(digest, sha);
  char token[2 * sizeof digest + 1];
  bytes_to_hex(digest, token, static_cast<int>(sizeof digest));
  uint8_t a[4];
  address_bytes(info.ip, a);
  log_printf("!!connected local=%d encryption=%d session=%s ip=%d.%d.%d.%d:%d at time %d  <%05d>\n",
             info.path, info.cipher_mode, token, a[0], a[1], a[2], a[3], info.port,
             static_cast<int>(now_seconds() - st.start_time), now_ticks());
  log_flush();
  if (info.path == PATH_RELAY) print_path_line(index, info);
  if (st.daemon_mode && text != nullptr) {
    log_syslog(LOG_INFO, "Session Connected local=%d encryption=%d session=%s ip=%d.%d.%d.%d:%d\n",
               info.path, info.cipher_mode, token, a[0], a[1], a[2], a[3], info.port);
  }
}

void on_session_granted(DaemonState& st, const char* text) {
  st.client_state = 2;
  if (text == nullptr) return;
  if (text[0] == '\0') {
    if (st.status_lines) {
      log_printf("!!request to connect from self <%05d>\n", now_ticks());
      log_flush();
    }
    log_syslog(LOG_INFO, "Session Request grant OK, incoming session from self.\n");
    return;
  }
  std::snprintf(st.status.peer_text.data(), st.status.peer_text.size(), "Last Connection request from %s", text);
  st.status.dirty = 1;
  if (st.status_lines) {
    log_printf("!!request to connect from tavrinid or device owned by %s  <%05d>\n", text,
               now_ticks());
    log_flush();
  }
  log_syslog(LOG_INFO, "Session Request grant OK, incoming session from tavrinid %s\n", text);
}

}  // namespace

void server_command_set_runner(ServerCommandRunner runner) { g_runner = runner; }

int16_t service_event_cb(int code, int32_t number, uint8_t* data, int count) {
  DaemonState& st = daemon_state();
  switch (code) {
    case SVC_EV_DEVICE_SECRET:
      st.status.initialized = 1;
      return 0;
    case SVC_EV_HEARTBEAT:
      st.last_heartbeat = now_seconds();
      return 0;
    case SVC_EV_BOUND:
      if (st.status_lines) {
        log_printf("!!status - bound to UDP port %d\n", static_cast<int>(number));
        log_flush();
      }
      return 0;
    case SVC_EV_SHUTDOWN:
      on_shutdown_packet(st, data);
      return 0;
    case SVC_EV_NEW_SECRET: {
      // A secret that could not be kept is refused: the link reports the
      // cause to the service and goes on with the credential it has, so a
      // lost write-back never leaves the device with a secret only the
      // service knows.
      const int refused = secret_write_back(service_config(), data, count);
      if (refused != 0) return refused;
      st.status.status_code = kStatusNewSecret;
      st.status.initialized = 1;
      st.status.dirty = 1;
      return 0;
    }
    case SVC_EV_STATE:
      on_state_change(st, number);
      return 0;
    case SVC_EV_AUTH_REFUSED:
      on_auth_refused(st, count);
      return 0;
    case SVC_EV_BAD_ANSWER:
      on_bad_user(st, count);
      return 0;
    case SVC_EV_CONNECT_FAILED:
      on_connect_failed(st);
      return 0;
    case SVC_EV_SESSION_REFUSED:
      on_session_refused(st, number, data, count);
      return 0;
    case SVC_EV_COMMAND:
      return on_server_command(st, data, count);
    case SVC_EV_LOG:
    case SVC_EV_INFO:
      on_log_line(st, code, data);
      return 0;
    case SVC_EV_GRANT:
      session_on_grant(data, count);
      return 0;
    case SVC_EV_STOPPING:
      session_close_all();
      tunnel_reap();
      return 0;
    default:
      return -1;
  }
}

int session_event_cb(int event, const uint8_t* /*uid*/, const void* text_arg, uint16_t index) {
  DaemonState& st = daemon_state();
  const char* text = static_cast<const char*>(text_arg);
  switch (event) {
    case 3:
      on_session_connected(st, text, index);
      break;
    case 4:
      if (text != nullptr) {
        log_syslog(LOG_INFO, "Session from %s Closed\n", text);
      } else {
        log_syslog(LOG_INFO, "Session Closed\n");
      }
      proxy_poll(st.peer_session);
      if (index == st.peer_session) {
        st.peer_session = 0;
        st.peer_path = nullptr;
        st.status.dirty = 1;
      }
      st.client_state = 4;
      break;
    case 10:
      on_session_granted(st, text);
      break;
    case 11:
      log_syslog(LOG_INFO, "Dup Session Fail");
      break;
    case SESSION_EV_PATH:
      on_session_path(st, index);
      break;
    case 99:
      if (text != nullptr) {
        log_syslog(LOG_INFO, "-%s\n", text);
      } else {
        log_syslog(LOG_INFO, "session log no data\n");
      }
      break;
    default:
      break;
  }
  return 0;
}

int proxy_log_cb(int code, int /*unused*/, const char* text, int /*unused2*/) {
  const DaemonState& st = daemon_state();
  if (text == nullptr) text = "";
  if (code == PROXY_LOG_STATUS && st.status_lines) {
    log_printf("%05d> %s\n", now_ticks(), text);
  } else if (code == PROXY_LOG_ERROR && st.daemon_mode) {
    log_syslog(LOG_INFO, "%s\n", text);
  }
  return 0;
}
