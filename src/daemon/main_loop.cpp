// The main loop and its timers.
//
// A pass runs in a fixed order: alive mark, pending restart, console, the
// wait for work (at most 200 ms; it also reads the kernel's address and
// route changes), the proxy pass, the check those changes ask for (at most
// one per 200 ms), the periodic local-address check (the fallback),
// auto-connect, the status and throughput lines, the lifetime, the 120-second
// status-file request and the status file itself. Every timer compares
// now_ticks (mod 65536) or now_seconds at each pass, so a pass is their
// resolution. The lifetime verdict is assigned to run_state, which replaces a
// restart request made during the same pass. Signal handlers may clear
// run_state at any time; it is read fresh on every pass.
#include "daemon/main_loop.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/clock.h"
#include "base/daemon_state.h"
#include "base/log.h"
#include "base/strings.h"
#include "daemon/console.h"
#include "daemon/dispatch.h"
#include "daemon/signals.h"
#include "net/netlink.h"
#include "pool/pool.h"
#include "proxy/proxy.h"
#include "service/service.h"
#include "session/session.h"
#include "web/socket.h"
#include "web/uid_api.h"

namespace {

constexpr uint16_t kAddressPeriodTicks = 200;     // 20 s
constexpr uint16_t kAddressCheckPeriods = 15;
constexpr uint16_t kThroughputTicks = 50;         // 5 s
constexpr uint16_t kConnectRetryTicks = 30;       // 3 s
constexpr int kYieldEveryPasses = 200;
constexpr uint32_t kStatusFileSeconds = 120;
constexpr uint8_t kMaxConnectAttempts = 5;
constexpr uint32_t kGraceWindowSeconds = 5;
constexpr uint32_t kIdleBytes = 499;  // more than this is activity
constexpr uint8_t kLoggedIn = 5;

// At least this between two wake-ups of the sessions that changes of the
// network bring (one keep-alive to each peer): a run of changes costs one a
// second at most.
constexpr uint32_t kWakeSpacingMillis = 1000;

bool g_local_check = false;
bool g_woken = false;
uint32_t g_woken_at = 0;
TrafficSource g_traffic = nullptr;

uint16_t ticks_since(uint16_t then) { return static_cast<uint16_t>(now_ticks() - then); }

// A change the kernel reported (an address or a route, coalesced by the
// watcher): the local address is checked at once, the link proves the
// device's address to the service with a full heartbeat, and the sessions
// prove it to their peers with a keep-alive. An address that
// has no route yet is left for the next change, which brings the route.
void check_network_change() {
  if (!netlink_take_change(now_millis())) return;
  const uint32_t ip = get_local_ip();
  uint8_t first = 0;
  std::memcpy(&first, &ip, 1);
  // No route out (the old lease gone, the new one not yet in): nothing could
  // reach the service now, and the change that brings the route comes next.
  if (ip == 0 || first == 127) return;
  if (g_local_check) svc_local_ip_changed(ip);
  svc_network_changed();
  // Each peer gets a proven datagram from where the device now is, and its
  // session follows at once instead of at the next segment or keep-alive.
  const uint32_t now = now_millis();
  if (!g_woken || now - g_woken_at >= kWakeSpacingMillis) {
    g_woken = true;
    g_woken_at = now;
    session_wake_all();
  }
}

void check_local_address(LoopLocals& l) {
  if (ticks_since(l.tick_20s) <= kAddressPeriodTicks) return;
  l.tick_20s = now_ticks();
  if (l.ip_check_count > kAddressCheckPeriods && g_local_check) {
    uint32_t ip = get_local_ip();
    uint8_t first = 0;
    std::memcpy(&first, &ip, 1);
    if (first == 127) ip = 0;
    svc_local_ip_changed(ip);
    l.ip_check_count = 0;
  } else {
    l.ip_check_count = static_cast<uint16_t>(l.ip_check_count + 1);
  }
}

// Starts the client's listener on the connected session. A listener that
// cannot be had ends the process at once (status 0, no shutdown sequence).
void start_client_proxy(DaemonState& st, bool write_status) {
  log_printf("Starting Proxy on port %d on index %d.\n", st.proxy_local_port, st.peer_session);
  const int r = proxy_listen(st.bind_address, st.proxy_local_port, st.restrict_ip, st.peer_session);
  if (r != 0) {
    log_printf("Proxy started.\n");
    return;
  }
  log_printf("proxy startup failed.\n");
  log_printf("Cannot Bind Port %d.\n", st.proxy_local_port);
  log_flush();
  if (write_status) {
    std::snprintf(st.status.error_text.data(), st.status.error_text.size(), "Cannot Bind Port %d.",
                  st.proxy_local_port);
    status_file_write(st.info_file.data(), st.status, st.peer_path);
  }
  std::free(pool_region_get());
  st.run_state = kRunStop;
  std::exit(0);
}

void status_lines(DaemonState& st, LoopLocals& l) {
  if (++l.loop_count > kYieldEveryPasses) {
    yield_cpu();
    l.loop_count = 0;
  }
  const uint32_t now = now_seconds();
  if (now != st.last_status_second) {
    st.last_status_second = now;
    log_printf("!!status %d seconds since startup lc=%d\n", static_cast<int>(now - st.start_time),
               l.loop_count);
    if (st.verify_mode && st.login_time != 0 && uid_verify(st.uid.data()) == 1) {
      st.verify_done_time = now;
      st.run_state = kRunStop;
    }
    l.loop_count = 0;
  }
  if (ticks_since(l.tick_5s) > kThroughputTicks) {
    l.tick_5s = now_ticks();
    const TrafficTotals t = traffic_totals();
    const long tx_rate = static_cast<long>((t.tx - l.tx_prev) / 5);
    const long rx_rate = static_cast<long>((t.rx - l.rx_prev) / 5);
    if (st.lifetime != 0) {
      const int left = st.lifetime - static_cast<int>((now - st.lifetime_start) % 65536u);
      log_printf("!!throughput txBps=%ld rxBps=%ld pl=%d\n", tx_rate, rx_rate, left);
    } else {
      log_printf("!!throughput txBps=%ld rxBps=%ld pl=100000\n", tx_rate, rx_rate);
    }
    l.tx_prev = t.tx;
    l.rx_prev = t.rx;
    log_flush();
  }
}

}  // namespace

TrafficTotals traffic_totals() {
  if (g_traffic != nullptr) return g_traffic();
  return {svc_tx_bytes() + session_bytes_sent(), svc_rx_bytes()};
}

void traffic_set_source(TrafficSource source) { g_traffic = source; }

void main_loop_set_local_check(bool enabled) { g_local_check = enabled; }
bool main_loop_local_check() { return g_local_check; }

void auto_connect_give_up() {
  DaemonState& st = daemon_state();
  st.client_state = 0;
  st.connect_attempts = kMaxConnectAttempts + 1;
}

void auto_connect() {
  DaemonState& st = daemon_state();
  switch (st.client_state) {
    case 0:
      if (st.connect_attempts > kMaxConnectAttempts) {
        log_printf("!!exit - ");
        log_printf("auto connect failed, exiting\n");
        log_flush();
        st.run_state = kRunStop;
      } else if (session_connect(st.peer_uid.data()) == -1) {
        log_printf("!!exit - ");
        log_printf("Initiate session create faild\n");
        log_flush();
        st.run_state = kRunStop;
      }
      st.client_state = 1;
      st.connect_attempts = static_cast<uint8_t>(st.connect_attempts + 1);
      st.connect_tick = now_ticks();
      break;
    case 1:
      if (st.peer_session != 0) {
        st.client_state = 2;
        start_client_proxy(st, false);
      } else if (ticks_since(st.connect_tick) > kConnectRetryTicks) {
        st.client_state = 0;
        log_printf("timeout---Retry auto connect\n");
        log_flush();
      }
      break;
    case 2:
      if (st.peer_session != 0) {
        st.client_state = 3;
        start_client_proxy(st, true);
      }
      break;
    case 4:
      if (st.status_lines) {
        log_printf("!!exit - ");
        log_printf("connection to peer closed or timed out.\n");
        log_flush();
      }
      text_copy(st.status.peer_text.data(), st.status.peer_text.size(),
                "connection to peer closed or timed out.");
      st.run_state = kRunStop;
      st.exit_reason_set = true;
      break;
    default:
      break;
  }
}

int lifetime_check(int32_t lifetime_arg, uint32_t grace) {
  DaemonState& st = daemon_state();
  const uint32_t lifetime = static_cast<uint32_t>(lifetime_arg);
  const uint32_t now = now_seconds();
  if (st.lifetime_second == now) return 1;
  st.lifetime_second = now;
  if (lifetime == 0) return 1;
  const uint32_t elapsed = (now - st.lifetime_start) % 65536u;
  if (elapsed <= lifetime) {
    st.grace_start = 0;
    return 1;
  }
  if (grace == 0) {
    if (st.status_lines) {
      log_printf("!!exit - process liftime max hit.\n");
      log_flush();
    }
    return 0;
  }
  if (elapsed > lifetime + grace) {
    if (st.status_lines) {
      log_printf("!!exit - process liftime+grace max hit (max max).\n");
      log_flush();
    }
    return 0;
  }
  const TrafficTotals t = traffic_totals();
  if (st.grace_start == 0) {
    st.grace_start = now;
    st.grace_tx_mark = t.tx;
    st.grace_rx_mark = t.rx;
    return 1;
  }
  if (now - st.grace_start <= kGraceWindowSeconds) return 1;
  const bool active = (t.tx - st.grace_tx_mark) > kIdleBytes || (t.rx - st.grace_rx_mark) > kIdleBytes;
  st.grace_tx_mark = t.tx;
  st.grace_rx_mark = t.rx;
  st.grace_start = st.lifetime_second;
  if (active) return 1;
  if (st.status_lines) {
    log_printf("!!exit - process liftime idled out in grace period (over lifetime).\n");
    log_flush();
  }
  return 0;
}

void main_loop_pass(LoopLocals& l) {
  DaemonState& st = daemon_state();
  st.alive = 1;
  if (st.run_state == kRunRestart) {
    st.run_state = kRunRun;
    svc_restart();
  }
  if (!st.daemon_mode && !st.console_off && console_ready()) {
    log_printf("action\n");
    if (console_command() == kConsoleQuit) {
      log_printf("!!exit - ");
      log_printf("user console exit\n");
      log_flush();
      st.run_state = kRunStop;
      st.exit_reason_set = true;
    }
  }
  const int ready = daemon_poll(true);
  signal_report_pending();
  proxy_poll(ready);
  check_network_change();
  check_local_address(l);
  if (st.client_mode && svc_state() == kLoggedIn) auto_connect();
  if (st.status_lines || st.verify_mode) status_lines(st, l);
  if (st.lifetime != 0 && st.run_state != kRunStop) {
    const int verdict = lifetime_check(st.lifetime, st.idle_limit);
    st.run_state = verdict;
    if (verdict == 0) {
      st.exit_reason_set = true;
      text_copy(st.status.status_text.data(), st.status.status_text.size(), "Lifetime Timeout.");
    }
  }
  const uint32_t now = now_seconds();
  if (now - l.second_120s > kStatusFileSeconds) {
    l.second_120s = now;
    st.status.dirty = 1;
  }
  if (st.status.dirty != 0) {
    status_file_write(st.info_file.data(), st.status, st.peer_path);
    st.status.dirty = 0;
  }
  signal_report_pending();
}

void main_loop() {
  LoopLocals locals;
  // Without an rtnetlink socket the periodic check alone notices changes.
  if (netlink_watch_open() < 0) log_printf("no netlink socket: address changes are polled\n");
  while (daemon_state().run_state != kRunStop) main_loop_pass(locals);
  netlink_watch_close();
}
