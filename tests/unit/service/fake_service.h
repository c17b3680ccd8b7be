// A stand-in for the Tavrin Service on 127.0.0.1, for the service link's
// tests.
//
// It owns a UDP socket on 127.0.0.1 (any free port), reads what the link
// sends and answers with datagrams it builds itself: its own item writer and
// reader and its own use of SHA-1 and XXTEA, never the link's builders, so a
// mistake in the link's codec cannot hide behind the same mistake here. The
// fixture drives the link on the fake clock (one step = one tick, 0.1 s),
// records the service events, and checks that no pool block stays out.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/case_label.h"
#include "base/clock.h"
#include "base/log.h"
#include "crypto/sha1.h"
#include "crypto/xxtea.h"
#include "daemon/dispatch.h"
#include "endpoint/endpoint.h"
#include "net/loop.h"
#include "pool/pool.h"
#include "service/handlers.h"
#include "service/service.h"
#include "session/session.h"
#include "tunnel/tunnel.h"
#include "web/socket.h"

namespace svc_test {

// Each test file keeps its case tables in svc_test's unnamed namespace, which
// is this one: there argument lookup finds this printer, so parameterised
// cases print as their name, never as raw bytes.
namespace {
template <typename T>
  requires requires(const T& t) { t.name; }
void PrintTo(const T& c, std::ostream* os) {
  *os << tavrin_test::case_label(c.name);
}
}  // namespace

using Bytes = std::vector<uint8_t>;
using Items = std::vector<std::pair<uint8_t, Bytes>>;

inline Bytes be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
inline Bytes address(uint32_t ip_host_order, uint16_t port) {
  return {static_cast<uint8_t>(ip_host_order >> 24), static_cast<uint8_t>(ip_host_order >> 16),
          static_cast<uint8_t>(ip_host_order >> 8), static_cast<uint8_t>(ip_host_order),
          static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port)};
}
constexpr uint32_t kLoopback = 0x7f000001;

// The item list of a body, up to the end item or the end of the bytes.
inline Items parse_items(const uint8_t* body, size_t len) {
  Items items;
  size_t pos = 0;
  while (pos + 2 <= len && body[pos] != 0) {
    size_t n = body[pos + 1];
    if (pos + 2 + n > len) break;
    items.emplace_back(body[pos], Bytes(body + pos + 2, body + pos + 2 + n));
    pos += 2 + n;
  }
  return items;
}

inline std::vector<uint8_t> tags_of(const Items& items) {
  std::vector<uint8_t> tags;
  for (const auto& item : items) tags.push_back(item.first);
  return tags;
}

inline Bytes sha1_of(const Bytes& a, const Bytes& b) {
  Sha1Context ctx;
  sha1_init(ctx);
  sha1_update(ctx, a.data(), a.size());
  sha1_update(ctx, b.data(), b.size());
  Bytes out(20);
  sha1_final(out.data(), ctx);
  return out;
}

// The test's own message writer.
struct TestMessage {
  Bytes bytes;
  explicit TestMessage(uint16_t type, uint16_t channel = 0) : bytes(12, 0) {
    bytes[8] = static_cast<uint8_t>(type >> 8);
    bytes[9] = static_cast<uint8_t>(type);
    bytes[10] = static_cast<uint8_t>(channel >> 8);
    bytes[11] = static_cast<uint8_t>(channel);
  }
  TestMessage& item(uint8_t tag, const Bytes& value) {
    bytes.push_back(tag);
    bytes.push_back(static_cast<uint8_t>(value.size()));
    bytes.insert(bytes.end(), value.begin(), value.end());
    return *this;
  }
  TestMessage& raw(const Bytes& tail) {
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return *this;
  }
  Bytes plain() const {
    Bytes out = bytes;
    out.push_back(0);
    out.push_back(0);
    return out;
  }
  // SPI = key bytes 16-19, sequence little-endian, XXTEA under key bytes 0-15.
  Bytes enciphered(const Bytes& key, uint32_t sequence = 1234) const {
    Bytes out = plain();
    out[4] = static_cast<uint8_t>(sequence);
    out[5] = static_cast<uint8_t>(sequence >> 8);
    out[6] = static_cast<uint8_t>(sequence >> 16);
    out[7] = static_cast<uint8_t>(sequence >> 24);
    std::memcpy(out.data(), key.data() + 16, 4);
    size_t data = out.size() - 4;
    size_t rounded = data < 8 ? 8 : (data + 3) / 4 * 4;
    out.resize(4 + rounded, 0);
    int n = xxtea_encrypt(out.data() + 4, static_cast<int>(data), key.data());
    out.resize(4 + static_cast<size_t>(n));
    return out;
  }
};

struct Received {
  Bytes bytes;
  uint16_t from_port = 0;
  uint16_t type() const { return static_cast<uint16_t>((bytes[8] << 8) | bytes[9]); }
  uint16_t channel() const { return static_cast<uint16_t>((bytes[10] << 8) | bytes[11]); }
  uint32_t spi() const {
    uint32_t v;
    std::memcpy(&v, bytes.data(), 4);
    return v;
  }
  uint32_t sequence() const {
    return static_cast<uint32_t>(bytes[4]) | (static_cast<uint32_t>(bytes[5]) << 8) |
           (static_cast<uint32_t>(bytes[6]) << 16) | (static_cast<uint32_t>(bytes[7]) << 24);
  }
  Items items() const { return parse_items(bytes.data() + 12, bytes.size() - 12); }
  // Deciphers in place with the key; false when the SPI is not the key's.
  bool open(const Bytes& key) {
    if (bytes.size() < 12 || std::memcmp(bytes.data(), key.data() + 16, 4) != 0) return false;
    return xxtea_decrypt(bytes.data() + 4, static_cast<int>(bytes.size() - 4), key.data()) > 0;
  }
};

class FakeService {
 public:
  explicit FakeService(uint32_t ip_host_order = kLoopback) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(ip_host_order);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~FakeService() { close(fd_); }
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  uint16_t port() const { return port_; }
  int fd() const { return fd_; }

  // The next datagram the link sent, waiting at most wait_ms of real time
  // (loopback delivery is immediate; the wait only guards a slow host).
  bool receive(Received& out, int wait_ms = 100) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return false;
    out.bytes.assign(1600, 0);
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    ssize_t n = recvfrom(fd_, out.bytes.data(), out.bytes.size(), 0,
                         reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return false;
    out.bytes.resize(static_cast<size_t>(n));
    out.from_port = ntohs(from.sin_port);
    return true;
  }
  // Everything waiting, without waiting.
  std::vector<Received> drain() {
    std::vector<Received> all;
    Received r;
    while (receive(r, 0)) all.push_back(r);
    return all;
  }
  void send(const Bytes& datagram, uint16_t to_port) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(kLoopback);
    to.sin_port = htons(to_port);
    sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
  void send_to_link(const Bytes& datagram) const { send(datagram, svc_local_address().port); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

struct Event {
  int code;
  int32_t number;
  Bytes data;
  std::string text;
  int count;
};

struct EventLog {
  std::vector<Event> events;
  int16_t answer_40 = 0;
  int16_t answer_70 = 0;
  std::vector<Event> of(int code) const {
    std::vector<Event> out;
    for (const auto& e : events)
      if (e.code == code) out.push_back(e);
    return out;
  }
  std::vector<std::string> texts(int code) const {
    std::vector<std::string> out;
    for (const auto& e : of(code)) out.push_back(e.text);
    return out;
  }
};

inline EventLog& event_log() {
  static EventLog log;
  return log;
}

inline int16_t record_event(int code, int32_t number, uint8_t* data, int count) {
  Event e{code, number, {}, {}, count};
  if (data != nullptr) {
    // Event 2 carries 4 address bytes and the port as its count.
    int length = code == SVC_EV_HEARTBEAT ? 4 : count;
    if (length > 0) e.data.assign(data, data + length);
    if (code == SVC_EV_LOG || code == SVC_EV_INFO || code == SVC_EV_SHUTDOWN) {
      e.text = reinterpret_cast<const char*>(data);
    }
  }
  event_log().events.push_back(e);
  // The session layer above the link hears of grants and of the stop as the
  // daemon hands them on.
  if (code == SVC_EV_GRANT) session_on_grant(data, count);
  if (code == SVC_EV_STOPPING) {
    session_close_all();
    tunnel_reap();
  }
  if (code == SVC_EV_NEW_SECRET) return event_log().answer_40;
  if (code == SVC_EV_COMMAND) return event_log().answer_70;
  return 0;
}

// 6550 s puts now_ticks at 65500, so every test runs across the wrap of the
// 16-bit tick counter within its first four seconds.
constexpr uint64_t kEpochMicros = 6550ull * 1000000ull;

class LinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dispatch_reset_for_tests();
    pool_reset();
    ASSERT_EQ(pool_create(), 0);
    clock_fake_start(kEpochMicros);
    random_seed_exact(7);
    web_set_route_probe("127.0.0.1");
    event_log() = EventLog{};
    svc_set_server("127.0.0.1", service.port());
    config.uid = uid;
    config.secret = secret;
    config.service_flags = kServiceFlagDeviceMode;
    config.proxy_dest_port = 80;
    config.proxy_target = htonl(0x7f000001);
    config.application_type = 0x0102;
    config.manufacture_id = 1;
    config.application_version = 3;
    config.application_subversion = 4;
    config.platform_version = 5;
    config.max_depth = 8;
  }
  void TearDown() override {
    dispatch_reset_for_tests();
    EXPECT_EQ(pool_blocks_out(), 0);
    pool_reset();
    clock_fake_stop();
    web_set_route_probe(nullptr);
  }

  // One tick of time, then one timer step.
  void step(int ticks = 1) {
    for (int i = 0; i < ticks; ++i) {
      clock_fake_advance(100000);
      svc_tick();
    }
  }
  // Routes every datagram waiting on the service socket.
  int take() {
    int handled = 0;
    for (int i = 0; i < 200 && svc_socket() != 0; ++i) {
      pollfd p{svc_socket(), POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) break;
      handled += endpoint_receive();
    }
    return handled;
  }
  // Steps until the fake service gets a datagram; the ticks taken, or -1.
  int step_until_sent(Received& out, int max_ticks) {
    for (int t = 1; t <= max_ticks; ++t) {
      step();
      if (service.receive(out, 0)) return t;
    }
    return -1;
  }

  // Routes a datagram as if it came from the current service address.
  SvcRoute route_from_service(Bytes datagram) {
    SvcAddress server = svc_server_address();
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = server.ip;
    from.sin_port = htons(server.port);
    datagram.reserve(1600);
    return dispatch_datagram(datagram.data(), static_cast<int>(datagram.size()), from);
  }

  Bytes key_for(const Bytes& hash, const Bytes& chal) const { return sha1_of(hash, chal); }
  Bytes secret_bytes() const { return Bytes(secret, secret + 20); }

  // start, challenge, identify, accepted: state 5. Returns the service key.
  Bytes log_in(const Bytes& hash) {
    EXPECT_EQ(stack_start(&config, record_event), 1);
    Received r;
    EXPECT_GT(step_until_sent(r, 5), 0);
    EXPECT_EQ(r.type(), MSG_AUTH_REQUEST);
    service.send_to_link(TestMessage(MSG_AUTH_CHALLENGE)
                             .item(ITEM_ADDRESS, address(kLoopback, svc_local_address().port))
                             .item(ITEM_CHALLENGE, challenge)
                             .plain());
    take();
    EXPECT_EQ(svc_state(), 4);
    EXPECT_GT(step_until_sent(r, 2), 0);
    Bytes key = key_for(hash, challenge);
    EXPECT_TRUE(r.open(key));
    EXPECT_EQ(r.type(), MSG_IDENTIFY);
    service.send_to_link(TestMessage(MSG_STATUS)
                             .item(ITEM_STATUS, {0, 3, 0, 0})
                             .item(ITEM_MAX_SESSIONS, be16(4))
                             .enciphered(key));
    take();
    EXPECT_EQ(svc_state(), 5);
    return key;
  }

  LogCapture log;  // the pool's own lines stay out of the test output
  FakeService service;
  ServiceConfig config{};
  uint8_t uid[8] = {0x10, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  uint8_t secret[20] = {0xab, 0xcd, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  Bytes challenge = {0xc1, 0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca};
};

}  // namespace svc_test
