// Start-up of tavrinOstrad.
//
// The steps run once, in a fixed order: defaults, banner, command line,
// verify synchronisation, settings that follow from the options, daemonising,
// signal handlers and the watchdog timer, the pool and its two write-back
// strings, the configuration file (not in client mode nor in the device
// test), the enabled check, the UID, the identity report, the local address,
// the -a value, attach and the final reports. The main loop then owns the
// run. Failures up to the enabled check end the process here; later ones
// clear run_state so that the loop runs no pass and shuts down.
//
// Two checks keep an operator from losing a credential without a word: a
// configuration file that cannot be opened is named with the reason (and a
// file that exists but cannot be read ends the process with status 1), and a
// device that will be handed a UID or a secret is warned before it logs in
// when its file cannot be appended to.
#include "daemon/startup.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <syslog.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/config_file.h"
#include "config/write_back.h"
#include "daemon/attach.h"
#include "daemon/banner.h"
#include "daemon/command_line.h"
#include "daemon/daemonise.h"
#include "daemon/identity.h"
#include "daemon/main_loop.h"
#include "daemon/signals.h"
#include "net/loop.h"
#include "pool/pool.h"
#include "service/service.h"
#include "web/socket.h"

namespace {

ServiceConfig g_config;

constexpr const char* kSourceTag = "dovrid";
constexpr size_t kSecretHexLength = 40;  // hex digits of a device secret

char* pool_text(const char* text) {
  const size_t size = std::strlen(text) + 1;
  char* copy = static_cast<char*>(pool_alloc(kSourceTag, __LINE__, static_cast<int32_t>(size)));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

// The start-up failures before the service start: one line to the system
// log in daemon mode (or to standard output), a text in the status record,
// the status file, and the pool given back. The result is the exit status.
// A reason, when given, comes first as a line of its own, so that the line
// and what follows it stay as they always were.
int stop_before_attach(DaemonState& st, const char* syslog_text,
                       const char* printed, std::array<char, 128>& field, const char* field_text,
                       const char* reason = nullptr) {
  if (st.daemon_mode) {
    if (reason != nullptr) log_syslog(LOG_ERR, "%s", reason);
    log_syslog(LOG_ERR, "%s", syslog_text);
  } else {
    if (reason != nullptr) log_printf("%s\n", reason);
    log_printf("%s", printed);
  }
  text_copy(field.data(), field.size(), field_text);
  status_file_write(st.info_file.data(), st.status, st.peer_path);
  pool_destroy();
  return 0;
}

// Reports who this device is and where it will connect.
void report_identity(const DaemonState& st, const ServiceConfig& config) {
  if (st.daemon_mode) {
    const uint8_t* u = st.uid.data();
    log_syslog(LOG_INFO, "  Using device uid = %.2x:%.2x:%.2x:%.2x:%.2x:%.2x:%.2x:%.2x", u[0], u[1],
               u[2], u[3], u[4], u[5], u[6], u[7]);
    if (st.server_name[0] != '\0') {
      log_syslog(LOG_INFO, " Using server %s on port %d\n", st.server_name.data(), st.server_port);
    }
    return;
  }
  if (st.status_lines) {
    log_printf("!!status - pid=%d\n", static_cast<int>(getpid()));
    log_flush();
  }
  if (config.api_server != nullptr) log_printf("  Using API server %s\n", config.api_server);
  if (config.api_version != nullptr) log_printf("  Using API version %s\n", config.api_version);
  log_printf("  Using server %s on port %d\n", st.server_name.data(), st.server_port);
  log_printf("  Using device uid = ");
  uid_print(st.uid.data());
  log_printf("\n");
  if (st.client_mode) {
    log_printf("  User %s connecting to ", st.user_name.data());
    uid_print(st.peer_uid.data());
    log_printf("\n");
  }
}

// A device in the sense of the write-back: it logs in with a secret of its
// own (no client, no user name).
bool device_run(const DaemonState& st) { return !st.client_mode && st.user_name[0] == '\0'; }

bool warn_unkept(const DaemonState& st, const char* credential, const char* command_key) {
  const char* path = st.config_path.data();
  const int err = config_append_check(path);
  if (err == 0) return false;
  log_printf("warning: %s cannot be appended to (%s): %s that the service hands out cannot be "
             "kept; make the file writable for this user or set %s\n",
             path, std::strerror(err), credential, command_key);
  log_syslog(LOG_ERR,
             "warning: %s cannot be appended to (%s): %s that the service hands out cannot be "
             "kept; make the file writable for this user or set %s",
             path, std::strerror(err), credential, command_key);
  return true;
}

}  // namespace

ServiceConfig& service_config() { return g_config; }

bool write_back_check_uid(const DaemonState& st, const ServiceConfig& config) {
  if (!device_run(st) || st.uid_given) return false;
  if (config.provisioned == 0 && st.uid_init == 0) return false;  // the MAC gives the UID
  if (config.uid_write_cmd != nullptr) return false;
  return warn_unkept(st, "a UID", "uid_write_cmd");
}

bool write_back_check_secret(const DaemonState& st, const ServiceConfig& config) {
  if (!device_run(st) || std::strlen(st.secret_text.data()) == kSecretHexLength) return false;
  if (config.dovri_pass_write_shell != 0 || config.secret_write_cmd != nullptr) return false;
  return warn_unkept(st, "a new secret", "secret_write_cmd");
}

int config_unread_status(int open_errno) {
  return open_errno == 0 || open_errno == ENOENT || open_errno == ENOTDIR ? 0 : 1;
}

StartResult daemon_start(int argc, char** argv) {
  DaemonState& st = daemon_state();
  ServiceConfig& config = g_config;

  std::signal(SIGPIPE, SIG_IGN);
  // The address whose route tells the daemon its own local address; a test
  // or demo on one machine points it at loopback.
  if (const char* probe = std::getenv("TAVRIN_ROUTE_PROBE"); probe != nullptr && probe[0] != '\0') {
    web_set_route_probe(probe);
  }
  daemon_state_defaults();
  service_config_defaults(config);
  st.start_time = st.last_status_second = now_seconds() + 1;
  print_banner();
  random_seed(1);

  const int parsed = parse_command_line(argc, argv, config);
  if (parsed != kParseContinue) return StartResult::stop(parsed);
  log_set_daemon_mode(st.daemon_mode);
  pool_set_status_lines(st.status_lines);
  if (st.verify_mode) verify_sync(st);

  config.encryption = st.encryption;
  if (st.web_port == 0) {
    st.web_port = st.proxy_dest_port;
    log_printf("setting web config port to dest_server_port %d\n", st.web_port);
  }
  if (st.client_mode) config.application_type = 7;
  random_seed(static_cast<int>(getpid()) + st.proxy_local_port);

  if (st.daemon_mode) {
    const int status = daemonise(st);
    if (status != kDaemoniseContinue) return StartResult::stop(status);
  }
  signals_install_terminate();
  if (signals_install_watchdog() != 0) return StartResult::stop(1);

  pool_create();
  fdset_clear();
  text_copy(st.iface.data(), st.iface.size(), "eth0");
  st.secret_text.fill('\0');
  config.dovri_pass_write_program = pool_text("/bin/ffdb");
  config.dovri_pass_write_key = pool_text("DOVRI_SECRET");
  if (config.dovri_pass_write_program == nullptr || config.dovri_pass_write_key == nullptr) {
    log_printf("allocator fail\n");
    pool_destroy();
    return StartResult::stop(0);
  }

  if (st.client_mode) {
    if (st.client_state != 0) {
      log_printf("test mode, do not start proxy\n");
    } else if (st.proxy_local_port == 0) {
      st.proxy_local_port = 5959;
    }
  } else {
    if (st.client_state == 0 && config_read_file(st.config_path.data(), config) == 0) {
      const int err = config_open_errno();
      char reason[sizeof st.config_path + 128];
      std::snprintf(reason, sizeof reason, "configuration file %s cannot be read: %s",
                    st.config_path.data(), std::strerror(err));
      stop_before_attach(st, "Failed to read configuration file. Exiting.",
                         "+failed to read config file.\n", st.status.error_text,
                         "Failed to read configuration file. Exiting.",
                         err != 0 ? reason : nullptr);
      return StartResult::stop(config_unread_status(err));
    }
    if (st.x_port_given) st.proxy_dest_port = st.x_port;
  }

  if (st.run_state == kRunUndecided) st.run_state = kRunRun;
  if (st.run_state == kRunStop) {
    return StartResult::stop(stop_before_attach(st, "Tavrin Has Been Disabled by Configuration.  Exiting Now.",
                              "Tavrin Has Been Disabled by Configuration.  Exiting Now.\n",
                              st.status.status_text, "Tavrin has been disabled by configuration."));
  }

  write_back_check_uid(st, config);
  uid_determine(st, config);
  report_identity(st, config);
  local_address_determine(config);
  auth_arg_evaluate(st);
  if (st.run_state != kRunStop) {
    write_back_check_secret(st, config);
    attach(st, config);
  }
  if (!st.daemon_mode && st.run_state == kRunRun) log_printf("Command Processor now active.\n");
  if (st.status_lines) {
    st.last_status_second = now_seconds();
    log_printf("!!status %d seconds since startup\n",
               static_cast<int>(st.last_status_second - st.start_time));
    log_flush();
  }
  if (st.lifetime == -1) {
    report_device_type(config);
    st.run_state = kRunStop;
  }
  return StartResult::run();
}

void verify_sync(DaemonState& st) {
  st.last_status_second = now_seconds();
  log_printf("syncronize\n");
  while (now_seconds() == st.last_status_second) yield_cpu();
  st.start_time = st.last_status_second = now_seconds();
}

void report_device_type(const ServiceConfig& config) {
  const uint16_t fields[] = {config.application_type, config.manufacture_id,
                             config.application_version, config.application_subversion,
                             config.platform_version};
  uint8_t b[12] = {};
  for (size_t i = 0; i < 5; ++i) {
    b[2 * i] = static_cast<uint8_t>(fields[i] >> 8);
    b[2 * i + 1] = static_cast<uint8_t>(fields[i] & 0xFF);
  }
  log_printf("DeviceType=%02X:%02X:%02X:%02X:%02X:%02X:%02X:%02X:%02X:%02X:%02X:%02X\n", b[0], b[1],
             b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11]);
}
