// Fuzz target for the rtnetlink reader: netlink_count_changes over the
// datagrams the kernel sends on the address and route groups, and the
// bounded reading pass (netlink_read_pass, netlink_take_change) around it.
//
// For each input:
//   1. the bytes as one datagram: the count is at most one per 16-byte
//      header that fits, equals a walk done the kernel's way (a signed
//      remaining length, less each aligned message length), and no prefix
//      of the datagram counts more than the whole;
//   2. the bytes as a list of messages (type: 2 bytes, payload length:
//      1 byte, payload) put into well-formed headers, padded to 4 bytes:
//      the count is exactly the address and route messages among them,
//      and stays so with fewer than a header's bytes of junk behind them;
//   3. those datagrams and slices of the input go down one end of a
//      datagram socket pair whose other end the watcher adopts: a pass
//      reads at most kNetlinkReadsPerPass of them, the counters add up to
//      what the datagrams hold, and a pass's changes are taken once, when
//      the spacing since the last one taken is up, never before.
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "net/netlink.h"

namespace {

constexpr size_t kHeader = 16;
constexpr int kSlices = 7;  // input slices sent besides the whole input and the built datagram

[[noreturn]] void fail(const char* what, size_t a = 0, size_t b = 0) {
  fprintf(stderr, "fuzz_netlink: %s (%zu, %zu)\n", what, a, b);
  abort();
}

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

// The walk as the kernel's own macros make it: the remaining length is a
// signed number, a message is read while it fits, and the next one starts
// at its aligned end.
int kernel_walk(std::span<const uint8_t> datagram) {
  long remaining = static_cast<long>(datagram.size());
  const uint8_t* at = datagram.data();
  int changes = 0;
  while (remaining >= static_cast<long>(kHeader)) {
    const uint32_t length = read32(at);
    if (length < kHeader || static_cast<long>(length) > remaining) break;
    if (is_change(read16(at + 4))) changes++;
    const long aligned = (static_cast<long>(length) + 3) & ~3L;
    remaining -= aligned;
    if (remaining <= 0) break;
    at += aligned;
  }
  return changes;
}

void check_raw(std::span<const uint8_t> datagram) {
  const int count = netlink_count_changes(datagram);
  if (count < 0 || static_cast<size_t>(count) > datagram.size() / kHeader) {
    fail("more changes than headers fit", static_cast<size_t>(count), datagram.size());
  }
  if (count != kernel_walk(datagram)) {
    fail("the count differs from the kernel's walk", static_cast<size_t>(count),
         static_cast<size_t>(kernel_walk(datagram)));
  }
  for (size_t cut : {datagram.size() / 2, datagram.size() > 0 ? datagram.size() - 1 : 0}) {
    const int part = netlink_count_changes(datagram.first(cut));
    if (part > count) fail("a prefix counts more than the whole", cut, static_cast<size_t>(part));
  }
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  std::memcpy(b, &v, sizeof b);
  out.insert(out.end(), b, b + 4);
}

void put16(std::vector<uint8_t>& out, uint16_t v) {
  uint8_t b[2];
  std::memcpy(b, &v, sizeof b);
  out.insert(out.end(), b, b + 2);
}

// Well-formed messages from the input's records; expected is the address
// and route messages among them.
std::vector<uint8_t> build(std::span<const uint8_t> input, int& expected) {
  std::vector<uint8_t> out;
  expected = 0;
  size_t at = 0;
  while (input.size() - at >= 3) {
    const uint16_t type = static_cast<uint16_t>(input[at] | input[at + 1] << 8);
    size_t payload = input[at + 2];
    at += 3;
    if (payload > input.size() - at) payload = input.size() - at;
    const size_t length = kHeader + payload;
    if (out.size() + length > static_cast<size_t>(kNetlinkDatagramBytes)) break;
    put32(out, static_cast<uint32_t>(length));
    put16(out, type);
    put16(out, 0);  // flags
    put32(out, 0);  // sequence
    put32(out, 0);  // port id: the kernel's
    out.insert(out.end(), input.begin() + static_cast<long>(at),
               input.begin() + static_cast<long>(at + payload));
    at += payload;
    while (out.size() % 4 != 0) out.push_back(0);
    if (is_change(type)) expected++;
  }
  return out;
}

void check_built(std::span<const uint8_t> input, std::vector<uint8_t>& built) {
  int expected = 0;
  built = build(input, expected);
  const int count = netlink_count_changes(built);
  if (count != expected) fail("a well-formed datagram counts otherwise", static_cast<size_t>(count),
                              static_cast<size_t>(expected));
  std::vector<uint8_t> tail = built;
  const size_t junk = input.empty() ? 0 : std::min<size_t>(input[0] % kHeader, input.size());
  for (size_t i = 0; i < junk; ++i) tail.push_back(input[i]);
  if (netlink_count_changes(tail) != expected) fail("junk shorter than a header counts", junk);
}

void check_passes(std::span<const uint8_t> input, const std::vector<uint8_t>& built) {
  std::vector<std::span<const uint8_t>> datagrams = {input.first(std::min<size_t>(
                                                         input.size(), kNetlinkDatagramBytes)),
                                                     built};
  const size_t slice = input.size() / kSlices;
  for (int i = 0; i < kSlices && slice > 0; ++i) datagrams.push_back(input.subspan(i * slice, slice));
  std::erase_if(datagrams, [](std::span<const uint8_t> d) { return d.empty(); });

  int ends[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) != 0) {
    fail("no socket pair");
  }
  netlink_reset_for_tests();
  netlink_watch_adopt(ends[0]);
  if (!netlink_watch_active()) fail("the adopted descriptor is not watched");
  for (std::span<const uint8_t> d : datagrams) {
    if (send(ends[1], d.data(), d.size(), 0) != static_cast<ssize_t>(d.size())) {
      fail("cannot queue a datagram", d.size());
    }
  }

  size_t done = 0;
  uint32_t changes = 0;
  uint32_t checks = 0;
  uint32_t last = 0;
  for (int pass = 0; pass < 4; ++pass) {
    const int read = netlink_read_pass();
    const size_t want = std::min<size_t>(datagrams.size() - done, kNetlinkReadsPerPass);
    if (read < 0 || static_cast<size_t>(read) != want) {
      fail("a pass read otherwise", static_cast<size_t>(read), want);
    }
    bool any = false;
    for (size_t i = done; i < done + want; ++i) {
      const int c = netlink_count_changes(datagrams[i]);
      changes += static_cast<uint32_t>(c);
      any = any || c > 0;
    }
    done += want;
    const NetlinkStats stats = netlink_stats();
    if (stats.datagrams != done || stats.changes != changes || stats.overflows != 0) {
      fail("the counters do not add up", stats.datagrams, stats.changes);
    }
    // A change waits while the last one taken is less than the spacing
    // ago, and is taken once the spacing is up; none is made up.
    if (checks > 0 && netlink_take_change(last + kNetlinkCheckSpacingMillis - 1)) {
      fail("two changes taken within the spacing", static_cast<size_t>(pass));
    }
    const uint32_t now = checks > 0 ? last + kNetlinkCheckSpacingMillis : 1000;
    const bool taken = netlink_take_change(now);
    if (taken != any) fail("a change was taken otherwise", static_cast<size_t>(pass), any);
    if (taken) {
      last = now;
      checks++;
    }
    if (netlink_stats().checks != checks) fail("checks miscounted", netlink_stats().checks, checks);
  }
  if (netlink_stats().passes != 4) fail("passes miscounted", netlink_stats().passes);
  close(ends[1]);
  netlink_reset_for_tests();
  if (netlink_watch_active()) fail("the watcher outlives its reset");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  check_raw(input);
  std::vector<uint8_t> built;
  check_built(input, built);
  check_passes(input, built);
  return 0;
}
