// The lab's admin interface: HTTP with JSON on 127.0.0.1 only, served by its
// own thread, which reaches the service only through the server's locked
// wrappers. Answers never carry a secret. Only the operator drives it: every
// request must name the admin address in Host, must not come from another
// site, and (but for the page) must carry the admin token as a bearer token
// (lab_admin_auth.h): 403 and 401 otherwise. The JSON API is described in
// docs/lab-admin-openapi.yaml.
//
//   GET  /, /admin.css, /admin.js  the admin page (lab_admin_page.h)
//   GET  /metrics                  counters in the Prometheus text format
//   GET  /now                      the lab's clock, for the page's ages
//   GET  /devices                  the registry's devices, online state, address
//   GET  /sessions                 brokered pairs: UIDs, requester name, cipher
//                                  mode, state granted/up/down, times, the relay
//                                  offered and, for the built-in one, its state
//                                  and bytes (no token, no credential)
//   POST /devices/<uid>/command    body: the text command (1-255 bytes)
//   POST /devices/<uid>/secret     body: empty (random) or 40 hex digits
//   POST /devices/<uid>/heartbeat  a heartbeat request
//   POST /devices/<uid>/shutdown   a shutdown message
//   GET  /permissions              who may reach which device
//   POST /devices/<uid>/permit?account=NAME (or ?requester=UID)
//   POST /devices/<uid>/revoke?account=NAME (or ?requester=UID)
//                                  let an account, or another device, reach
//                                  the device, or take that back
//   GET  /accounts, /projects      the accounts' names; the projects' IDs and
//                                  the UIDs each may still hand out
//   PUT    /devices/<uid>, /accounts/<name>, /projects/<id>
//   DELETE /devices/<uid>, /accounts/<name>, /projects/<id>
//                                  add, change and remove records while the
//                                  lab runs, as the edit commands do; the
//                                  PUT bodies are JSON (lab_admin_edits.h)
// The senders answer 200 {"sent":true}, 404 for an unknown or offline
// device and 400 for a bad body or UID; permit 200 {"permitted":true} (also
// when it was there), revoke 200 {"revoked":true} or 404 when there was no
// such permission, both 400 for a bad UID, name, or not exactly one of
// account and requester. A permission takes effect at once and is stored.
// A PUT answers 201 {"added":true} or 200 {"replaced":true}, 409 when the
// key is there and "replace" was not asked, 404 for a project to keep the
// secret of that is not there; a DELETE 200 {"removed":true} or 404; both
// 400 for a bad key or body and 500 when the store failed (then nothing
// changed). A body must come with its Content-Length (411 otherwise) and
// fit its route (413 otherwise): at most kLabAdminCommandBodyMax bytes for
// a command, kLabAdminSecretBodyMax for a secret, kLabAdminEditBodyMax for
// a PUT, none for the others. The routes that take no body, and the
// secret and the PUT of a device (whose bodies may be empty), are also
// served with no body at all (no Content-Length). Every error answer is
// {"error":"<what is wrong>"} (lab_http.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "udp/lab_codec.h"
#include "http/lab_http.h"
#include "udp/lab_server.h"

// The largest bodies the admin routes take, in bytes: a command is one item
// value; a secret is 40 hex digits, perhaps with a line end.
inline constexpr size_t kLabAdminCommandBodyMax = kLabItemValueMax;
inline constexpr size_t kLabAdminSecretBodyMax = 42;

struct LabAdmin;

// The check every request passes before it is routed (Host, Origin,
// Sec-Fetch-Site and, but for the page, the token; lab_admin_auth.h):
// Unhandled when it may go on, else Handled with the refusal in response.
// port is the bound admin port that Host and Origin must name.
httplib::Server::HandlerResponse lab_admin_pre_route(const httplib::Request& request,
                                                     httplib::Response& response, uint16_t port,
                                                     const std::string& token);
// The admin routes (page, JSON API, senders, permissions) over server.
LabHttpRoutes lab_admin_route_table(LabServer& server);
// The permission a permit or revoke request names (device from the path,
// requester from its query); false when it names none or a bad one.
bool lab_admin_permission(const httplib::Request& request, LabPermission& permission);

// Binds 127.0.0.1:port (0: any free port, written back to port) and starts
// serving on a new thread; nullptr with a reason when it cannot bind.
// token is the bearer token requests must carry.
std::unique_ptr<LabAdmin, void (*)(LabAdmin*)> lab_admin_start(LabServer& server, uint16_t& port,
                                                               const std::string& token,
                                                               std::string& error);
// Stops serving and joins the thread (also done when the handle is released).
void lab_admin_stop(LabAdmin* admin);
