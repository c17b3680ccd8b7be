// Command-line parsing.
//
// Each option is a row of one table: its name, the number of leading
// characters an argument must share with it, and a handler. Handlers read
// their values from the argument vector, store them with the bounded copies
// and the number readers of the daemon, and answer how parsing goes on.
// Credentials given here are never echoed in full: "read http auth" shows
// only the first characters of the value.
#include "daemon/command_line.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "base/clock.h"
#include "base/fd_io.h"
#include "base/hex.h"
#include "base/log.h"
#include "base/numbers.h"
#include "base/strings.h"
#include "crypto/self_test.h"
#include "daemon/banner.h"
#include "diag/diagnostics.h"
#include "note/note.h"
#include "pool/pool.h"
#include "web/encoding.h"

namespace {

// How a handler lets parsing go on.
enum class Next : uint8_t {
  kGoOn,    // next argument
  kStop,    // parsing is complete (a value list ended it)
  kUsage,   // print the usage text, end with status 0
  kExit,    // end with the status in Parser::exit_status
};

struct Parser {
  int argc;
  char** argv;
  int i;  // index of the current option
  ServiceConfig& config;
  DaemonState& st;
  int exit_status;

  bool has_value(int k = 1) const { return i + k < argc; }
  const char* value(int k = 1) const { return argv[i + k]; }
  // Values left after the option (a value list runs to the end).
  int remaining() const { return argc - i - 1; }
};

uint16_t port_value(const char* text) { return static_cast<uint16_t>(decimal_value(text)); }

// Removes every double-quote character in place.
void remove_quotes(char* text) {
  char* out = text;
  for (const char* in = text; *in != '\0'; ++in) {
    if (*in != '"') *out++ = *in;
  }
  *out = '\0';
}


template <size_t N>
void decode_base64_field(std::array<char, N>& field, const char* text) {
  field.fill('\0');
  // A value too long for the field leaves it empty rather than overrunning it.
  base64_decode_bounded(field.data(), field.size(), text);
}

void set_lifetime(DaemonState& st, const char* text) {
  st.lifetime_start = now_seconds();
  st.lifetime = decimal_value(text);
}

void set_idle_limit(DaemonState& st, const char* text) {
  st.idle_limit = static_cast<uint32_t>(decimal_value(text));
  if (st.idle_limit > static_cast<uint32_t>(st.lifetime)) st.idle_limit = static_cast<uint32_t>(st.lifetime);
}

// The "T<port>" value of the client lists. false after printing why not.
bool read_proxy_port(DaemonState& st, const char* text, bool confirm) {
  if (text[0] == 'T') {
    st.proxy_local_port = port_value(text + 1);
    if (confirm) log_printf("proxy local port is TCP = %d \n", st.proxy_local_port);
    return true;
  }
  if (text[0] == 'U') {
    log_printf("UDP proxy is not currently supported\n\n");
  } else {
    log_printf("Unknown protocol %c\n\n", text[0]);
  }
  return false;
}

void read_server_port(DaemonState& st, const char* text) {
  st.server_port = port_value(text);
  log_printf("server port is = %d \n", st.server_port);
}

Next opt_unixpid(Parser&) {
  log_printf("<unixpid>%d</unixpid>\n", static_cast<int>(getpid()));
  return Next::kGoOn;
}

Next opt_notecl(Parser& p) {
  if (notecl_command(p.argc, p.argv, p.i) == 0) return Next::kUsage;
  p.exit_status = 1;
  return Next::kExit;
}

Next opt_note(Parser& p) {
  const int status = note_command(p.st.config_path.data(), p.config, p.argc, p.argv, p.i);
  if (status == kNoteUsage) return Next::kUsage;
  p.exit_status = status;
  return Next::kExit;
}

Next opt_diagnostics(Parser& p) {
  pool_create();
  net_diagnostics();
  pool_destroy();
  crypto_self_test();
  p.exit_status = 0;
  return Next::kExit;
}

Next opt_verify(Parser& p) {
  p.st.verify_mode = true;
  return Next::kGoOn;
}

Next opt_uid(Parser& p) {
  if (!p.has_value()) return Next::kUsage;
  hex_to_bytes(p.value(), p.st.uid.data(), kUidSize);
  p.st.uid_given = true;
  ++p.i;
  return Next::kGoOn;
}

Next opt_side(Parser& p) {
  if (!p.has_value()) return Next::kUsage;
  p.config.side_channel_port = port_value(p.value());
  log_printf("setting sidechannel port to %d\n", p.config.side_channel_port);
  ++p.i;
  return Next::kGoOn;
}

Next opt_life(Parser& p) {
  if (!p.has_value()) return Next::kUsage;
  set_lifetime(p.st, p.value());
  log_printf("setting lifetime to %d\n", p.st.lifetime);
  ++p.i;
  return Next::kGoOn;
}

Next opt_serial(Parser& p) {
  if (!p.has_value()) return Next::kUsage;
  hex_to_bytes(p.value(), p.st.serial.data(), kUidSize);
  p.st.serial_given = true;
  ++p.i;
  return Next::kGoOn;
}

Next opt_help(Parser&) { return Next::kUsage; }

Next opt_status_lines(Parser& p) {
  p.st.status_lines = true;
  return Next::kGoOn;
}

Next opt_console_off(Parser& p) {
  p.st.console_off = true;
  return Next::kGoOn;
}

Next opt_pid_file(Parser& p) {
  if (!p.has_value()) return Next::kUsage;
  const char* path = p.value();
  const int pid = static_cast<int>(getpid());
  if (!write_pid_file(path, pid)) {
    const int error = errno;
    log_printf("Failed creating pidfile %s with PID %d -errno %d\n", path, pid, error);
    p.exit_status = 0;
    return Next::kExit;
  }
  log_printf("Creating pidfile %s with PID %d\n", path, pid);
  ++p.i;
  return Next::kGoOn;
}

Next opt_server(Parser& p) {
  if (!p.has_value()) return Next::kUsage;
  p.st.console_off = true;
  const char* text = p.value();
  const char* colon = std::strchr(text, ':');
  // The name ends at the colon: copy no further than that (text_copy cuts
  // it to the field as well).
  const size_t name_length = colon != nullptr ? static_cast<size_t>(colon - text) : std::strlen(text);
  text_copy(p.st.server_name.data(), std::min(name_length + 1, p.st.server_name.size()), text);
  if (colon != nullptr && colon[1] != '\0') p.st.server_port = port_value(colon + 1);
  ++p.i;
  return Next::kGoOn;
}

Next opt_config_file(Parser& p) {
  if (!p.has_value()) return Next::kUsage;
  text_copy(p.st.config_path.data(), p.st.config_path.size(), p.value());
  remove_quotes(p.st.config_path.data());
  log_printf("config file %s\n", p.st.config_path.data());
  ++p.i;
  return Next::kGoOn;
}

Next opt_web_auth(Parser& p) {
  if (!p.has_value()) return Next::kUsage;
  text_copy(p.st.web_auth.data(), p.st.web_auth.size(), p.value());
  char masked[kMaskedCredentialSize];
  mask_credential(masked, sizeof(masked), p.st.web_auth.data());
  log_printf("read http auth %s\n", masked);
  ++p.i;
  return Next::kGoOn;
}

Next opt_auth(Parser& p) {
  if (p.has_value() && p.value()[0] != '-') {
    text_copy(p.st.auth_arg.data(), p.st.auth_arg.size(), p.value());
    ++p.i;
  }
  remove_quotes(p.st.auth_arg.data());
  return Next::kGoOn;
}

Next opt_ports(Parser& p) {
  if (!p.has_value()) return Next::kUsage;
  if (p.value()[0] == 'T') {
    p.st.x_port = port_value(p.value() + 1);
    p.st.x_port_given = true;
    p.st.proxy_dest_port = p.st.x_port;
  }
  ++p.i;
  // The rest of the list (further ports) is not used.
  while (p.has_value() && p.value()[0] != '-') ++p.i;
  return Next::kGoOn;
}

Next opt_target(Parser& p) {
  if (!p.has_value()) return Next::kUsage;
  ipv4_from_dotted(p.st.proxy_target, p.value());
  uint8_t b[4];
  ipv4_bytes(p.st.proxy_target, b);
  log_printf("setting proxy target to %d.%d.%d.%d\n", b[0], b[1], b[2], b[3]);
  ++p.i;
  return Next::kGoOn;
}

Next opt_web_port(Parser& p) {
  if (!p.has_value()) return Next::kUsage;
  p.st.web_port = port_value(p.value());
  log_printf("web port specified as %d\n", p.st.web_port);
  ++p.i;
  return Next::kGoOn;
}

Next opt_daemon(Parser& p) {
  p.st.daemon_mode = true;
  log_printf("Starting up as daemon\n");
  if (p.has_value() && p.value()[0] != '-') {
    text_copy(p.st.daemon_pid_file.data(), p.st.daemon_pid_file.size(), p.value());
    log_printf("PID file specifed as %s\n", p.st.daemon_pid_file.data());
    ++p.i;
  }
  return Next::kGoOn;
}

Next opt_account_client(Parser& p) {
  DaemonState& st = p.st;
  st.client_mode = true;
  st.console_off = true;
  st.uid_given = true;
  const int n = p.remaining();
  if (n != 7 && n != 9) return Next::kUsage;
  decode_base64_field(st.user_name, p.value(1));
  decode_base64_field(st.account_password, p.value(2));
  UID_Extract(st.peer_uid.data(), p.value(3));
  if (!read_proxy_port(st, p.value(4), true)) return Next::kUsage;
  st.encryption = static_cast<uint8_t>(decimal_value(p.value(5)));
  ipv4_from_dotted(st.bind_address, p.value(6));
  p.config.max_depth = port_value(p.value(7));
  if (n == 9) {
    set_lifetime(st, p.value(8));
    set_idle_limit(st, p.value(9));
  }
  return Next::kStop;
}

Next opt_hashed_client(Parser& p) {
  DaemonState& st = p.st;
  st.client_mode = true;
  st.console_off = true;
  st.uid_given = true;
  p.config.service_flags = kServiceFlagHashedSecret;
  if (p.remaining() != 10) return Next::kUsage;
  decode_base64_field(st.user_name, p.value(1));
  st.account_password.fill('\0');
  hex_to_bytes(p.value(2), reinterpret_cast<uint8_t*>(st.account_password.data()), 20);
  UID_Extract(st.peer_uid.data(), p.value(3));
  if (!read_proxy_port(st, p.value(4), false)) return Next::kUsage;
  st.encryption = static_cast<uint8_t>(decimal_value(p.value(5)));
  ipv4_from_dotted(st.bind_address, p.value(6));
  log_printf("restrict address = %s \n", p.value(7));
  ipv4_from_dotted(st.restrict_ip, p.value(7));
  p.config.max_depth = port_value(p.value(8));
  set_lifetime(st, p.value(9));
  set_idle_limit(st, p.value(10));
  p.config.local_port = st.proxy_local_port;
  return Next::kStop;
}

Next opt_login_test(Parser& p) {
  DaemonState& st = p.st;
  st.client_mode = true;
  st.console_off = true;
  st.uid_given = true;
  st.client_state = 2;
  if (p.remaining() != 5) return Next::kUsage;
  decode_base64_field(st.user_name, p.value(1));
  decode_base64_field(st.account_password, p.value(2));
  text_copy(st.server_name.data(), st.server_name.size(), p.value(3));
  read_server_port(st, p.value(4));
  set_lifetime(st, p.value(5));
  return Next::kStop;
}

Next opt_device_test(Parser& p) {
  DaemonState& st = p.st;
  st.console_off = true;
  st.uid_given = true;
  st.client_state = 2;
  p.config.application_type = 0;
  const int n = p.remaining();
  if (n != 4 && n != 5) return Next::kUsage;
  hex_to_bytes(p.value(1), st.uid.data(), kUidSize);
  text_copy(st.server_name.data(), st.server_name.size(), p.value(2));
  read_server_port(st, p.value(3));
  set_lifetime(st, p.value(4));
  st.verify_mode = n == 5;
  return Next::kStop;
}

Next opt_udp_log(Parser& p) {
  if (!p.has_value(2) || p.value(2)[0] == '-') return Next::kUsage;
  const int port = port_value(p.value(1));
  const char* id = p.value(2);
  log_printf("Logging to UDP port=%d id=%s\n", port, id);
  if (udp_log_open(port, id) != 0) {
    log_printf("Failed to setup UDP logging\n");
    p.exit_status = 0;
    return Next::kExit;
  }
  print_banner();
  p.i += 2;
  return Next::kGoOn;
}

struct Option {
  const char* name;
  int prefix;  // leading characters that must match; 0 = the whole argument
  Next (*handle)(Parser&);
};

// The order is part of the interface: the first match wins.
constexpr Option kOptions[] = {
    {"-unixpid", 5, opt_unixpid},
    {"-notecl", 7, opt_notecl},
    {"-note", 5, opt_note},
    {"-v", 2, opt_verify},
    {"-uid", 4, opt_uid},
    {"-side", 5, opt_side},
    {"-life", 5, opt_life},
    {"-sn", 3, opt_serial},
    {"-h", 2, opt_help},
    {"-n", 0, opt_diagnostics},
    {"-s", 2, opt_status_lines},
    {"-i", 2, opt_console_off},
    {"-e", 2, opt_pid_file},
    {"-y", 2, opt_server},
    {"-f", 2, opt_config_file},
    {"-u", 2, opt_web_auth},
    {"-a", 2, opt_auth},
    {"-x", 2, opt_ports},
    {"-t", 2, opt_target},
    {"-z", 2, opt_web_port},
    {"-d", 2, opt_daemon},
    {"-c", 2, opt_account_client},
    {"-g", 2, opt_login_test},
    {"-j", 2, opt_device_test},
    {"-p", 2, opt_hashed_client},
    {"-l", 2, opt_udp_log},
};

const Option* find_option(const char* arg) {
  for (const Option& option : kOptions) {
    const bool match = option.prefix == 0
                           ? std::strcmp(arg, option.name) == 0
                           : std::strncmp(arg, option.name, static_cast<size_t>(option.prefix)) == 0;
    if (match) return &option;
  }
  return nullptr;
}

}  // namespace

int parse_command_line(int argc, char** argv, ServiceConfig& config) {
  Parser p{argc, argv, 1, config, daemon_state(), 0};
  const char* program = argc > 0 ? argv[0] : "tavrinOstrad";
  for (; p.i < argc; ++p.i) {
    const Option* option = find_option(argv[p.i]);
    const Next next = option != nullptr ? option->handle(p) : Next::kUsage;
    switch (next) {
      case Next::kGoOn:
        break;
      case Next::kStop:
        return kParseContinue;
      case Next::kUsage:
        print_usage(program);
        return 0;
      case Next::kExit:
        return p.exit_status;
    }
  }
  return kParseContinue;
}
