// UID determination and the local address at start-up.
//
// start_result keeps the result of the last retrieval call. A provisioned
// device that cannot get a UID goes on with a zero one (the service start
// then refuses it); a uid_init device that cannot get one stops the run.
// Retrieval attempts are bounded (4) and paced with the clock's sleeps, so
// tests on the fake clock do not wait.
#include "daemon/identity.h"

#include <syslog.h>

#include <cstring>

#include "base/clock.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/write_back.h"
#include "web/socket.h"
#include "web/uid_api.h"

namespace {

constexpr int kUidAttempts = 4;
constexpr uint32_t kUidRetrySeconds = 5;
constexpr int kIpWaits = 5;
constexpr uint32_t kIpWaitSeconds = 2;

MacReader g_mac_reader = nullptr;

void apply_id_index(DaemonState& st, const ServiceConfig& config) {
  if (config.provisioned != 0 || config.id_index == 0) return;
  st.uid[1] = static_cast<uint8_t>(config.id_index & 0xFF);
  log_printf("Computer id-index MAC for %s = ", st.iface.data());
  uid_print(st.uid.data());
  log_printf("\n");
}

void set_error(DaemonState& st, const char* text) {
  text_copy(st.status.error_text.data(), st.status.error_text.size(), text);
}

void fetch_provisioned(DaemonState& st, ServiceConfig& config) {
  for (int attempt = 0; attempt < kUidAttempts; ++attempt) {
    const int r = uid_fetch_provisioned(&config, st.uid.data());
    st.start_result = static_cast<int16_t>(r);
    if (r >= 0) {
      uid_write_back(config, st.uid.data());
      return;
    }
    if (r == -2) {
      log_syslog(LOG_ERR, "Failed to get UID from Tavrin Service, Project is out of UID's.");
      set_error(st, "Failed to get UID from Tavrin Service, Project is out of UID's");
      return;
    }
    set_error(st, "Failed to get UID from Tavrin Service, API Calle Failed");
    sleep_seconds(kUidRetrySeconds);
  }
}

void fetch_plain(DaemonState& st, const ServiceConfig& config) {
  int r = -1;
  for (int attempt = 0; attempt < kUidAttempts; ++attempt) {
    r = uid_fetch_plain(st.uid.data());
    st.start_result = static_cast<int16_t>(r);
    if (r != -1) {
      uid_write_back(config, st.uid.data());
      break;
    }
  }
  if (r < 0) {
    st.run_state = kRunStop;
    log_printf("ERROR: cannot get UID from service, exiting.\n");
    log_syslog(LOG_INFO, "ERROR: cannot get UID from service, exiting.\n");
  }
}

}  // namespace

void uid_set_mac_reader(MacReader reader) { g_mac_reader = reader; }

void uid_determine(DaemonState& st, ServiceConfig& config) {
  if (st.uid_given || st.user_name[0] != '\0') {
    apply_id_index(st, config);
  } else if (config.provisioned != 0) {
    fetch_provisioned(st, config);
  } else if (st.uid_init != 0) {
    fetch_plain(st, config);
  } else {
    if (g_mac_reader != nullptr) {
      g_mac_reader(st.iface.data(), st.uid.data());
    } else {
      mac_to_uid(st.iface.data(), st.uid.data());
    }
    apply_id_index(st, config);
    if (st.daemon_mode) {
      log_syslog(LOG_INFO, "Using MAC address for %s as UID\n", st.iface.data());
    } else {
      log_printf("Computer MAC for %s = ", st.iface.data());
      uid_print(st.uid.data());
      log_printf("\n");
    }
  }
}

uint32_t wait_for_ip() {
  uint32_t ip = get_local_ip();
  for (int waits = 0; ip == 0 && waits < kIpWaits; ++waits) {
    log_printf("waiting for IP...\n");
    sleep_seconds(kIpWaitSeconds);
    ip = get_local_ip();
  }
  return ip;
}

void local_address_determine(ServiceConfig& config) {
  config.local_ip = get_local_ip();
  uint8_t a[4];
  std::memcpy(a, &config.local_ip, sizeof a);
  log_printf("primary local ip = %d.%d.%d.%d\n", a[0], a[1], a[2], a[3]);
  if (config.local_ip == 0 || a[0] == 127) {
    log_printf("127 returned\n");
    sleep_seconds(kIpWaitSeconds);
    config.local_ip = wait_for_ip();
    std::memcpy(a, &config.local_ip, sizeof a);
  }
  log_printf("local IP address found %d.%d.%d.%d \n", a[0], a[1], a[2], a[3]);
}
