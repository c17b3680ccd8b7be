// What the lab's two HTTP sides (admin and web) share: binding a server,
// bounding what its clients can hold, and running it on a thread of its own
// that takes no signals.
//
// Each side describes its routes as a table (LabHttpRoute) that it hands to
// the server; the same table lets a caller without a server (the fuzz
// targets) reach the very handlers the server would run.
//
// Bounds: a fixed pool of workers with a bounded queue of accepted
// connections, none by default (when no worker or place is free the
// listener stops accepting, so further clients wait in the kernel's
// backlog and the deadline below runs from about when work starts), a time-out on
// each read and each write, one request per connection, and a deadline on
// the whole life of a connection, after which the guard shuts it down
// whatever it is doing. A client that sends a byte now and then therefore
// holds a worker for the deadline at most, not for as long as it likes.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// One route of a lab HTTP side, as the server is given it: the method
// ("GET" or "POST"), the pattern the whole decoded path must match
// (std::regex, the library's way) and the handler.
struct LabHttpRoute {
  std::string method;
  std::string pattern;
  httplib::Server::Handler handler;
};
using LabHttpRoutes = std::vector<LabHttpRoute>;

// Hands the routes to http in their order (the first match wins there).
void lab_http_add_routes(httplib::Server& http, const LabHttpRoutes& routes);

struct LabHttpLimits {
  size_t workers = 16;
  size_t queued = 0;           // accepted connections waiting for a worker
  time_t io_seconds = 5;       // each read and each write
  time_t deadline_seconds = 15;  // the whole connection
};

// Sets the pool, the time-outs and one request per connection on http.
void lab_http_limit(httplib::Server& http, const LabHttpLimits& limits);

// Shuts down the server's connections (those of the bound port) that are
// older than the deadline; runs a thread of its own until released.
class LabHttpGuard {
 public:
  LabHttpGuard(uint16_t port, time_t deadline_seconds);
  ~LabHttpGuard();
  LabHttpGuard(const LabHttpGuard&) = delete;
  LabHttpGuard& operator=(const LabHttpGuard&) = delete;
  // Connections it has shut down so far.
  uint64_t cut() const { return cut_.load(); }

 private:
  void run();
  uint16_t port_;
  time_t deadline_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> cut_{0};
  std::thread thread_;
};

// Binds host:port (port 0: any free port, written back to port). false when
// the port cannot be had.
bool lab_http_bind(httplib::Server& http, const std::string& host, uint16_t& port);

// Starts serving a bound server on thread and returns once it runs.
// SIGTERM and SIGINT stay with the main loop, which saves the registry on
// its way out.
void lab_http_run(httplib::Server& http, std::thread& thread);
