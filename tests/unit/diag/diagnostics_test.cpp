// The -n report: the verdict for each combination of outcomes, the UDP probe
// exchange and the TCP check against loopback services, the backup name
// check against fake DNS servers, and one whole run on loopback.
#include "diag/diagnostics.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <initializer_list>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/case_label.h"
#include "base/log.h"
#include "diag/dns_client.h"
#include "diag/fake_udp.h"
#include "endpoint/endpoint.h"
#include "pool/pool.h"
#include "service/service.h"
#include "web/socket.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Environment settings the texts depend on, cleared for each test and put
// back afterwards.
class EnvGuard {
 public:
  explicit EnvGuard(std::vector<const char*> names) : names_(std::move(names)) {
    for (const char* n : names_) {
      const char* v = std::getenv(n);
      saved_.emplace_back(v != nullptr, v != nullptr ? v : "");
      unsetenv(n);
    }
  }
  ~EnvGuard() {
    for (size_t i = 0; i < names_.size(); ++i) {
      if (saved_[i].first) {
        setenv(names_[i], saved_[i].second.c_str(), 1);
      } else {
        unsetenv(names_[i]);
      }
    }
  }

 private:
  std::vector<const char*> names_;
  std::vector<std::pair<bool, std::string>> saved_;
};

const char kV1[] =
    "DNS resolver is not working, check that device has DNS server set correctly and that it can "
    "talk to the Internet.\n"
    "Possible remedies to this problem include :\n"
    "\t1) if this device is setup for DHCP then your router is not configured correctly. Call your "
    "network provider.\n"
    "\t2) if this device is manually setup, check your DNS server, gateway and netmask settings on "
    "this device.\n"
    "\t3) it is possible that your internet connection is temporarily down. Check to see if you can "
    "reach the internet with a computer on the same network\n"
    "\t4) it is possible that tavrin.test is temporarily down.  Check to see if you can reach "
    "www.tavrin.test on your web browser\n\n";
const char kV2[] =
    "Connections to the internet are not working.\n"
    "Possible remedies to this problem include :\n"
    "\t1) if this device is setup for DHCP then your router is not configured correctly. Call your "
    "network provider.\n"
    "\t2) if this device is manually setup, check your DNS server, gateway and netmask settings on "
    "this device.\n"
    "\t3) it is possible that your internet connection is temporarily down.\n\n";
const char kV3[] =
    "DNS resolver is not working, internal backup DNS is working, there could be issues with your "
    "network configuration.\n"
    "    Please check your DNS server settings are correct or your ISP DNS servers are "
    "operational.\n"
    "\tThis software has compensated for the problem, and may work, but this is not normal "
    "operation.\n";
const char kV4[] =
    "UDP connections to the internet are not working.\n"
    "Possible remedies to this problem include :\n"
    "\t1) UDP is blocked, Tavrin needs UDP connectivity to work. Call your network provider.\n"
    "\t2) UDP is firwealled, check your firewall configuration.\n"
    "\t3) It is possible that your location only allows TCP connections via a proxy, Tavrin will "
    "not currently work in these cases.\n\n";
const char kV5[] =
    "This device has corrupted getsockname API, This is usually caused by anti-virus software.\n"
    "\t1)Tavrin will try to compensate but local high speed connection support may be limited\n"
    "\t2)You may also have to add Tavrin software to your virus software exception list to "
    "function correctly.\n\n";
const char kV6[] = "This router preserves ports, this is optimal.\n";
const char kV7[] = "This router doesn't remap new connections to new ports, this is optimal.\n";
const char kV8[] = "Your Router has sub-optimal NAT mapping, you may have reducded performance.\n";

struct VerdictCase {
  const char* what;
  DiagOutcome outcome;
  std::string expected;
};

DiagOutcome outcome(DiagDns dns, bool tcp, bool broken, bool udp, bool no_remap, bool preserved) {
  DiagOutcome o;
  o.dns = dns;
  o.tcp = {tcp, broken};
  o.udp = {udp, no_remap, preserved};
  return o;
}

TEST(DiagVerdict, LinesFollowTheOutcomes) {
  EnvGuard env({"TAVRIN_WEB_DOMAIN", "TAVRIN_WEB_SITE"});
  using D = DiagDns;
  const VerdictCase cases[] = {
      {"all well", outcome(D::kSystem, true, false, true, true, true), std::string(kV6) + kV7},
      {"no resolver", outcome(D::kNone, false, false, false, false, false),
       std::string(kV1) + kV4 + kV8},
      {"no connections", outcome(D::kSystem, false, false, false, false, false),
       std::string(kV2) + kV4 + kV8},
      {"backup, no connections", outcome(D::kBackup, false, false, false, false, false),
       std::string(kV3) + kV4 + kV8},
      {"backup, ports kept", outcome(D::kBackup, true, false, true, false, true),
       std::string(kV3) + kV6},
      {"TCP only", outcome(D::kSystem, true, false, false, false, false), std::string(kV4) + kV8},
      {"UDP only", outcome(D::kSystem, false, false, true, true, false), std::string(kV7)},
      {"broken local address", outcome(D::kSystem, true, true, true, true, false),
       std::string(kV5) + kV7},
      {"remapping router", outcome(D::kSystem, true, false, true, false, false), std::string(kV8)},
  };
  for (const VerdictCase& c : cases) {
    LogCapture cap;
    diag_print_verdict(c.outcome);
    EXPECT_EQ(cap.out, c.expected) << c.what;
  }
}

TEST(DiagVerdict, NamesTheConfiguredDomainAndSite) {
  EnvGuard env({"TAVRIN_WEB_DOMAIN", "TAVRIN_WEB_SITE"});
  setenv("TAVRIN_WEB_DOMAIN", "example.test", 1);
  setenv("TAVRIN_WEB_SITE", "site.example.test", 1);
  LogCapture cap;
  diag_print_verdict(outcome(DiagDns::kNone, false, false, false, false, false));
  EXPECT_NE(cap.out.find("\t4) it is possible that example.test is temporarily down.  Check to see "
                         "if you can reach site.example.test on your web browser\n\n"),
            std::string::npos);
}

// ---- UDP probes against a fake probe service on 127.0.0.1 -------------------

Bytes address_item(uint32_t ip, uint16_t port) {
  Bytes item = {ITEM_ADDRESS, 6};
  const auto* b = reinterpret_cast<const uint8_t*>(&ip);
  item.insert(item.end(), b, b + 4);
  item.push_back(static_cast<uint8_t>(port >> 8));
  item.push_back(static_cast<uint8_t>(port));
  item.insert(item.end(), {0, 0});
  return item;
}

// How the fake service answers a probe at socket 0 (probe 1) or 1 (probe 2).
enum class Probe { mirror, remap, silent, other_type, no_address_item, stranger, short_reply };

FakeUdp::Replies answer_probe(Probe how, const FakeDatagram& d) {
  // Only well-formed probes are answered.
  if (d.bytes.size() != 14 || d.bytes[9] != MSG_PORT_PROBE) return {};
  uint16_t port = ntohs(d.from.sin_port);
  Bytes mirror = service_datagram(MSG_PORT_PROBE_REPLY, address_item(d.from.sin_addr.s_addr, port));
  switch (how) {
    case Probe::mirror:
      return {{mirror}, {}};
    case Probe::remap:
      return {{service_datagram(MSG_PORT_PROBE_REPLY,
                                address_item(d.from.sin_addr.s_addr,
                                             static_cast<uint16_t>(port + 1 + d.socket_index)))},
              {}};
    case Probe::silent:
      return {};
    case Probe::other_type:
      return {{service_datagram(0x53, {})}, {}};
    case Probe::no_address_item:
      return {{service_datagram(MSG_PORT_PROBE_REPLY, {ITEM_STATUS, 4, 0, 1, 0, 0, 0, 0})}, {}};
    case Probe::stranger:
      return {{}, {mirror}};
    case Probe::short_reply:
      return {{Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0}}, {}};
  }
  return {};
}

class DiagUdp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(pool_create(), 0);
    diag_address = htonl(INADDR_LOOPBACK);
  }
  void TearDown() override {
    diag_set_endpoints(nullptr);
    pool_destroy();
    diag_address = 0;
  }

  // Runs the check against a service that answers probe 1 as first and
  // probe 2 as second; the output in *out, the probes the service saw in
  // *probes (socket index per probe).
  DiagUdpResult run(Probe first, Probe second, std::string* out, std::vector<int>* probes) {
    FakeUdp service("127.0.0.1", {0, 0}, [&](const FakeDatagram& d, int) {
      return answer_probe(d.socket_index == 0 ? first : second, d);
    });
    int free_port = udp_port_probe(0);
    EXPECT_GT(free_port, 0);
    local_ = static_cast<uint16_t>(free_port);
    p1_ = service.port(0);
    p2_ = service.port(1);
    DiagEndpoints endpoints;
    endpoints.udp_local_port = local_;
    endpoints.probe_port_1 = p1_;
    endpoints.probe_port_2 = p2_;
    endpoints.probe_wait_ms = 150;
    diag_set_endpoints(&endpoints);
    LogCapture cap;
    DiagUdpResult result = diag_udp_check();
    *out = cap.out;
    probes->clear();
    for (const FakeDatagram& d : service.received()) probes->push_back(d.socket_index);
    return result;
  }

  std::string send_line(uint16_t port) const {
    return "\nSend to 127.0.0.1:" + std::to_string(port) + " [] ";
  }
  std::string mapped(uint16_t mport) const {
    return "[mip=127.0.0.1] [oport=" + std::to_string(local_) + " mport=" + std::to_string(mport) + "] ";
  }

  uint16_t local_ = 0, p1_ = 0, p2_ = 0;
};

void expect_result(const DiagUdpResult& r, bool works, bool no_remap, bool preserved) {
  EXPECT_EQ(r.works, works);
  EXPECT_EQ(r.no_remap, no_remap);
  EXPECT_EQ(r.port_preserved, preserved);
}

TEST_F(DiagUdp, PortKeptForBothProbes) {
  std::string out;
  std::vector<int> probes;
  DiagUdpResult r = run(Probe::mirror, Probe::mirror, &out, &probes);
  EXPECT_EQ(out, send_line(p1_) + mapped(local_) + "[preserve port] " + send_line(p2_) + mapped(local_) +
                     "[no remap] [preserve port] ");
  EXPECT_EQ(probes, (std::vector<int>{0, 1}));
  expect_result(r, true, true, true);
}

TEST_F(DiagUdp, NewPortPerDestination) {
  std::string out;
  std::vector<int> probes;
  DiagUdpResult r = run(Probe::remap, Probe::remap, &out, &probes);
  uint16_t m1 = static_cast<uint16_t>(local_ + 1), m2 = static_cast<uint16_t>(local_ + 2);
  EXPECT_EQ(out, send_line(p1_) + mapped(m1) + send_line(p2_) + mapped(m2));
  expect_result(r, true, false, false);
}

TEST_F(DiagUdp, NoAnswerSendsTwiceThenGivesUp) {
  std::string out;
  std::vector<int> probes;
  DiagUdpResult r = run(Probe::silent, Probe::silent, &out, &probes);
  EXPECT_EQ(out, send_line(p1_) + send_line(p1_) + "[no response rc=0] ");
  EXPECT_EQ(probes, (std::vector<int>{0, 0}));
  expect_result(r, false, false, false);
}

// The one resend of the check is spent on probe 1, so a silent probe 2
// ends the check at once; the outcome stays that of probe 1.
TEST_F(DiagUdp, SilentSecondProbeKeepsTheFirstOutcome) {
  std::string out;
  std::vector<int> probes;
  DiagUdpResult r = run(Probe::mirror, Probe::silent, &out, &probes);
  EXPECT_EQ(out, send_line(p1_) + mapped(local_) + "[preserve port] " + send_line(p2_) +
                     send_line(p2_) + "[no response rc=0] ");
  EXPECT_EQ(probes, (std::vector<int>{0, 1, 1}));
  expect_result(r, true, false, true);
}

TEST_F(DiagUdp, OtherMessageTypeEndsTheCheck) {
  std::string out;
  std::vector<int> probes;
  DiagUdpResult r = run(Probe::other_type, Probe::mirror, &out, &probes);
  EXPECT_EQ(out, send_line(p1_) + "[unknown resp=53]");
  expect_result(r, false, false, false);
}

TEST_F(DiagUdp, ShortReplyReadsAsTypeZero) {
  std::string out;
  std::vector<int> probes;
  run(Probe::short_reply, Probe::mirror, &out, &probes);
  EXPECT_EQ(out, send_line(p1_) + "[unknown resp=0]");
}

TEST_F(DiagUdp, ReplyWithoutAddressItemReadsAsZero) {
  std::string out;
  std::vector<int> probes;
  DiagUdpResult r = run(Probe::no_address_item, Probe::no_address_item, &out, &probes);
  std::string zero = "[mip=0.0.0.0] [oport=" + std::to_string(local_) + " mport=0] ";
  EXPECT_EQ(out, send_line(p1_) + zero + send_line(p2_) + zero + "[no remap] ");
  expect_result(r, true, true, false);
}

// The reply's fields as the check reads them, at every length that changes
// what can be read: the type needs 10 bytes, the address item 20, and the
// address counts only as the first item.
struct ReplyFieldsCase {
  const char* name;
  Bytes reply;
  uint16_t type;
  uint32_t ip;  // network order
  uint16_t port;
};
void PrintTo(const ReplyFieldsCase& c, std::ostream* os) { *os << tavrin_test::case_label(c.name); }

class DiagReplyFields : public ::testing::TestWithParam<ReplyFieldsCase> {};

TEST_P(DiagReplyFields, ReadOnlyWhatTheReplyHolds) {
  const ReplyFieldsCase& c = GetParam();
  // An exact-size copy: a read past the reply is caught by the sanitizers.
  Bytes reply = c.reply;
  DiagProbeReply fields = diag_probe_reply_fields(reply.empty() ? nullptr : reply.data(), reply.size());
  EXPECT_EQ(fields.type, c.type);
  EXPECT_EQ(fields.ip, c.ip);
  EXPECT_EQ(fields.port, c.port);
}

Bytes probe_reply(std::initializer_list<uint8_t> items) {
  Bytes r = {0, 0, 0, 0, 0, 0, 0, 1, 0, 82, 0, 0};
  r.insert(r.end(), items);
  return r;
}

const uint32_t kMapped = htonl(0x7f000001);

INSTANTIATE_TEST_SUITE_P(
    Cases, DiagReplyFields,
    ::testing::Values(
        ReplyFieldsCase{"empty", {}, 0, 0, 0},
        ReplyFieldsCase{"nine bytes", Bytes(9, 0x52), 0, 0, 0},
        ReplyFieldsCase{"ten bytes", {0, 0, 0, 0, 0, 0, 0, 0, 0, 82}, 82, 0, 0},
        ReplyFieldsCase{"nineteen bytes", probe_reply({7, 6, 127, 0, 0, 1, 0xC3}), 82, 0, 0},
        ReplyFieldsCase{"address item", probe_reply({7, 6, 127, 0, 0, 1, 0xC3, 0x50}), 82, kMapped,
                        50000},
        ReplyFieldsCase{"address item then more", probe_reply({7, 6, 127, 0, 0, 1, 0, 9, 0}), 82,
                        kMapped, 9},
        ReplyFieldsCase{"address not first", probe_reply({9, 4, 0, 5, 0, 0, 7, 6, 127, 0, 0, 1, 0, 9}),
                        82, 0, 0}));

// A reply from another port than the one probed is dropped unread.
TEST_F(DiagUdp, RepliesFromStrangersAreDropped) {
  std::string out;
  std::vector<int> probes;
  DiagUdpResult r = run(Probe::stranger, Probe::mirror, &out, &probes);
  EXPECT_EQ(out, send_line(p1_) + "[no pkt] ");
  expect_result(r, false, false, false);
}

TEST_F(DiagUdp, BusyLocalPortFailsTheBind) {
  uint16_t port = 0;
  int holder = endpoint_udp_open(&port);
  ASSERT_GT(holder, 0);
  DiagEndpoints endpoints;
  endpoints.udp_local_port = port;
  diag_set_endpoints(&endpoints);
  LogCapture cap;
  DiagUdpResult r = diag_udp_check();
  close(holder);
  EXPECT_EQ(cap.out, "[fail bind] ");
  expect_result(r, false, false, false);
}

// ---- TCP check against a loopback listener --------------------------------

// Accepts and closes connections on 127.0.0.1 until stopped.
class Listener {
 public:
  Listener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t length = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    listen(fd_, 8);
    set_nonblocking(fd_);
    thread_ = std::thread([this] {
      while (!stop_) {
        timeval tv{0, 20000};
        if (socket_select(fd_, true, false, &tv) > 0) {
          int c = accept(fd_, nullptr, nullptr);
          if (c >= 0) {
            ++accepted_;
            close(c);
          }
        }
      }
    });
  }
  ~Listener() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST(DiagTcp, LoopbackLocalAddressCountsAsBroken) {
  Listener listener;
  DiagEndpoints endpoints;
  endpoints.tcp_port = listener.port();
  diag_set_endpoints(&endpoints);
  diag_address = htonl(INADDR_LOOPBACK);
  LogCapture cap;
  DiagTcpResult r = diag_tcp_check();
  diag_set_endpoints(nullptr);
  EXPECT_EQ(cap.out, "<broken windows API (loopback local ip) oip=127.0.0.1> ");
  EXPECT_TRUE(r.works);
  EXPECT_TRUE(r.local_broken);
}

TEST(DiagTcp, RefusedTwiceFails) {
  uint16_t closed_port = 0;
  {
    Listener gone;
    closed_port = gone.port();
  }
  DiagEndpoints endpoints;
  endpoints.tcp_port = closed_port;
  diag_set_endpoints(&endpoints);
  diag_address = htonl(INADDR_LOOPBACK);
  LogCapture cap;
  DiagTcpResult r = diag_tcp_check();
  diag_set_endpoints(nullptr);
  EXPECT_FALSE(r.works);
  EXPECT_FALSE(r.local_broken);
  // Both attempts report their failure (the connect's own lines).
  size_t first = cap.out.find("fail MCTESTa fpr server 127.0.0.1\r\n");
  ASSERT_NE(first, std::string::npos) << cap.out;
  EXPECT_NE(cap.out.find("fail MCTESTa fpr server 127.0.0.1\r\n", first + 1), std::string::npos);
  EXPECT_EQ(cap.out.find("oip="), std::string::npos);
}

// ---- Name checks ---------------------------------------------------------

class DiagNames : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int i = 0; i < 4; ++i) svc_set_builtin_front_end(i, nullptr);
    dns_set_server_port(0);
    diag_address = 0;
  }
  EnvGuard env_{{"TAVRIN_DNS_SERVERS", "TAVRIN_WEB_DOMAIN", "TAVRIN_WEB_SITE"}};
};

TEST_F(DiagNames, SystemCheckTakesTheFirstHostThatResolves) {
  svc_set_builtin_front_end(0, "127.0.0.9");
  LogCapture cap;
  EXPECT_EQ(diag_dns_check(), 1);
  EXPECT_EQ(cap.out, ".");
  EXPECT_EQ(diag_address, htonl(0x7f000009));
}

// The built-in client asks for each front-end host in turn; here only the
// fourth has an answer.
TEST_F(DiagNames, BackupCheckTriesEachHost) {
  const char* names[] = {"fe-a.test", "fe-b.test", "fe-c.test", "fe-d.test"};
  for (int i = 0; i < 4; ++i) svc_set_builtin_front_end(i, names[i]);
  setenv("TAVRIN_DNS_SERVERS", "127.0.0.1,127.0.0.2", 1);
  std::vector<std::string> asked;
  FakeUdp servers({"127.0.0.1", "127.0.0.2"}, 0, [&](const FakeDatagram& d, int) -> FakeUdp::Replies {
    Bytes r = d.bytes;
    r[2] = 0x81;
    bool last = d.bytes.size() > 16 && d.bytes[16] == 'd';  // bytes 12-16: 04 'f' 'e' '-' 'd'
    r[3] = last ? 0x80 : 0x83;                               // others: name error
    if (last) r.insert(r.end(), {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 4});
    return {{r}, {}};
  });
  dns_set_server_port(servers.port());
  LogCapture cap;
  EXPECT_EQ(diag_backup_dns_check(), 1);
  EXPECT_EQ(cap.out, "....");
  EXPECT_EQ(diag_address, htonl(0x0a000004));
  EXPECT_EQ(servers.received().size(), 3u * 3u + 1u);
}

// ---- A whole run on loopback ---------------------------------------------

TEST_F(DiagNames, WholeRunOnLoopback) {
  ASSERT_EQ(pool_create(), 0);
  svc_set_builtin_front_end(0, "127.0.0.1");
  Listener web;
  FakeUdp service("127.0.0.1", {0, 0}, [](const FakeDatagram& d, int) {
    return answer_probe(Probe::mirror, d);
  });
  int local = udp_port_probe(0);
  ASSERT_GT(local, 0);
  DiagEndpoints endpoints;
  endpoints.tcp_port = web.port();
  endpoints.udp_local_port = static_cast<uint16_t>(local);
  endpoints.probe_port_1 = service.port(0);
  endpoints.probe_port_2 = service.port(1);
  diag_set_endpoints(&endpoints);
  std::string out;
  {
    LogCapture cap;
    net_diagnostics();
    out = cap.out;
  }
  diag_set_endpoints(nullptr);
  pool_destroy();
  std::string l = std::to_string(local);
  std::string m = "[mip=127.0.0.1] [oport=" + l + " mport=" + l + "] ";
  // On loopback the connection's own address starts with 127, which the
  // report takes for a broken local address (verdict 5).
  EXPECT_EQ(out,
            "\n\nRunning Tavrin Network Diagnostics\n"
            "---------------------------------\n"
            "Checking if DNS works ... .[OK]\n"
            "Checking TCP connectivity to tavrin.test..."
            "<broken windows API (loopback local ip) oip=127.0.0.1> [OK]\n"
            "Checking UDP connectivity to tavrin.test..."
            "\nSend to 127.0.0.1:" + std::to_string(service.port(0)) + " [] " + m + "[preserve port] " +
            "\nSend to 127.0.0.1:" + std::to_string(service.port(1)) + " [] " + m +
            "[no remap] [preserve port] [OK]\n\n" + kV5 + kV6 + kV7);
  // The listener thread takes the finished connection from the backlog on
  // its own time; wait (bounded) for it.
  for (int i = 0; i < 200 && web.accepted() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(web.accepted(), 1);
}

}  // namespace
