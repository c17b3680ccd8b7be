// The side channel: the local program's PING and REGISTER over real loopback
// sockets, "R" lines for relayed side data, the relayed answer to a remote
// ping as the fake service deciphers it, and who may hand us side-channel
// messages at all.
#include "service/side_channel.h"

#include <gtest/gtest.h>

#include <string>

#include "daemon/dispatch.h"
#include "service/fake_service.h"

namespace svc_test {
namespace {

// A local program: a UDP socket on 127.0.0.1 at a port of its own.
class LocalProgram {
 public:
  LocalProgram() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(kLoopback);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~LocalProgram() { close(fd_); }
  LocalProgram(const LocalProgram&) = delete;
  LocalProgram& operator=(const LocalProgram&) = delete;

  uint16_t port() const { return port_; }
  void send(const Bytes& data, uint16_t to_port) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(kLoopback);
    to.sin_port = htons(to_port);
    sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
  }
  void send(const std::string& text, uint16_t to_port) const {
    send(Bytes(text.begin(), text.end()), to_port);
  }
  // Loopback delivery is done when sendto returns, so a datagram the daemon
  // sent is already queued: wait_ms only guards a slow host.
  bool receive(Bytes& out, int wait_ms = 100) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return false;
    out.assign(2000, 0);
    ssize_t n = recv(fd_, out.data(), out.size(), 0);
    if (n < 0) return false;
    out.resize(static_cast<size_t>(n));
    return true;
  }
  bool nothing_waiting() {
    Bytes unused;
    return !receive(unused, 0);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

uint16_t free_loopback_port() {
  LocalProgram probe;
  return probe.port();
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Bytes kSender = {0x80, 0, 0, 0, 0, 0, 0, 0x01};
const std::string kSenderText = "80:00:00:00:00:00:00:01";
const Bytes kTransaction7 = {0, 0, 0, 7};

class SideChannelTest : public LinkTest {
 protected:
  void SetUp() override {
    LinkTest::SetUp();
    side_port = free_loopback_port();
    ASSERT_EQ(side_channel_start(side_port), 1);
    ASSERT_GT(side_channel_socket(), 0);
  }

  // The local program's datagram reaches the side channel and is handled.
  void say(LocalProgram& program, const std::string& words) {
    program.send(words, side_port);
    pollfd p{side_channel_socket(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 1000), 1);
    EXPECT_EQ(side_channel_read(), 0);
  }
  std::string answer(LocalProgram& program) {
    Bytes got;
    if (!program.receive(got)) return "<nothing>";
    return std::string(got.begin(), got.end());
  }
  void register_program(LocalProgram& program) {
    say(program, "REGISTER");
    ASSERT_EQ(answer(program), "REGISTERED " + std::to_string(program.port()));
  }
  int relay(Bytes datagram) {
    return side_channel_relay(&config, datagram.data(), static_cast<int>(datagram.size()));
  }

  uint16_t side_port = 0;
};

TEST_F(SideChannelTest, RegisterAndPingAnswerWithTheRegisteredPort) {
  LocalProgram first;
  LocalProgram other;
  say(other, "PING");
  EXPECT_EQ(answer(other), "PONG 0");  // nobody registered yet

  register_program(first);
  EXPECT_EQ(side_channel_registered_port(), first.port());
  say(other, "PING");
  EXPECT_EQ(answer(other), "PONG " + std::to_string(first.port()));
  EXPECT_TRUE(first.nothing_waiting());  // the PONG goes to the asker only

  // Matched on the first bytes: trailing bytes change nothing.
  say(other, "PINGPONG");
  EXPECT_EQ(answer(other), "PONG " + std::to_string(first.port()));
  register_program(other);  // the latest REGISTER wins
  say(first, "PING");
  EXPECT_EQ(answer(first), "PONG " + std::to_string(other.port()));
}

TEST_F(SideChannelTest, ShortAndUnknownDatagramsAreIgnored) {
  LocalProgram program;
  for (const char* words : {"PIN", "", "REGISTE", "ping", "HELLO", "R 80:00"}) {
    SCOPED_TRACE(words);
    program.send(std::string(words), side_port);
    EXPECT_EQ(side_channel_read(), 0);
    EXPECT_TRUE(program.nothing_waiting());
  }
  EXPECT_EQ(side_channel_registered_port(), 0);
}

// The reader proper, over exactly the bytes it is given: the length decides,
// not what follows in memory, and a side channel that is off takes nothing.
TEST_F(SideChannelTest, TakeReadsOnlyTheLengthGivenAndNothingWhileOff) {
  LocalProgram program;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(kLoopback);
  from.sin_port = htons(program.port());
  const Bytes ping = text("PING");
  side_channel_take(ping.data(), 4, from);
  EXPECT_EQ(answer(program), "PONG 0");
  side_channel_take(ping.data(), 3, from);
  EXPECT_TRUE(program.nothing_waiting());

  side_channel_reset_for_tests();
  const Bytes reg = text("REGISTER");
  side_channel_take(reg.data(), static_cast<int>(reg.size()), from);
  EXPECT_EQ(side_channel_registered_port(), 0);
  EXPECT_TRUE(program.nothing_waiting());
}

TEST_F(SideChannelTest, ThePollHandsTheReadableSocketToTheReader) {
  LocalProgram program;
  program.send("REGISTER", side_port);
  EXPECT_GE(daemon_poll(true), 1);
  EXPECT_EQ(answer(program), "REGISTERED " + std::to_string(program.port()));
}

TEST_F(SideChannelTest, SendGoesToTheRegisteredPortOrFailsWithoutOne) {
  LocalProgram program;
  const Bytes data = text("xyz");
  EXPECT_EQ(side_channel_send(0, data.data(), 3), -2);
  EXPECT_EQ(side_channel_send(htons(program.port()), data.data(), 3), 3);  // an explicit port
  Bytes got;
  ASSERT_TRUE(program.receive(got));
  EXPECT_EQ(got, data);
  register_program(program);
  EXPECT_EQ(side_channel_send(0, data.data(), 3), 3);
  ASSERT_TRUE(program.receive(got));
  EXPECT_EQ(got, data);
}

// ---- Relayed side data -----------------------------------------------------

struct RelayCase {
  const char* name;
  Bytes datagram;
  Bytes expected;  // empty: nothing reaches the program
};

Bytes side_message(uint16_t type, const Bytes& uid, const Bytes* transaction, const Bytes* data) {
  TestMessage m(type, CHANNEL_SIDE);
  m.item(ITEM_UID, uid);
  if (transaction != nullptr) m.item(ITEM_TRANSACTION, *transaction);
  if (data != nullptr) m.item(ITEM_SIDE_DATA, *data);
  return m.plain();
}

const Bytes kAbc = text("abc");
const Bytes kMinusOne = {0xFF, 0xFF, 0xFF, 0xFF};
const Bytes kMostNegative = {0x80, 0, 0, 0};
const Bytes kShortTransaction = {0, 7};
const Bytes k200 = [] {
  Bytes b(200);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}();
const Bytes k255(255, 0x5A);
const Bytes kMixedCaseUid = {0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67, 0x89};

std::vector<RelayCase> relay_cases() {
  const std::string head = "R " + kSenderText + " ";
  return {
      {"uid_transaction_abc", side_message(96, kSender, &kTransaction7, &kAbc),
       text(head + "7 abc")},
      {"negative_transaction", side_message(96, kSender, &kMinusOne, &kAbc), text(head + "-1 abc")},
      {"most_negative_transaction", side_message(96, kSender, &kMostNegative, &kAbc),
       text(head + "-2147483648 abc")},
      {"no_transaction", side_message(96, kSender, nullptr, &kAbc), text(head + "0 abc")},
      {"transaction_not_four_bytes", side_message(96, kSender, &kShortTransaction, &kAbc),
       text(head + "0 abc")},
      {"no_side_data", side_message(96, kSender, &kTransaction7, nullptr), text(head + "7 ")},
      {"200_bytes_cut_to_128", side_message(96, kSender, &kTransaction7, &k200),
       concat(text(head + "7 "), Bytes(k200.begin(), k200.begin() + 128))},
      {"255_bytes_cut_to_128", side_message(96, kSender, &kTransaction7, &k255),
       concat(text(head + "7 "), Bytes(128, 0x5A))},
      {"upper_case_uid", side_message(96, kMixedCaseUid, &kTransaction7, &kAbc),
       text("R AB:CD:EF:01:23:45:67:89 7 abc")},
      {"items_in_any_order",
       TestMessage(96, CHANNEL_SIDE)
           .item(ITEM_SIDE_DATA, kAbc)
           .item(ITEM_TRANSACTION, kTransaction7)
           .item(ITEM_UID, kSender)
           .plain(),
       text(head + "7 abc")},
      {"uid_7_bytes", side_message(96, Bytes(kSender.begin(), kSender.end() - 1), &kTransaction7, &kAbc),
       {}},
      {"uid_9_bytes", side_message(96, concat(kSender, {0x02}), &kTransaction7, &kAbc), {}},
      {"no_uid",
       TestMessage(96, CHANNEL_SIDE).item(ITEM_TRANSACTION, kTransaction7).item(ITEM_SIDE_DATA, kAbc).plain(),
       {}},
      {"uid_after_the_end_item",
       TestMessage(96, CHANNEL_SIDE).raw({0, 0}).item(ITEM_UID, kSender).plain(), {}},
      {"uid_cut_short", [] {
         Bytes b = TestMessage(96, CHANNEL_SIDE).item(ITEM_UID, kSender).bytes;
         b.resize(b.size() - 1);
         return b;
       }(), {}},
      {"other_type", side_message(4, kSender, &kTransaction7, &kAbc), {}},
      {"header_only", Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 96, 0xFF, 0xFD}, {}},
      {"thirteen_bytes", Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 96, 0xFF, 0xFD, 1}, {}},
  };
}

class RelayTest : public SideChannelTest, public ::testing::WithParamInterface<RelayCase> {};

TEST_P(RelayTest, ForwardsSideDataAsAnRLine) {
  LocalProgram program;
  register_program(program);
  EXPECT_EQ(relay(GetParam().datagram), -1);
  if (GetParam().expected.empty()) {
    EXPECT_TRUE(program.nothing_waiting());
  } else {
    Bytes got;
    ASSERT_TRUE(program.receive(got));
    EXPECT_EQ(got, GetParam().expected);
    EXPECT_TRUE(program.nothing_waiting());  // one datagram, nothing more
  }
  EXPECT_TRUE(service.drain().empty());  // side data is never answered
}

INSTANTIATE_TEST_SUITE_P(Cases, RelayTest, ::testing::ValuesIn(relay_cases()),
                         [](const ::testing::TestParamInfo<RelayCase>& p) { return std::string(p.param.name); });

TEST_F(SideChannelTest, TheRLineOfTheDocumentedExampleIs31Bytes) {
  LocalProgram program;
  register_program(program);
  relay(side_message(96, kSender, &kTransaction7, &kAbc));
  Bytes got;
  ASSERT_TRUE(program.receive(got));
  EXPECT_EQ(got.size(), 31u);
  EXPECT_EQ(got, text("R 80:00:00:00:00:00:00:01 7 abc"));
}

TEST_F(SideChannelTest, SideDataIsLostWhileNobodyHasRegistered) {
  LocalProgram program;
  say(program, "PING");
  EXPECT_EQ(answer(program), "PONG 0");
  EXPECT_EQ(relay(side_message(96, kSender, &kTransaction7, &kAbc)), -1);
  EXPECT_TRUE(program.nothing_waiting());
}

// ---- The way in through the service socket ----------------------------------

TEST_F(SideChannelTest, OnlyTheServiceMayHandUsSideChannelMessages) {
  Bytes key = log_in(secret_bytes());
  service.drain();
  LocalProgram program;
  register_program(program);
  const Bytes side = side_message(96, kSender, &kTransaction7, &kAbc);

  // A stranger on another port of the same host.
  FakeService stranger;
  stranger.send_to_link(side);
  take();
  EXPECT_TRUE(program.nothing_waiting());

  service.send_to_link(side);  // relayed plain, as the service delivers it
  EXPECT_EQ(take(), 1);
  Bytes got;
  ASSERT_TRUE(program.receive(got));
  EXPECT_EQ(got, text("R 80:00:00:00:00:00:00:01 7 abc"));
  (void)key;
}

// ---- Remote ping -------------------------------------------------------------

TEST_F(SideChannelTest, ARemotePingIsAnsweredWithAStatusRelayedToTheSender) {
  Bytes key = log_in(secret_bytes());
  service.drain();
  LocalProgram program;
  register_program(program);

  EXPECT_EQ(relay(side_message(MSG_KEEPALIVE, kSender, &kTransaction7, nullptr)), -1);
  Received r;
  ASSERT_TRUE(service.receive(r));
  ASSERT_TRUE(r.open(key));
  EXPECT_EQ(r.type(), MSG_RELAY);
  EXPECT_EQ(r.channel(), CHANNEL_SERVICE);
  Items items = r.items();
  ASSERT_EQ(tags_of(items), (std::vector<uint8_t>{ITEM_TRANSACTION, ITEM_PEER_UID, ITEM_PAYLOAD}));
  EXPECT_EQ(items[1].second, kSender);
  const Bytes expected = {
      0,    0,    0,    0,    0,    0,    0,    0,     // no SPI, no sequence
      0x00, 0x04, 0xFF, 0xFD,                          // MSG_STATUS on the side channel
      0x01, 0x08, 0x10, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,  // our configured UID
      0x09, 0x04, 0x00, 0x05, 0x00, 0x00,              // status 5, detail 0
      0x00, 0x00};                                     // end item
  EXPECT_EQ(items[2].second, expected);
  EXPECT_TRUE(service.drain().empty());
  EXPECT_TRUE(program.nothing_waiting());  // the local program hears nothing of it

  // A ping that names no proper sender gets no answer.
  relay(side_message(MSG_KEEPALIVE, Bytes(kSender.begin(), kSender.end() - 1), nullptr, nullptr));
  relay(side_message(MSG_KEEPALIVE, concat(kSender, {0}), nullptr, nullptr));
  EXPECT_TRUE(service.drain().empty());
}

TEST_F(SideChannelTest, ARemotePingBeforeAnySocketSendsNothing) {
  EXPECT_EQ(relay(side_message(MSG_KEEPALIVE, kSender, nullptr, nullptr)), -1);
  EXPECT_TRUE(service.drain().empty());
}

// ---- Start -------------------------------------------------------------------

TEST_F(LinkTest, SideChannelStartOnAPortInUseFailsAndStaysOff) {
  LocalProgram holder;  // holds 127.0.0.1 at its port
  EXPECT_EQ(side_channel_start(holder.port()), -1);
  EXPECT_EQ(side_channel_socket(), 0);
  const Bytes data = text("x");
  EXPECT_EQ(side_channel_send(htons(holder.port()), data.data(), 1), -1);
  EXPECT_EQ(side_channel_send(0, data.data(), 1), -2);
}

TEST_F(LinkTest, SideChannelStartsOnAFreePortWithNobodyRegistered) {
  uint16_t port = free_loopback_port();
  EXPECT_EQ(side_channel_start(port), 1);
  int sock = side_channel_socket();
  ASSERT_GT(sock, 0);
  EXPECT_EQ(side_channel_registered_port(), 0);
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  ASSERT_EQ(getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  EXPECT_EQ(addr.sin_addr.s_addr, htonl(kLoopback));  // loopback only
  EXPECT_EQ(ntohs(addr.sin_port), port);
}

}  // namespace
}  // namespace svc_test
