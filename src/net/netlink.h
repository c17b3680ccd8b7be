// Address and route changes from the kernel, as they happen.
//
// An rtnetlink socket joined to the IPv4 address and route groups sits on
// the loop (net_watch): when it turns readable, one pass reads at most
// kNetlinkReadsPerPass datagrams and only marks that something changed. The
// owner asks netlink_take_change once per loop pass; it says yes at most once
// per kNetlinkCheckSpacingMillis however many messages came, so a flood of
// events costs a bounded number of reads per pass and one check per spacing.
// A kernel queue that overflowed (ENOBUFS) lost events: that counts as a
// change too, and the reader goes on draining. Where no rtnetlink socket can
// be had, netlink_watch_open fails and the owner keeps its periodic check.
// One watcher exists per process; it runs on the main thread only.
#pragma once

#include <cstdint>
#include <span>

constexpr int kNetlinkReadsPerPass = 8;              // datagrams read per wake-up
constexpr int kNetlinkDatagramBytes = 8192;          // the largest datagram read whole
constexpr uint32_t kNetlinkCheckSpacingMillis = 200; // ms at least between two checks
constexpr int kNetlinkReceiveBufferBytes = 65536;    // the socket's kernel queue

// The address and route messages (new or removed) in one netlink datagram:
// a plain walk over its headers that stops at the first one that does not
// fit. 0 for an empty or malformed datagram.
int netlink_count_changes(std::span<const uint8_t> datagram);

// Opens the socket (non-blocking) and watches it on the loop. Its
// descriptor, or -1 when the platform has none (nothing is watched then).
int netlink_watch_open();
// Watches an already open descriptor instead (tests hand in one end of a
// socket pair carrying made-up netlink datagrams). The watcher owns it.
void netlink_watch_adopt(int fd);
void netlink_watch_close();
bool netlink_watch_active();

// One reading pass over the watched descriptor: at most
// kNetlinkReadsPerPass datagrams without waiting. The datagrams read.
int netlink_read_pass();

// True when a change is waiting and the last check was at least the spacing
// ago (now_ms from now_millis); the change is then taken.
bool netlink_take_change(uint32_t now_ms);

struct NetlinkStats {
  uint32_t passes;     // reading passes
  uint32_t datagrams;  // datagrams read
  uint32_t changes;    // address and route messages in them
  uint32_t overflows;  // ENOBUFS seen
  uint32_t checks;     // changes taken
};
NetlinkStats netlink_stats();

// For tests: closes the descriptor and clears the state and the counters.
void netlink_reset_for_tests();
