// Socket helpers and TCP connects, against sockets on 127.0.0.1 only.
#include "web/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/log.h"
#include "web/scripted_server.h"

namespace {

uint32_t loopback() { return htonl(INADDR_LOOPBACK); }

bool is_nonblocking(int fd) { return (fcntl(fd, F_GETFL, 0) & O_NONBLOCK) != 0; }

TEST(SocketTest, BlockingModeKeepsOtherFlags) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int before = fcntl(fds[1], F_GETFL, 0);
  set_nonblocking(fds[1]);
  EXPECT_EQ(fcntl(fds[1], F_GETFL, 0), before | O_NONBLOCK);
  set_blocking(fds[1]);
  EXPECT_EQ(fcntl(fds[1], F_GETFL, 0), before & ~O_NONBLOCK);
  close(fds[0]);
  close(fds[1]);
}

TEST(SocketTest, TimeoutsAreWholeSeconds) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(set_send_timeout(fd, 3), 0);
  EXPECT_EQ(set_recv_timeout(fd, 4), 0);
  timeval tv{};
  socklen_t len = sizeof(tv);
  getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, &len);
  EXPECT_EQ(tv.tv_sec, 3);
  getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
  EXPECT_EQ(tv.tv_sec, 4);
  close(fd);
  EXPECT_EQ(set_send_timeout(fd, 3), -1);
  EXPECT_EQ(last_error(), EBADF);
}

TEST(SocketTest, ResolveHostTakesDottedAddressesDirectly) {
  EXPECT_EQ(resolve_host("127.0.0.1"), loopback());
  EXPECT_EQ(resolve_host("10.1.2.3"), htonl(0x0a010203));
  EXPECT_EQ(resolve_host(nullptr), 0u);
  EXPECT_EQ(resolve_host(""), 0u);
}

// Descriptors that an fd_set cannot hold are refused, not written past it.
TEST(SocketTest, SelectRefusesDescriptorsOutsideFdSet) {
  timeval tv{};
  EXPECT_EQ(socket_select(-1, true, true, &tv), -1);
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max <= FD_SETSIZE + 10) {
    GTEST_SKIP() << "descriptor limit too low for a descriptor above FD_SETSIZE";
  }
  rlimit raised = lim;
  raised.rlim_cur = FD_SETSIZE + 11;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  int high = dup2(sock, FD_SETSIZE + 5);
  ASSERT_EQ(high, FD_SETSIZE + 5);
  EXPECT_EQ(socket_select(high, true, true, &tv), -1);
  EXPECT_EQ(errno, EBADF);
  close(high);
  close(sock);
  setrlimit(RLIMIT_NOFILE, &lim);
}

class RouteProbeTest : public ::testing::Test {
 protected:
  void TearDown() override { web_set_route_probe(nullptr); }
};

TEST_F(RouteProbeTest, DefaultIsThePublicResolverAndCanBeReplaced) {
  EXPECT_STREQ(web_route_probe(), "8.8.8.8");
  web_set_route_probe("127.0.0.1");
  EXPECT_STREQ(web_route_probe(), "127.0.0.1");
  web_set_route_probe(nullptr);
  EXPECT_STREQ(web_route_probe(), "8.8.8.8");
}

TEST_F(RouteProbeTest, LocalAddressTowardsLoopbackIsLoopback) {
  web_set_route_probe("127.0.0.1");
  EXPECT_EQ(get_local_ip(), loopback());
  web_set_route_probe("127.3.2.1");
  EXPECT_EQ(get_local_ip(), htonl(0x7f000001));
}

TEST_F(RouteProbeTest, UnusableProbeAddressGivesZero) {
  web_set_route_probe("not an address");
  EXPECT_EQ(get_local_ip(), 0u);
}

TEST(UdpPortTest, ProbeOfPortZeroYieldsTheEphemeralPort) {
  int port = udp_port_probe(0);
  EXPECT_GT(port, 0);
  EXPECT_LE(port, 65535);
}

TEST(UdpPortTest, TakenPortsFail) {
  int fd = udp_bind_loopback(0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  socklen_t len = sizeof(sa);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  EXPECT_EQ(sa.sin_addr.s_addr, loopback());
  uint16_t port = ntohs(sa.sin_port);
  EXPECT_EQ(udp_bind_loopback(port), -2);

  int any = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in all{};
  all.sin_family = AF_INET;
  ASSERT_EQ(bind(any, reinterpret_cast<sockaddr*>(&all), sizeof(all)), 0);
  len = sizeof(all);
  getsockname(any, reinterpret_cast<sockaddr*>(&all), &len);
  EXPECT_EQ(udp_port_probe(ntohs(all.sin_port)), -1);
  close(any);
  close(fd);
}

TEST(TcpConnectTest, ConnectsNonBlockingToAListener) {
  ScriptedServer server("", ScriptedServer::Mode::kCloseAtOnce);
  int sock = -7;
  ASSERT_EQ(tcp_connect("127.0.0.1", server.port(), 1000, &sock), 0);
  ASSERT_GE(sock, 0);
  EXPECT_TRUE(is_nonblocking(sock));
  close(sock);
}

TEST(TcpConnectTest, FailsOnClosedPortAndBadArguments) {
  ClosedPort closed;
  int sock = 5;
  EXPECT_EQ(tcp_connect("127.0.0.1", closed.port(), 1000, &sock), -1);
  EXPECT_EQ(sock, -1);
  sock = 5;
  EXPECT_EQ(tcp_connect(nullptr, closed.port(), 1000, &sock), -1);
  EXPECT_EQ(sock, -1);
  sock = 5;
  EXPECT_EQ(tcp_connect("127.0.0.1", closed.port(), 0, &sock), -1);
  EXPECT_EQ(sock, -1);
  EXPECT_EQ(tcp_connect("127.0.0.1", closed.port(), 1000, nullptr), -1);
  sock = 5;
  EXPECT_EQ(tcp_connect("", closed.port(), 1000, &sock), -1);
  EXPECT_EQ(sock, -1);
}

TEST(TcpConnectLoggedTest, ConnectsBlockingToAListener) {
  ScriptedServer server("", ScriptedServer::Mode::kCloseAtOnce);
  LogCapture cap;
  int sock = -7;
  ASSERT_EQ(tcp_connect_logged("127.0.0.1", server.port(), 1000, &sock), 0);
  ASSERT_GE(sock, 0);
  EXPECT_FALSE(is_nonblocking(sock));
  EXPECT_EQ(cap.out, "");
  close(sock);
}

TEST(TcpConnectLoggedTest, FailuresAreCodedAndLogged) {
  ClosedPort closed;
  struct Case {
    const char* host;
    int ms;
    bool with_place;
    int result;
    const char* log;
  };
  const Case cases[] = {
      {nullptr, 500, true, -5, "DOVRI_CONFIG:NetOstraD:Illegal parameters while call NetConnect!\n"},
      {"127.0.0.1", 0, true, -5, "DOVRI_CONFIG:NetOstraD:Illegal parameters while call NetConnect!\n"},
      {"127.0.0.1", 500, false, -5, "DOVRI_CONFIG:NetOstraD:Illegal parameters while call NetConnect!\n"},
      {"", 500, true, -2, "DOVRI_CONFIG:NetOstraD:Failed to resolve host!\n"},
      {"127.0.0.1", 500, true, -1, "WEBIOConnect:NetConnect:Can not connect 127.0.0.1 in 500 millsecond.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    LogCapture cap;
    int sock = 9;
    EXPECT_EQ(tcp_connect_logged(c.host, closed.port(), c.ms, c.with_place ? &sock : nullptr),
              c.result);
    if (c.with_place) {
      EXPECT_EQ(sock, -1);
    }
    EXPECT_EQ(cap.out, c.log);
  }
}

}  // namespace
