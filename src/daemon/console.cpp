// The operator console: one-letter commands typed on standard input.
//
// The main loop asks console_ready at every pass and, when a line is
// waiting, runs console_command, which reads exactly one line and acts on its
// first character. Standard input is read unbuffered, so that the readiness
// test on descriptor 0 sees every line that has not been read yet (a buffered
// stream could swallow several lines in one read and leave them unseen).
// Once standard input has reached its end the console is off for the rest of
// the run: no line is run again and nothing is read any more, so a closed or
// empty input costs no work at all. The line buffer lives in the DaemonState
// and keeps its last line when no line could be read.
#include "daemon/console.h"

#include <sys/select.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "base/clock.h"
#include "base/daemon_state.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/config_file.h"
#include "daemon/attach.h"
#include "daemon/startup.h"
#include "pool/pool.h"
#include "proxy/proxy.h"
#include "service/service.h"
#include "session/session.h"

namespace {

static_assert(sizeof(DaemonState::console_line) == kConsoleLineSize);

constexpr uint16_t kConsoleProxyPort = 5959;
constexpr int kTestPayloadSize = 24;

bool g_input_ended = false;
FILE* g_input = nullptr;  // nullptr: standard input
bool g_unbuffered = false;

FILE* input() {
  FILE* in = g_input != nullptr ? g_input : stdin;
  if (!g_unbuffered) {
    // Before the first read: later the stream may not change its buffering.
    std::setvbuf(in, nullptr, _IONBF, 0);
    g_unbuffered = true;
  }
  return in;
}

const uint8_t* ip_bytes(const uint32_t& ip) { return reinterpret_cast<const uint8_t*>(&ip); }

void print_help() {
  log_printf("Supported Commands:\n");
  log_printf("\tr - restart\n");
  log_printf("\te - drop next tunnel rx packet\n");
  log_printf("\tm - check status of memory allocator\n");
  log_printf("\tp - change port\n");
  log_printf("\ts - status\n");
  log_printf("\ty - startup proxy\n");
  log_printf("\tc - connect\n");
  log_printf("\tw - send wakup command (ping server and clients)\n");
  log_printf("    i - send direct message (specify uid and msg)\n");
  log_printf("\tf - files from share target (fl - directory list...)\n");
  log_printf("\td - Get device List (only works if dovriid client.)\n");
  log_printf("\n    q to quit ostrad\n");
  log_printf("\n    x to exit right now without cleanup.\n");
}

void print_status() {
  const DaemonState& st = daemon_state();
  const ServiceConfig& config = service_config();
  log_printf("server state is %d -- 0)Uconn 1)rstart 2)NATchk 3)ReqAuth 4)ID 5)Conn\n", svc_state());
  const SvcAddress server = svc_server_address();
  const uint8_t* ip = ip_bytes(server.ip);
  log_printf("  server is %d.%d.%d.%d:%d\n", ip[0], ip[1], ip[2], ip[3], server.port);
  uint8_t key_hash[2];
  secret_key_hash(st, key_hash);
  log_printf("  key hash is %x:%x\n", key_hash[0], key_hash[1]);
  log_printf("  server spi is 0x%X\n", svc_spi());
  const uint8_t* u = svc_uid();
  log_printf("Our UID is %.2x:%.2x:%.2x:%.2x:%.2x:%.2x:%.2x:%.2x\n", u[0], u[1], u[2], u[3], u[4],
             u[5], u[6], u[7]);
  const uint8_t* s = st.serial.data();
  log_printf("Our Serial Number is %.2x:%.2x:%.2x:%.2x:%.2x:%.2x:%.2x:%.2x\n", s[0], s[1], s[2],
             s[3], s[4], s[5], s[6], s[7]);
  const SvcAddress bound = svc_local_address();
  ip = ip_bytes(bound.ip);
  log_printf("Our bound ip:port is %d.%d.%d.%d:%d\n", ip[0], ip[1], ip[2], ip[3], bound.port);
  const SvcAddress mapped = svc_public_address();
  ip = ip_bytes(mapped.ip);
  log_printf("Our mapped ip:port is %d.%d.%d.%d:%d -  UPNP/NAT-PMP mapped port is %d\n", ip[0], ip[1],
             ip[2], ip[3], mapped.port, config.mapped_port);
  log_printf("Last server hearbeat %u seconds ago\n", now_seconds() - st.last_heartbeat);
  log_printf("Our NAT type is %d\n", svc_nat_type());
  log_printf("Forward Port is %d\n\n", config.side_channel_port);
  pool_report_blocks();
  log_printf("\nActive Sessions %d\n", session_count());
  log_printf("\nSession List\n");
  session_print_status();
  log_printf("\nProxy Status\n");
  proxy_print_status();
}

void connect_command(const DaemonState& st) {
  log_printf("sending connect request for ");
  uid_print(st.peer_uid.data());
  log_printf("\n");
  const int16_t r = session_connect(st.peer_uid.data());
  if (r == -1) {
    log_printf("Initiate session create faild\n");
  } else if (r == -2) {
    log_printf("Initiate session create faild, no slots left\n");
  } else {
    log_printf("OK ret= %d\n", r);
  }
}

void proxy_command(DaemonState& st) {
  if (st.peer_session == 0) {
    log_printf("must be connected to peer first\n");
    return;
  }
  if (st.proxy_local_port == 0) st.proxy_local_port = kConsoleProxyPort;
  log_printf("Starting Proxy on port %d.\n", st.proxy_local_port);
  if (proxy_listen(st.bind_address, st.proxy_local_port, st.restrict_ip, st.peer_session) == 0) {
    log_printf("proxy startup failed.\n");
  } else {
    log_printf("Proxy started.\n");
  }
}

// A remote ping on the side channel, relayed by the service to the test UID.
void test_message_command() {
  uint8_t payload[kTestPayloadSize] = {};
  payload[9] = 5;
  payload[10] = 0xFF;
  payload[11] = 0xFD;
  payload[12] = 1;  // ITEM_UID
  payload[13] = kUidSize;
  std::memcpy(payload + 14, svc_uid(), kUidSize);
  // payload[22..23]: the end item, tag 0 and length 0.
  svc_send_relay(kConsoleTestUid.data(), payload, kTestPayloadSize);
}

[[noreturn]] void exit_now() {
  pool_destroy();
  log_flush();
  std::fflush(stdout);
  _exit(0);
}

}  // namespace

bool console_ready() {
  if (g_input_ended) return false;
  const int fd = fileno(input());
  if (fd < 0 || fd >= FD_SETSIZE) return false;
  fd_set read_set;
  FD_ZERO(&read_set);
  FD_SET(fd, &read_set);
  timeval zero{};
  return select(fd + 1, &read_set, nullptr, nullptr, &zero) > 0 && FD_ISSET(fd, &read_set);
}

int console_command() {
  DaemonState& st = daemon_state();
  char line[kConsoleLineSize];
  if (config_read_line(input(), line, sizeof line) != 1) {
    // End of input: the last line stays in the buffer and is not run again.
    g_input_ended = true;
    return 0;
  }
  text_copy(st.console_line.data(), st.console_line.size(), line);
  const char* command = st.console_line.data();
  log_printf("command in = %s\n", command);
  switch (command[0]) {
    case '?': print_help(); break;
    case 'r':
      log_printf("Reconnect to Tavrin Service...\n");
      svc_restart();
      break;
    case 'p':
      log_printf("Swapping local port to %d\n", svc_change_port(0));
      // The sessions go on over the new socket: a keep-alive from its port
      // has their peers follow them there.
      session_wake_all();
      break;
    case 'w':
      log_printf("Wakeup Command\n");
      svc_send_heartbeat();
      session_wake_all();
      break;
    case 'c': connect_command(st); break;
    case 'm':
      pool_report_blocks();
      pool_report_valid(pool_region_get());
      break;
    case 's': print_status(); break;
    case 'e': break;
    case 'y': proxy_command(st); break;
    case 'd': log_printf("Device List:\n"); break;
    case 'i': test_message_command(); break;
    case 'z':
      log_printf("Force SIG 11:\n");
      log_flush();
      std::raise(SIGSEGV);
      break;
    case 'q': return kConsoleQuit;
    case 'x': exit_now();
    default: log_printf("unknown command = %s\n", command); break;
  }
  return 0;
}

bool console_input_ended() { return g_input_ended; }

void console_set_input(FILE* in) {
  g_input = in;
  g_unbuffered = false;
}

void console_reset_for_tests() { g_input_ended = false; }
