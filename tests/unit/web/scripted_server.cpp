// Scripted loopback TCP server for the web client tests.
#include "web/scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>

namespace {

using Clock = std::chrono::steady_clock;

uint16_t bind_loopback(int fd) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    std::perror("test server bind");
    std::abort();
  }
  socklen_t len = sizeof(sa);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

}  // namespace

ScriptedServer::ScriptedServer(std::string script, Mode mode, int connections)
    : script_(std::move(script)), mode_(mode), connections_(connections) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  port_ = bind_loopback(listen_fd_);
  listen(listen_fd_, 4);
  thread_ = std::thread([this] { run(); });
}

ScriptedServer::ScriptedServer(std::vector<std::string> scripts)
    : scripts_(std::move(scripts)), mode_(Mode::kScript), connections_(static_cast<int>(scripts_.size())) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
  port_ = bind_loopback(listen_fd_);
  listen(listen_fd_, 4);
  thread_ = std::thread([this] { run(); });
}

ScriptedServer::~ScriptedServer() {
  stop_ = true;
  thread_.join();
  close(listen_fd_);
}

std::string ScriptedServer::request() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return request_;
}

std::vector<std::string> ScriptedServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void ScriptedServer::run() {
  int served = 0;
  while (!stop_ && served < connections_) {
    if (!readable(listen_fd_, 20)) continue;
    int fd = accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    ++accepted_;
    ++served;
    serve(fd);
    close(fd);
  }
}

void ScriptedServer::serve(int fd) {
  std::string got;
  auto until = Clock::now() + std::chrono::seconds(3);
  while (!stop_ && Clock::now() < until && got.find("\r\n\r\n") == std::string::npos) {
    if (!readable(fd, 20)) continue;
    char buf[512];
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    request_ = got;
    requests_.push_back(got);
  }
  switch (mode_) {
    case Mode::kScript: {
      const std::string& script =
          scripts_.empty() ? script_ : scripts_[static_cast<size_t>(accepted_.load()) - 1];
      size_t sent = 0;
      while (sent < script.size()) {
        ssize_t n = send(fd, script.data() + sent, script.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      break;
    }
    case Mode::kCloseAtOnce:
      break;
    case Mode::kSilent: {
      auto hold = Clock::now() + std::chrono::seconds(5);
      while (!stop_ && Clock::now() < hold) {
        if (!readable(fd, 20)) continue;
        char buf[64];
        if (recv(fd, buf, sizeof(buf), 0) <= 0) break;
      }
      break;
    }
  }
}

ClosedPort::ClosedPort() {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  port_ = bind_loopback(fd_);
}

ClosedPort::~ClosedPort() { close(fd_); }
