// The proxy tests' fixture: a fresh pool, fake links and proxy per test, the
// fake clock (which must not move: the proxy never sleeps), the log
// callback's lines, and real loopback sockets for clients and targets.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/case_label.h"
#include "proxy/fake_links.h"
#include "proxy/proxy.h"

namespace proxy_test {

// Case tables live in proxy_test's unnamed namespace, this one: argument
// lookup finds the printer there, so cases print as their name.
namespace {
template <typename T>
  requires requires(const T& t) { t.name; }
void PrintTo(const T& c, std::ostream* os) {
  *os << tavrin_test::case_label(c.name);
}
}  // namespace

using Line = std::pair<int, std::string>;  // code, text

uint32_t ip(const char* dotted);  // network order
std::string pattern(size_t length, size_t start = 0);  // bytes that show their order

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  static std::vector<Line>& lines();
  // Listens for the session on 127.0.0.1 and a free port; the port.
  uint16_t listen_on(uint16_t session, uint32_t restrict_ip = 0);
  // A blocking client connected to 127.0.0.1:port from the given address.
  int connect_client(uint16_t port, const char* from = "127.0.0.1");
  // A listening socket on 127.0.0.1 (the device's target); its port.
  uint16_t target_listener(int* fd);
  // Accepts on a listening socket, waiting at most 1 s.
  int accept_one(int listen_fd);
  // Closes fd when the test ends.
  int keep(int fd);
  // Waits at most 1 s per step for up to want bytes, or end of stream.
  std::string read_some(int fd, size_t want);
  bool at_eof(int fd);  // within 1 s
  // Sends everything with a blocking write.
  void send_all(int fd, const std::string& bytes);
  // A client-side connection made open: listener on the session, one client
  // accepted, TUNNEL_EV_OPENED. Returns the client's socket.
  int open_client(uint16_t session, ProxyConnection** out);
  static ProxyConnection* find(TunnelKey key);
  static int count_connections();

 private:
  std::vector<int> fds_;
  uint32_t start_seconds_ = 0;
};

}  // namespace proxy_test
