// Datagram codec: item lists, counters, enciphered senders and routing.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "daemon/dispatch.h"
#include "endpoint/endpoint.h"
#include "pool/pool.h"
#include "service/fake_service.h"
#include "wire/items.h"

namespace svc_test {
namespace {

struct FindCase {
  const char* name;
  Bytes body;
  uint8_t tag;
  int capacity;
  int expected;
  Bytes copied;  // the first bytes of the output afterwards
};

class ItemFindTest : public ::testing::TestWithParam<FindCase> {};

TEST_P(ItemFindTest, ReturnsLengthOrMissingAndCopiesOnlyWhatFits) {
  const FindCase& c = GetParam();
  uint8_t out[32];
  std::memset(out, 0xEE, sizeof(out));
  EXPECT_EQ(wire_item_find(c.body.data(), static_cast<int>(c.body.size()), c.tag, out, c.capacity),
            c.expected);
  for (size_t i = 0; i < c.copied.size(); ++i) EXPECT_EQ(out[i], c.copied[i]) << "byte " << i;
}

Bytes twenty_byte_item() {
  Bytes b = {ITEM_KEY_PROOF, 20};
  for (uint8_t i = 0; i < 20; ++i) b.push_back(i);
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ItemFindTest,
    ::testing::Values(
        FindCase{"first_byte_zero", {0, 0, 7, 1, 9}, 7, 16, -1, {0xEE}},
        FindCase{"value_longer_than_capacity", twenty_byte_item(), ITEM_KEY_PROOF, 16, -2, {0xEE}},
        FindCase{"zero_length_item", {9, 0, 0, 0}, 9, 16, 0, {0xEE}},
        FindCase{"after_another_item", {1, 2, 0xa, 0xb, 7, 3, 1, 2, 3, 0, 0}, 7, 16, 3, {1, 2, 3}},
        FindCase{"exact_capacity", {7, 2, 5, 6}, 7, 2, 2, {5, 6}},
        FindCase{"first_of_two", {7, 1, 1, 7, 1, 2}, 7, 4, 1, {1}},
        FindCase{"behind_end_item", {1, 1, 5, 0, 0, 7, 1, 9}, 7, 4, -1, {0xEE}},
        FindCase{"end_of_body_without_end_item", {1, 1, 5}, 7, 4, -1, {0xEE}},
        FindCase{"value_runs_past_body", {7, 6, 1, 2, 3}, 7, 16, -1, {0xEE}},
        FindCase{"tag_without_length_byte", {1, 1, 5, 7}, 7, 16, -1, {0xEE}},
        FindCase{"earlier_item_runs_past_body", {1, 200, 7, 1, 9}, 7, 16, -1, {0xEE}},
        FindCase{"empty_body", {}, 7, 16, -1, {0xEE}}),
    [](const ::testing::TestParamInfo<FindCase>& p) { return std::string(p.param.name); });

TEST(CounterTest, SequenceStepsFromTwoTo32769AndTransactionsCountFromZero) {
  dispatch_reset_for_tests();
  random_seed_exact(3);
  uint32_t previous = 0;
  uint32_t low = UINT32_MAX, high = 0;
  for (int i = 0; i < 20000; ++i) {
    uint32_t s = svc_next_sequence();
    uint32_t d = s - previous;
    low = std::min(low, d);
    high = std::max(high, d);
    previous = s;
  }
  EXPECT_GE(low, 2u);
  EXPECT_LE(high, 32769u);
  EXPECT_GT(high, 32000u);
  EXPECT_EQ(svc_next_transaction(), 0u);
  EXPECT_EQ(svc_next_transaction(), 1u);
  dispatch_reset_for_tests();
}

// ---- Enciphered senders, after a real login against the fake service ------

struct SenderCase {
  const char* name;
  int (*send)();
  uint16_t type;
  int plain_length;  // before encipherment: 12 + items + end item
  int wire_length;
};

const uint8_t kPeer[8] = {9, 8, 7, 6, 5, 4, 3, 2};
const uint8_t kInner[5] = {0xde, 0xad, 0xbe, 0xef, 0x01};

class SenderTest : public LinkTest, public ::testing::WithParamInterface<SenderCase> {};

TEST_P(SenderTest, LeavesEncipheredWithTheServiceKeyAtTheDocumentedLength) {
  const SenderCase& c = GetParam();
  Bytes key = log_in(secret_bytes());
  service.drain();
  // Leave every free datagram-sized pool block dirty, so the bytes the
  // cipher rounds up over cannot be zero by luck.
  std::vector<void*> dirty;
  for (void* b; dirty.size() < 64 && (b = pool_alloc("test", __LINE__, kDatagramSize)) != nullptr;) {
    std::memset(b, 0xEE, kDatagramSize);
    dirty.push_back(b);
  }
  for (void* b : dirty) pool_free(b);
  uint32_t tx_before = svc_tx_bytes();
  int sent = c.send();
  EXPECT_EQ(sent, c.wire_length);
  Received r;
  ASSERT_TRUE(service.receive(r));
  EXPECT_EQ(static_cast<int>(r.bytes.size()), c.wire_length);
  EXPECT_EQ(svc_tx_bytes() - tx_before, static_cast<uint32_t>(c.wire_length));
  EXPECT_EQ(r.spi(), svc_spi());
  ASSERT_TRUE(r.open(key));
  EXPECT_EQ(r.type(), c.type);
  EXPECT_EQ(r.channel(), 0);
  // The end item sits right at the documented plain length, and the bytes
  // the cipher took past it are zero, not what the pool block held before.
  EXPECT_EQ(r.bytes[static_cast<size_t>(c.plain_length) - 2], 0);
  for (int i = c.plain_length; i < c.wire_length; ++i) EXPECT_EQ(r.bytes[static_cast<size_t>(i)], 0) << i;
  EXPECT_EQ(12 + 2 + [&] {
    int sum = 0;
    for (const auto& item : r.items()) sum += 2 + static_cast<int>(item.second.size());
    return sum;
  }(), c.plain_length);
}

INSTANTIATE_TEST_SUITE_P(
    Senders, SenderTest,
    ::testing::Values(
        SenderCase{"goodbye", [] { return svc_send_goodbye(); }, MSG_GOODBYE, 14, 16},
        SenderCase{"status", [] { return svc_send_status(9, 0); }, MSG_STATUS, 20, 20},
        SenderCase{"session_up", [] { return svc_send_session_notice(kPeer, true); }, MSG_SESSION_UP,
                   24, 24},
        SenderCase{"session_down", [] { return svc_send_session_notice(kPeer, false); },
                   MSG_SESSION_DOWN, 24, 24},
        SenderCase{"relay", [] { return svc_send_relay(kPeer, kInner, 5); }, MSG_RELAY, 37, 40}),
    [](const ::testing::TestParamInfo<SenderCase>& p) { return std::string(p.param.name); });

TEST_F(LinkTest, StatusAndRelayCarryTheirItemsInOrder) {
  Bytes key = log_in(secret_bytes());
  service.drain();
  ASSERT_GT(svc_send_status(0x0102, 0x0304), 0);
  ASSERT_GT(svc_send_relay(kPeer, kInner, 5), 0);
  Received status, relay;
  ASSERT_TRUE(service.receive(status));
  ASSERT_TRUE(service.receive(relay));
  ASSERT_TRUE(status.open(key));
  ASSERT_TRUE(relay.open(key));
  EXPECT_EQ(status.items(), (Items{{ITEM_STATUS, {1, 2, 3, 4}}}));
  Items items = relay.items();
  ASSERT_EQ(tags_of(items), (std::vector<uint8_t>{ITEM_TRANSACTION, ITEM_PEER_UID, ITEM_PAYLOAD}));
  EXPECT_EQ(items[1].second, Bytes(kPeer, kPeer + 8));
  EXPECT_EQ(items[2].second, Bytes(kInner, kInner + 5));
}

TEST_F(LinkTest, TwoEncipheredMessagesDifferInSequenceByAtLeastTwo) {
  Bytes key = log_in(secret_bytes());
  service.drain();
  for (int round = 0; round < 50; ++round) {
    svc_send_status(1, 1);
    svc_send_status(1, 1);
    Received a, b;
    ASSERT_TRUE(service.receive(a));
    ASSERT_TRUE(service.receive(b));
    ASSERT_TRUE(a.open(key));
    ASSERT_TRUE(b.open(key));
    uint32_t d = b.sequence() - a.sequence();
    EXPECT_GE(d, 2u);
    EXPECT_LE(d, 32769u);
  }
}

TEST_F(LinkTest, SendersWithoutSocketReturnMinusOneAndRelayRefusesLongPayloads) {
  EXPECT_EQ(svc_send_goodbye(), -1);
  EXPECT_EQ(svc_send_status(1, 2), -1);
  EXPECT_EQ(svc_send_session_notice(kPeer, true), -1);
  EXPECT_EQ(svc_send_relay(kPeer, kInner, 5), -1);
  EXPECT_EQ(svc_send_port_probe(0, htonl(kLoopback), service.port()), -1);
  log_in(secret_bytes());
  service.drain();
  Bytes big(256, 1);
  EXPECT_EQ(svc_send_relay(kPeer, big.data(), 256), -1);
  EXPECT_EQ(svc_send_relay(kPeer, big.data(), 255), 288);  // 287 bytes, 283 past the SPI made 284
  EXPECT_EQ(service.drain().size(), 1u);
}

TEST_F(LinkTest, PoolShortageGivesMinusTwoFromStatusSenders) {
  log_in(secret_bytes());
  service.drain();
  std::vector<void*> held;
  while (void* p = pool_alloc("test", __LINE__, 1024)) held.push_back(p);
  while (void* p = pool_alloc("test", __LINE__, 16)) held.push_back(p);
  EXPECT_EQ(svc_send_status(1, 1), -2);
  EXPECT_EQ(svc_send_goodbye(), -2);
  EXPECT_EQ(svc_send_session_notice(kPeer, false), -2);
  EXPECT_EQ(svc_send_relay(kPeer, kInner, 5), -2);
  EXPECT_EQ(endpoint_receive(), -1);  // no buffer to receive into
  for (void* p : held) pool_free(p);
  EXPECT_TRUE(service.drain().empty());
}

TEST_F(LinkTest, PortProbeIsAPlainFourteenByteDatagramOnTheGivenSocket) {
  uint16_t port = 0;
  int sock = endpoint_udp_open(&port);
  ASSERT_GT(sock, 0);
  EXPECT_EQ(svc_send_port_probe(sock, htonl(kLoopback), service.port()), 14);
  Received r;
  ASSERT_TRUE(service.receive(r));
  EXPECT_EQ(r.bytes, (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, MSG_PORT_PROBE, 0, 0, 0, 0}));
  EXPECT_EQ(r.from_port, port);
  close(sock);
}

// ---- Routing ---------------------------------------------------------------

sockaddr_in sender(uint32_t ip_host_order, uint16_t port) {
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(ip_host_order);
  from.sin_port = htons(port);
  return from;
}

SvcRoute route(Bytes datagram, const sockaddr_in& from) {
  return dispatch_datagram(datagram.data(), static_cast<int>(datagram.size()), from);
}

TEST_F(LinkTest, RoutesByChannelAndSender) {
  ASSERT_EQ(stack_start(&config, record_event), 1);
  step();
  service.drain();
  sockaddr_in from_service = sender(kLoopback, service.port());
  sockaddr_in from_stranger = sender(0x0a000001, 4000);

  struct Case {
    const char* name;
    Bytes datagram;
    sockaddr_in from;
    SvcRoute expected;
  } cases[] = {
      {"short", Bytes(11, 0), from_service, SvcRoute::kDropped},
      {"plain_service_from_service", TestMessage(MSG_KEEPALIVE).plain(), from_service, SvcRoute::kService},
      {"plain_service_other_port", TestMessage(MSG_KEEPALIVE).plain(), sender(kLoopback, 1),
       SvcRoute::kDropped},
      {"plain_service_stranger", TestMessage(MSG_KEEPALIVE).plain(), from_stranger, SvcRoute::kDropped},
      {"unknown_type_from_service", TestMessage(77).plain(), from_service, SvcRoute::kService},
      {"session_from_stranger", TestMessage(48, 3).plain(), from_stranger, SvcRoute::kSession},
      {"side_from_service", TestMessage(1, CHANNEL_SIDE).plain(), from_service, SvcRoute::kSide},
      // Only the service can vouch for the sender named inside.
      {"side_from_stranger", TestMessage(1, CHANNEL_SIDE).plain(), from_stranger, SvcRoute::kDropped},
      {"side_from_other_loopback_port", TestMessage(1, CHANNEL_SIDE).plain(), sender(kLoopback, 1),
       SvcRoute::kDropped},
      {"unknown_spi", [] {
         Bytes b = TestMessage(MSG_STATUS).plain();
         b[0] = 0x55;
         return b;
       }(), from_service, SvcRoute::kDropped},
      {"local_shutdown_any_loopback_port", TestMessage(MSG_LOCAL_SHUTDOWN).plain(),
       sender(kLoopback, 40000), SvcRoute::kLocalShutdown},
      {"local_shutdown_from_stranger", TestMessage(MSG_LOCAL_SHUTDOWN).plain(), from_stranger,
       SvcRoute::kDropped},
  };
  for (const Case& c : cases) {
    event_log().events.clear();
    EXPECT_EQ(route(c.datagram, c.from), c.expected) << c.name;
    bool shutdown = !event_log().of(SVC_EV_SHUTDOWN).empty();
    EXPECT_EQ(shutdown, c.expected == SvcRoute::kLocalShutdown) << c.name;
  }
}

TEST_F(LinkTest, ServiceKeyDatagramsThatDoNotDecipherAreDropped) {
  Bytes key = log_in(secret_bytes());
  Bytes good = TestMessage(MSG_KEEPALIVE).enciphered(key);
  // Only the service speaks under the service key: from anyone else it is
  // dropped unread (the datagram stays enciphered).
  Bytes copy = good;
  EXPECT_EQ(dispatch_datagram(copy.data(), static_cast<int>(copy.size()), sender(0x0a000001, 4000)),
            SvcRoute::kDropped);
  EXPECT_EQ(copy, good);
  copy = good;
  EXPECT_EQ(dispatch_datagram(copy.data(), static_cast<int>(copy.size()), sender(kLoopback, 1)),
            SvcRoute::kDropped);
  EXPECT_EQ(copy, good);
  EXPECT_TRUE(service.drain().empty());
  Bytes cut = good;
  cut.resize(cut.size() - 1);  // not a multiple of 4 past the SPI
  EXPECT_EQ(route(cut, sender(kLoopback, service.port())), SvcRoute::kDropped);
  service.drain();
  EXPECT_EQ(route(good, sender(kLoopback, service.port())), SvcRoute::kService);
  Received r;
  ASSERT_TRUE(service.receive(r));  // the heartbeat request was answered
  ASSERT_TRUE(r.open(key));
  EXPECT_EQ(r.items(), (Items{{ITEM_STATUS, {0, 5, 0, 0}}}));
}

struct ShutdownCase {
  const char* name;
  const char* service_host;
  bool raised;
};

class ShutdownTest : public LinkTest, public ::testing::WithParamInterface<ShutdownCase> {};

TEST_P(ShutdownTest, ActsOnlyWhenTheServiceItselfIsLoopback) {
  svc_set_server(GetParam().service_host, service.port());
  ASSERT_EQ(stack_start(&config, record_event), 1);
  step();
  service.drain();
  SvcAddress server = svc_server_address();
  EXPECT_EQ(route(TestMessage(MSG_SHUTDOWN).plain(), [&] {
              sockaddr_in from{};
              from.sin_family = AF_INET;
              from.sin_addr.s_addr = server.ip;
              from.sin_port = htons(server.port);
              return from;
            }()),
            SvcRoute::kService);
  EXPECT_EQ(event_log().of(SVC_EV_SHUTDOWN).size(), GetParam().raised ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ShutdownTest,
                         ::testing::Values(ShutdownCase{"loopback", "127.0.0.1", true},
                                           ShutdownCase{"other_loopback_net_address", "127.0.0.2", false}),
                         [](const ::testing::TestParamInfo<ShutdownCase>& p) {
                           return std::string(p.param.name);
                         });

TEST_F(LinkTest, LocalShutdownThroughTheSocketFromAnotherLoopbackPort) {
  ASSERT_EQ(stack_start(&config, record_event), 1);
  step();
  service.drain();
  FakeService local;
  local.send_to_link(TestMessage(MSG_LOCAL_SHUTDOWN).plain());
  EXPECT_EQ(take(), 1);
  ASSERT_EQ(event_log().of(SVC_EV_SHUTDOWN).size(), 1u);
  EXPECT_TRUE(event_log().of(SVC_EV_SHUTDOWN)[0].text.empty());
}

TEST_F(LinkTest, ReceiveCountsEveryNonEmptyDatagramAndDropsShortOnes) {
  ASSERT_EQ(stack_start(&config, record_event), 1);
  step();
  service.drain();
  service.send_to_link({0x02});
  service.send_to_link(TestMessage(MSG_KEEPALIVE).plain());
  EXPECT_EQ(endpoint_receive(), 0);
  EXPECT_EQ(endpoint_receive(), 1);
  EXPECT_EQ(endpoint_receive(), 0);  // nothing left
  EXPECT_EQ(svc_rx_bytes(), 1u + 14u);
}

}  // namespace
}  // namespace svc_test
