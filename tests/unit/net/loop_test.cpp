// The event loop: a ready descriptor's callback runs with its context and
// what fired; an unwatched one is not called; a wait with nothing ready
// times out; descriptors without a callback are reported to their owner.
#include "net/loop.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {

struct Call {
  int fd;
  int fired;
  void* context;
};

std::vector<Call>& calls() {
  static std::vector<Call> c;
  return c;
}

void record(int fd, int fired, void* context) { calls().push_back({fd, fired, context}); }

// A callback that stops watching another descriptor before the loop reaches it.
int g_victim = -1;
void unwatch_victim(int fd, int fired, void* context) {
  record(fd, fired, context);
  net_unwatch(g_victim);
}

class NetLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    fdset_clear();
    calls().clear();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, a_), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, b_), 0);
  }
  void TearDown() override {
    fdset_clear();
    for (int fd : {a_[0], a_[1], b_[0], b_[1]}) close(fd);
  }
  int a_[2] = {-1, -1};
  int b_[2] = {-1, -1};
};

TEST_F(NetLoop, AReadyDescriptorsCallbackRunsWithItsContext) {
  int context = 0;
  net_watch(a_[0], NET_READ, record, &context);
  ASSERT_EQ(write(a_[1], "x", 1), 1);
  EXPECT_EQ(net_run_once(200000), 1);
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].fd, a_[0]);
  EXPECT_EQ(calls()[0].fired, NET_READ);
  EXPECT_EQ(calls()[0].context, &context);
  EXPECT_TRUE(fdset_ready(a_[0]));
}

TEST_F(NetLoop, NothingReadyTimesOutWithoutCalls) {
  net_watch(a_[0], NET_READ, record, nullptr);
  EXPECT_EQ(net_run_once(1000), 0);
  EXPECT_TRUE(calls().empty());
}

TEST_F(NetLoop, WriteWatchingFiresForAWritableSocketAndUnwatchStopsIt) {
  net_watch(a_[0], NET_READ | NET_WRITE, record, nullptr);
  EXPECT_EQ(net_run_once(200000), 1);
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].fired, NET_WRITE);
  net_unwatch(a_[0]);
  calls().clear();
  ASSERT_EQ(write(a_[1], "x", 1), 1);
  EXPECT_EQ(net_run_once(1000), 0);
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(fdset_watched(a_[0]));
}

TEST_F(NetLoop, ACallbackThatUnwatchesAnotherKeepsItFromBeingCalled) {
  const int first = a_[0] < b_[0] ? a_[0] : b_[0];
  g_victim = a_[0] < b_[0] ? b_[0] : a_[0];
  net_watch(first, NET_READ, unwatch_victim, nullptr);
  net_watch(g_victim, NET_READ, record, nullptr);
  ASSERT_EQ(write(a_[1], "x", 1), 1);
  ASSERT_EQ(write(b_[1], "y", 1), 1);
  EXPECT_EQ(net_run_once(200000), 2);
  ASSERT_EQ(calls().size(), 1u);
  EXPECT_EQ(calls()[0].fd, first);
}

TEST_F(NetLoop, PlainWatchingIsReportedToTheOwnerAfterTheWait) {
  fdset_add(a_[0]);
  fdset_add(b_[0]);
  ASSERT_EQ(write(b_[1], "y", 1), 1);
  EXPECT_EQ(net_run_once(200000), 1);
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(fdset_ready(a_[0]));
  EXPECT_TRUE(fdset_ready(b_[0]));
  fdset_remove(b_[0]);
  EXPECT_FALSE(fdset_watched(b_[0]));
}

TEST_F(NetLoop, DescriptorsOutsideTheRegistryAreRefused) {
  for (int fd : {-1, kNetRegistrySize, kNetRegistrySize + 5}) {
    net_watch(fd, NET_READ, record, nullptr);
    fdset_add(fd);
    EXPECT_FALSE(fdset_watched(fd)) << fd;
    EXPECT_FALSE(fdset_ready(fd)) << fd;
  }
}

}  // namespace
