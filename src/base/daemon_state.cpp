// The daemon's records and their defaults.
//
// The DaemonState is a static object: it exists before main and is never
// destroyed, so a signal handler may touch it at any time. Clearing it
// reconstructs it in place because its atomics cannot be assigned as a whole.
#include "base/daemon_state.h"

#include <memory>

#include "base/strings.h"

namespace {
DaemonState g_state;
}

DaemonState& daemon_state() { return g_state; }

void daemon_state_clear() {
  std::destroy_at(&g_state);
  std::construct_at(&g_state);
}

void daemon_state_defaults() {
  DaemonState& st = g_state;
  text_copy(st.config_path.data(), st.config_path.size(), "tavrinOstrad.conf");
  st.server_port = 5959;
  st.proxy_dest_port = 80;
  text_copy(st.iface.data(), st.iface.size(), "eth0");
  st.encryption = 1;
  st.run_state = kRunUndecided;
  st.status = StatusRecord{};
}

void service_config_defaults(ServiceConfig& config) {
  DaemonState& st = g_state;
  config = ServiceConfig{};
  config.iface = st.iface.data();
  config.uid = st.uid.data();
  config.serial = st.serial.data();
  config.user_name = st.user_name.data();
  config.secret = st.account_password.data();
  config.application_version = 3;
  config.manufacture_id = 1;
  config.max_depth = 8;
  config.encryption = 2;
}
