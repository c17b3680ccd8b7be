// Admin HTTP server of tavrin-lab serve on cpp-httplib. See lab_admin.h.
// The request body is bounded by httplib's payload limit; bodies past it
// are refused before a handler runs.
#include "serve/lab_admin.h"

#include <httplib.h>

#include <thread>

#include "serve/lab_http.h"

namespace {

constexpr size_t kAdminBodyMax = 4096;  // bytes; the longest valid body is 255

void answer(httplib::Response& response, int status) {
  response.status = status;
  if (status == 200) {
    response.set_content("{\"sent\":true}", "application/json");
  } else if (status == 404) {
    response.set_content("{\"error\":\"unknown or offline device\"}", "application/json");
  } else {
    response.set_content("{\"error\":\"bad request\"}", "application/json");
  }
}

}  // namespace

struct LabAdmin {
  httplib::Server http;
  std::thread thread;
};

void lab_admin_stop(LabAdmin* admin) {
  if (admin == nullptr) return;
  admin->http.stop();
  if (admin->thread.joinable()) admin->thread.join();
  delete admin;
}

std::unique_ptr<LabAdmin, void (*)(LabAdmin*)> lab_admin_start(LabServer& server, uint16_t& port,
                                                               std::string& error) {
  std::unique_ptr<LabAdmin, void (*)(LabAdmin*)> admin(new LabAdmin, lab_admin_stop);
  httplib::Server& http = admin->http;
  http.set_payload_max_length(kAdminBodyMax);
  http.Get("/devices", [&server](const httplib::Request&, httplib::Response& response) {
    response.set_content(lab_server_devices_json(server), "application/json");
  });
  http.Get("/sessions", [&server](const httplib::Request&, httplib::Response& response) {
    response.set_content(lab_server_sessions_json(server), "application/json");
  });
  struct Route {
    const char* pattern;
    LabSendKind kind;
  };
  static constexpr Route kRoutes[] = {
      {R"(/devices/([^/]+)/command)", LabSendKind::command},
      {R"(/devices/([^/]+)/secret)", LabSendKind::secret},
      {R"(/devices/([^/]+)/heartbeat)", LabSendKind::heartbeat},
      {R"(/devices/([^/]+)/shutdown)", LabSendKind::shutdown},
  };
  for (const Route& route : kRoutes) {
    LabSendKind kind = route.kind;
    http.Post(route.pattern, [&server, kind](const httplib::Request& request,
                                              httplib::Response& response) {
      LabUid uid;
      if (request.matches.size() < 2 || !lab_uid_parse(request.matches[1].str().c_str(), uid)) {
        answer(response, 400);
        return;
      }
      answer(response, lab_server_send(server, uid, kind, request.body));
    });
  }

  if (!lab_http_bind(http, "127.0.0.1", port)) {
    error = "cannot bind the admin port 127.0.0.1:" + std::to_string(port);
    return {nullptr, lab_admin_stop};
  }
  lab_http_run(http, admin->thread);
  return admin;
}
