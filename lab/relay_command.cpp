// tavrin-lab relay: a relay on its own machine (docs/relay.md), for the
// sessions of every serve that holds the same relay key.
//
// It reads the key from --key-file, which must already exist: a relay that
// made a key of its own would admit nobody, since no lab would mint under
// it. The file is held to the rules of the lab's other secrets
// (lab_secret_file.h: a regular file, not a link, mode 0600, this user's,
// 32 to 256 printable characters without blanks on its first line). Then
// it binds its UDP socket, prints "relay listening A.B.C.D:P" (with
// " metrics 127.0.0.1:N" when --metrics-port is given; port 0 of either:
// any free one, printed), runs the receive step until SIGTERM or SIGINT,
// wipes the key and exits 0. Failures print "tavrin-lab: <reason>" on
// standard error and exit 2.
//
// The metrics (GET /metrics, the Prometheus text format) are served on
// 127.0.0.1 only, through the lab's HTTP server with the admin side's
// checks of Host, Origin and Sec-Fetch-Site, so that a page in the
// operator's browser cannot read them by a name rebound to 127.0.0.1. They
// carry no secret, so no token is asked for.
#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <string>
#include <thread>

#include "commands.h"
#include "options.h"
#include "crypto/wipe.h"
#include "relay/relay_server.h"
#include "http/lab_admin_auth.h"
#include "http/lab_http.h"
#include "store/lab_secret_file.h"
#include "udp/lab_service.h"

const char kLabRelayUsage[] =
    "  relay --key-file FILE [--address IP] [--port N] [--max-sessions N]\n"
    "        [--session-rate BYTES] [--total-rate BYTES] [--idle SECONDS]\n"
    "        [--metrics-port N]\n"
    "      run a relay (UDP N, default 5961; 0: any free port) that forwards\n"
    "      the sessions of every serve holding the relay key in FILE (which\n"
    "      must exist, mode 0600, this user's); --max-sessions pairs at once\n"
    "      (default 1024), --session-rate and --total-rate bytes a second per\n"
    "      pair and in all (default 8388608 and 134217728), --idle seconds a\n"
    "      side may be silent (default 60); --metrics-port serves GET /metrics\n"
    "      on 127.0.0.1\n";

namespace {

volatile sig_atomic_t g_stop = 0;

void on_stop_signal(int) { g_stop = 1; }

// A decimal number from least to most; false on anything else.
bool parse_number(const char* text, unsigned long long least, unsigned long long most,
                  unsigned long long& value) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  errno = 0;
  char* end = nullptr;
  value = strtoull(text, &end, 10);
  return errno == 0 && *end == '\0' && value >= least && value <= most;
}

bool parse_ipv4(const char* text, uint32_t& ip) {
  const std::string with_port = std::string(text) + ":1";
  LabAddress address;
  if (!lab_address_parse(with_port.c_str(), address)) return false;
  ip = address.ip;
  return true;
}

// One numeric option: its text (nullptr: not given, value kept), its bounds
// and the reason when it is out of them.
bool read_number(const char* name, const char* text, unsigned long long least,
                 unsigned long long most, const char* unit, unsigned long long& value,
                 std::string& error) {
  if (text == nullptr) return true;
  if (parse_number(text, least, most, value)) return true;
  error = std::string(name) + " must be " + std::to_string(least) + " to " + std::to_string(most) +
          unit + ": " + text;
  return false;
}

// GET /metrics on 127.0.0.1, behind the admin side's checks of where a
// request comes from.
struct MetricsSide {
  explicit MetricsSide(const LabHttpLimits& limits) : http(limits, false) {}
  LabHttpServer http;
  std::thread thread;
  uint16_t port = 0;
};

bool start_metrics(MetricsSide& side, LabRelayServer& relay, uint16_t& port, std::string& error) {
  side.http.set_side_check([&side](const httplib::Request& request, httplib::Response& response) {
    const std::string host = request.get_header_value("Host");
    const std::string origin = request.get_header_value("Origin");
    const std::string site = request.get_header_value("Sec-Fetch-Site");
    const int status = lab_admin_check(LabAdminRequest{host, origin, site, {}}, side.port, {}, false);
    if (status == 0) return httplib::Server::HandlerResponse::Unhandled;
    response.status = status;
    response.set_content("{\"error\":\"forbidden\"}", "application/json");
    return httplib::Server::HandlerResponse::Handled;
  });
  side.http.add_routes(
      {{"GET", "/metrics", [&relay](const httplib::Request&, httplib::Response& response) {
          response.set_content(lab_relay_server_metrics(relay), "text/plain; version=0.0.4");
        }}});
  std::string reason;
  if (!lab_http_bind(side.http, "127.0.0.1", port, &reason)) {
    error = "cannot bind the metrics port 127.0.0.1:" + std::to_string(port) + ": " + reason +
            " (choose another with --metrics-port, or --metrics-port 0 for any free one)";
    return false;
  }
  side.port = port;
  lab_http_run(side.http, side.thread);
  return true;
}

void stop_metrics(MetricsSide& side) {
  side.http.stop();
  if (side.thread.joinable()) side.thread.join();
}

}  // namespace

int lab_relay_main(int argc, char** argv) {
  const char* key_path = nullptr;
  const char* address_text = nullptr;
  const char* port_text = nullptr;
  const char* max_text = nullptr;
  const char* session_rate_text = nullptr;
  const char* total_rate_text = nullptr;
  const char* idle_text = nullptr;
  const char* metrics_text = nullptr;
  const LabOption options[] = {
      {"--key-file", &key_path},         {"--address", &address_text},
      {"--port", &port_text},            {"--max-sessions", &max_text},
      {"--session-rate", &session_rate_text}, {"--total-rate", &total_rate_text},
      {"--idle", &idle_text},            {"--metrics-port", &metrics_text},
  };
  std::string error;
  if (!lab_read_options(argc, argv, options, std::size(options), error)) return lab_fail(error);
  if (key_path == nullptr) return lab_fail("--key-file is required");

  uint32_t ip = 0;
  if (address_text != nullptr && !parse_ipv4(address_text, ip)) {
    return lab_fail(std::string("--address is not an IPv4 address: ") + address_text);
  }
  unsigned long long port = kLabRelayPort;
  unsigned long long max_pairs = kLabRelayPairsMax;
  unsigned long long session_rate = kLabRelayPairRate;
  unsigned long long total_rate = kLabRelayTotalRate;
  unsigned long long idle = kLabRelayIdleSeconds;
  unsigned long long metrics_port = 0;
  if (!read_number("--port", port_text, 0, 65535, "", port, error) ||
      !read_number("--max-sessions", max_text, 1, kLabRelayPairsLimit, "", max_pairs, error) ||
      !read_number("--session-rate", session_rate_text, kLabRelayRateLeast, kLabRelayRateLimit,
                   " bytes a second", session_rate, error) ||
      !read_number("--total-rate", total_rate_text, kLabRelayRateLeast, kLabRelayRateLimit,
                   " bytes a second", total_rate, error) ||
      !read_number("--idle", idle_text, 1, kLabRelayIdleLimit, " seconds", idle, error) ||
      !read_number("--metrics-port", metrics_text, 0, 65535, "", metrics_port, error)) {
    return lab_fail(error);
  }

  LabRelayConfig config;
  // The key must be there already: one made here would be no lab's.
  if (!lab_secret_file_load(key_path, "relay key", false, config.key, error)) return lab_fail(error);
  config.max_pairs = static_cast<size_t>(max_pairs);
  config.pair_rate = session_rate;
  config.total_rate = total_rate;
  config.idle_seconds = static_cast<uint32_t>(idle);

  static LabRelayServer server;  // outlives the metrics thread whatever the exit path
  const bool opened = lab_relay_server_open(server, ip, static_cast<uint16_t>(port), config, error);
  crypto_wipe(config.key.data(), config.key.size());
  if (!opened) return lab_fail(error);

  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGINT, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);

  LabHttpLimits limits;
  limits.source_share = kLabHttpAdminSourceShare;
  static MetricsSide metrics(limits);  // like the server, outlives its thread
  std::string metrics_note;
  if (metrics_text != nullptr) {
    uint16_t bound_port = static_cast<uint16_t>(metrics_port);
    if (!start_metrics(metrics, server, bound_port, error)) {
      lab_relay_server_close(server);
      return lab_fail(error);
    }
    metrics_note = " metrics 127.0.0.1:" + std::to_string(bound_port);
  }
  lab_log_line("relay listening %s%s\n", lab_address_text(server.bound).c_str(), metrics_note.c_str());

  while (g_stop == 0) lab_relay_server_step(server, kLabRelayStepWaitMs);

  if (metrics_text != nullptr) stop_metrics(metrics);
  lab_relay_server_close(server);
  return 0;
}
