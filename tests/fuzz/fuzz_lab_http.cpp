// Fuzz target for the lab's HTTP sides: the admin check and routes
// (lab_admin.h), the web API and plain UID routes (lab_web.h) and the
// notification routes (lab_notify.h), called directly through their route
// tables with a request built here, as the HTTP library would hand it over
// (no server, no sockets, no threads). The same request goes to the admin
// side (its check first, then its routes) and to the web side.
//
// The input is a request in text:
//   METHOD TARGET [VERSION]\n
//   Name: value\n        (any number of header lines)
//   \n
//   body
// Lines may end in "\r\n". The target is split at the first "?" into the
// path (URL-decoded) and the query (into params), and the path picks the
// route by the table's pattern, first match wins, as the library does; a
// request line with a NUL, a target past the library's limit or an input
// past what the lab reads of one connection is refused before any handler,
// as it would be there (a "%00" in the path does get through, decoded).
// Before a route runs, each side's body rules (lab_http.h) judge the
// request by its headers, as the server does before reading a body; a
// request without Content-Length or Transfer-Encoding gets the length of
// the body it brings, as a client would send it, and a body is cut to its
// declared length. A route must never see a body past its cap.
//
// Every input starts from the same small lab: a registry with a device
// logged in (so that admin sends reach it), a device without a secret, a
// project of the web API with one outstanding token known here, and a
// notification code known here for the first device, so that a good
// signature and a good hash can be written into the seeds. The admin side
// listens at 127.0.0.1:8089 with a token known here. The lab's parsers of
// request values (the edit bodies' JSON reader among them) are fed the raw
// parts of the input directly too. An admin send to a UID or with a secret
// that holds a NUL must not succeed, nor an edit (PUT, DELETE) of a key
// that holds one; the lab has no store here, so edits change its registry
// in memory, and each input starts again from the same one. With
// FUZZ_LAB_SHOW set, each side's answer and the lab's log lines go to
// standard error (to see what a seed reaches).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "http/lab_admin.h"
#include "http/lab_admin_auth.h"
#include "http/lab_admin_edits.h"
#include "http/lab_http.h"
#include "http/lab_notify.h"
#include "udp/lab_server.h"
#include "http/lab_web.h"

namespace {

constexpr uint16_t kAdminPort = 8089;
constexpr char kAdminToken[] = "fuzz-admin-token-0123456789abcdef";
constexpr size_t kUriMax = 8192;  // the library refuses longer request lines (414)

constexpr LabUid kDevice{0x00, 0x00, 0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
constexpr LabUid kBareDevice{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0D};
constexpr char kProject[] = "fuzzproject";
constexpr char kProjectSecret[] = "project secret";
constexpr char kWebToken[] = "00112233445566778899AABBCCDDEEFF";
constexpr char kNoteCode[] = "0123456789ABCDEF";

// A route as the library keeps it: the pattern compiled once.
struct Compiled {
  std::string method;
  std::regex pattern;
  const httplib::Server::Handler* handler;
};

bool g_show = false;  // FUZZ_LAB_SHOW set: answers and log lines go to standard error
LabServer g_server;
LabService g_template;
LabWebTokens g_tokens;
LabNoteCodes g_codes;
LabHttpRoutes g_admin_table;
LabHttpRoutes g_web_table;
std::vector<Compiled> g_admin_routes;
std::vector<Compiled> g_web_routes;
LabHttpBodyRules g_admin_bodies;
LabHttpBodyRules g_web_bodies;

void compile(const LabHttpRoutes& table, std::vector<Compiled>& routes) {
  for (const LabHttpRoute& route : table) {
    routes.push_back(Compiled{route.method, std::regex(route.pattern), &route.handler});
  }
}

void build_template() {
  LabService& service = g_template;
  LabDevice device;
  device.uid = kDevice;
  device.has_secret = true;
  device.secret.fill(0x42);
  service.registry.devices.push_back(device);
  LabDevice bare;
  bare.uid = kBareDevice;
  service.registry.devices.push_back(bare);
  service.registry.projects.push_back(LabProject{kProject, kProjectSecret, 2});
  LabSession session;
  session.uid = kDevice;
  session.block.fill(0x17);
  session.address = LabAddress{0x7F000011u, 40001};
  session.reached = LabReached{LabSocket::first, 0x7F000001u};
  session.online = true;
  service.sessions.push_back(session);
}

// Resets everything a request may change.
void fresh_lab() {
  *LabServiceGuard(g_server) = g_template;
  g_tokens.list.clear();
  g_tokens.list.push_back(LabWebToken{kWebToken, kProject, now_seconds()});
  g_codes.by_uid.clear();
  g_codes.by_uid[kDevice] = LabNoteCode{kNoteCode, now_seconds()};
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

std::string_view next_line(std::string_view& text) {
  const size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// false when the library would refuse the request before routing it.
bool read_request(std::string_view text, httplib::Request& request) {
  const std::string_view first = next_line(text);
  const size_t space = first.find(' ');
  if (space == std::string_view::npos || holds_nul(first)) return false;  // 400 there
  request.method = std::string(first.substr(0, space));
  std::string_view rest = first.substr(space + 1);
  const size_t version = rest.find(' ');
  request.version = version == std::string_view::npos ? "HTTP/1.1" : std::string(rest.substr(version + 1));
  request.target = std::string(rest.substr(0, version));
  if (request.target.size() > kUriMax) return false;
  const size_t question = request.target.find('?');
  request.path = httplib::detail::decode_url(request.target.substr(0, question), false);
  if (question != std::string::npos && question + 1 < request.target.size()) {
    httplib::detail::parse_query_text(request.target.substr(question + 1), request.params);
  }
  for (;;) {
    if (text.empty()) break;
    const std::string_view line = next_line(text);
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    request.headers.emplace(std::string(line.substr(0, colon)),
                            std::string(trimmed(line.substr(colon + 1))));
  }
  request.body = std::string(text);
  if (!request.has_header("Content-Length") && !request.has_header("Transfer-Encoding") &&
      !request.body.empty()) {
    request.headers.emplace("Content-Length", std::to_string(request.body.size()));
  }
  return true;
}

// The server's check of the body before it reads one: 0 and the body as it
// would be read, else the refusal. A route never sees more than its cap.
int judge_body(const LabHttpBodyRules& rules, httplib::Request& request) {
  const int verdict = rules.check(request);
  if (verdict != 0) return verdict;
  const std::string length = request.get_header_value("Content-Length");
  const size_t declared = length.empty() ? 0 : std::stoul(length);  // digits only, checked
  if (declared > request.body.size()) return 408;  // the server would wait for the rest
  request.body.resize(declared);
  if (request.body.size() > rules.body_max(request.method, request.path)) abort();
  return 0;
}

// The library's routing: HEAD as GET, the first pattern that matches the
// whole path wins, 404 when none does.
void route(const std::vector<Compiled>& routes, httplib::Request& request, httplib::Response& response) {
  const std::string method = request.method == "HEAD" ? "GET" : request.method;
  for (const Compiled& compiled : routes) {
    if (compiled.method != method) continue;
    if (std::regex_match(request.path, request.matches, compiled.pattern)) {
      (*compiled.handler)(request, response);
      return;
    }
  }
  response.status = 404;
}

// A copy of text in a buffer of exactly its size, so that a read past it
// is caught.
struct Exact {
  explicit Exact(std::string_view text) : bytes(text.begin(), text.end()) {}
  std::string_view view() const { return {bytes.data(), bytes.size()}; }
  std::vector<char> bytes;
};

// The lab's own readers of request values, straight on the input's parts.
void read_values(const httplib::Request& request) {
  const Exact target(request.target);
  const Exact body(request.body);
  static const char* const kNames[] = {"uid", "transaction_code", "rc4", "transaction_hash", "func", ""};
  for (const char* name : kNames) {
    std::string value;
    if (lab_note_param(target.view(), name, value)) (void)lab_note_url_decode(Exact(value).view());
  }
  (void)lab_note_url_decode(target.view());
  LabNoteFields fields;
  lab_note_read_sealed(body.view(), fields);
  std::string decoded;
  (void)lab_note_base64(body.view(), decoded);
  (void)lab_note_base64(Exact(fields.transaction_hash).view(), decoded);
  const Exact host(request.get_header_value("Host"));
  const Exact origin(request.get_header_value("Origin"));
  const Exact site(request.get_header_value("Sec-Fetch-Site"));
  const Exact authorization(request.get_header_value("Authorization"));
  for (bool need_token : {true, false}) {
    (void)lab_admin_check(LabAdminRequest{host.view(), origin.view(), site.view(), authorization.view()},
                          kAdminPort, kAdminToken, need_token);
  }
  // The C-string readers see the body up to its first NUL, as they would.
  LabUid uid;
  LabAddress address;
  LabHash hash;
  (void)lab_uid_parse(request.body.c_str(), uid);
  (void)lab_address_parse(request.body.c_str(), address);
  (void)lab_hex_parse(request.body.c_str(), hash);
  // The edit bodies, in a buffer of their exact size.
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(body.bytes.data()),
                                       body.bytes.size());
  std::vector<LabAdminJsonMember> members;
  std::string error;
  (void)lab_admin_json_object(bytes, members, error);
  LabAdminDeviceEdit device;
  (void)lab_admin_device_edit_parse(bytes, device, error);
  LabAdminAccountEdit account;
  (void)lab_admin_account_edit_parse(bytes, account, error);
  LabAdminProjectEdit project;
  (void)lab_admin_project_edit_parse(bytes, project, error);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  clock_fake_start(1700000000ull * 1000000ull);
  g_show = getenv("FUZZ_LAB_SHOW") != nullptr;
  build_template();
  g_admin_table = lab_admin_route_table(g_server);
  g_web_table = lab_web_route_table(g_server, g_tokens);
  for (LabHttpRoute& notify : lab_notify_route_table(g_server, g_codes)) g_web_table.push_back(std::move(notify));
  compile(g_admin_table, g_admin_routes);
  compile(g_web_table, g_web_routes);
  g_admin_bodies.add(g_admin_table);
  g_web_bodies.add(g_web_table);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LogCapture quiet;
  if (size > kLabHttpReadMax) return 0;  // the lab reads no more of one connection
  const std::string text(reinterpret_cast<const char*>(data), size);
  httplib::Request request;
  const bool routed = read_request(text, request);
  read_values(request);
  if (!routed) return 0;

  fresh_lab();
  {
    httplib::Request admin_request = request;
    httplib::Response response;
    if (lab_admin_pre_route(admin_request, response, kAdminPort, kAdminToken) ==
        httplib::Server::HandlerResponse::Unhandled) {
      const int refused = judge_body(g_admin_bodies, admin_request);
      if (refused != 0) {
        response.status = refused;
      } else {
        route(g_admin_routes, admin_request, response);
      }
    }
    if (g_show) fprintf(stderr, "admin %d %s\n", response.status, response.body.substr(0, 100).c_str());
    // A UID or a secret with a NUL in it names nothing: no send may come of it.
    const bool secret = admin_request.path.ends_with("/secret");
    if (admin_request.method == "POST" && response.status == 200 &&
        (holds_nul(admin_request.path) || (secret && holds_nul(admin_request.body)))) {
      abort();
    }
    const bool edit = admin_request.method == "PUT" || admin_request.method == "DELETE";
    if (edit && (response.status == 200 || response.status == 201) &&
        holds_nul(admin_request.path)) {
      abort();
    }
  }
  {
    httplib::Request web_request = request;
    httplib::Response response;
    const int refused = judge_body(g_web_bodies, web_request);
    if (refused != 0) {
      response.status = refused;
    } else {
      route(g_web_routes, web_request, response);
    }
    if (g_show) fprintf(stderr, "web %d %s\n%s", response.status, response.body.c_str(), quiet.out.c_str());
  }
  return 0;
}
