// Start, poll, the descriptor registry and the UDP socket opener.
#include <fcntl.h>
#include <netinet/ip.h>

#include <gtest/gtest.h>
#include <poll.h>

#include <string>

#include "daemon/dispatch.h"
#include "endpoint/endpoint.h"
#include "net/loop.h"
#include "service/fake_service.h"

namespace svc_test {
namespace {

struct StartCase {
  const char* name;
  bool callback;
  bool config;
  bool uid;
  const char* user;
  const char* password;  // nullptr: no secret at all
  uint16_t flags;
  int expected;
};

class StartTest : public LinkTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartTest, ChecksItsArgumentsInOrder) {
  const StartCase& c = GetParam();
  config.uid = c.uid ? uid : nullptr;
  config.user_name = c.user;
  config.secret = c.password;
  config.service_flags = c.flags;
  int result = svc_start(c.config ? &config : nullptr, c.callback ? record_event : nullptr);
  EXPECT_EQ(result, c.expected);
  if (c.expected < 0) {
    EXPECT_EQ(svc_state(), 0);
  }
  EXPECT_EQ(svc_socket(), 0);
  EXPECT_TRUE(service.drain().empty());
}

const std::string k63(63, 'x');
const std::string k64(64, 'x');

INSTANTIATE_TEST_SUITE_P(
    Cases, StartTest,
    ::testing::Values(
        StartCase{"no_callback_no_config", false, false, true, nullptr, nullptr, 8, -2},
        StartCase{"no_config", true, false, true, nullptr, nullptr, 8, -3},
        StartCase{"no_uid", true, true, false, nullptr, nullptr, 8, -1},
        StartCase{"account_password_64", true, true, true, "bob", k64.c_str(), 0, -5},
        StartCase{"account_no_password", true, true, true, "bob", nullptr, 0, -5},
        StartCase{"account_ready_hash_missing", true, true, true, "bob", nullptr, kServiceFlagHashedSecret, -5},
        StartCase{"account_password_63", true, true, true, "bob", k63.c_str(), 0, 1},
        StartCase{"empty_user_is_device_mode", true, true, true, "", nullptr, 8, 1}),
    [](const ::testing::TestParamInfo<StartCase>& p) { return std::string(p.param.name); });

TEST_F(LinkTest, SecondStartWhileConnectedReturnsTheStateAndChangesNothing) {
  log_in(secret_bytes());
  service.drain();
  size_t events = event_log().events.size();
  ServiceConfig other{};
  uint8_t other_uid[8] = {1};
  other.uid = other_uid;
  EXPECT_EQ(svc_start(&other, record_event), 5);
  EXPECT_EQ(svc_uid()[0], uid[0]);
  EXPECT_EQ(event_log().events.size(), events);
  EXPECT_TRUE(service.drain().empty());
}

TEST_F(LinkTest, PollWithoutSocketSleepsUnlessToldNotTo) {
  ASSERT_EQ(stack_start(&config, record_event), 1);
  uint64_t slept = clock_fake_slept_micros();
  EXPECT_EQ(daemon_poll(false), -2);
  EXPECT_EQ(clock_fake_slept_micros() - slept, 1000000u);

  // With the no-sleep flag it goes on to select: a readable pipe in the
  // registry answers at once.
  dispatch_reset_for_tests();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  fdset_add(fds[0]);
  slept = clock_fake_slept_micros();
  EXPECT_EQ(daemon_poll(true), 1);
  EXPECT_TRUE(fdset_ready(fds[0]));
  EXPECT_FALSE(fdset_ready(fds[1]));
  EXPECT_EQ(clock_fake_slept_micros(), slept);
  fdset_remove(fds[0]);
  close(fds[0]);
  close(fds[1]);
}

TEST_F(LinkTest, OnePollPassTakesAtMost41Datagrams) {
  Bytes key = log_in(secret_bytes());
  service.drain();
  event_log().events.clear();
  uint32_t rx = svc_rx_bytes();
  Bytes answer = TestMessage(MSG_STATUS).item(ITEM_STATUS, {0, 5, 0, 0}).enciphered(key);
  for (int i = 0; i < 50; ++i) service.send_to_link(answer);
  EXPECT_EQ(daemon_poll(true), 0);  // one ready descriptor counts as 0
  EXPECT_EQ(event_log().of(SVC_EV_HEARTBEAT).size(), 41u);
  EXPECT_EQ(svc_rx_bytes() - rx, 41u * answer.size());
  EXPECT_EQ(daemon_poll(true), 0);
  EXPECT_EQ(event_log().of(SVC_EV_HEARTBEAT).size(), 50u);
}

bool wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 1000) == 1;
}

// One system call takes a batch; a datagram dropped in the middle does not
// end the batch, and the ones after it are still handled in order.
TEST_F(LinkTest, ABatchTakesEveryWaitingDatagramInOrder) {
  Bytes key = log_in(secret_bytes());
  service.drain();
  event_log().events.clear();
  Bytes answer = TestMessage(MSG_STATUS).item(ITEM_STATUS, {0, 5, 0, 0}).enciphered(key);
  service.send_to_link(answer);
  service.send_to_link(Bytes(5, 0xEE));  // too short: dropped
  service.send_to_link(answer);
  ASSERT_TRUE(wait_readable(svc_socket()));
  EXPECT_EQ(endpoint_receive_batch(8), 3);
  EXPECT_EQ(event_log().of(SVC_EV_HEARTBEAT).size(), 2u);
  EXPECT_EQ(endpoint_receive_batch(8), 0);  // nothing waits: no blocking
  // Without a pool block for the batch, one datagram at a time still works.
  std::vector<void*> held;
  while (void* p = pool_alloc("test", __LINE__, 1600)) held.push_back(p);
  ASSERT_FALSE(held.empty());
  pool_free(held.back());  // room for one datagram, not for a batch
  held.pop_back();
  service.send_to_link(answer);
  service.send_to_link(answer);
  ASSERT_TRUE(wait_readable(svc_socket()));
  EXPECT_EQ(endpoint_receive_batch(8), 1);
  EXPECT_EQ(endpoint_receive_batch(8), 1);
  EXPECT_EQ(event_log().of(SVC_EV_HEARTBEAT).size(), 4u);
  for (void* p : held) pool_free(p);
}

TEST(RegistryTest, RefusesDescriptorsOutsideTheSet) {
  fdset_clear();
  fdset_add(-1);
  fdset_add(1024);
  fdset_remove(5000);
  EXPECT_FALSE(fdset_ready(-1));
  EXPECT_FALSE(fdset_ready(1024));
  EXPECT_FALSE(fdset_ready(3));
}

TEST(UdpOpenTest, BindsThePortGivenInNetworkOrderAndReportsItInHostOrder) {
  uint16_t any = 0;
  int first = endpoint_udp_open(&any);
  ASSERT_GT(first, 0);
  ASSERT_NE(any, 0);
  EXPECT_NE(fcntl(first, F_GETFL, 0) & O_NONBLOCK, 0);
  int ttl = 0;
  socklen_t len = sizeof(ttl);
  getsockopt(first, IPPROTO_IP, IP_TTL, &ttl, &len);
  EXPECT_EQ(ttl, 127);
  int buffer = 0;
  len = sizeof(buffer);
  getsockopt(first, SOL_SOCKET, SO_RCVBUF, &buffer, &len);
  EXPECT_GE(buffer, 65536);

  uint16_t taken = htons(any);
  EXPECT_EQ(endpoint_udp_open(&taken), -1);  // already bound
  close(first);
  uint16_t again = htons(any);
  int second = endpoint_udp_open(&again);
  ASSERT_GT(second, 0);
  EXPECT_EQ(again, any);
  close(second);
  EXPECT_EQ(endpoint_udp_open(nullptr), -1);
}

}  // namespace
}  // namespace svc_test
