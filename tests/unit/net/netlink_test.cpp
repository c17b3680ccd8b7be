// The rtnetlink watcher: the header walk over made-up datagrams, and a flood
// of change messages through a socket pair standing in for the kernel's
// socket, which must cost a bounded number of reads per pass and at most one
// check per spacing, with no change left unchecked at the end.
#include "net/netlink.h"

#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "net/loop.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Appends one netlink message of the given type with body_bytes of zeros,
// padded to four bytes; length overrides the header's length field.
void append(Bytes& out, uint16_t type, size_t body_bytes, int64_t length = -1) {
  const uint32_t total = static_cast<uint32_t>(16 + body_bytes);
  const uint32_t field = length < 0 ? total : static_cast<uint32_t>(length);
  const uint16_t flags = 0;
  const uint32_t zero = 0;
  const size_t at = out.size();
  out.resize(at + ((total + 3) & ~3u), 0);
  std::memcpy(&out[at], &field, 4);
  std::memcpy(&out[at + 4], &type, 2);
  std::memcpy(&out[at + 6], &flags, 2);
  std::memcpy(&out[at + 8], &zero, 4);
  std::memcpy(&out[at + 12], &zero, 4);
}

struct CountCase {
  const char* name;
  Bytes datagram;
  int changes;
};

Bytes build(std::initializer_list<std::pair<uint16_t, size_t>> messages) {
  Bytes out;
  for (const auto& [type, body] : messages) append(out, type, body);
  return out;
}

Bytes cut(Bytes b, size_t keep) {
  b.resize(keep);
  return b;
}

Bytes with_length(uint16_t type, size_t body, int64_t length) {
  Bytes out;
  append(out, type, body, length);
  return out;
}

TEST(NetlinkCount, CountsAddressAndRouteMessagesAndStopsAtTheFirstBadHeader) {
  const Bytes two = build({{RTM_NEWADDR, 40}, {RTM_DELROUTE, 44}});
  Bytes after_bad = with_length(RTM_NEWADDR, 8, 8);  // length below a header
  append(after_bad, RTM_NEWADDR, 8);
  const CountCase cases[] = {
      {"empty", {}, 0},
      {"shorter_than_a_header", Bytes(15, 0), 0},
      {"one_new_address", build({{RTM_NEWADDR, 40}}), 1},
      {"each_kind", build({{RTM_NEWADDR, 8}, {RTM_DELADDR, 8}, {RTM_NEWROUTE, 8}, {RTM_DELROUTE, 8}}), 4},
      {"links_and_done_are_not_changes", build({{RTM_NEWLINK, 20}, {NLMSG_DONE, 4}, {RTM_NEWADDR, 8}}), 1},
      {"odd_length_padded", build({{RTM_NEWADDR, 5}, {RTM_NEWROUTE, 3}}), 2},
      {"second_cut_short", cut(two, two.size() - 4), 1},
      {"length_past_the_end", with_length(RTM_NEWADDR, 8, 4096), 0},
      {"length_below_a_header", after_bad, 0},
      {"huge_length", with_length(RTM_NEWADDR, 8, 0xFFFFFFFFll), 0},
  };
  for (const CountCase& c : cases) {
    Bytes copy = c.datagram;  // exact size, so a sanitizer sees an overread
    EXPECT_EQ(netlink_count_changes(std::span<const uint8_t>(copy.data(), copy.size())), c.changes)
        << c.name;
  }
}

class NetlinkFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    fdset_clear();
    netlink_reset_for_tests();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, ends), 0);
    int big = 1 << 20;
    setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    netlink_watch_adopt(ends[1]);
  }
  void TearDown() override {
    netlink_reset_for_tests();
    close(ends[0]);
    fdset_clear();
  }
  // Sends up to count datagrams of 20 change messages; the number sent.
  int flood(int count) {
    Bytes datagram;
    for (int i = 0; i < 20; ++i) append(datagram, i % 2 ? RTM_NEWROUTE : RTM_NEWADDR, 24);
    int sent = 0;
    while (sent < count && send(ends[0], datagram.data(), datagram.size(), MSG_DONTWAIT) > 0) sent++;
    return sent;
  }
  int ends[2] = {-1, -1};
};

TEST_F(NetlinkFlood, ABurstCostsBoundedReadsPerPassAndOneCheckPerSpacing) {
  const int sent = flood(200);
  ASSERT_GE(sent, 4 * kNetlinkReadsPerPass);
  // Passes 10 ms apart, as a busy loop makes them.
  uint32_t now_ms = 5000;
  int passes = 0;
  uint32_t checks_seen = 0;
  uint32_t last_check_ms = 0;
  bool checked = false;
  while (netlink_stats().datagrams < static_cast<uint32_t>(sent)) {
    ASSERT_LT(passes, sent) << "the reader made no progress";
    const uint32_t before = netlink_stats().datagrams;
    net_run_once(0);
    const uint32_t read = netlink_stats().datagrams - before;
    EXPECT_LE(read, static_cast<uint32_t>(kNetlinkReadsPerPass));
    if (netlink_take_change(now_ms)) {
      if (checked) {
        EXPECT_GE(now_ms - last_check_ms, kNetlinkCheckSpacingMillis);
      }
      checked = true;
      last_check_ms = now_ms;
      checks_seen++;
    }
    now_ms += 10;
    passes++;
  }
  EXPECT_EQ(netlink_stats().changes, static_cast<uint32_t>(sent) * 20);
  EXPECT_EQ(netlink_stats().overflows, 0u);
  // One check for every 200 ms of passes at most: here 20 passes a spacing.
  EXPECT_LE(checks_seen, static_cast<uint32_t>(passes / 20 + 1));
  // The last messages are not left unchecked: one more check once the
  // spacing has passed, and then none until something changes again.
  const bool tail = netlink_take_change(now_ms + kNetlinkCheckSpacingMillis);
  EXPECT_TRUE(tail || last_check_ms + 10 == now_ms);
  EXPECT_FALSE(netlink_take_change(now_ms + 10 * kNetlinkCheckSpacingMillis));
  EXPECT_EQ(netlink_stats().checks, checks_seen + (tail ? 1u : 0u));
}

TEST_F(NetlinkFlood, DatagramsWithoutChangesCheckNothing) {
  Bytes links;
  append(links, RTM_NEWLINK, 16);
  ASSERT_GT(send(ends[0], links.data(), links.size(), 0), 0);
  net_run_once(0);
  EXPECT_EQ(netlink_stats().datagrams, 1u);
  EXPECT_FALSE(netlink_take_change(1000));
}

TEST_F(NetlinkFlood, AClosedWatcherReadsNothing) {
  flood(3);
  netlink_watch_close();
  EXPECT_FALSE(netlink_watch_active());
  EXPECT_EQ(net_run_once(0), 0);
  EXPECT_EQ(netlink_read_pass(), 0);
  EXPECT_EQ(netlink_stats().datagrams, 0u);
}

TEST(NetlinkSocket, OpensOnThisPlatformAndIsWatched) {
  fdset_clear();
  netlink_reset_for_tests();
  const int fd = netlink_watch_open();
  if (fd < 0) GTEST_SKIP() << "no rtnetlink socket here";
  EXPECT_TRUE(netlink_watch_active());
  EXPECT_TRUE(fdset_watched(fd));
  netlink_reset_for_tests();
  EXPECT_FALSE(fdset_watched(fd));
  fdset_clear();
}

}  // namespace
