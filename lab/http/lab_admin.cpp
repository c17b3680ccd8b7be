// Admin HTTP server of tavrin-lab serve on cpp-httplib. See lab_admin.h.
// Each route says how much body it takes; the server refuses a body past
// that before reading it (lab_http.h), after the check of Host, Origin and
// token, so a request without the token never has its body read.
#include "http/lab_admin.h"

#include <httplib.h>

#include <thread>

#include "base/clock.h"

#include "http/lab_admin_auth.h"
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

void error_answer(httplib::Response& response, int status, const char* message) {
  response.status = status;
  response.set_content(lab_http_error_json(message), "application/json");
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
