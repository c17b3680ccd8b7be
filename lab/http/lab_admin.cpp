// Admin HTTP server of tavrin-lab serve on cpp-httplib. See lab_admin.h.
// Each route says how much body it takes; the server refuses a body past
// that before reading it (lab_http.h), after the check of Host, Origin and
// token, so a request without the token never has its body read.
#include "http/lab_admin.h"

#include <httplib.h>

#include <thread>

#include "base/clock.h"

#include "crypto/wipe.h"
#include "http/lab_admin_auth.h"
#include "http/lab_admin_edits.h"
#include "http/lab_admin_page.h"
#include "http/lab_http.h"

namespace {

constexpr time_t kAdminIoSeconds = 5;   // each read and each write of a request

constexpr const char* kBadUid =
    "bad UID: the path names a device as eight hex bytes joined by colons "
    "(00:11:22:33:44:55:66:77)";
constexpr const char* kBadPermission =
    "bad request: give a device UID in the path and exactly one of ?account=NAME "
    "or ?requester=UID";

constexpr const char* kBadAccount =
    "bad account name: the path names an account of 1 to 125 printable characters "
    "without spaces";
constexpr const char* kBadProject =
    "bad project ID: the path names a project of 1 to 127 printable characters "
    "without spaces or /?#%";

void error_answer(httplib::Response& response, int status, const std::string& message) {
  response.status = status;
  response.set_content(lab_http_error_json(message), "application/json");
}

// What each kind of record is called in the answers, and what a PUT of it
// that finds one there already would keep with "replace".
struct RecordKind {
  const char* name;       // "device", "account", "project"
  const char* body_form;  // the body a PUT takes
  const char* kept;       // what replace keeps, for the 409
};
constexpr RecordKind kDevice{
    "device", R"({"secret": "<40 hex digits>"?, "replace": true|false?, "unenroll": true|false?})",
    "its enrolled secret is kept unless \"secret\" is given"};
constexpr RecordKind kAccount{
    "account", R"({"password": "<text>", "salt": "<32 hex digits>"?, "replace": true|false?})",
    "that sets the new password"};
constexpr RecordKind kProject{
    "project", R"({"secret": "<text>"?, "uids": <count>, "replace": true|false?})",
    "its secret is kept unless \"secret\" is given"};

// The answer of a PUT: 201 added, 200 replaced, 409 there already, 404 a
// project to keep the secret of that is not there, 500 not stored.
void put_answer(httplib::Response& response, LabEditResult result, const RecordKind& kind,
                const std::string& key) {
  const std::string record = std::string(kind.name) + " " + key;
  switch (result) {
    case LabEditResult::added:
      response.status = 201;
      response.set_content("{\"added\":true}", "application/json");
      return;
    case LabEditResult::replaced:
      response.status = 200;
      response.set_content("{\"replaced\":true}", "application/json");
      return;
    case LabEditResult::exists:
      error_answer(response, 409,
                   record + " is in the registry already: send \"replace\": true to change it (" +
                       kind.kept + ")");
      return;
    case LabEditResult::absent:
      error_answer(response, 404,
                   record + " is not in the registry: a new one needs \"secret\"");
      return;
    case LabEditResult::failed:
      break;
  }
  error_answer(response, 500, "the registry could not store it");
}

// The answer of a DELETE: 200 removed, 404 none there, 500 not stored.
void delete_answer(httplib::Response& response, LabEditResult result, const RecordKind& kind) {
  if (result == LabEditResult::added || result == LabEditResult::replaced) {
    response.status = 200;
    response.set_content("{\"removed\":true}", "application/json");
  } else if (result == LabEditResult::absent || result == LabEditResult::exists) {
    error_answer(response, 404, std::string("no such ") + kind.name);
  } else {
    error_answer(response, 500, "the registry could not store it");
  }
}

void bad_body(httplib::Response& response, const RecordKind& kind, const std::string& error) {
  error_answer(response, 400, "bad body: " + error + "; send " + kind.body_form);
}

std::span<const uint8_t> bytes_of(const std::string& body) {
  return {reinterpret_cast<const uint8_t*>(body.data()), body.size()};
}

// A device PUT with no body at all (or an empty one) is a plain add.
std::span<const uint8_t> device_body(const std::string& body) {
  static constexpr uint8_t kEmptyObject[] = {'{', '}'};
  return body.empty() ? std::span<const uint8_t>(kEmptyObject) : bytes_of(body);
}

// The key a record route's path names (the library has decoded it).
std::string path_key(const httplib::Request& request) {
  return request.matches.size() < 2 ? std::string() : request.matches[1].str();
}

// The answer of a sender: what a 400 means depends on what was sent.
void answer(httplib::Response& response, int status, LabSendKind kind) {
  if (status == 200) {
    response.status = status;
    response.set_content("{\"sent\":true}", "application/json");
  } else if (status == 404) {
    error_answer(response, status, "unknown or offline device: it must be logged in now");
  } else if (status == 400 && kind == LabSendKind::command) {
    error_answer(response, status, "bad command: the body is the command text, 1 to 255 bytes");
  } else if (status == 400 && kind == LabSendKind::secret) {
    error_answer(response, status,
                 "bad secret: the body is 40 hex digits, or empty for a random one");
  } else {
    error_answer(response, status, lab_http_error_text(status));
  }
}

// The edits of the registry: PUT and DELETE of a device, an account or a
// project, and the listings of accounts and projects (lab_admin_edits.h).
// Each checks the key its path names before it reads the body.
using HttpRequest = httplib::Request;
using HttpResponse = httplib::Response;

void list_accounts(LabServer& server, const HttpRequest&, HttpResponse& response) {
  response.set_content(lab_admin_accounts_json(server), "application/json");
}

void list_projects(LabServer& server, const HttpRequest&, HttpResponse& response) {
  response.set_content(lab_admin_projects_json(server), "application/json");
}

void put_device(LabServer& server, const HttpRequest& request, HttpResponse& response) {
  LabAdminDeviceEdit edit;
  if (!lab_uid_parse(path_key(request), edit.device.uid)) {
    error_answer(response, 400, kBadUid);
    return;
  }
  std::string error;
  if (!lab_admin_device_edit_parse(device_body(request.body), edit, error)) {
    bad_body(response, kDevice, error);
  } else {
    put_answer(response, lab_admin_put_device(server, edit), kDevice,
               lab_uid_text(edit.device.uid));
  }
  crypto_wipe(edit.device.secret.data(), edit.device.secret.size());
}

void delete_device(LabServer& server, const HttpRequest& request, HttpResponse& response) {
  LabUid uid;
  if (!lab_uid_parse(path_key(request), uid)) {
    error_answer(response, 400, kBadUid);
    return;
  }
  delete_answer(response, lab_admin_delete_device(server, uid), kDevice);
}

void put_account(LabServer& server, const HttpRequest& request, HttpResponse& response) {
  LabAdminAccountEdit edit;
  edit.account.name = path_key(request);
  if (!lab_account_name_valid(edit.account.name)) {
    error_answer(response, 400, kBadAccount);
    return;
  }
  std::string error;
  if (!lab_admin_account_edit_parse(bytes_of(request.body), edit, error)) {
    bad_body(response, kAccount, error);
  } else {
    put_answer(response, lab_admin_put_account(server, edit), kAccount, edit.account.name);
  }
  crypto_wipe(edit.account.ready_hash.data(), edit.account.ready_hash.size());
}

void delete_account(LabServer& server, const HttpRequest& request, HttpResponse& response) {
  const std::string name = path_key(request);
  if (!lab_account_name_valid(name)) {
    error_answer(response, 400, kBadAccount);
    return;
  }
  delete_answer(response, lab_admin_delete_account(server, name), kAccount);
}

void put_project(LabServer& server, const HttpRequest& request, HttpResponse& response) {
  LabAdminProjectEdit edit;
  edit.project.id = path_key(request);
  if (!lab_project_id_valid(edit.project.id)) {
    error_answer(response, 400, kBadProject);
    return;
  }
  std::string error;
  if (!lab_admin_project_edit_parse(bytes_of(request.body), edit, error)) {
    bad_body(response, kProject, error);
  } else {
    put_answer(response, lab_admin_put_project(server, edit), kProject, edit.project.id);
  }
  crypto_wipe(edit.project.secret.data(), edit.project.secret.size());
}

void delete_project(LabServer& server, const HttpRequest& request, HttpResponse& response) {
  const std::string id = path_key(request);
  if (!lab_project_id_valid(id)) {
    error_answer(response, 400, kBadProject);
    return;
  }
  delete_answer(response, lab_admin_delete_project(server, id), kProject);
}

void add_edit_routes(LabServer& server, LabHttpRoutes& routes) {
  struct EditRoute {
    const char* method;
    const char* pattern;
    void (*handle)(LabServer&, const HttpRequest&, HttpResponse&);
    size_t body_max;
    bool body_optional;
  };
  // An account's name may hold a "/" (sent as %2F): the rest of the path
  // is the name. A device's PUT may come without a body (a plain add).
  static constexpr EditRoute kEditRoutes[] = {
      {"GET", "/accounts", list_accounts, 0, false},
      {"GET", "/projects", list_projects, 0, false},
      {"PUT", R"(/devices/([^/]+))", put_device, kLabAdminEditBodyMax, true},
      {"DELETE", R"(/devices/([^/]+))", delete_device, 0, false},
      {"PUT", R"(/accounts/(.+))", put_account, kLabAdminEditBodyMax, false},
      {"DELETE", R"(/accounts/(.+))", delete_account, 0, false},
      {"PUT", R"(/projects/([^/]+))", put_project, kLabAdminEditBodyMax, false},
      {"DELETE", R"(/projects/([^/]+))", delete_project, 0, false},
  };
  for (const EditRoute& route : kEditRoutes) {
    const auto handler = [&server, handle = route.handle](const HttpRequest& request,
                                                          HttpResponse& response) {
      handle(server, request, response);
    };
    routes.push_back({route.method, route.pattern, handler, route.body_max, route.body_optional});
  }
}

}  // namespace

struct LabAdmin {
  explicit LabAdmin(const LabHttpLimits& limits) : http(limits, false) {}
  LabHttpServer http;  // no rate limit: the operator alone, on loopback
  std::thread thread;
  std::string token;
  uint16_t port = 0;  // the bound port, which Host and Origin must name
};

void lab_admin_stop(LabAdmin* admin) {
  if (admin == nullptr) return;
  admin->http.stop();
  if (admin->thread.joinable()) admin->thread.join();
  delete admin;
}

httplib::Server::HandlerResponse lab_admin_pre_route(const httplib::Request& request,
                                                     httplib::Response& response, uint16_t port,
                                                     const std::string& token) {
  const bool page = request.method == "GET" && lab_admin_page_path(request.path);
  const std::string host = request.get_header_value("Host");
  const std::string origin = request.get_header_value("Origin");
  const std::string site = request.get_header_value("Sec-Fetch-Site");
  const std::string authorization = request.get_header_value("Authorization");
  const int status =
      lab_admin_check(LabAdminRequest{host, origin, site, authorization}, port, token, !page);
  if (status == 0) return httplib::Server::HandlerResponse::Unhandled;
  response.status = status;
  if (status == 401) {
    response.set_header("WWW-Authenticate", "Bearer realm=\"tavrin-lab admin\"");
    response.set_content(
        lab_http_error_json("unauthorized: send the admin token (the file of serve "
                            "--admin-token-file) as Authorization: Bearer TOKEN"),
        "application/json");
  } else {
    response.set_content(
        lab_http_error_json("forbidden: Host must name the admin address, and the "
                            "request may not come from another site"),
        "application/json");
  }
  return httplib::Server::HandlerResponse::Handled;
}

LabHttpRoutes lab_admin_route_table(LabServer& server) {
  using Request = httplib::Request;
  using Response = httplib::Response;
  const auto page = [](const Request& request, Response& response) {
    std::string_view body;
    const char* type = nullptr;
    if (!lab_admin_page(request.path, body, type)) {
      response.status = 404;
      return;
    }
    response.set_header("Content-Security-Policy", "default-src 'self'; frame-ancestors 'none'");
    response.set_header("X-Frame-Options", "DENY");
    response.set_content(std::string(body), type);
  };
  LabHttpRoutes routes;
  for (const char* path : {"/", "/admin.css", "/admin.js"}) routes.push_back({"GET", path, page});
  routes.push_back({"GET", "/now", [](const Request&, Response& response) {
    response.set_content("{\"now\": " + std::to_string(now_seconds()) + "}", "application/json");
  }});
  routes.push_back({"GET", "/devices", [&server](const Request&, Response& response) {
    response.set_content(lab_server_devices_json(server), "application/json");
  }});
  routes.push_back({"GET", "/metrics", [&server](const Request&, Response& response) {
    response.set_content(lab_server_metrics(server), "text/plain; version=0.0.4");
  }});
  routes.push_back({"GET", "/sessions", [&server](const Request&, Response& response) {
    response.set_content(lab_server_sessions_json(server), "application/json");
  }});
  // The secret's body may be left out (a random secret), the heartbeat's
  // and the shutdown's are always empty; only a command needs one.
  struct Route {
    const char* pattern;
    LabSendKind kind;
    size_t body_max;
    bool body_optional;
  };
  static constexpr Route kRoutes[] = {
      {R"(/devices/([^/]+)/command)", LabSendKind::command, kLabAdminCommandBodyMax, false},
      {R"(/devices/([^/]+)/secret)", LabSendKind::secret, kLabAdminSecretBodyMax, true},
      {R"(/devices/([^/]+)/heartbeat)", LabSendKind::heartbeat, 0, false},
      {R"(/devices/([^/]+)/shutdown)", LabSendKind::shutdown, 0, false},
  };
  for (const Route& route : kRoutes) {
    const LabSendKind kind = route.kind;
    routes.push_back({"POST", route.pattern, [&server, kind](const Request& request, Response& response) {
      LabUid uid;
      if (request.matches.size() < 2 || !lab_uid_parse(request.matches[1].str(), uid)) {
        error_answer(response, 400, kBadUid);
        return;
      }
      answer(response, lab_server_send(server, uid, kind, request.body), kind);
    }, route.body_max, route.body_optional});
  }
  routes.push_back({"GET", "/permissions", [&server](const Request&, Response& response) {
    response.set_content(lab_server_permissions_json(server), "application/json");
  }});
  for (const bool add : {true, false}) {
    const char* pattern = add ? R"(/devices/([^/]+)/permit)" : R"(/devices/([^/]+)/revoke)";
    routes.push_back({"POST", pattern, [&server, add](const Request& request, Response& response) {
      LabPermission permission;
      if (!lab_admin_permission(request, permission)) {
        error_answer(response, 400, kBadPermission);
        return;
      }
      const int status = lab_server_permission(server, permission, add);
      response.status = status;
      if (status == 200) {
        response.set_content(add ? "{\"permitted\":true}" : "{\"revoked\":true}",
                             "application/json");
      } else if (status == 404) {
        error_answer(response, status, "no such permission");
      } else {
        error_answer(response, status, "the registry could not store it");
      }
    }});
  }
  add_edit_routes(server, routes);
  return routes;
}

bool lab_admin_permission(const httplib::Request& request, LabPermission& permission) {
  if (request.matches.size() < 2 || !lab_uid_parse(request.matches[1].str(), permission.device)) {
    return false;
  }
  const bool by_account = request.has_param("account");
  const bool by_device = request.has_param("requester");
  if (by_account == by_device || request.get_param_value_count(by_account ? "account" : "requester") != 1) {
    return false;
  }
  if (by_account) {
    permission.account = true;
    permission.account_name = request.get_param_value("account");
    return lab_account_name_valid(permission.account_name);
  }
  return lab_uid_parse(request.get_param_value("requester"), permission.requester);
}

std::unique_ptr<LabAdmin, void (*)(LabAdmin*)> lab_admin_start(LabServer& server, uint16_t& port,
                                                               const std::string& token,
                                                               std::string& error) {
  LabHttpLimits limits;
  limits.io_seconds = kAdminIoSeconds;
  limits.source_share = kLabHttpAdminSourceShare;
  std::unique_ptr<LabAdmin, void (*)(LabAdmin*)> admin(new LabAdmin(limits), lab_admin_stop);
  LabAdmin* raw = admin.get();
  raw->token = token;
  LabHttpServer& http = admin->http;
  // Every request is checked before it is routed: where it comes from, and
  // for anything but the page itself, the token; then its body.
  http.set_side_check([raw](const httplib::Request& request, httplib::Response& response) {
    return lab_admin_pre_route(request, response, raw->port, raw->token);
  });
  http.add_routes(lab_admin_route_table(server));

  std::string reason;
  if (!lab_http_bind(http, "127.0.0.1", port, &reason)) {
    error = "cannot bind the admin port 127.0.0.1:" + std::to_string(port) + ": " + reason +
            " (choose another with --admin-port, or --admin-port 0 for none)";
    return {nullptr, lab_admin_stop};
  }
  raw->port = port;
  lab_http_run(http, admin->thread);
  return admin;
}
