// The lab's web side on cpp-httplib: web API, plain UID service and the
// notification routes. See lab_web.h for the routes and their answers.
//
// Tokens live only in memory, on the LabWeb, and are forgotten on first use
// whatever its outcome, when they grow old, and (oldest first) when too many
// are outstanding. A UID handed out is saved with the project's new count
// in one registry write. Path parts shown in log lines are cut and stripped
// of control characters, since they come from the network.
#include "http/lab_web.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <deque>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "crypto/hmac.h"
#include "crypto/wipe.h"
#include "http/lab_http.h"
#include "http/lab_notify.h"

namespace {

constexpr size_t kShownMax = 128;          // characters of outside text in a log line
constexpr size_t kSignatureChars = 40;
constexpr const char* kJson = "application/json";

std::string shown(const std::string& text) {
  std::string out = text.substr(0, kShownMax);
  for (char& c : out) {
    if (c < ' ' || c > '~') c = '?';
  }
  return out;
}

std::string dotted(uint32_t ip) {
  char text[16];
  snprintf(text, sizeof text, "%u.%u.%u.%u", (ip >> 24) & 0xFF, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF,
           ip & 0xFF);
  return text;
}

std::string signature_of(const std::string& secret, const std::string& token) {
  HmacSha1Context ctx;
  hmac_sha1_start(ctx, reinterpret_cast<const uint8_t*>(secret.data()), secret.size());
  hmac_sha1_data(ctx, reinterpret_cast<const uint8_t*>(token.data()), token.size());
  LabHash tag;
  hmac_sha1_end(tag.data(), ctx);
  std::string hex = lab_hex(tag);
  crypto_wipe(tag.data(), tag.size());
  return hex;
}

// A random UID 80:00:00:xx:xx:xx:xx:xx that the registry does not hold yet.
// false when none was found.
bool fresh_uid(LabRegistry& registry, LabUid& uid) {
  for (int i = 0; i < kLabWebUidTries; ++i) {
    uid = LabUid{0x80, 0x00, 0x00};
    lab_random_bytes(std::span<uint8_t>(uid.data() + 3, uid.size() - 3));
    if (lab_registry_device(registry, uid) == nullptr) return true;
  }
  return false;
}

void json(httplib::Response& response, int status, const std::string& name, const std::string& value) {
  response.status = status;
  response.set_content("{\"" + name + "\":\"" + value + "\"}", kJson);
}

}  // namespace

struct LabWeb {
  explicit LabWeb(const LabHttpLimits& limits) : http(limits, true) {}
  LabHttpServer http;  // requests rate-limited per source
  std::thread thread;
  LabWebTokens tokens;  // under the server's mutex
  LabNoteCodes codes;   // the notification routes' codes, likewise
};

namespace {

void drop_old_tokens(LabWebTokens& tokens, uint32_t now) {
  while (!tokens.list.empty() && now - tokens.list.front().created > kLabWebTokenSeconds) {
    tokens.list.pop_front();
  }
}

void handle_token(LabWebTokens& tokens, LabServer& server, const std::string& project_id,
                  httplib::Response& response) {
  LabServiceGuard guard(server);
  if (lab_registry_project(guard->registry, project_id) == nullptr) {
    lab_log_line("lab web refused project %s: unknown project\n", shown(project_id).c_str());
    json(response, 404, "reason", "unknown project");
    return;
  }
  uint8_t raw[16];
  lab_random_bytes(raw);
  LabWebToken token;
  token.text = lab_hex(raw);
  token.project = project_id;
  token.created = now_seconds();
  drop_old_tokens(tokens, token.created);
  if (tokens.list.size() >= kLabWebTokensMax) tokens.list.pop_front();
  tokens.list.push_back(token);
  lab_log_line("lab web token for project %s\n", project_id.c_str());
  json(response, 200, "token", token.text);
}

void handle_auth(LabWebTokens& tokens, LabServer& server, const std::string& token_text,
                 const std::string& signature, httplib::Response& response) {
  LabServiceGuard guard(server);
  drop_old_tokens(tokens, now_seconds());
  // Every outstanding token is compared, each in constant time, so the
  // answer's timing tells nothing about how much of a guess was right.
  std::string project_id;
  bool known = false;
  auto match = tokens.list.end();
  for (auto it = tokens.list.begin(); it != tokens.list.end(); ++it) {
    if (lab_same_text(it->text, token_text) && !known) {
      match = it;
      known = true;
    }
  }
  if (known) {
    project_id = match->project;
    tokens.list.erase(match);  // single use, whatever comes of it
  }
  LabRegistry& registry = guard->registry;
  LabProject* project = known ? lab_registry_project(registry, project_id) : nullptr;
  if (project == nullptr) {
    lab_log_line("lab web refused project -: unknown token\n");
    json(response, 403, "error", "unknown token");
    return;
  }
  std::string expected = signature_of(project->secret, token_text);
  const bool good = signature.size() == kSignatureChars && lab_same_text(expected, signature);
  crypto_wipe(expected.data(), expected.size());
  if (!good) {
    lab_log_line("lab web refused project %s: bad signature\n", project_id.c_str());
    json(response, 403, "error", "bad signature");
    return;
  }
  if (project->uids_left == 0) {
    lab_log_line("lab web refused project %s: no UIDs left\n", project_id.c_str());
    json(response, 400, "reason", "no UIDs left");
    return;
  }
  LabUid uid;
  if (!fresh_uid(registry, uid)) {
    json(response, 500, "error", "no free UID");
    return;
  }
  // The project paid for this one: it is no provisional record. It is
  // stored before it is handed out: a UID the registry could not keep
  // would be refused at the device's first login.
  LabDevice device;
  device.uid = uid;
  device.created = static_cast<int64_t>(time(nullptr));
  LabProject charged = *project;
  charged.uids_left -= 1;
  if (guard->config.store != nullptr && !guard->config.store->put_uid_grant(device, charged)) {
    lab_log_line("lab web refused project %s: the UID could not be stored\n", project_id.c_str());
    json(response, 500, "error", "not stored");
    return;
  }
  project->uids_left = charged.uids_left;
  registry.devices.push_back(device);
  const std::string uid_text = lab_uid_text(uid);
  lab_log_line("lab web uid %s for project %s\n", uid_text.c_str(), project_id.c_str());
  json(response, 200, "deviceaddress", uid_text);
}

void handle_plain(LabServer& server, const httplib::Request& request, httplib::Response& response) {
  if (request.get_param_value("func") != "getuid") {
    response.status = 404;
    return;
  }
  LabServiceGuard guard(server);
  if (guard->config.enroll != LabEnrollPolicy::any) {
    // A UID from here would be a record anyone can make, which --enroll
    // known|none exists to prevent.
    lab_log_line("lab web plain uid refused: the lab enrolls only known devices\n");
    response.status = 403;
    return;
  }
  LabUid uid;
  in_addr source{};
  const uint32_t source_ip =
      inet_pton(AF_INET, request.remote_addr.c_str(), &source) == 1 ? ntohl(source.s_addr) : 0;
  if (!lab_service_may_add_device(*guard, now_seconds(), source_ip)) {
    guard->counters.new_devices_refused += 1;
    lab_log_line("lab web plain uid refused: too many new devices\n");
    response.status = 503;
    response.set_header("Retry-After", "10");
    return;
  }
  if (!fresh_uid(guard->registry, uid)) {
    response.status = 500;
    return;
  }
  lab_service_add_provisional(*guard, uid);
  const std::string uid_text = lab_uid_text(uid);
  lab_log_line("lab web plain uid %s\n", uid_text.c_str());
  response.status = 200;
  response.set_content(uid_text, "text/plain");
}

}  // namespace

LabHttpRoutes lab_web_route_table(LabServer& server, LabWebTokens& tokens) {
  return {
      {"GET", R"((?:/[^/]+)?/api/device/address/get/request/token/([^/]+)/get)",
       [&tokens, &server](const httplib::Request& request, httplib::Response& response) {
         handle_token(tokens, server, request.matches[1].str(), response);
       }},
      {"GET", R"((?:/[^/]+)?/api/device/address/getbyauth/([^/]+)/([^/]+))",
       [&tokens, &server](const httplib::Request& request, httplib::Response& response) {
         handle_auth(tokens, server, request.matches[1].str(), request.matches[2].str(), response);
       }},
      {"GET", "/dws/MyDovriHandler.ashx",
       [&server](const httplib::Request& request, httplib::Response& response) {
         handle_plain(server, request, response);
       }},
  };
}

void lab_web_stop(LabWeb* web) {
  if (web == nullptr) return;
  web->http.stop();
  if (web->thread.joinable()) web->thread.join();
  delete web;
}

std::unique_ptr<LabWeb, void (*)(LabWeb*)> lab_web_start(LabServer& server, uint32_t ip,
                                                         uint16_t& port, std::string& error,
                                                         const LabHttpLimits& limits) {
  std::unique_ptr<LabWeb, void (*)(LabWeb*)> web(new LabWeb(limits), lab_web_stop);
  LabWeb* raw = web.get();
  LabHttpServer& http = raw->http;
  http.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // Accepted connections inherit the cork: a reply goes out whole when
    // the server shuts the connection's sending side or the cork's ceiling
    // passes (the stream also keeps it back until the request is done).
    setsockopt(sock, IPPROTO_TCP, TCP_CORK, &yes, sizeof yes);
  });
  // The devices' side answers as the devices know it: an error that has no
  // body (the plain UID service's, whose whole body a device takes for its
  // UID) keeps none.
  http.set_error_bodies(false);
  http.add_routes(lab_web_route_table(server, raw->tokens));
  http.add_routes(lab_notify_route_table(server, raw->codes));

  const std::string host = dotted(ip);
  std::string reason;
  if (!lab_http_bind(http, host, port, &reason)) {
    error = "cannot bind the web port " + host + ":" + std::to_string(port) + ": " + reason +
            " (choose another with --web-port, or --web-port 0 for none)";
    return {nullptr, lab_web_stop};
  }
  lab_http_run(http, raw->thread);
  return web;
}
