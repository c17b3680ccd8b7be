// The fixture of proxy_fixture.h.
#include "proxy/proxy_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "base/clock.h"
#include "pool/pool.h"

namespace proxy_test {

namespace {
std::vector<Line>& line_store() {
  static std::vector<Line> store;
  return store;
}

int record_line(int code, int, const char* text, int) {
  line_store().emplace_back(code, text);
  return 0;
}

bool wait_readable(int fd) {
  fd_set r;
  FD_ZERO(&r);
  FD_SET(fd, &r);
  timeval tv{1, 0};
  return select(fd + 1, &r, nullptr, nullptr, &tv) > 0;
}
}  // namespace

uint32_t ip(const char* dotted) {
  in_addr a{};
  inet_pton(AF_INET, dotted, &a);
  return a.s_addr;
}

std::string pattern(size_t length, size_t start) {
  std::string s(length, '\0');
  for (size_t i = 0; i < length; ++i) s[i] = static_cast<char>(((start + i) * 7 + (start + i) / 251) & 0xFF);
  return s;
}

std::vector<Line>& ProxyTest::lines() { return line_store(); }

void ProxyTest::SetUp() {
  pool_reset();
  ASSERT_EQ(pool_create(), 0);
  fake::reset();
  proxy_reset_for_tests();
  lines().clear();
  clock_fake_start(1'700'000'000'000'000ULL);
  start_seconds_ = now_seconds();
  ASSERT_EQ(proxy_set_log_callback(record_line), 0);
}

void ProxyTest::TearDown() {
  // The proxy never sleeps and never moves the clock.
  EXPECT_EQ(clock_fake_sleep_calls(), 0u);
  EXPECT_EQ(now_seconds(), start_seconds_);
  proxy_reset_for_tests();
  EXPECT_EQ(pool_blocks_out(), 0);
  for (int fd : fds_) close(fd);
  clock_fake_stop();
  fake::reset();
  pool_reset();
}

uint16_t ProxyTest::listen_on(uint16_t session, uint32_t restrict_ip) {
  EXPECT_EQ(proxy_listen(ip("127.0.0.1"), 0, restrict_ip, session), 1);
  const ProxyListener* l = proxy_listener_list();
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  getsockname(l->socket, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

int ProxyTest::connect_client(uint16_t port, const char* from) {
  int fd = keep(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = ip(from);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = ip("127.0.0.1");
  sa.sin_port = htons(port);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

uint16_t ProxyTest::target_listener(int* fd) {
  *fd = keep(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = ip("127.0.0.1");
  EXPECT_EQ(bind(*fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_EQ(listen(*fd, 16), 0);
  socklen_t len = sizeof sa;
  getsockname(*fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

int ProxyTest::accept_one(int listen_fd) {
  if (!wait_readable(listen_fd)) return -1;
  return keep(accept(listen_fd, nullptr, nullptr));
}

int ProxyTest::keep(int fd) {
  if (fd >= 0) fds_.push_back(fd);
  return fd;
}

std::string ProxyTest::read_some(int fd, size_t want) {
  std::string got;
  char buf[4096];
  while (got.size() < want && wait_readable(fd)) {
    ssize_t n = recv(fd, buf, std::min(sizeof buf, want - got.size()), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

bool ProxyTest::at_eof(int fd) {
  char c;
  return wait_readable(fd) && recv(fd, &c, 1, 0) == 0;
}

void ProxyTest::send_all(int fd, const std::string& bytes) {
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
}

int ProxyTest::open_client(uint16_t session, ProxyConnection** out) {
  uint16_t port = listen_on(session);
  int client = connect_client(port);
  fake::pass(1000);
  proxy_poll(1);
  ProxyConnection* c = const_cast<ProxyConnection*>(proxy_connection_list());
  EXPECT_NE(c, nullptr);
  if (c == nullptr) return client;
  EXPECT_EQ(proxy_tunnel_event(c->tunnel, TUNNEL_EV_OPENED, nullptr, 0), 0);
  EXPECT_EQ(c->state, PROXY_OPEN);
  lines().clear();
  *out = c;
  return client;
}

ProxyConnection* ProxyTest::find(TunnelKey key) {
  for (auto* c = proxy_connection_list(); c != nullptr; c = c->next) {
    if (c->tunnel == key) return const_cast<ProxyConnection*>(c);
  }
  return nullptr;
}

int ProxyTest::count_connections() {
  int n = 0;
  for (auto* c = proxy_connection_list(); c != nullptr; c = c->next) n++;
  return n;
}

}  // namespace proxy_test
