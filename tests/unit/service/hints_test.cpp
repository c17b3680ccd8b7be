// What the service link tells the daemon about causes: a round of requests
// that met only silence, and a refused connect request (status code 7),
// against the fake service on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "daemon/dispatch.h"
#include "service/fake_service.h"
#include "service/link_state.h"
#include "session/session.h"

namespace svc_test {
namespace {

std::string silence_line(uint16_t port, int attempts) {
  return "no answer from the service at 127.0.0.1:" + std::to_string(port) + " after " +
         std::to_string(attempts) +
         " attempts: check the server address (-y or dovri_server1_ip) and that UDP to it is not "
         "blocked";
}

std::vector<std::string> silence_lines() {
  std::vector<std::string> out;
  for (const std::string& text : event_log().texts(SVC_EV_LOG)) {
    if (text.rfind("no answer from the service", 0) == 0) out.push_back(text);
  }
  return out;
}

// ---- Silence ---------------------------------------------------------------

struct SilenceCase {
  const char* name;
  uint16_t flags;
  const char* user;
  int attempts;  // login requests in one round
};

class SilenceTest : public LinkTest, public ::testing::WithParamInterface<SilenceCase> {};

TEST_P(SilenceTest, ARoundWithoutAnswerNamesTheAddressOnceAndNotAgainWhileSilent) {
  const SilenceCase& c = GetParam();
  config.service_flags = c.flags;
  config.user_name = c.user;
  if (c.user != nullptr) config.secret = "pw";
  ASSERT_EQ(stack_start(&config, record_event), 1);
  int failures_seen = 0;
  for (int t = 0; t < 1200 && svc_fail_count() < 2; ++t) {
    step();
    service.drain();
    if (svc_fail_count() == 1 && failures_seen == 0) {
      failures_seen = 1;
      // The line comes with the failure of the first round, not before.
      EXPECT_EQ(silence_lines(), std::vector<std::string>{silence_line(service.port(), c.attempts)});
    }
  }
  ASSERT_EQ(svc_fail_count(), 2);
  EXPECT_EQ(silence_lines().size(), 1u);  // the second silent round says nothing new
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SilenceTest,
    ::testing::Values(SilenceCase{"device", kServiceFlagDeviceMode, nullptr, 2},
                      SilenceCase{"account", 0, "bob", 6}),
    [](const ::testing::TestParamInfo<SilenceCase>& p) { return std::string(p.param.name); });

TEST_F(LinkTest, AnAnswerStartsTheCountAgain) {
  ASSERT_EQ(stack_start(&config, record_event), 1);
  step();
  ASSERT_EQ(service.drain().size(), 1u);
  // An answer without challenge or redirect fails the round, but the
  // service is there: no silence to report.
  service.send_to_link(TestMessage(MSG_AUTH_CHALLENGE).raw({0, 0}).bytes);
  take();
  for (int t = 0; t < 100 && svc_fail_count() == 0; ++t) step();
  ASSERT_EQ(svc_fail_count(), 1);
  EXPECT_TRUE(silence_lines().empty());
  // The next round meets silence and says so.
  for (int t = 0; t < 600 && svc_fail_count() == 1; ++t) {
    step();
    service.drain();
  }
  ASSERT_EQ(svc_fail_count(), 2);
  EXPECT_EQ(silence_lines(), std::vector<std::string>{silence_line(service.port(), 2)});
}

TEST_F(LinkTest, HeartbeatsThatStopBeingAnsweredNameTheAddressToo) {
  log_in(secret_bytes());
  service.drain();
  EXPECT_TRUE(silence_lines().empty());
  for (int t = 0; t < 5000 && svc_state() == 5; ++t) {
    step();
    service.drain();
  }
  ASSERT_EQ(svc_state(), 1);
  EXPECT_EQ(silence_lines(), std::vector<std::string>{silence_line(service.port(), 10)});
}

// ---- A refused connect request ---------------------------------------------

const Bytes kPeer = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};

struct ParseCase {
  const char* name;
  Bytes body;
  bool parsed;
  uint16_t reason;
};

Bytes items(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes peer_item(const Bytes& uid) {
  Bytes out = {ITEM_PEER_UID, static_cast<uint8_t>(uid.size())};
  out.insert(out.end(), uid.begin(), uid.end());
  return out;
}

const ParseCase kParseCases[] = {
    {"offline", items({{ITEM_STATUS, 4, 0, 7, 3, 0}, peer_item(kPeer), {0}}), true, 3},
    {"detail_low_byte_first", items({{ITEM_STATUS, 4, 0, 7, 2, 1}, peer_item(kPeer), {0}}), true,
     0x0102},
    {"uid_before_status", items({peer_item(kPeer), {ITEM_STATUS, 4, 0, 7, 1, 0}, {0}}), true, 1},
    {"heartbeat_code", items({{ITEM_STATUS, 4, 0, 5, 0, 0}, peer_item(kPeer), {0}}), false, 0},
    {"code_in_the_low_byte", items({{ITEM_STATUS, 4, 7, 0, 3, 0}, peer_item(kPeer), {0}}), false, 0},
    {"no_uid", items({{ITEM_STATUS, 4, 0, 7, 3, 0}, {0}}), false, 0},
    {"uid_of_7_bytes",
     items({{ITEM_STATUS, 4, 0, 7, 3, 0}, peer_item(Bytes(kPeer.begin(), kPeer.end() - 1)), {0}}),
     false, 0},
    {"uid_of_9_bytes", items({{ITEM_STATUS, 4, 0, 7, 3, 0}, peer_item(items({kPeer, {9}})), {0}}),
     false, 0},
    {"status_of_3_bytes", items({{ITEM_STATUS, 3, 0, 7, 3}, peer_item(kPeer), {0}}), false, 0},
    {"uid_cut_short", items({{ITEM_STATUS, 4, 0, 7, 3, 0}, {ITEM_PEER_UID, 8, 1, 2, 3}}), false, 0},
    {"empty", {}, false, 0},
};

class ParseRefusalTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseRefusalTest, ReadsCodeSevenAndAnEightByteUidOnly) {
  const ParseCase& c = GetParam();
  // Exactly as long as the body, so a read past it is caught under ASan.
  std::vector<uint8_t> body(c.body);
  SvcSessionRefusal out;
  const bool parsed =
      svc_parse_session_refusal(body.empty() ? nullptr : body.data(), static_cast<int>(body.size()), out);
  EXPECT_EQ(parsed, c.parsed);
  if (parsed) {
    EXPECT_EQ(out.reason, c.reason);
    EXPECT_EQ(Bytes(out.uid, out.uid + 8), kPeer);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ParseRefusalTest, ::testing::ValuesIn(kParseCases),
                         [](const auto& p) { return std::string(p.param.name); });

struct RefusalRouteCase {
  const char* name;
  bool asked;         // a connect request for the peer went out first
  bool enciphered;    // under the service key
  bool from_service;  // from the service's address and port
  bool raised;
};

class RefusalRouteTest : public LinkTest, public ::testing::WithParamInterface<RefusalRouteCase> {};

TEST_P(RefusalRouteTest, OnlyTheServiceRefusesOnlyWhatWasAskedFor) {
  const RefusalRouteCase& c = GetParam();
  Bytes key = log_in(secret_bytes());
  if (c.asked) {
    ASSERT_GE(session_send_connect_request(kPeer.data(), 0), 0);
  } else {
    const Bytes other = {0x99, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    ASSERT_GE(session_send_connect_request(other.data(), 0), 0);
  }
  service.drain();
  TestMessage refusal(MSG_STATUS);
  refusal.item(ITEM_STATUS, {0, 7, 3, 0}).item(ITEM_PEER_UID, kPeer);
  Bytes datagram = c.enciphered ? refusal.enciphered(key) : refusal.plain();
  if (c.from_service) {
    route_from_service(datagram);
  } else {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(kLoopback);
    from.sin_port = htons(static_cast<uint16_t>(service.port() + 1));
    datagram.reserve(1600);
    dispatch_datagram(datagram.data(), static_cast<int>(datagram.size()), from);
  }
  auto raised = event_log().of(SVC_EV_SESSION_REFUSED);
  ASSERT_EQ(raised.size(), c.raised ? 1u : 0u);
  if (c.raised) {
    EXPECT_EQ(raised[0].number, SESSION_REFUSED_OFFLINE);
    EXPECT_EQ(raised[0].count, 8);
    EXPECT_EQ(raised[0].data, kPeer);
  }
  EXPECT_EQ(svc_state(), 5);  // a refusal changes nothing in the connection
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusalRouteTest,
    ::testing::Values(RefusalRouteCase{"asked_for", true, true, true, true},
                      RefusalRouteCase{"another_peer_asked_for", false, true, true, false},
                      RefusalRouteCase{"in_plaintext", true, false, true, false},
                      RefusalRouteCase{"from_another_port", true, true, false, false}),
    [](const ::testing::TestParamInfo<RefusalRouteCase>& p) { return std::string(p.param.name); });

TEST_F(LinkTest, TheLastFourPeersAskedForAreRemembered) {
  log_in(secret_bytes());
  for (uint8_t i = 1; i <= 5; ++i) {
    Bytes peer = kPeer;
    peer[0] = i;
    ASSERT_GE(session_send_connect_request(peer.data(), 0), 0);
  }
  service.drain();
  for (uint8_t i = 1; i <= 5; ++i) {
    Bytes peer = kPeer;
    peer[0] = i;
    EXPECT_EQ(svc_asked_for(peer.data()), i != 1) << int(i);
  }
}

}  // namespace
}  // namespace svc_test
