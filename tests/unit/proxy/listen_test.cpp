// Client side: listening, the source filter, accepting one client per
// listener per pass, the 80-connection cap and failed tunnel opens.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/log.h"
#include "pool/pool.h"
#include "proxy/proxy_fixture.h"
#include "proxy/proxy_layer.h"

namespace proxy_test {
namespace {

int open_descriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (d != nullptr && readdir(d) != nullptr) n++;
  if (d != nullptr) closedir(d);
  return n;
}

TEST_F(ProxyTest, ListenBuildsTheRestrictionMaskAndASecondListenForTheSessionIsRefused) {
  listen_on(4, ip("192.168.1.0"));
  const ProxyListener* l = proxy_listener_list();
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->session_index, 4);
  EXPECT_EQ(l->source, ip("192.168.1.0"));
  EXPECT_EQ(l->mask[0], 0xFF);
  EXPECT_EQ(l->mask[1], 0xFF);
  EXPECT_EQ(l->mask[2], 0xFF);
  EXPECT_EQ(l->mask[3], 0x00);
  const int before = open_descriptors();
  const int blocks = pool_blocks_out();
  EXPECT_EQ(proxy_listen(ip("127.0.0.1"), 0, 0, 4), -1);
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(pool_blocks_out(), blocks);
  // Another session may listen.
  EXPECT_EQ(proxy_listen(0, 0, 0, 5), 1);
}

TEST_F(ProxyTest, ListenOnAPortInUseReturnsZeroAndKeepsNothing) {
  int busy = 0;
  const uint16_t port = target_listener(&busy);
  const int before = open_descriptors();
  EXPECT_EQ(proxy_listen(ip("127.0.0.1"), port, 0, 4), 0);
  EXPECT_EQ(proxy_listener_list(), nullptr);
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(pool_blocks_out(), 0);
}

struct FilterCase {
  const char* name;
  const char* source;
  const char* client;
  bool allowed;
};

class FilterTest : public ProxyTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(FilterTest, ComparesOnlyTheNonZeroSourceBytes) {
  const FilterCase& c = GetParam();
  ProxyListener l{};
  l.source = ip(c.source);
  uint8_t s[4];
  std::memcpy(s, &l.source, 4);
  for (int i = 0; i < 4; ++i) l.mask[i] = s[i] != 0 ? 0xFF : 0;
  EXPECT_EQ(proxy_source_allowed(l, ip(c.client)), c.allowed);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, FilterTest,
    ::testing::Values(FilterCase{"subnet_member", "192.168.1.0", "192.168.1.77", true},
                      FilterCase{"other_network", "192.168.1.0", "10.0.0.5", false},
                      FilterCase{"neighbour_subnet", "192.168.1.0", "192.168.2.77", false},
                      FilterCase{"any_source", "0.0.0.0", "10.0.0.5", true},
                      FilterCase{"exact_host", "10.0.0.5", "10.0.0.5", true},
                      FilterCase{"other_host", "10.0.0.5", "10.0.0.6", false},
                      FilterCase{"zero_inner_byte_is_free", "10.0.0.5", "10.7.0.5", true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ProxyTest, RestrictedListenerRejectsOtherSourcesWithBothLinesAndTakesTheRightOne) {
  const uint16_t port = listen_on(6, ip("127.0.1.0"));
  const int stranger = connect_client(port, "127.0.0.5");
  const int member = connect_client(port, "127.0.1.77");
  LogCapture cap;
  fake::pass(1000);
  proxy_poll(1);
  EXPECT_EQ(cap.out,
            "Reject connection : filter against 127.0.1.0 against connecting source 127.0.0.5\n");
  EXPECT_TRUE(at_eof(stranger));
  ASSERT_EQ(count_connections(), 1);
  EXPECT_EQ(fake::links().open_calls, 1);
  const ProxyConnection* c = proxy_connection_list();
  EXPECT_EQ(c->state, PROXY_WAITING);
  EXPECT_EQ(tunnel_key_session(c->tunnel), 6);
  EXPECT_EQ(proxy_connection_count(), 1);
  // The accepted one is the member: what it sends reaches the tunnel once open.
  proxy_tunnel_event(c->tunnel, TUNNEL_EV_OPENED, nullptr, 0);
  send_all(member, "hello");
  fake::pass(1000);
  proxy_poll(0);
  EXPECT_EQ(fake::links().tunnels[c->tunnel].written, "hello");
}

TEST_F(ProxyTest, EachListenerTakesOneClientPerPassAndNoneWhenNIsZero) {
  const uint16_t port = listen_on(1);
  connect_client(port);
  connect_client(port);
  fake::pass(1000);
  proxy_poll(0);
  EXPECT_EQ(count_connections(), 0);
  proxy_poll(1);
  EXPECT_EQ(count_connections(), 1);
  fake::pass(1000);
  proxy_poll(1);
  EXPECT_EQ(count_connections(), 2);
  EXPECT_EQ(proxy_connection_count(), 2);
  // Newest at the head.
  EXPECT_EQ(tunnel_key_id(proxy_connection_list()->tunnel), 2);
}

TEST_F(ProxyTest, EightyCountedConnectionsStopAcceptingUntilOneIsReleased) {
  const uint16_t port = listen_on(1);
  for (int i = 0; i < 80; ++i) {
    connect_client(port);
    fake::pass(1000);
    proxy_poll(1);
  }
  ASSERT_EQ(proxy_connection_count(), 80);
  // At the cap the listener leaves the read set: a waiting client does not
  // wake the loop.
  const int listener = proxy_listener_list()->socket;
  EXPECT_FALSE(fake::watching_read(listener));
  const int late = connect_client(port);
  proxy_poll(1);
  EXPECT_EQ(count_connections(), 80);
  // Release the oldest one; the late client comes in on the next pass.
  const ProxyConnection* oldest = proxy_connection_list();
  while (oldest->next != nullptr) oldest = oldest->next;
  proxy_tunnel_event(oldest->tunnel, TUNNEL_EV_PEER_CLOSED, nullptr, 0);
  fake::pass(0);
  proxy_poll(1);
  EXPECT_EQ(proxy_connection_count(), 79);
  EXPECT_TRUE(fake::watching_read(listener));
  fake::pass(1000);
  proxy_poll(1);
  EXPECT_EQ(proxy_connection_count(), 80);
  const ProxyConnection* head = proxy_connection_list();
  proxy_tunnel_event(head->tunnel, TUNNEL_EV_OPENED, nullptr, 0);
  send_all(late, "late");
  fake::pass(1000);
  proxy_poll(0);
  EXPECT_EQ(fake::links().tunnels[head->tunnel].written, "late");
}

TEST_F(ProxyTest, AClientWhoseTunnelCannotOpenIsClosedAtOnce) {
  const uint16_t port = listen_on(9);
  fake::links().open_fails = true;
  const int client = connect_client(port);
  fake::pass(1000);
  proxy_poll(1);
  EXPECT_EQ(fake::links().open_calls, 1);
  EXPECT_EQ(count_connections(), 0);
  EXPECT_EQ(proxy_connection_count(), 0);
  EXPECT_TRUE(at_eof(client));
  EXPECT_EQ(pool_blocks_out(), 1);  // the listener alone
}

}  // namespace
}  // namespace proxy_test
