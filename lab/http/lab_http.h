// What the lab's two HTTP sides (admin and web) share: the server they run
// on, the bounds on what a client can make it do, binding it, and running
// it on a thread of its own that takes no signals.
//
// Each side describes its routes as a table (LabHttpRoute) that it hands to
// the server; the same table lets a caller without a server (the fuzz
// targets) reach the very handlers the server would run, and says how much
// body each route takes.
//
// Bounds, all enforced by the lab itself rather than left to the HTTP
// library, whose own limits differ from version to version:
//   - a fixed pool of workers that takes a connection only when a worker is
//     free (the rest wait in the kernel's backlog);
//   - one source address holds a share of the workers at most; a
//     connection past its share is answered 503 and closed at once;
//   - every connection is read through LabHttpStream: a time-out on each
//     read and each write, a deadline on the whole connection, and a cap on
//     the bytes read from it (request line, headers and body together);
//   - before any body is read, the request must fit the route it goes to
//     (LabHttpBodyRules): a body where the route takes none (or where no
//     route is), or a declared length above its cap, is refused (413), as
//     is a body of unknown length (chunked) or one in a coded form (411,
//     415); a POST, PUT or DELETE without Content-Length to a route that
//     takes no body (or whose body may be empty) is served at once as
//     having none, so nothing waits for a body that is not coming;
//   - with error bodies on (the default; set_error_bodies), a request
//     without a body that reaches no route is refused: 404, or 405 with an
//     Allow header when its path has routes of other methods; and every
//     error answer has a JSON body {"error":"..."} with a message;
//   - one request per connection;
//   - on the web side, a token bucket per source address (429 past it).
// A client that sends a byte now and then therefore holds one worker of its
// share for the deadline at most, and a client that sends without end makes
// the lab read a few kilobytes of it, not all.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "udp/lab_limits.h"

inline constexpr size_t kLabHttpWorkers = 16;          // workers of one side
inline constexpr time_t kLabHttpIoSeconds = 5;         // each read and each write
inline constexpr time_t kLabHttpDeadlineSeconds = 15;  // the whole life of a connection
// Connections one source IPv4 address may have served at once: a quarter of
// the pool on the web side. The admin side allows half, since every operator
// request comes from 127.0.0.1 and a browser opens up to six connections to
// a host at once.
inline constexpr size_t kLabHttpSourceShare = 4;       // connections
inline constexpr size_t kLabHttpAdminSourceShare = 8;  // connections
// Bytes read from one connection at most: request line, headers and body.
// httplib itself allows a request line of 8 KiB and header lines of 8 KiB
// each; the largest body a route takes is 255 bytes.
inline constexpr size_t kLabHttpReadMax = 16384;       // bytes
// Bytes of an answer kept back before they are sent, so that an answer of
// that size leaves in one piece (one send when the request is done).
inline constexpr size_t kLabHttpWriteKept = 16384;     // bytes
// Seconds a client over its share is told to wait (Retry-After of the 503).
inline constexpr uint32_t kLabHttpBusyRetrySeconds = 1;
// Requests one source IPv4 address may make of the web side: bursts of 60,
// then 2 a second. A device makes a handful (a UID, a notification: two
// requests each, five tries at most for a code).
inline constexpr double kLabWebRequestsPerSecond = 2;  // requests per second
inline constexpr double kLabWebRequestsBurst = 60;     // requests

// One route of a lab HTTP side, as the server is given it: the method
// ("GET", "POST", "PUT" or "DELETE"), the pattern the whole decoded path
// must match (std::regex, the library's way), the handler, the most bytes
// of body the route takes (0: it takes none), and whether a POST, PUT or
// DELETE may come without any body at all (no Content-Length): always so
// for a route that takes none, and for one whose body may be empty when
// body_optional is set.
struct LabHttpRoute {
  std::string method;
  std::string pattern;
  httplib::Server::Handler handler;
  size_t body_max = 0;
  bool body_optional = false;
};
using LabHttpRoutes = std::vector<LabHttpRoute>;

// Hands the routes to a plain httplib server in their order (the first
// match wins there), without the checks of LabHttpServer.
void lab_http_add_routes(httplib::Server& http, const LabHttpRoutes& routes);

// What a request's body may be, decided from its request line and headers
// alone, before any of the body is read. 0 when the body may be read (or
// there is none); else the status to refuse the request with:
//   413  a body (declared length above 0, or any Transfer-Encoding) where
//        the route takes none, or a declared length above body_max
//   411  a body of undeclared length (Transfer-Encoding) for a route that
//        takes one, or a method that carries a body (POST, PUT, PATCH,
//        DELETE) without Content-Length, which the library would read to
//        the end of the connection
//   415  a body in a coded form (Content-Encoding other than identity),
//        which the library would expand past its length
//   400  a Content-Length that is not one decimal number, or both a
//        Content-Length and a Transfer-Encoding
int lab_http_body_verdict(const httplib::Request& request, size_t body_max);

// The routes' body allowances, with their patterns compiled once: the body
// a request may bring is that of the first route its method and path reach
// (HEAD as GET), none when it reaches no route.
class LabHttpBodyRules {
 public:
  struct Rule {
    LabHttpRoute route;
    std::regex pattern;
  };
  void add(const LabHttpRoutes& routes);
  size_t body_max(const std::string& method, const std::string& path) const;
  // lab_http_body_verdict for the route the request reaches.
  int check(const httplib::Request& request) const;
  // The largest body any route takes.
  size_t largest() const { return largest_; }
  // The first route that method and path reach (HEAD as GET), or nullptr.
  const Rule* find(const std::string& method, const std::string& path) const;
  // The methods of the routes that path reaches with any method, as an
  // Allow header lists them ("GET, HEAD", "POST"); empty when none does.
  std::string methods_of(const std::string& path) const;

 private:
  std::vector<Rule> rules_;
  size_t largest_ = 0;
};

// The JSON body of an error answer: {"error":"<message>"}, the message's
// quotes, backslashes and control characters escaped.
std::string lab_http_error_json(const std::string& message);
// The message a lab HTTP side gives for an error status when the handler
// gave none ("not found", "method not allowed", ...).
const char* lab_http_error_text(int status);

struct LabHttpLimits {
  size_t workers = kLabHttpWorkers;
  size_t queued = 0;                                 // accepted connections waiting for a worker
  time_t io_seconds = kLabHttpIoSeconds;             // each read and each write
  time_t deadline_seconds = kLabHttpDeadlineSeconds; // the whole connection
  size_t source_share = kLabHttpSourceShare;         // connections at once from one source
  size_t read_max = kLabHttpReadMax;                 // bytes read from one connection
  // Requests per source address, on a side that limits them (the web side).
  LabRate source_rate{kLabWebRequestsPerSecond, kLabWebRequestsBurst};
};

// One connection as the HTTP library reads and writes it, over a connected
// socket that it does not own. Reads are buffered (the library reads a
// request line and headers a byte at a time), each read and write waits at
// most io for the socket, none goes past the deadline (life from the
// stream's making, on the monotonic clock: it bounds real sockets even when
// a test fakes the lab's clock), and at most read_max bytes are ever taken
// from the socket. Past any of these a read or write fails (-1); the end of
// the client's data reads as 0. Writes are kept back up to
// kLabHttpWriteKept bytes and leave on flush (or when more is written).
class LabHttpStream final : public httplib::Stream {
 public:
  using Clock = std::chrono::steady_clock;
  LabHttpStream(int fd, std::chrono::milliseconds io, std::chrono::milliseconds life,
                size_t read_max);
  LabHttpStream(const LabHttpStream&) = delete;
  LabHttpStream& operator=(const LabHttpStream&) = delete;

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, size_t size) override;
  ssize_t write(const char* ptr, size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

  // Sends what was kept back; false when it could not all go.
  bool flush();
  // Ends the answer: flushes, shuts the sending side (the client then sees
  // the answer end), and drops what the client has already sent without
  // waiting, within the cap, so that closing the socket does not reset the
  // answer away before the client reads it.
  void finish();
  // Bytes taken from the socket so far.
  size_t bytes_read() const { return read_total_; }

 private:
  bool wait(short events) const;
  bool send_all(const char* data, size_t size);
  int fd_;
  std::chrono::milliseconds io_;
  Clock::time_point deadline_;
  size_t read_max_;
  size_t read_total_ = 0;
  bool failed_ = false;  // a write failed; nothing more is sent
  char in_[4096];
  size_t in_at_ = 0;
  size_t in_end_ = 0;
  std::string out_;
};

// A lab HTTP side: httplib's server, each connection of which is served by
// the lab (process_and_close_socket): the source's share is checked, the
// one request is read and answered over a LabHttpStream, the connection is
// closed. Every request passes pre_route before it is routed: the side's
// own check first (the admin's Host, Origin and token), then the source's
// request rate (when the side limits it), then the body rules.
class LabHttpServer final : private httplib::Server {
 public:
  using Check = httplib::Server::HandlerWithResponse;
  LabHttpServer(const LabHttpLimits& limits, bool rate_limited);
  ~LabHttpServer() override;

  // The routes, in their order (the first match wins), each handler behind
  // the route's body cap.
  void add_routes(const LabHttpRoutes& routes);
  // The side's own check, run first; Handled ends the request there.
  void set_side_check(Check check) { side_check_ = std::move(check); }
  void set_socket_options(httplib::SocketOptions options) {
    httplib::Server::set_socket_options(std::move(options));
  }
  // Whether errors are answered with a JSON message (on by default): a
  // body for every error answer that has none, and 404 or 405 for a
  // request that reaches no route. Off, those answers are the library's
  // own (an empty 404, an empty body where a handler gave none).
  void set_error_bodies(bool on) { error_bodies_ = on; }

  // Connections closed at once for being past their source's share, and
  // the most bytes read from one connection, since the start.
  uint64_t over_share() const;
  size_t most_read() const;

  using httplib::Server::bind_to_any_port;
  using httplib::Server::bind_to_port;
  using httplib::Server::is_running;
  using httplib::Server::listen_after_bind;
  using httplib::Server::stop;

 private:
  bool process_and_close_socket(socket_t sock) override;
  httplib::Server::HandlerResponse pre_route(const httplib::Request& request,
                                             httplib::Response& response);
  bool admit(uint32_t source);
  void release(uint32_t source);

  const LabHttpLimits limits_;
  const bool rate_limited_;
  bool error_bodies_ = true;
  Check side_check_;
  LabHttpBodyRules rules_;
  mutable std::mutex mutex_;  // the fields below
  std::unordered_map<uint32_t, size_t> held_;  // connections being served, by source
  LabSourceLimits rates_;
  uint64_t over_share_ = 0;
  size_t most_read_ = 0;
};

// Binds host:port (port 0: any free port, written back to port). false when
// the port cannot be had; reason (when given) then says why, as the
// system's error text ("Address already in use", "Permission denied").
// The listening socket takes SO_REUSEADDR only, never SO_REUSEPORT, so a
// second lab on a port that one already serves fails here.
bool lab_http_bind(LabHttpServer& http, const std::string& host, uint16_t& port,
                   std::string* reason = nullptr);

// Starts serving a bound server on thread and returns once it runs.
// SIGTERM and SIGINT stay with the main loop, which saves the registry on
// its way out.
void lab_http_run(LabHttpServer& http, std::thread& thread);
