#include "diag/fake_udp.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace {

int bind_udp(const char* address, uint16_t port, uint16_t* bound) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, address, &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  socklen_t length = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
  *bound = ntohs(a.sin_port);
  return fd;
}

}  // namespace

FakeUdp::FakeUdp(const std::vector<const char*>& addresses, uint16_t port, Answer answer)
    : answer_(std::move(answer)) {
  // The first address picks the port when none is given; the others must
  // take the same one (retried a few times in the rare case it is busy).
  for (int tries = 0; tries < 20 && fds_.size() < addresses.size(); ++tries) {
    for (int fd : fds_) close(fd);
    fds_.clear();
    ports_.clear();
    uint16_t chosen = port;
    for (const char* address : addresses) {
      uint16_t bound = 0;
      int fd = bind_udp(address, chosen, &bound);
      if (fd < 0) break;
      chosen = bound;
      fds_.push_back(fd);
      ports_.push_back(bound);
    }
  }
  if (fds_.size() != addresses.size()) throw std::runtime_error("fake UDP bind failed");
  start();
}

FakeUdp::FakeUdp(const char* address, const std::vector<uint16_t>& ports, Answer answer)
    : answer_(std::move(answer)) {
  for (uint16_t p : ports) {
    uint16_t bound = 0;
    int fd = bind_udp(address, p, &bound);
    if (fd < 0) throw std::runtime_error("fake UDP bind failed");
    fds_.push_back(fd);
    ports_.push_back(bound);
  }
  start();
}

void FakeUdp::start() {
  uint16_t unused = 0;
  stray_ = bind_udp("127.0.0.1", 0, &unused);
  thread_ = std::thread([this] { run(); });
}

FakeUdp::~FakeUdp() {
  stop_ = true;
  thread_.join();
  for (int fd : fds_) close(fd);
  if (stray_ >= 0) close(stray_);
}

std::vector<FakeDatagram> FakeUdp::received() {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

void FakeUdp::run() {
  int sequence = 0;
  while (!stop_) {
    std::vector<pollfd> polls;
    for (int fd : fds_) polls.push_back({fd, POLLIN, 0});
    if (poll(polls.data(), polls.size(), 20) <= 0) continue;
    for (size_t i = 0; i < polls.size(); ++i) {
      if ((polls[i].revents & POLLIN) == 0) continue;
      FakeDatagram d;
      d.socket_index = static_cast<int>(i);
      d.bytes.resize(2048);
      socklen_t length = sizeof(d.from);
      ssize_t n = recvfrom(fds_[i], d.bytes.data(), d.bytes.size(), 0,
                           reinterpret_cast<sockaddr*>(&d.from), &length);
      if (n < 0) continue;
      d.bytes.resize(static_cast<size_t>(n));
      {
        std::lock_guard<std::mutex> lock(mutex_);
        received_.push_back(d);
      }
      Replies replies = answer_(d, sequence++);
      for (const auto& r : replies.normal) {
        sendto(fds_[i], r.data(), r.size(), 0, reinterpret_cast<const sockaddr*>(&d.from), sizeof(d.from));
      }
      for (const auto& r : replies.stray) {
        sendto(stray_, r.data(), r.size(), 0, reinterpret_cast<const sockaddr*>(&d.from), sizeof(d.from));
      }
    }
  }
}

std::vector<uint8_t> service_datagram(uint16_t type, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> d(12, 0);
  d[8] = static_cast<uint8_t>(type >> 8);
  d[9] = static_cast<uint8_t>(type);
  for (uint8_t b : body) d.push_back(b);  // (insert trips a false array-bounds warning)
  return d;
}
