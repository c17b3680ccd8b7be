// Fake UDP services for the diagnostics tests: a few sockets on loopback
// addresses served by one thread. Each datagram that arrives is recorded and
// handed to the test's answer function, which may send replies from the
// receiving socket or from a stray socket of its own.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

struct FakeDatagram {
  int socket_index = 0;          // which of the fake's sockets received it
  std::vector<uint8_t> bytes;
  sockaddr_in from{};
};

class FakeUdp {
 public:
  // Replies to send for one received datagram; stray replies come from a
  // socket that is not one of the served ones.
  struct Replies {
    std::vector<std::vector<uint8_t>> normal;
    std::vector<std::vector<uint8_t>> stray;
  };
  using Answer = std::function<Replies(const FakeDatagram&, int sequence)>;

  // Binds one socket per address, all on the same port (0: any free port
  // that every address accepts), or on the listed ports when given.
  FakeUdp(const std::vector<const char*>& addresses, uint16_t port, Answer answer);
  FakeUdp(const char* address, const std::vector<uint16_t>& ports, Answer answer);
  ~FakeUdp();

  uint16_t port(int index = 0) const { return ports_[static_cast<size_t>(index)]; }
  std::vector<FakeDatagram> received();

 private:
  void start();
  void run();
  std::vector<int> fds_;
  std::vector<uint16_t> ports_;
  int stray_ = -1;
  Answer answer_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<FakeDatagram> received_;
  std::thread thread_;
};

// Plain service datagram: SPI 0, sequence 0, type, channel 0, then body.
std::vector<uint8_t> service_datagram(uint16_t type, const std::vector<uint8_t>& body);
