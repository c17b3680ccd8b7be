// The lab's web side: the web API that hands out UIDs to provisioned
// devices, the plain UID service, and (through lab_notify_routes) the
// notification service, on one HTTP port of the lab's address (80 unless
// told otherwise), served by a thread of its own.
//
//   GET [/<version>]/api/device/address/get/request/token/<project>/get
//       200 {"token":"<32 hex>"} for a registered project, else 404
//       {"reason":"unknown project"}
//   GET [/<version>]/api/device/address/getbyauth/<token>/<signature>
//       the token must be one handed out here (single use, kept at most
//       kLabWebTokenSeconds) and the signature HMAC-SHA1 of the token text
//       under the project secret text, 40 upper-case hex digits: 200
//       {"deviceaddress":"80:00:00:.."} with a fresh UID registered as an
//       unconfigured device; 400 {"reason":"no UIDs left"} when the project
//       may hand out no more; 403 {"error":...} for a bad token or signature
//   GET /dws/MyDovriHandler.ashx?func=getuid
//       200 and a fresh registered UID as the body
//
// No route takes a body: a request that brings one is refused (413) before
// any of it is read. One source address may make kLabWebRequestsBurst
// requests at once and kLabWebRequestsPerSecond a second after that
// (lab_http.h); past that it is answered 429 with Retry-After.
//
// Every handler reaches the registry and the token list only under
// the server's lock (LabServiceGuard). Secrets never appear in answers or log lines. Replies leave
// in one piece (kept back until the request is done, and the socket corked
// until its sending side is shut), since the device reads the plain UID
// reply with a single receive.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "http/lab_http.h"
#include "udp/lab_server.h"

inline constexpr size_t kLabWebTokensMax = 256;      // outstanding tokens
inline constexpr uint32_t kLabWebTokenSeconds = 300; // a token's life
inline constexpr int kLabWebUidTries = 64;           // draws for an unused UID

struct LabWeb;

// A token handed out by the web API, and the list of those outstanding
// (oldest first), touched only under the server's lock (LabServiceGuard).
struct LabWebToken {
  std::string text;
  std::string project;
  uint32_t created = 0;  // now_seconds
};
struct LabWebTokens {
  std::deque<LabWebToken> list;
};

// The web API and plain UID routes over tokens, which must outlive them
// (lab_web_start serves them, then the notification routes).
LabHttpRoutes lab_web_route_table(LabServer& server, LabWebTokens& tokens);

// Binds ip:port (ip in host order; port 0: any free port, written back) and
// starts serving on a new thread within limits (lab_http.h; the web side
// limits each source to limits.source_rate); nullptr with a reason when it
// cannot bind.
std::unique_ptr<LabWeb, void (*)(LabWeb*)> lab_web_start(LabServer& server, uint32_t ip,
                                                         uint16_t& port, std::string& error,
                                                         const LabHttpLimits& limits = {});
// Stops serving and joins the thread (also done when the handle is released).
void lab_web_stop(LabWeb* web);
