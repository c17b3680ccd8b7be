// The rtnetlink watcher: the socket, the bounded reading pass and the
// coalescing of changes into checks. Netlink headers are read field by field
// from the bytes (host byte order, as the kernel writes them), never by
// casting a struct onto the buffer.
#include "net/netlink.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "net/loop.h"

namespace {

constexpr size_t kHeaderBytes = 16;  // length, type, flags, sequence, port id
constexpr size_t kAlign = 4;

struct Watcher {
  int fd = -1;
  bool pending = false;
  bool checked_once = false;
  uint32_t last_check_ms = 0;
  NetlinkStats stats{};
};
Watcher g_watcher;

uint32_t read32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint16_t read16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

bool is_change(uint16_t type) {
  return type == RTM_NEWADDR || type == RTM_DELADDR || type == RTM_NEWROUTE || type == RTM_DELROUTE;
}

void on_readable(int, int, void*) { netlink_read_pass(); }

}  // namespace

int netlink_count_changes(std::span<const uint8_t> datagram) {
  int changes = 0;
  size_t at = 0;
  while (datagram.size() - at >= kHeaderBytes) {
    const uint8_t* header = datagram.data() + at;
    const uint32_t length = read32(header);
    if (length < kHeaderBytes || length > datagram.size() - at) break;
    if (is_change(read16(header + 4))) changes++;
    const size_t step = (static_cast<size_t>(length) + kAlign - 1) & ~(kAlign - 1);
    if (step >= datagram.size() - at) break;
    at += step;
  }
  return changes;
}

int netlink_watch_open() {
  netlink_watch_close();
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return -1;
  int buffer = kNetlinkReceiveBufferBytes;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || fd >= kNetRegistrySize) {
    close(fd);
    return -1;
  }
  netlink_watch_adopt(fd);
  return fd;
}

void netlink_watch_adopt(int fd) {
  netlink_watch_close();
  if (fd < 0 || fd >= kNetRegistrySize) return;
  g_watcher.fd = fd;
  net_watch(fd, NET_READ, on_readable, nullptr);
}

void netlink_watch_close() {
  if (g_watcher.fd < 0) return;
  net_unwatch(g_watcher.fd);
  close(g_watcher.fd);
  g_watcher.fd = -1;
}

bool netlink_watch_active() { return g_watcher.fd >= 0; }

int netlink_read_pass() {
  if (g_watcher.fd < 0) return 0;
  Watcher& w = g_watcher;
  w.stats.passes++;
  static uint8_t buffer[kNetlinkDatagramBytes];
  int read = 0;
  for (int i = 0; i < kNetlinkReadsPerPass; ++i) {
    sockaddr_storage from{};
    socklen_t from_length = sizeof from;
    const ssize_t got = recvfrom(w.fd, buffer, sizeof buffer, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_length);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOBUFS) {
        // The kernel dropped events for us: what changed is unknown, so
        // check once, and go on reading what is still queued.
        w.stats.overflows++;
        w.pending = true;
        continue;
      }
      break;  // EAGAIN: the queue is empty; any other error: try next pass
    }
    read++;
    w.stats.datagrams++;
    // Only the kernel speaks on these groups; anything from a process is
    // not looked at.
    if (from.ss_family == AF_NETLINK) {
      sockaddr_nl sender;
      std::memcpy(&sender, &from, sizeof sender);
      if (sender.nl_pid != 0) continue;
    }
    const int changes = netlink_count_changes(std::span<const uint8_t>(buffer, static_cast<size_t>(got)));
    w.stats.changes += static_cast<uint32_t>(changes);
    if (changes > 0) w.pending = true;
  }
  return read;
}

bool netlink_take_change(uint32_t now_ms) {
  Watcher& w = g_watcher;
  if (!w.pending) return false;
  if (w.checked_once && now_ms - w.last_check_ms < kNetlinkCheckSpacingMillis) return false;
  w.pending = false;
  w.checked_once = true;
  w.last_check_ms = now_ms;
  w.stats.checks++;
  return true;
}

NetlinkStats netlink_stats() { return g_watcher.stats; }

void netlink_reset_for_tests() {
  netlink_watch_close();
  g_watcher = Watcher{};
}
