// Shutdown sequence, after the last pass of the main loop.
//
// Order matters: the proxy stops before the service link (which closes all
// sessions and tunnels), the configuration texts go back before the pool is
// destroyed, and the status file is written last with server_state 0. The
// counters printed with -s are read before anything is stopped. The sequence
// runs once; the caller ends the process with its result.
#include "daemon/shutdown.h"

#include <syslog.h>

#include "base/log.h"
#include "config/config_file.h"
#include "daemon/signals.h"
#include "daemon/startup.h"
#include "pool/pool.h"
#include "proxy/proxy.h"
#include "service/service.h"
#include "session/session.h"

namespace {

constexpr int kNoLoginSeconds = 30;
constexpr int kNoVerifySeconds = 40;

void print_verify_summary(const DaemonState& st) {
  log_printf("*** verify info\n");
  if (st.login_time != 0) {
    log_printf("lt:%d ", static_cast<int>(st.login_time - st.start_time));
  } else {
    log_printf("lt:%d ", kNoLoginSeconds);
  }
  if (st.verify_done_time != 0) {
    log_printf("st:%d\n", static_cast<int>(st.verify_done_time - st.login_time));
  } else {
    log_printf("st:%d\n", kNoVerifySeconds);
  }
}

}  // namespace

int shutdown_sequence() {
  DaemonState& st = daemon_state();
  signal_report_pending();
  if (st.daemon_mode) {
    log_syslog(LOG_INFO, "Tavrin Ostrad Daemon Shutting Down.");
  } else {
    log_printf("tavrinOstrad terminated, freeing up resources\n");
  }
  if (!st.exit_reason_set && st.client_mode && st.status_lines) {
    log_printf("!!exit - unknown reason.\n");
    log_flush();
  }
  if (st.status_lines) {
    log_printf("!!status session tx bytes %ld\n", static_cast<long>(svc_tx_bytes()));
    log_printf("!!status session rx bytes %ld\n", static_cast<long>(svc_rx_bytes()));
    log_printf("!!status re-transmit pkts %ld\n", static_cast<long>(session_total_retransmits()));
    log_printf("!!status dup-in pkts %ld\n", static_cast<long>(session_total_duplicates()));
    log_printf("!!status out of order pkts %ld\n", static_cast<long>(session_total_out_of_order()));
    log_flush();
  }
  svc_stop(proxy_stop_all());
  // Every text the configuration readers copied into the pool goes back
  // before the pool reports what is still out.
  config_release_texts(service_config());
  pool_destroy();
  if (st.status_lines) {
    log_printf("!!exit - process closed.\n");
    log_flush();
  }
  st.status.server_state = 0;
  st.peer_path = nullptr;  // every session has gone
  status_file_write(st.info_file.data(), st.status, st.peer_path);
  udp_log_close();
  if (st.verify_mode) print_verify_summary(st);
  log_flush();
  return 0;
}
