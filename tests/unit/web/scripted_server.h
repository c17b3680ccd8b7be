// A scripted TCP server on 127.0.0.1 for the web client tests.
//
// It listens on an ephemeral port in a thread of the test, accepts up to a
// given number of connections and, for each, reads the request (up to its
// blank line, at most 3 s), keeps those bytes, and then behaves as told:
// send a byte script and close, close at once, or stay silent until the
// client goes away (at most 5 s). Nothing here ever leaves the loopback.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ScriptedServer {
 public:
  enum class Mode { kScript, kCloseAtOnce, kSilent };

  explicit ScriptedServer(std::string script, Mode mode = Mode::kScript, int connections = 1);
  // One script per connection, in order: as many connections as scripts.
  explicit ScriptedServer(std::vector<std::string> scripts);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }
  std::string request() const;  // bytes received on the last connection
  std::vector<std::string> requests() const;  // bytes received on each connection

 private:
  void run();
  void serve(int fd);

  std::string script_;
  std::vector<std::string> scripts_;  // per connection, when not empty
  Mode mode_;
  int connections_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mutex_;
  std::string request_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A port on 127.0.0.1 that refuses connections: a TCP socket bound to it but
// not listening. Holds the port until destroyed.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};
