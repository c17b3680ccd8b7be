// Bytes both ways: TCP into tunnels (segment size, window, short writes,
// ten reads per pass) and tunnel data onto the TCP socket (one write, the
// pending rest, refusal while pending, order, drain before close).
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "pool/pool.h"
#include "proxy/proxy_fixture.h"
#include "proxy/proxy_layer.h"

namespace proxy_test {
namespace {

int data_event(const ProxyConnection* c, const std::string& bytes) {
  return proxy_tunnel_event(c->tunnel, TUNNEL_EV_DATA, reinterpret_cast<const uint8_t*>(bytes.data()),
                            static_cast<int>(bytes.size()));
}

// Whatever the socket holds right now.
std::string drain_now(int fd) {
  std::string got;
  char buf[8192];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) got.append(buf, static_cast<size_t>(n));
  return got;
}

// Fills the proxy's own socket towards the TCP peer until it takes no more;
// the bytes written.
std::string fill_socket(int fd) {
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string filler;
  const std::string block(1024, 'F');
  for (int i = 0; i < 100000; ++i) {
    ssize_t n = send(fd, block.data(), block.size(), MSG_DONTWAIT);
    if (n <= 0) break;
    filler.append(block, 0, static_cast<size_t>(n));
  }
  return filler;
}

struct ReadCase {
  const char* name;
  uint16_t segment_size;
  int write_limit;
};

class ReadTest : public ProxyTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadTest, EveryByteReachesTheTunnelInOrderInSegmentsThatFit) {
  fake::links().segment_size = GetParam().segment_size;
  fake::links().write_limit = GetParam().write_limit;
  ProxyConnection* c = nullptr;
  const int client = open_client(1, &c);
  const std::string sent = pattern(3000);
  send_all(client, sent);
  auto& t = fake::links().tunnels[c->tunnel];
  for (int i = 0; i < 300 && t.written.size() < sent.size(); ++i) {
    fake::pass(100);
    proxy_poll(0);
  }
  EXPECT_EQ(t.written.size(), sent.size());
  EXPECT_TRUE(t.written == sent);
  int most = GetParam().segment_size;
  if (GetParam().write_limit >= 0) most = std::min(most, GetParam().write_limit);
  for (int s : t.segments) EXPECT_LE(s, most);
}

INSTANTIATE_TEST_SUITE_P(Sizes, ReadTest,
                         ::testing::Values(ReadCase{"full_segments", 1024, -1},
                                           ReadCase{"peer_segment_500", 500, -1},
                                           ReadCase{"tunnel_takes_less_than_given", 1024, 300},
                                           ReadCase{"tiny_segments", 64, 17}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(ProxyTest, AtMostTenReadsOfOneSegmentPerPass) {
  ProxyConnection* c = nullptr;
  const int client = open_client(1, &c);
  const std::string sent = pattern(20 * 1024 + 5);
  send_all(client, sent);
  fake::pass(1000);
  proxy_poll(0);
  auto& t = fake::links().tunnels[c->tunnel];
  EXPECT_EQ(t.segments, std::vector<int>(10, 1024));
  for (int i = 0; i < 10 && t.written.size() < sent.size(); ++i) {
    fake::pass(100);
    proxy_poll(0);
  }
  EXPECT_EQ(t.written.size(), sent.size());
  EXPECT_TRUE(t.written == sent);
}

TEST_F(ProxyTest, AFailedTunnelWriteLeavesTheBytesInTheSocket) {
  ProxyConnection* c = nullptr;
  const int client = open_client(1, &c);
  send_all(client, "abc");
  fake::links().write_error = -4;  // the pool is out
  fake::pass(1000);
  proxy_poll(0);
  auto& t = fake::links().tunnels[c->tunnel];
  EXPECT_EQ(t.written, "");
  EXPECT_EQ(c->state, PROXY_OPEN);
  fake::links().write_error = 0;
  fake::pass(1000);
  proxy_poll(0);
  EXPECT_EQ(t.written, "abc");
}

// A socket the proxy will not read (its tunnel's window is full) stays out
// of the select read set, so a stalled peer leaves the daemon asleep
// instead of waking it pass after pass; once the window opens it is read at
// once, without waiting for another select.
TEST_F(ProxyTest, AFullWindowTakesTheSocketOutOfTheReadSetUntilItOpens) {
  ProxyConnection* c = nullptr;
  const int client = open_client(1, &c);
  proxy_poll(0);  // the pass after the open puts the socket in the read set
  EXPECT_TRUE(fake::watching_read(c->socket));
  send_all(client, "window");
  fake::links().may_send = 0;
  fake::pass(1000);
  EXPECT_EQ(proxy_poll(0), 0);
  auto& t = fake::links().tunnels[c->tunnel];
  EXPECT_EQ(t.written, "");
  EXPECT_FALSE(fake::watching_read(c->socket));
  EXPECT_EQ(fake::pass(0), 0);  // nothing wakes the loop
  fake::links().may_send = 1;
  EXPECT_EQ(proxy_poll(0), 0);
  EXPECT_EQ(t.written, "window");
  EXPECT_TRUE(fake::watching_read(c->socket));
}

TEST_F(ProxyTest, AClientIsNotReadBeforeItsTunnelOpens) {
  const uint16_t port = listen_on(1);
  const int client = connect_client(port);
  fake::pass(1000);
  proxy_poll(1);
  ProxyConnection* c = const_cast<ProxyConnection*>(proxy_connection_list());
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->state, PROXY_WAITING);
  send_all(client, "early");
  proxy_poll(0);
  EXPECT_FALSE(fake::watching_read(c->socket));
  EXPECT_EQ(fake::pass(0), 0);
  EXPECT_EQ(proxy_tunnel_event(c->tunnel, TUNNEL_EV_OPENED, nullptr, 0), 0);
  proxy_poll(0);
  EXPECT_EQ(fake::links().tunnels[c->tunnel].written, "early");
}

TEST_F(ProxyTest, APeerThatClosesIsReadToTheEndAndReleased) {
  ProxyConnection* c = nullptr;
  const int client = open_client(1, &c);
  const TunnelKey key = c->tunnel;
  send_all(client, "bye");
  shutdown(client, SHUT_WR);
  for (int i = 0; i < 10 && find(key) != nullptr; ++i) {
    fake::pass(100);
    proxy_poll(0);
  }
  EXPECT_EQ(find(key), nullptr);
  EXPECT_EQ(fake::links().tunnels[key].written, "bye");
  EXPECT_TRUE(fake::links().tunnels[key].closed);
  EXPECT_EQ(lines(), (std::vector<Line>{{1, "!!status closetunnel=1, count=1 td=0  -\n"}}));
  EXPECT_TRUE(at_eof(client));
}

TEST_F(ProxyTest, AFullSocketKeepsTheRestRefusesMoreAndWritesAllInOrder) {
  ProxyConnection* c = nullptr;
  const int client = open_client(1, &c);
  int small = 4096;
  setsockopt(c->socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  std::string accepted;
  size_t offset = 0;
  // Deliver until the socket has kept a rest and then refuses; every chunk
  // before the refusal was taken (written or kept).
  std::string refused;
  for (int i = 0; i < 10000 && refused.empty(); ++i) {
    const std::string chunk = pattern(1000, offset);
    const int r = data_event(c, chunk);
    ASSERT_TRUE(r == 0 || c->pending_len > 0);
    if (r == 1) {
      refused = chunk;
    } else {
      accepted += chunk;
      offset += chunk.size();
    }
  }
  ASSERT_FALSE(refused.empty());
  ASSERT_GT(c->pending_len, 0);
  EXPECT_NE(c->pending, nullptr);
  EXPECT_TRUE(fake::watching_write(c->socket));
  // The peer reads; the poll hands the rest over and stops watching.
  std::string received;
  for (int i = 0; i < 1000 && c->pending_len > 0; ++i) {
    received += drain_now(client);
    fake::pass(10);
    proxy_poll(0);
  }
  EXPECT_EQ(c->pending_len, 0);
  EXPECT_EQ(c->pending, nullptr);
  EXPECT_FALSE(fake::watching_write(c->socket));
  // The tunnel brings the refused data again.
  EXPECT_EQ(data_event(c, refused), 0);
  accepted += refused;
  received += read_some(client, accepted.size() - received.size());
  EXPECT_EQ(received.size(), accepted.size());
  EXPECT_TRUE(received == accepted);
}

TEST_F(ProxyTest, AFullSocketWithNoBlockForTheDataRefusesIt) {
  // The socket took nothing and nothing can be kept: the segment is refused
  // and comes again, so the stream stays whole and the connection open.
  ProxyConnection* c = nullptr;
  const int client = open_client(1, &c);
  fill_socket(c->socket);
  std::vector<void*> taken;
  for (int32_t size = 65536; size >= 1; size /= 2) {
    while (void* p = pool_alloc("test", __LINE__, size)) taken.push_back(p);
  }
  EXPECT_EQ(data_event(c, "more"), 1);
  EXPECT_EQ(c->state, PROXY_OPEN);
  EXPECT_EQ(c->pending, nullptr);
  for (void* p : taken) pool_free(p);
  proxy_poll(0);
  EXPECT_EQ(count_connections(), 1);
  (void)client;
}

TEST_F(ProxyTest, DataBeforeTheOpenAnswerIsRefusedAndDataWhileClosingDropped) {
  const uint16_t port = listen_on(1);
  const int client = connect_client(port);
  fake::pass(1000);
  proxy_poll(1);
  const ProxyConnection* c = proxy_connection_list();
  ASSERT_EQ(c->state, PROXY_WAITING);
  EXPECT_EQ(data_event(c, "early"), 1);
  EXPECT_EQ(drain_now(client), "");
  proxy_tunnel_event(c->tunnel, TUNNEL_EV_OPENED, nullptr, 0);
  EXPECT_EQ(data_event(c, "early"), 0);
  EXPECT_EQ(read_some(client, 5), "early");
  proxy_mark_closing(c->tunnel);
  EXPECT_EQ(data_event(c, "late"), 0);
  EXPECT_EQ(drain_now(client), "");
  EXPECT_EQ(proxy_tunnel_event(tunnel_key(1, 999), TUNNEL_EV_DATA, nullptr, 0), 1);
}

TEST_F(ProxyTest, AWriteToAResetPeerClosesTheConnection) {
  ProxyConnection* c = nullptr;
  const int client = open_client(1, &c);
  linger hard{1, 0};
  setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  shutdown(client, SHUT_RDWR);
  fake::pass(1000);
  std::string data(100, 'x');
  int r = 0;
  // The first write may still be taken by the stack; the failure follows.
  for (int i = 0; i < 3 && c->state == PROXY_OPEN; ++i) r = data_event(c, data);
  EXPECT_EQ(r, 0);
  EXPECT_EQ(c->state, PROXY_CLOSING);
}

TEST_F(ProxyTest, PendingBytesReachThePeerBeforeAGoneTunnelClosesTheConnection) {
  ProxyConnection* c = nullptr;
  const int client = open_client(1, &c);
  const TunnelKey key = c->tunnel;
  const std::string filler = fill_socket(c->socket);
  const std::string last = pattern(700);
  EXPECT_EQ(data_event(c, last), 0);
  ASSERT_EQ(c->pending_len, last.size());
  EXPECT_EQ(proxy_tunnel_event(key, TUNNEL_EV_PEER_CLOSED, nullptr, 0), 0);
  fake::pass(0);
  proxy_poll(0);
  ASSERT_NE(find(key), nullptr);
  EXPECT_EQ(lines(), std::vector<Line>{});
  std::string received;
  for (int i = 0; i < 100 && find(key) != nullptr; ++i) {
    received += drain_now(client);
    fake::pass(10);
    proxy_poll(0);
  }
  EXPECT_EQ(find(key), nullptr);
  received += read_some(client, filler.size() + last.size() - received.size());
  EXPECT_TRUE(received == filler + last);
  EXPECT_TRUE(at_eof(client));
  EXPECT_EQ(lines().size(), 1u);
}

// A connection whose tunnel has gone still hands its pending bytes over,
// but the key is no longer its own: meanwhile the peer may open the same id
// again, or a new session may take the index and open it. The new tunnel
// gets a target connection of its own, none of its bytes reach the old
// socket, and the old connection's release leaves the new tunnel open.
TEST_F(ProxyTest, AKeyThatComesBackWhileItsOldConnectionDrainsGetsAConnectionOfItsOwn) {
  int target = 0;
  ASSERT_EQ(proxy_set_target(ip("127.0.0.1"), target_listener(&target)), 0);
  ProxyConnection* old = nullptr;
  const int client = open_client(1, &old);
  const TunnelKey key = old->tunnel;
  const std::string filler = fill_socket(old->socket);
  const std::string last = pattern(700);
  EXPECT_EQ(data_event(old, last), 0);
  ASSERT_GT(old->pending_len, 0);
  EXPECT_EQ(proxy_tunnel_event(key, TUNNEL_EV_PEER_CLOSED, nullptr, 0), 0);
  fake::links().tunnels.erase(key);  // the tunnel layer releases the tunnel
  fake::pass(0);
  proxy_poll(0);
  ASSERT_EQ(count_connections(), 1);

  // The peer opens the id again.
  EXPECT_EQ(fake::open_request(tunnel_key_session(key), tunnel_key_id(key)), 1);
  fake::pass(0);
  proxy_poll(0);
  EXPECT_EQ(count_connections(), 2);
  EXPECT_EQ(fake::links().tunnels[key].open_replies, std::vector<int16_t>{0});

  // The old client reads, so its socket has room, and the new tunnel's
  // bytes come: they are the target's, not the old client's.
  std::string received = drain_now(client);
  const std::string fresh = "bytes of the new tunnel";
  EXPECT_EQ(proxy_tunnel_event(key, TUNNEL_EV_DATA, reinterpret_cast<const uint8_t*>(fresh.data()),
                               static_cast<int>(fresh.size())),
            0);
  const int server = accept_one(target);
  EXPECT_GE(server, 0);
  if (server >= 0) {
    EXPECT_EQ(read_some(server, fresh.size()), fresh);
  }
  for (int i = 0; i < 100 && count_connections() > 1; ++i) {
    received += drain_now(client);
    fake::pass(10);
    proxy_poll(0);
  }
  received += read_some(client, filler.size() + last.size() + fresh.size() - received.size());
  EXPECT_EQ(received.size(), filler.size() + last.size());
  EXPECT_TRUE(received == filler + last);
  EXPECT_TRUE(at_eof(client));
  EXPECT_EQ(count_connections(), 1);
  EXPECT_FALSE(fake::links().tunnels[key].closed);
  EXPECT_EQ(lines(), (std::vector<Line>{{1, "!!status closetunnel=1, count=2 td=-1\n"}}));
}

TEST_F(ProxyTest, APeerThatNeverReadsIsClosedAfterTheDrainBound) {
  ProxyConnection* c = nullptr;
  open_client(1, &c);
  const TunnelKey key = c->tunnel;
  fill_socket(c->socket);
  EXPECT_EQ(data_event(c, pattern(700)), 0);
  ASSERT_GT(c->pending_len, 0);
  EXPECT_EQ(proxy_tunnel_event(key, TUNNEL_EV_SESSION_CLOSED, nullptr, 0), 0);
  for (int i = 0; i < 149; ++i) proxy_poll(0);
  EXPECT_NE(find(key), nullptr);
  proxy_poll(0);
  EXPECT_EQ(find(key), nullptr);
}

}  // namespace
}  // namespace proxy_test
