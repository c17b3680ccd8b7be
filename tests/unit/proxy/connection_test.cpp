// Device side (target connection, connection check, open answers), the
// open-failure notice, reaping with its status lines, the stop operations
// and the status listing.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/clock.h"
#include "base/log.h"
#include "pool/pool.h"
#include "proxy/proxy_fixture.h"
#include "proxy/proxy_layer.h"

namespace proxy_test {
namespace {

// A port on 127.0.0.1 where nobody listens.
uint16_t dead_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = ip("127.0.0.1");
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

TEST_F(ProxyTest, SetTargetRegistersServiceTwoOnceAndPassesARegistryRefusalOn) {
  fake::links().register_result = -3;
  EXPECT_EQ(proxy_set_target(ip("127.0.0.1"), 80), -3);
  fake::links().register_result = 0;
  EXPECT_EQ(proxy_set_target(ip("127.0.0.1"), 80), 0);
  EXPECT_EQ(proxy_set_target(ip("127.0.0.1"), 81), -1);
  EXPECT_EQ(fake::links().calls, (std::vector<std::string>{"register 2", "register 2"}));
  EXPECT_EQ(proxy_set_log_callback(nullptr), -1);
}

TEST_F(ProxyTest, OpenRequestConnectsToTheTargetAndIsAnsweredOnceTheCheckPasses) {
  int target = 0;
  ASSERT_EQ(proxy_set_target(ip("127.0.0.1"), target_listener(&target)), 0);
  ASSERT_EQ(fake::open_request(3, 9), 1);
  const TunnelKey key = tunnel_key(3, 9);
  ProxyConnection* c = find(key);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->state, PROXY_CONNECTING);
  EXPECT_EQ(c->listener, nullptr);
  EXPECT_EQ(proxy_connection_count(), 1);
  const int server_side = accept_one(target);
  ASSERT_GE(server_side, 0);
  // Not checked yet: a repeated open gets no answer.
  EXPECT_EQ(proxy_tunnel_event(key, TUNNEL_EV_REOPEN, nullptr, 0), 1);
  EXPECT_TRUE(fake::links().tunnels[key].open_replies.empty());
  fake::pass(0);
  proxy_poll(0);
  EXPECT_EQ(c->state, PROXY_OPEN);
  EXPECT_EQ(fake::links().tunnels[key].open_replies, std::vector<int16_t>{0});
  EXPECT_EQ(proxy_tunnel_event(key, TUNNEL_EV_REOPEN, nullptr, 0), 0);
  // The same tunnel asked for again is accepted without a second connection.
  TunnelEventCb cb = nullptr;
  EXPECT_EQ(proxy_accept(3, 9, 0, 0, &cb), 0);
  EXPECT_EQ(cb, proxy_tunnel_event);
  EXPECT_EQ(count_connections(), 1);
  // Bytes flow both ways.
  send_all(server_side, "reply");
  fake::pass(1000);
  proxy_poll(0);
  EXPECT_EQ(fake::links().tunnels[key].written, "reply");
  const std::string request = "GET / HTTP/1.0\r\n\r\n";
  EXPECT_EQ(proxy_tunnel_event(key, TUNNEL_EV_DATA, reinterpret_cast<const uint8_t*>(request.data()),
                               static_cast<int>(request.size())),
            0);
  EXPECT_EQ(read_some(server_side, request.size()), request);
  // Same wire id in another session: a connection of its own.
  ASSERT_EQ(fake::open_request(4, 9), 1);
  EXPECT_EQ(count_connections(), 2);
}

// The connect is started without waiting and finished on a later pass.
// A target that refuses it gets the open answered with -2 and the target
// line; the tunnel is dropped without a close and nothing is reported as a
// closed tunnel, as when the connect fails at once.
TEST_F(ProxyTest, TargetDownAnswersMinusTwoWithTheTargetLine) {
  const uint16_t port = dead_port();
  ASSERT_EQ(proxy_set_target(ip("127.0.0.1"), port), 0);
  const int opened = fake::open_request(3, 9);
  if (opened == 1) {  // under way: the refusal comes with the next passes
    EXPECT_TRUE(lines().empty());
    for (int i = 0; i < 10 && count_connections() > 0; ++i) {
      fake::pass(1000);
      proxy_poll(0);
    }
    EXPECT_EQ(fake::links().tunnels[tunnel_key(3, 9)].open_replies, std::vector<int16_t>{-2});
    EXPECT_TRUE(fake::links().tunnels[tunnel_key(3, 9)].refused);
  } else {
    EXPECT_EQ(opened, -2);
  }
  EXPECT_EQ(lines(), (std::vector<Line>{
                         {PROXY_LOG_ERROR, "proxy client target 127.0.0.1 port " + std::to_string(port) + "\n"}}));
  EXPECT_EQ(count_connections(), 0);
  EXPECT_EQ(proxy_connection_count(), 0);
  EXPECT_EQ(pool_blocks_out(), 0);
}

// A target whose listen queue is full drops the connect's SYN, so the
// connect never finishes. The daemon does not wait for it: each pass only
// compares the time, and after 250 ms (a 127.x.x.x target) the open is
// refused with -2.
TEST_F(ProxyTest, ATargetThatNeverAnswersIsRefusedAfterItsTimeOutWithoutWaiting) {
  int target = keep(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = ip("127.0.0.1");
  ASSERT_EQ(bind(target, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(target, 0), 0);
  socklen_t len = sizeof sa;
  getsockname(target, reinterpret_cast<sockaddr*>(&sa), &len);
  // Fill the queue: these connects finish (or hang) on their own.
  for (int i = 0; i < 4; ++i) {
    int filler = keep(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
    connect(filler, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  ASSERT_EQ(proxy_set_target(ip("127.0.0.1"), ntohs(sa.sin_port)), 0);
  ASSERT_EQ(fake::open_request(3, 9), 1);
  const TunnelKey key = tunnel_key(3, 9);
  fake::pass(50);
  proxy_poll(0);
  if (find(key)->state != PROXY_CONNECTING) GTEST_SKIP() << "this kernel let the connect through";
  EXPECT_TRUE(fake::links().tunnels[key].open_replies.empty());
  clock_fake_advance(200'000);
  proxy_poll(0);
  EXPECT_TRUE(fake::links().tunnels[key].open_replies.empty());
  clock_fake_advance(60'000);
  proxy_poll(0);
  EXPECT_EQ(fake::links().tunnels[key].open_replies, std::vector<int16_t>{-2});
  EXPECT_EQ(count_connections(), 0);
  EXPECT_EQ(proxy_connection_count(), 0);
  EXPECT_EQ(lines().size(), 1u);
}

// A target that accepts and resets at once fails the connection check: the
// open is refused as a failed connect.
TEST_F(ProxyTest, ATargetThatResetsBeforeTheCheckIsRefused) {
  int target = 0;
  ASSERT_EQ(proxy_set_target(ip("127.0.0.1"), target_listener(&target)), 0);
  ASSERT_EQ(fake::open_request(3, 9), 1);
  const TunnelKey key = tunnel_key(3, 9);
  int server_side = accept_one(target);
  linger hard{1, 0};
  setsockopt(server_side, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(server_side);
  for (int i = 0; i < 10 && find(key) != nullptr; ++i) {
    fake::pass(1000);
    proxy_poll(0);
  }
  EXPECT_EQ(find(key), nullptr);
  EXPECT_EQ(fake::links().tunnels[key].open_replies, std::vector<int16_t>{-2});
  EXPECT_EQ(proxy_connection_count(), 0);
}

// One peer cannot take every socket of the device: past 64 target
// connections in all, opens are refused as if out of room.
TEST_F(ProxyTest, TargetConnectionsAreBoundedInAll) {
  int target = 0;
  ASSERT_EQ(proxy_set_target(ip("127.0.0.1"), target_listener(&target)), 0);
  for (uint16_t i = 1; i <= kProxyMaxTargets; ++i) {
    ASSERT_EQ(fake::open_request(static_cast<uint16_t>(1 + i % 3), i), 1) << i;
  }
  EXPECT_EQ(fake::open_request(7, 100), -1);
  EXPECT_EQ(count_connections(), kProxyMaxTargets);
  // One goes: room for one more.
  proxy_tunnel_event(tunnel_key(2, 1), TUNNEL_EV_PEER_CLOSED, nullptr, 0);
  proxy_poll(0);
  EXPECT_EQ(fake::open_request(7, 100), 1);
  EXPECT_EQ(fake::open_request(7, 101), -1);
}

TEST_F(ProxyTest, OpenedPrintsTheConnectLineWithTheWireId) {
  const uint16_t port = listen_on(5);
  connect_client(port);
  fake::pass(1000);
  proxy_poll(1);
  const ProxyConnection* c = proxy_connection_list();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->tunnel, tunnel_key(5, 1));
  EXPECT_EQ(proxy_tunnel_event(c->tunnel, TUNNEL_EV_OPENED, nullptr, 0), 0);
  EXPECT_EQ(c->state, PROXY_OPEN);
  EXPECT_EQ(lines(), (std::vector<Line>{{PROXY_LOG_STATUS, "!!status connecttunnel=1\n"}}));
}

struct OpenFailCase {
  const char* name;
  int detail;
  std::string notice;
};

class OpenFailTest : public ProxyTest, public ::testing::WithParamInterface<OpenFailCase> {};

TEST_P(OpenFailTest, ReportsAndClosesWithTheNoticeOnlyForAnUnansweredOpen) {
  const uint16_t port = listen_on(5);
  const int client = connect_client(port);
  fake::pass(1000);
  proxy_poll(1);
  const TunnelKey key = proxy_connection_list()->tunnel;
  EXPECT_EQ(proxy_tunnel_event(key, TUNNEL_EV_OPEN_FAILED, nullptr, GetParam().detail), 0);
  EXPECT_EQ(proxy_connection_list()->state, PROXY_CLOSING);
  proxy_poll(0);
  EXPECT_EQ(count_connections(), 0);
  EXPECT_EQ(read_some(client, 100), GetParam().notice);
  EXPECT_EQ(lines(),
            (std::vector<Line>{
                {PROXY_LOG_ERROR,
                 "Connection failed on tunnel 1, is service running at peer? destroying tunnel/proxy\n"},
                {PROXY_LOG_STATUS, "!!status closetunnel=1, count=1 td=0  -\n"}}));
}

INSTANTIATE_TEST_SUITE_P(Details, OpenFailTest,
                         ::testing::Values(OpenFailCase{"unanswered", 1, "Peer TCP Service Down<br>\r\n"},
                                           OpenFailCase{"no_target", 0xFFFE, ""},
                                           OpenFailCase{"no_service", 0xFFFD, ""}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

struct GoneCase {
  const char* name;
  uint16_t event;
};

class GoneTest : public ProxyTest, public ::testing::WithParamInterface<GoneCase> {};

TEST_P(GoneTest, ATunnelThatIsGoneClosesItsConnection) {
  ProxyConnection* c = nullptr;
  const int client = open_client(2, &c);
  const TunnelKey key = c->tunnel;
  EXPECT_EQ(proxy_tunnel_event(key, GetParam().event, nullptr, 0), 0);
  proxy_poll(0);
  EXPECT_EQ(count_connections(), 0);
  EXPECT_TRUE(at_eof(client));
  EXPECT_EQ(proxy_tunnel_event(key, GetParam().event, nullptr, 0), 1);  // nobody left
}

INSTANTIATE_TEST_SUITE_P(Events, GoneTest,
                         ::testing::Values(GoneCase{"peer_closed", TUNNEL_EV_PEER_CLOSED},
                                           GoneCase{"timeout", TUNNEL_EV_TIMEOUT},
                                           GoneCase{"session_closed", TUNNEL_EV_SESSION_CLOSED}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ProxyTest, ReapMarksEveryReleaseAtTheHeadOfTheListWithADash) {
  const uint16_t port = listen_on(1);
  for (int i = 0; i < 4; ++i) {
    connect_client(port);
    fake::pass(1000);
    proxy_poll(1);
  }
  // List order: 4, 3, 2, 1. Close 4 and 3 (head, then head again) and 1 (tail).
  proxy_mark_closing(tunnel_key(1, 4));
  proxy_mark_closing(tunnel_key(1, 3));
  proxy_mark_closing(tunnel_key(1, 1));
  proxy_mark_closing(tunnel_key(1, 77));  // nobody: nothing happens
  tunnel_close(tunnel_key(1, 1));         // its tunnel already gone: td=-1
  proxy_poll(0);
  EXPECT_EQ(lines(), (std::vector<Line>{{1, "!!status closetunnel=4, count=4 td=0  -\n"},
                                        {1, "!!status closetunnel=3, count=3 td=0  -\n"},
                                        {1, "!!status closetunnel=1, count=2 td=-1\n"}}));
  EXPECT_EQ(proxy_connection_count(), 1);
  EXPECT_EQ(tunnel_key_id(proxy_connection_list()->tunnel), 2);
}

TEST_F(ProxyTest, CloseAllReleasesEveryConnectionThenClosesEverySession) {
  const uint16_t port = listen_on(1);
  connect_client(port);
  fake::pass(1000);
  proxy_poll(1);
  int target = 0;
  ASSERT_EQ(proxy_set_target(ip("127.0.0.1"), target_listener(&target)), 0);
  ASSERT_EQ(fake::open_request(7, 40), 1);
  fake::links().calls.clear();
  proxy_close_all_connections();
  EXPECT_EQ(lines(), (std::vector<Line>{{1, "!!status closetunnel=40, count=2 td=0  -\n"},
                                        {1, "!!status closetunnel=1, count=1 td=0  -\n"}}));
  EXPECT_EQ(fake::links().calls, std::vector<std::string>{"session_close_all"});
  EXPECT_EQ(count_connections(), 0);
  EXPECT_EQ(proxy_connection_count(), 0);
  EXPECT_EQ(pool_blocks_out(), 1);  // the listener stays
}

TEST_F(ProxyTest, StopListenerClosesItsSocketSessionAndConnectionsOnly) {
  const uint16_t port_a = listen_on(1);
  connect_client(port_a);
  fake::pass(1000);
  proxy_poll(1);
  const uint16_t port_b = listen_on(2);
  connect_client(port_b);
  fake::pass(1000);
  proxy_poll(1);
  EXPECT_EQ(proxy_stop_listener(3), -1);
  // The core runs a proxy pass from inside the session's close event.
  fake::links().on_session_close = [] { proxy_poll(1); };
  EXPECT_EQ(proxy_stop_listener(1), 0);
  EXPECT_EQ(fake::links().calls, std::vector<std::string>{"session_close 1"});
  ASSERT_EQ(count_connections(), 1);
  EXPECT_EQ(tunnel_key_session(proxy_connection_list()->tunnel), 2);
  EXPECT_EQ(proxy_listener_list()->session_index, 2);
  EXPECT_EQ(proxy_listener_list()->next, nullptr);
  EXPECT_EQ(lines(), (std::vector<Line>{{1, "!!status closetunnel=1, count=2 td=-1\n"}}));
  int probe = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = ip("127.0.0.1");
  sa.sin_port = htons(port_a);
  EXPECT_NE(connect(probe, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  close(probe);
}

TEST_F(ProxyTest, StopAllClosesListenersSessionsConnectionsAndTheService) {
  int target = 0;
  ASSERT_EQ(proxy_set_target(ip("127.0.0.1"), target_listener(&target)), 0);
  ASSERT_EQ(fake::open_request(7, 40), 1);
  const uint16_t port = listen_on(1);
  connect_client(port);
  fake::pass(1000);
  proxy_poll(1);
  listen_on(2);
  fake::links().calls.clear();
  fake::links().on_session_close = [] { proxy_poll(1); };
  EXPECT_EQ(proxy_stop_all(), 0);
  EXPECT_EQ(fake::links().calls, (std::vector<std::string>{"session_close 2", "session_close 1",
                                                           "session_close_all", "unregister 2"}));
  EXPECT_EQ(proxy_listener_list(), nullptr);
  EXPECT_EQ(proxy_connection_list(), nullptr);
  EXPECT_EQ(proxy_connection_count(), 0);
  EXPECT_EQ(pool_blocks_out(), 0);
  // Without a registered service the last step's -1 comes back.
  EXPECT_EQ(proxy_stop_all(), -1);
}

TEST_F(ProxyTest, PrintStatusListsEveryConnectionInListOrder) {
  int target = 0;
  ASSERT_EQ(proxy_set_target(ip("127.0.0.1"), target_listener(&target)), 0);
  ASSERT_EQ(fake::open_request(7, 40), 1);
  const uint16_t port = listen_on(1);
  connect_client(port);
  fake::pass(1000);
  proxy_poll(1);
  const ProxyConnection* head = proxy_connection_list();
  const std::string expected = "Active Proxies:\nstate 3, tunnel num 1, socket " +
                               std::to_string(head->socket) + " \nstate 1, tunnel num 40, socket " +
                               std::to_string(head->next->socket) + " \n";
  LogCapture cap;
  proxy_print_status();
  EXPECT_EQ(cap.out, expected);
}

TEST_F(ProxyTest, PrintStatusWithoutConnections) {
  LogCapture cap;
  proxy_print_status();
  EXPECT_EQ(cap.out, "Active Proxies:\n");
}

}  // namespace
}  // namespace proxy_test
