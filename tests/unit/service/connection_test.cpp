// Server connection state machine against the fake service on 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "base/strings.h"
#include "daemon/dispatch.h"
#include "service/fake_service.h"
#include "service/link_state.h"
#include "session/session.h"

namespace svc_test {
namespace {

Bytes challenge_answer_address(uint16_t port) { return address(kLoopback, port); }

TEST_F(LinkTest, FirstTickOpensTheSocketRaisesBoundAndSendsTheLoginInTheSamePass) {
  ASSERT_EQ(stack_start(&config, record_event), 1);
  EXPECT_EQ(svc_socket(), 0);
  EXPECT_TRUE(service.drain().empty());
  ASSERT_EQ(event_log().events.size(), 2u);
  EXPECT_EQ(event_log().events[0].code, SVC_EV_INFO);
  // The secret is named by the start of its SHA-1, never by its own bytes.
  Bytes check = sha1_of(secret_bytes(), {});
  char expected[80];
  snprintf(expected, sizeof expected, "Tavrin Registration Code Provided (checkhash %x:%x)\n", check[0],
           check[1]);
  EXPECT_EQ(event_log().events[0].text, expected);
  EXPECT_EQ(event_log().events[0].text.find("ab:cd"), std::string::npos);
  EXPECT_EQ(event_log().events[1].code, SVC_EV_DEVICE_SECRET);

  step();
  EXPECT_EQ(svc_state(), 3);
  ASSERT_EQ(event_log().of(SVC_EV_BOUND).size(), 1u);
  EXPECT_EQ(event_log().of(SVC_EV_BOUND)[0].number, svc_local_address().port);
  Received r;
  ASSERT_TRUE(service.receive(r));
  EXPECT_EQ(r.from_port, svc_local_address().port);
  EXPECT_EQ(Bytes(r.bytes.begin(), r.bytes.begin() + 8), Bytes(8, 0));
  EXPECT_EQ(r.type(), MSG_AUTH_REQUEST);
  EXPECT_EQ(r.items(), (Items{{ITEM_UID, Bytes(uid, uid + 8)}}));
  EXPECT_EQ(r.bytes.size(), 12u + 10u + 2u);
}

char g_project[] = "proj-7";
char g_empty[] = "";
const uint8_t kSerial[8] = {0, 0, 0, 0, 0, 0, 0, 9};
const uint8_t kZeroSerial[8] = {};

struct AuthCase {
  const char* name;
  const uint8_t* serial;
  char* project;
  const char* user;
  std::vector<uint8_t> tags;
  uint8_t uid0;
  const char* log_line;
};

class AuthRequestTest : public LinkTest, public ::testing::WithParamInterface<AuthCase> {};

TEST_P(AuthRequestTest, CarriesTheOptionalItemsInOrder) {
  const AuthCase& c = GetParam();
  config.serial = c.serial;
  config.project_id = c.project;
  config.user_name = c.user;
  if (c.user != nullptr) {
    config.secret = "pw";
    config.service_flags = 0;
  }
  ASSERT_EQ(stack_start(&config, record_event), 1);
  step();
  Received r;
  ASSERT_TRUE(service.receive(r));
  Items items = r.items();
  EXPECT_EQ(tags_of(items), c.tags);
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items[0].second[0], c.uid0);
  EXPECT_EQ(svc_uid()[0], c.uid0);
  for (const auto& item : items) {
    if (item.first == ITEM_SERIAL) {
      EXPECT_EQ(item.second, Bytes(kSerial, kSerial + 8));
    } else if (item.first == ITEM_PROJECT_ID) {
      EXPECT_EQ(item.second, Bytes(g_project, g_project + 6));
    } else if (item.first == ITEM_ACCOUNT) {
      EXPECT_EQ(item.second, (Bytes{'b', 'o', 'b'}));
    }
  }
  std::vector<std::string> logs = event_log().texts(SVC_EV_LOG);
  if (c.log_line == nullptr) {
    EXPECT_TRUE(logs.empty());
  } else {
    EXPECT_EQ(logs, std::vector<std::string>{c.log_line});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AuthRequestTest,
    ::testing::Values(
        AuthCase{"uid_only", nullptr, nullptr, nullptr, {ITEM_UID}, 0x10, nullptr},
        AuthCase{"serial_and_project", kSerial, g_project, nullptr,
                 {ITEM_UID, ITEM_SERIAL, ITEM_PROJECT_ID}, 0x10, nullptr},
        AuthCase{"zero_serial_empty_project", kZeroSerial, g_empty, nullptr, {ITEM_UID}, 0x10, nullptr},
        AuthCase{"account", kSerial, nullptr, "bob", {ITEM_UID, ITEM_SERIAL, ITEM_ACCOUNT}, 0x11,
                 "req auth tavrinid bob\n"}),
    [](const ::testing::TestParamInfo<AuthCase>& p) { return std::string(p.param.name); });

struct RetryCase {
  const char* name;
  uint16_t flags;
  const char* user;
  int sends;
  int min_gap;  // ticks between two logins
  int max_gap;
  bool event_54;
};

class LoginRetryTest : public LinkTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(LoginRetryTest, SendsTheLoginAFixedNumberOfTimesThenCountsAFailure) {
  const RetryCase& c = GetParam();
  config.service_flags = c.flags;
  config.user_name = c.user;
  if (c.user != nullptr) config.secret = "pw";
  ASSERT_EQ(stack_start(&config, record_event), 1);
  std::vector<int> send_ticks;
  int failed_at = -1;
  for (int t = 1; t <= 400 && failed_at < 0; ++t) {
    step();
    for (const Received& r : service.drain()) {
      EXPECT_EQ(r.type(), MSG_AUTH_REQUEST);
      send_ticks.push_back(t);
    }
    if (svc_state() == 1 && !send_ticks.empty()) failed_at = t;
  }
  ASSERT_EQ(static_cast<int>(send_ticks.size()), c.sends);
  for (size_t i = 1; i < send_ticks.size(); ++i) {
    int gap = send_ticks[i] - send_ticks[i - 1];
    EXPECT_GE(gap, c.min_gap) << "login " << i;
    EXPECT_LE(gap, c.max_gap) << "login " << i;
  }
  ASSERT_GT(failed_at, 0);
  EXPECT_EQ(svc_fail_count(), 1);
  ASSERT_EQ(event_log().of(SVC_EV_STATE).size(), 1u);
  EXPECT_EQ(event_log().of(SVC_EV_STATE)[0].number, 1);
  auto failed = event_log().of(SVC_EV_CONNECT_FAILED);
  ASSERT_EQ(failed.size(), c.event_54 ? 1u : 0u);
  if (c.event_54) {
    EXPECT_EQ(failed[0].number, c.flags);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoginRetryTest,
    ::testing::Values(RetryCase{"device_mode_twice", kServiceFlagDeviceMode, nullptr, 2, 37, 40, false},
                      RetryCase{"account_six_times", 0, "bob", 6, 26, 26, true},
                      RetryCase{"plain_device_six_times", 0, nullptr, 6, 26, 26, true}),
    [](const ::testing::TestParamInfo<RetryCase>& p) { return std::string(p.param.name); });

TEST_F(LinkTest, FrontEndHostsRotateThroughTheListAndTheBuiltInNames) {
  svc_set_server("", service.port());
  config.fe_list_set = 1;
  text_copy(config.fe_server_list[0].data(), kFrontEndNameSize, "127.0.0.1");
  text_copy(config.fe_server_list[1].data(), kFrontEndNameSize, "127.0.0.2");
  ASSERT_EQ(stack_start(&config, record_event), 1);
  std::vector<uint32_t> seen;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(svc_resolve_server(), 0);
    seen.push_back(ntohl(svc_server_address().ip));
    EXPECT_EQ(svc_server_address().port, service.port());
  }
  // An empty entry sends the walk back to the first one.
  EXPECT_EQ(seen, (std::vector<uint32_t>{0x7f000001, 0x7f000002, 0x7f000001, 0x7f000002}));

  config.fe_list_set = 0;
  const char* names[4] = {"127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14"};
  for (int i = 0; i < 4; ++i) svc_set_builtin_front_end(i, names[i]);
  seen.clear();
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(svc_resolve_server(), 0);
    seen.push_back(ntohl(svc_server_address().ip) & 0xff);
  }
  EXPECT_EQ(seen, (std::vector<uint32_t>{13, 14, 11, 12, 13}));
  svc_set_server("127.0.0.9", 0);  // a host without a port keeps the override port
  ASSERT_EQ(svc_resolve_server(), 0);
  EXPECT_EQ(ntohl(svc_server_address().ip), 0x7f000009u);
  EXPECT_EQ(svc_server_address().port, service.port());
}

TEST_F(LinkTest, BackOffPausesGrowWithTheFailureCount) {
  ASSERT_EQ(stack_start(&config, record_event), 1);
  size_t seen_failures = 0;
  int failed_at = -1;
  std::vector<int> pauses;
  std::vector<uint16_t> counts;
  for (int t = 1; t <= 200000 && pauses.size() < 22; ++t) {
    step();
    service.drain();
    size_t failures = event_log().of(SVC_EV_STATE).size();
    if (failures != seen_failures) {
      seen_failures = failures;
      failed_at = t;
      counts.push_back(svc_fail_count());
    }
    if (failed_at > 0 && svc_state() == 3) {
      pauses.push_back(t - failed_at);
      failed_at = -1;
    }
  }
  ASSERT_EQ(pauses.size(), 22u);
  for (size_t i = 0; i < pauses.size(); ++i) {
    // The restart comes on the first tick past the pause.
    int low = i < 2 ? 231 : (i < 10 ? 601 : 2401);
    int high = i < 2 ? 331 : (i < 10 ? 1201 : 6001);
    EXPECT_GE(pauses[i], low) << "failure " << i;
    EXPECT_LE(pauses[i], high) << "failure " << i;
  }
  std::vector<uint16_t> expected;
  for (uint16_t n = 1; n <= 20; ++n) expected.push_back(n);
  expected.push_back(10);  // past 20 the count falls back to 10
  expected.push_back(11);
  EXPECT_EQ(counts, expected);
}

struct UnreachableCase {
  const char* name;
  uint16_t flags;
  const char* user;
  int first_fail_low;  // tick of the failure: restarts every 8 s plus 0.8 s per retry
  int first_fail_high;
  bool event_54;
};

class UnreachableTest : public LinkTest, public ::testing::WithParamInterface<UnreachableCase> {};

// No front-end host resolves: the restarts fail in state 1 until the retry
// limit, then the long pause, and the state never changes.
TEST_P(UnreachableTest, RestartFailuresEndInTheLongPauseWithoutLeavingStateOne) {
  const UnreachableCase& c = GetParam();
  config.service_flags = c.flags;
  config.user_name = c.user;
  if (c.user != nullptr) config.secret = "pw";
  svc_set_server("", 0);
  config.fe_list_set = 1;  // every slot empty: nothing resolves, nothing is sent
  ASSERT_EQ(stack_start(&config, record_event), 1);
  const std::string cannot =
      "Cannot connect to Tavrin Servers, is network down? DNS configued?, check network paramters!";
  int failed_at = -1;
  for (int t = 1; t <= 2000 && failed_at < 0; ++t) {
    step();
    if (!event_log().texts(SVC_EV_INFO).empty() && event_log().texts(SVC_EV_INFO).back() == cannot) {
      failed_at = t;
    }
  }
  EXPECT_GE(failed_at, c.first_fail_low);
  EXPECT_LE(failed_at, c.first_fail_high);
  EXPECT_EQ(svc_state(), 1);
  EXPECT_EQ(svc_socket(), 0);
  EXPECT_EQ(svc_fail_count(), 1);
  EXPECT_TRUE(event_log().of(SVC_EV_STATE).empty());
  auto failed = event_log().of(SVC_EV_CONNECT_FAILED);
  ASSERT_EQ(failed.size(), c.event_54 ? 1u : 0u);
  if (c.event_54) {
    EXPECT_EQ(failed[0].number, c.flags);
  }

  // Once a host resolves, the restart comes on the first tick past the pause.
  svc_set_server("127.0.0.1", service.port());
  int t = 0;
  while (svc_state() == 1 && t < 7000) {
    step();
    ++t;
  }
  EXPECT_GE(t, 2401);
  EXPECT_LE(t, 6001);
  EXPECT_EQ(svc_state(), 3);
  EXPECT_TRUE(service.drain().size() == 1);
}

// Device mode tries 3 restarts (retry 0..2), other modes 7 (retry 0..6);
// each waits 8 s + random_upto(8 x retry) ticks, and the first comes one
// tick after the start.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnreachableTest,
    ::testing::Values(UnreachableCase{"device_mode", kServiceFlagDeviceMode, nullptr, 247, 269, false},
                      UnreachableCase{"account", 0, "bob", 575, 737, true}),
    [](const ::testing::TestParamInfo<UnreachableCase>& p) { return std::string(p.param.name); });

TEST_F(LinkTest, ZeroUidStopsTheRestartWithEvents98And12) {
  std::memset(uid, 0, sizeof(uid));
  config.secret = nullptr;
  ASSERT_EQ(stack_start(&config, record_event), 1);
  EXPECT_EQ(event_log().texts(SVC_EV_INFO), std::vector<std::string>{"Unconfigured Device Startup"});
  step();
  EXPECT_EQ(svc_socket(), 0);
  EXPECT_EQ(svc_state(), 1);
  EXPECT_EQ(event_log().texts(SVC_EV_LOG), std::vector<std::string>{"No UID found, shutdown"});
  EXPECT_EQ(event_log().texts(SVC_EV_SHUTDOWN), std::vector<std::string>{"No UID found, shutdown"});
  EXPECT_TRUE(service.drain().empty());
}

TEST_F(LinkTest, RedirectChangesTheServiceAndLogsInThereWithoutAFailure) {
  ASSERT_EQ(stack_start(&config, record_event), 1);
  step();
  service.drain();
  FakeService node;
  service.send_to_link(TestMessage(MSG_AUTH_CHALLENGE).item(ITEM_REDIRECT, address(kLoopback, node.port())).plain());
  take();
  EXPECT_EQ(svc_state(), 3);
  EXPECT_EQ(svc_server_address().port, node.port());
  EXPECT_EQ(event_log().texts(SVC_EV_LOG),
            std::vector<std::string>{"Status redirect to  127.0.0.1:" + std::to_string(node.port()) + "\n"});
  EXPECT_TRUE(event_log().of(SVC_EV_BAD_ANSWER).empty());
  step();
  Received r;
  ASSERT_TRUE(node.receive(r));
  EXPECT_EQ(r.type(), MSG_AUTH_REQUEST);
  Bytes back = {0x7f, 0, 0, 1, static_cast<uint8_t>(node.port()), static_cast<uint8_t>(node.port() >> 8)};
  EXPECT_EQ(r.items(), (Items{{ITEM_UID, Bytes(uid, uid + 8)}, {ITEM_ADDRESS, back}}));
  EXPECT_EQ(svc_fail_count(), 0);
  EXPECT_TRUE(service.drain().empty());
}

struct BadAnswerCase {
  const char* name;
  Bytes tail;  // the items after the address
};

class BadAnswerTest : public LinkTest, public ::testing::WithParamInterface<BadAnswerCase> {};

TEST_P(BadAnswerTest, AnswerWithoutUsableChallengeOrRedirectCountsAFailureNextTick) {
  ASSERT_EQ(stack_start(&config, record_event), 1);
  step();
  service.drain();
  service.send_to_link(TestMessage(MSG_AUTH_CHALLENGE)
                           .item(ITEM_ADDRESS, challenge_answer_address(svc_local_address().port))
                           .raw(GetParam().tail)
                           .bytes);
  take();
  ASSERT_EQ(event_log().of(SVC_EV_BAD_ANSWER).size(), 1u);
  EXPECT_EQ(event_log().of(SVC_EV_BAD_ANSWER)[0].number, 3);
  EXPECT_EQ(svc_state(), 3);
  step(60);
  EXPECT_EQ(svc_state(), 3);
  EXPECT_TRUE(service.drain().empty());
  step();
  EXPECT_EQ(svc_state(), 1);
  EXPECT_EQ(svc_fail_count(), 1);
}

Bytes long_challenge() {
  Bytes b = {ITEM_CHALLENGE, 21};
  b.resize(23, 0x44);
  b.push_back(0);
  b.push_back(0);
  return b;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadAnswerTest,
    ::testing::Values(BadAnswerCase{"nothing", {0, 0}},
                      BadAnswerCase{"challenge_over_20_bytes", long_challenge()},
                      BadAnswerCase{"challenge_cut_short", {ITEM_CHALLENGE, 10, 1, 2, 3}},
                      BadAnswerCase{"empty_challenge", {ITEM_CHALLENGE, 0, 0, 0}},
                      BadAnswerCase{"redirect_of_five_bytes", {ITEM_REDIRECT, 5, 127, 0, 0, 1, 9, 0, 0}}),
    [](const ::testing::TestParamInfo<BadAnswerCase>& p) { return std::string(p.param.name); });

struct NatCase {
  const char* name;
  int first_offset;   // public port minus the local port, first answer
  int second_offset;  // second answer
  uint8_t natmap;
  uint16_t nat_type;
};

class NatTest : public LinkTest, public ::testing::WithParamInterface<NatCase> {};

TEST_P(NatTest, TwoAnswersSetNatmapAndType) {
  const NatCase& c = GetParam();
  ASSERT_EQ(stack_start(&config, record_event), 1);
  step();
  service.drain();
  uint16_t local = svc_local_address().port;
  for (int offset : {c.first_offset, c.second_offset}) {
    service.send_to_link(TestMessage(MSG_AUTH_CHALLENGE)
                             .item(ITEM_ADDRESS, address(0x0a000063, static_cast<uint16_t>(local + offset)))
                             .item(ITEM_CHALLENGE, challenge)
                             .plain());
    take();
  }
  EXPECT_EQ(svc_natmap(), c.natmap);
  EXPECT_EQ(svc_nat_type(), c.nat_type);
  EXPECT_EQ(svc_state(), 4);
  EXPECT_EQ(ntohl(svc_public_address().ip), 0x0a000063u);
  EXPECT_EQ(svc_public_address().port, static_cast<uint16_t>(local + c.second_offset));
  char line[64];
  snprintf(line, sizeof(line), "NAT type selected at %d with natmap %x\n", c.nat_type, c.natmap);
  ASSERT_EQ(event_log().texts(SVC_EV_INFO).size(), 3u);  // the start line and one per answer
  EXPECT_EQ(event_log().texts(SVC_EV_INFO).back(), line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NatTest,
    ::testing::Values(NatCase{"same_as_local_twice", 0, 0, 0x03, 9},
                      NatCase{"same_public_port_twice", 10, 10, 0x08, 9},
                      NatCase{"rises_by_two", 10, 12, 0x04, 2},
                      NatCase{"rises_by_four", 10, 14, 0x04, 2},
                      NatCase{"rises_by_five", 10, 15, 0x80, 3},
                      NatCase{"jumps_by_100", 10, 110, 0x80, 3},
                      NatCase{"falls_by_one", 10, 9, 0x80, 3},
                      NatCase{"local_then_other", 0, 10, 0x81, 3}),
    [](const ::testing::TestParamInfo<NatCase>& p) { return std::string(p.param.name); });

struct IdentifyCase {
  const char* name;
  const char* user;
  uint16_t flags;
  bool password;  // secret is the password text "pw"
  bool salt;
  uint8_t last_tag;
};

class IdentifyTest : public LinkTest, public ::testing::WithParamInterface<IdentifyCase> {};

TEST_P(IdentifyTest, IsKeyedFromTheSecretAndCarriesItsItemsInOrder) {
  const IdentifyCase& c = GetParam();
  config.user_name = c.user;
  config.service_flags = c.flags;
  if (c.password) config.secret = "pw";
  Bytes salt(16);
  for (size_t i = 0; i < 16; ++i) salt[i] = static_cast<uint8_t>(0xa0 + i);
  Bytes hash = c.password ? sha1_of(salt, {'p', 0, 'w', 0}) : secret_bytes();

  ASSERT_EQ(stack_start(&config, record_event), 1);
  step();
  service.drain();
  TestMessage answer(MSG_AUTH_CHALLENGE);
  answer.item(ITEM_ADDRESS, address(0x0a000063, 4444)).item(ITEM_CHALLENGE, challenge);
  if (c.salt) answer.item(ITEM_SALT, salt);
  service.send_to_link(answer.plain());
  take();
  ASSERT_EQ(svc_state(), 4);
  EXPECT_EQ(event_log().of(SVC_EV_STATE).back().number, 4);
  Received r;
  ASSERT_EQ(step_until_sent(r, 2), 1);
  Bytes key = key_for(hash, challenge);
  ASSERT_TRUE(r.open(key));
  EXPECT_EQ(r.type(), MSG_IDENTIFY);
  Items items = r.items();
  ASSERT_EQ(tags_of(items), (std::vector<uint8_t>{ITEM_TRANSACTION, ITEM_KEY_PROOF, ITEM_LOCAL_ADDRESS,
                                                  ITEM_NAT_TYPE, ITEM_DEVICE_INFO, ITEM_CONSTANT_TWO,
                                                  ITEM_CIPHER, c.last_tag}));
  EXPECT_EQ(items[0].second, (Bytes{0, 0, 0, 0}));
  EXPECT_EQ(items[1].second, key);
  EXPECT_EQ(items[2].second, address(kLoopback, svc_local_address().port));
  EXPECT_EQ(items[3].second, be16(3));
  EXPECT_EQ(items[4].second, (Bytes{1, 2, 0, 1, 0, 3, 0, 4, 0, 5, 0, 80}));
  EXPECT_EQ(items[5].second, (Bytes{0, 2}));
  EXPECT_EQ(items[6].second, (Bytes{0, 3}));
  EXPECT_EQ(items[7].second, c.last_tag == ITEM_ACCOUNT_LOGIN ? (Bytes{1, 0}) : address(kLoopback, 80));

  service.send_to_link(
      TestMessage(MSG_STATUS).item(ITEM_STATUS, {0, 3, 0, 0}).item(ITEM_MAX_SESSIONS, be16(4)).enciphered(key));
  take();
  EXPECT_EQ(svc_state(), 5);
  EXPECT_EQ(event_log().of(SVC_EV_STATE).back().number, 5);
  EXPECT_EQ(svc_session_limit(), 4);
  EXPECT_EQ(svc_fail_count(), 0);
  uint32_t spi;
  std::memcpy(&spi, key.data() + 16, 4);
  EXPECT_EQ(svc_spi(), spi);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IdentifyTest,
    ::testing::Values(IdentifyCase{"device", nullptr, kServiceFlagDeviceMode, false, false, ITEM_TARGET_ADDRESS},
                      IdentifyCase{"account_password_salt", "bob", 0, true, true, ITEM_ACCOUNT_LOGIN},
                      IdentifyCase{"account_ready_hash", "bob", kServiceFlagHashedSecret, false, true,
                                   ITEM_ACCOUNT_LOGIN}),
    [](const ::testing::TestParamInfo<IdentifyCase>& p) { return std::string(p.param.name); });

TEST_F(LinkTest, UnconfiguredDeviceKeysWithItsUidTwice) {
  config.secret = nullptr;
  Bytes hash(uid, uid + 8);
  hash.insert(hash.end(), uid, uid + 8);
  hash.resize(20, 0);
  log_in(hash);
  EXPECT_EQ(event_log().texts(SVC_EV_INFO).front(), "Unconfigured Device Startup");
  EXPECT_TRUE(event_log().of(SVC_EV_DEVICE_SECRET).empty());
}

TEST_F(LinkTest, AtFailCountTenTheAlternateHashKeysTheLogin) {
  ASSERT_EQ(stack_start(&config, record_event), 1);
  for (int t = 0; t < 100000 && svc_fail_count() < 10; ++t) {
    step();
    service.drain();
  }
  ASSERT_EQ(svc_fail_count(), 10);
  Received r;
  ASSERT_GT(step_until_sent(r, 7000), 0);
  ASSERT_EQ(r.type(), MSG_AUTH_REQUEST);
  service.send_to_link(TestMessage(MSG_AUTH_CHALLENGE).item(ITEM_CHALLENGE, challenge).plain());
  take();
  ASSERT_EQ(step_until_sent(r, 2), 1);
  Bytes alternate(uid, uid + 8);
  alternate.insert(alternate.end(), uid, uid + 8);
  alternate.resize(20, 0);
  Received copy = r;
  EXPECT_FALSE(copy.open(key_for(secret_bytes(), challenge)));
  Bytes key = key_for(alternate, challenge);
  ASSERT_TRUE(r.open(key));
  EXPECT_EQ(r.type(), MSG_IDENTIFY);
  // A login under the alternate hash proves as little as an unconfigured
  // one: no command that runs something is taken under it.
  service.send_to_link(TestMessage(MSG_STATUS).item(ITEM_STATUS, {0, 3, 0, 0}).enciphered(key));
  take();
  ASSERT_EQ(svc_state(), 5);
  service.drain();
  event_log().events.clear();
  service.send_to_link(TestMessage(MSG_COMMAND).item(ITEM_COMMAND_TEXT, {'*', 'i', 'd'}).enciphered(key));
  take();
  EXPECT_TRUE(event_log().of(SVC_EV_COMMAND).empty());
  ASSERT_TRUE(service.receive(r));
  ASSERT_TRUE(r.open(key));
  EXPECT_EQ(r.items(), (Items{{ITEM_STATUS, {0, 9, 0xFF, 0xFF}}}));
}

struct StatusCase {
  const char* name;
  Bytes status;
  int refusals;       // events 52
  int detail;         // their count
  int state_after_61_ticks;
};

class LoginAnswerTest : public LinkTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(LoginAnswerTest, RefusalsAndOtherCodes) {
  const StatusCase& c = GetParam();
  ASSERT_EQ(stack_start(&config, record_event), 1);
  step();
  service.send_to_link(TestMessage(MSG_AUTH_CHALLENGE).item(ITEM_CHALLENGE, challenge).plain());
  take();
  step();
  service.drain();
  Bytes key = key_for(secret_bytes(), challenge);
  service.send_to_link(TestMessage(MSG_STATUS).raw(c.status).enciphered(key));
  take();
  EXPECT_EQ(svc_state(), 4);
  auto refusals = event_log().of(SVC_EV_AUTH_REFUSED);
  ASSERT_EQ(static_cast<int>(refusals.size()), c.refusals);
  if (c.refusals > 0) {
    EXPECT_EQ(refusals[0].number, 4);
    EXPECT_EQ(refusals[0].count, c.detail);
  }
  step(61);
  EXPECT_EQ(svc_state(), c.state_after_61_ticks);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoginAnswerTest,
    ::testing::Values(StatusCase{"refused", {ITEM_STATUS, 4, 0, 3, 7, 0}, 1, 7, 4},
                      StatusCase{"detail_low_byte_first", {ITEM_STATUS, 4, 0, 3, 0x34, 0x12}, 1, 0x1234, 4},
                      StatusCase{"code_above_256", {ITEM_STATUS, 4, 1, 1, 2, 0}, 1, 2, 1},
                      StatusCase{"other_code", {ITEM_STATUS, 4, 0, 4, 0, 0}, 0, 0, 4},
                      StatusCase{"status_of_three_bytes", {ITEM_STATUS, 3, 0, 3, 0}, 0, 0, 4},
                      StatusCase{"no_status", {}, 0, 0, 4}),
    [](const ::testing::TestParamInfo<StatusCase>& p) { return std::string(p.param.name); });

// An answer without challenge or redirect in state 4 counts no failure; it
// leaves the challenge length negative, and the next identify is then keyed
// from the hash alone instead of reading a negative length of challenge.
TEST_F(LinkTest, AnswerWithNeitherInStateFourKeepsIdentifyingWithTheHashAlone) {
  ASSERT_EQ(stack_start(&config, record_event), 1);
  step();
  service.drain();
  service.send_to_link(TestMessage(MSG_AUTH_CHALLENGE).item(ITEM_CHALLENGE, challenge).plain());
  take();
  ASSERT_EQ(svc_state(), 4);
  service.send_to_link(TestMessage(MSG_AUTH_CHALLENGE).plain());
  take();
  ASSERT_EQ(event_log().of(SVC_EV_BAD_ANSWER).size(), 1u);
  EXPECT_EQ(event_log().of(SVC_EV_BAD_ANSWER)[0].number, 4);
  EXPECT_EQ(event_log().of(SVC_EV_BAD_ANSWER)[0].count, 0);
  EXPECT_EQ(svc_state(), 4);
  // The last tick is now: the identify waits out the interval left by the
  // login request (device mode, retry 1: 36 to 39 ticks).
  Received r;
  int waited = step_until_sent(r, 60);
  EXPECT_GE(waited, 37);
  ASSERT_LE(waited, 40);
  ASSERT_GT(waited, 0);
  EXPECT_EQ(svc_state(), 4);
  ASSERT_TRUE(r.open(key_for(secret_bytes(), {})));
  EXPECT_EQ(r.type(), MSG_IDENTIFY);
  EXPECT_EQ(svc_fail_count(), 0);
}

class HeartbeatTest : public LinkTest {
 protected:
  std::vector<std::pair<int, Received>> next_sends(int count) {
    std::vector<std::pair<int, Received>> out;
    int last = 0;
    for (int t = 1; t <= 3000 && static_cast<int>(out.size()) < count; ++t) {
      step();
      Received r;
      while (service.receive(r, 0)) {
        out.emplace_back(t - last, r);
        last = t;
      }
    }
    return out;
  }
};

TEST_F(HeartbeatTest, CadenceOfOneByteKeepAlivesAndFullHeartbeats) {
  Bytes key = log_in(secret_bytes());
  service.drain();
  auto first = next_sends(2);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].first, 36);
  EXPECT_EQ(first[0].second.bytes, Bytes{0x02});
  EXPECT_EQ(first[1].first, 82);
  Received heartbeat = first[1].second;
  ASSERT_TRUE(heartbeat.open(key));
  EXPECT_EQ(heartbeat.type(), MSG_KEEPALIVE);
  Items items = heartbeat.items();
  ASSERT_EQ(tags_of(items), (std::vector<uint8_t>{ITEM_TRANSACTION, ITEM_UID}));
  EXPECT_EQ(items[1].second, Bytes(uid, uid + 8));

  // Answer without an address: nine one-byte keep-alives, then a heartbeat.
  service.send_to_link(TestMessage(MSG_STATUS).item(ITEM_STATUS, {0, 5, 0, 0}).enciphered(key));
  take();
  ASSERT_EQ(event_log().of(SVC_EV_HEARTBEAT).size(), 1u);
  EXPECT_EQ(event_log().of(SVC_EV_HEARTBEAT)[0].number, 0);
  EXPECT_TRUE(event_log().of(SVC_EV_HEARTBEAT)[0].data.empty());
  auto cycle = next_sends(10);
  ASSERT_EQ(cycle.size(), 10u);
  EXPECT_EQ(cycle[0].first, 36);
  for (int i = 1; i < 9; ++i) {
    EXPECT_EQ(cycle[static_cast<size_t>(i)].first, 141) << i;
    EXPECT_EQ(cycle[static_cast<size_t>(i)].second.bytes, Bytes{0x02});
  }
  EXPECT_EQ(cycle[9].first, 82);
  EXPECT_TRUE(cycle[9].second.open(key));
  EXPECT_EQ(cycle[9].second.type(), MSG_KEEPALIVE);

  // A new public address: event 2 with it, and only one keep-alive before
  // the next heartbeat.
  service.send_to_link(TestMessage(MSG_STATUS)
                           .item(ITEM_STATUS, {0, 5, 0, 0})
                           .item(ITEM_ADDRESS, address(0xc6120005, 7777))
                           .enciphered(key));
  take();
  auto changed = event_log().of(SVC_EV_HEARTBEAT).back();
  EXPECT_EQ(changed.number, 1);
  EXPECT_EQ(changed.data, (Bytes{0xc6, 0x12, 0, 5}));
  EXPECT_EQ(changed.count, 7777);
  auto after = next_sends(2);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].second.bytes, Bytes{0x02});
  EXPECT_EQ(after[1].first, 82);

  // The same address again counts as unchanged.
  service.send_to_link(TestMessage(MSG_STATUS)
                           .item(ITEM_STATUS, {0, 5, 0, 0})
                           .item(ITEM_ADDRESS, address(0xc6120005, 7777))
                           .enciphered(key));
  take();
  EXPECT_EQ(event_log().of(SVC_EV_HEARTBEAT).back().number, 0);
  EXPECT_EQ(svc_public_address().port, 7777);
}

TEST_F(HeartbeatTest, UnansweredHeartbeatsFailAfterTenAndPauseBriefly) {
  log_in(secret_bytes());
  service.drain();
  int heartbeats = 0, one_byte = 0;
  for (int t = 0; t < 5000 && svc_state() == 5; ++t) {
    step();
    for (const Received& r : service.drain()) (r.bytes.size() == 1 ? one_byte : heartbeats)++;
  }
  EXPECT_EQ(one_byte, 1);
  EXPECT_EQ(heartbeats, 10);
  ASSERT_EQ(svc_state(), 1);
  EXPECT_TRUE(event_log().of(SVC_EV_CONNECT_FAILED).empty());
  int t = 0;
  while (svc_state() == 1 && t < 1000) {
    step();
    ++t;
  }
  EXPECT_GE(t, 231);
  EXPECT_LE(t, 331);
}

TEST_F(HeartbeatTest, ChangedLocalAddressGoesOutWithTheNextHeartbeatAndLogsInAgain) {
  Bytes key = log_in(secret_bytes());
  service.drain();
  event_log().events.clear();
  EXPECT_EQ(svc_local_ip_changed(htonl(0x0a000002)), 1);
  EXPECT_EQ(svc_local_ip_changed(htonl(0x0a000002)), 0);
  EXPECT_EQ(event_log().texts(SVC_EV_INFO), std::vector<std::string>{"local IP address changed to 10.0.0.2\n"});
  EXPECT_EQ(event_log().texts(SVC_EV_LOG), std::vector<std::string>{"local IP address changed to 10.0.0.2\n"});
  // Not after the one-byte keep-alive that was due: the full heartbeat goes
  // at the next tick.
  auto sends = next_sends(1);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].first, 1);
  Received heartbeat = sends[0].second;
  ASSERT_TRUE(heartbeat.open(key));
  Items items = heartbeat.items();
  uint16_t port = svc_local_address().port;
  ASSERT_EQ(tags_of(items), (std::vector<uint8_t>{ITEM_TRANSACTION, ITEM_UID, ITEM_LOCAL_ADDRESS}));
  EXPECT_EQ(items[2].second, address(0x0a000002, port));
  EXPECT_EQ(svc_state(), 3);
  std::string tail = "10.0.0.2:" + std::to_string(port) + " to Tavrin Service.";
  std::vector<std::string> info = event_log().texts(SVC_EV_INFO);
  ASSERT_EQ(info.size(), 3u);
  EXPECT_EQ(info[1], "-Updating Internal IP address of " + tail);
  EXPECT_EQ(info[2], "Updating Internal IP address of " + tail);
  Received login;
  ASSERT_GT(step_until_sent(login, 50), 0);
  EXPECT_EQ(login.type(), MSG_AUTH_REQUEST);

  event_log().events.clear();
  EXPECT_EQ(svc_local_ip_changed(0), 1);  // the platform says 127.0.0.1 here
  EXPECT_EQ(event_log().texts(SVC_EV_INFO),
            std::vector<std::string>{"-ws local IP address changed to 127.0.0.1\n"});
}

// A change of the network in the middle of the one-byte keep-alives brings
// the full heartbeat at once; a run of changes brings one a second at most,
// and no keep-alive between them.
TEST_F(HeartbeatTest, ANetworkChangeSendsTheFullHeartbeatAtOnceAndAtMostOneASecond) {
  Bytes key = log_in(secret_bytes());
  service.drain();
  auto first = next_sends(2);  // the keep-alive, then the first heartbeat
  ASSERT_EQ(first.size(), 2u);
  service.send_to_link(TestMessage(MSG_STATUS).item(ITEM_STATUS, {0, 5, 0, 0}).enciphered(key));
  take();
  ASSERT_EQ(next_sends(1).size(), 1u);  // the first of nine keep-alives
  step(50);
  EXPECT_TRUE(service.drain().empty());

  svc_network_changed();
  Received r;
  ASSERT_EQ(step_until_sent(r, 1), 1);
  ASSERT_TRUE(r.open(key));
  EXPECT_EQ(r.type(), MSG_KEEPALIVE);
  EXPECT_EQ(tags_of(r.items()), (std::vector<uint8_t>{ITEM_TRANSACTION, ITEM_UID}));
  EXPECT_EQ(svc_state(), 5);

  int heartbeats = 0, one_byte = 0;
  for (int t = 0; t < 55; ++t) {
    svc_network_changed();
    step();
    for (const Received& got : service.drain()) (got.bytes.size() == 1 ? one_byte : heartbeats)++;
  }
  EXPECT_EQ(one_byte, 0);
  EXPECT_GE(heartbeats, 55 / (2 * kSvcChangeHeartbeatTicks + 2));
  EXPECT_LE(heartbeats, 55 / kSvcChangeHeartbeatTicks);
}

struct CommandCase {
  const char* name;
  Bytes items;
  int16_t answer_40;
  int16_t answer_70;
  uint16_t detail;
  bool raised_40;
  std::string text_70;
  uint8_t state_after;
};

Bytes new_secret_item(uint8_t length) {
  Bytes b = {ITEM_NEW_SECRET, length};
  for (uint8_t i = 0; i < length; ++i) b.push_back(static_cast<uint8_t>(0x50 + i));
  return b;
}

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class CommandTest : public LinkTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(CommandTest, RaisesTheEventAndReportsItsResult) {
  const CommandCase& c = GetParam();
  Bytes key = log_in(secret_bytes());
  service.drain();
  event_log().events.clear();
  event_log().answer_40 = c.answer_40;
  event_log().answer_70 = c.answer_70;
  uint64_t slept = clock_fake_slept_micros();
  service.send_to_link(TestMessage(MSG_COMMAND).raw(c.items).enciphered(key));
  EXPECT_EQ(take(), 1);
  Received r;
  ASSERT_TRUE(service.receive(r));
  ASSERT_TRUE(r.open(key));
  EXPECT_EQ(r.type(), MSG_STATUS);
  EXPECT_EQ(r.items(), (Items{{ITEM_STATUS, {0, 9, static_cast<uint8_t>(c.detail >> 8),
                                              static_cast<uint8_t>(c.detail)}}}));
  auto secrets = event_log().of(SVC_EV_NEW_SECRET);
  ASSERT_EQ(secrets.size(), c.raised_40 ? 1u : 0u);
  if (c.raised_40) {
    EXPECT_EQ(secrets[0].count, 20);
    EXPECT_EQ(secrets[0].data, Bytes(c.items.begin() + 2, c.items.begin() + 22));
  }
  auto commands = event_log().of(SVC_EV_COMMAND);
  ASSERT_EQ(commands.size(), c.text_70.empty() ? 0u : 1u);
  if (!c.text_70.empty()) {
    EXPECT_EQ(commands[0].count, static_cast<int>(c.text_70.size()));
    EXPECT_EQ(std::string(commands[0].data.begin(), commands[0].data.end()), c.text_70);
  }
  EXPECT_EQ(svc_state(), c.state_after);
  if (c.state_after == 3) {
    EXPECT_EQ(event_log().of(SVC_EV_STATE).back().number, 3);
    EXPECT_EQ(clock_fake_slept_micros() - slept, 25000u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandTest,
    ::testing::Values(
        CommandCase{"new_secret_accepted", concat(new_secret_item(20), {0, 0}), 0, 0, 0, true, "", 3},
        CommandCase{"new_secret_refused", concat(new_secret_item(20), {0, 0}), 5, 0, 5, true, "", 5},
        CommandCase{"text_command", {ITEM_COMMAND_TEXT, 8, '+', 'r', 'e', 's', 't', 'a', 'r', 't', 0, 0}, 0,
                    0x1234, 0x1234, false, "+restart", 5},
        CommandCase{"short_secret_then_text",
                    concat(new_secret_item(19), {ITEM_COMMAND_TEXT, 3, '*', 'l', 's', 0, 0}), 0, -3, 0xFFFD,
                    false, "*ls", 5},
        CommandCase{"no_items", {0, 0}, 0, 0, 0xFFFF, false, "", 5},
        CommandCase{"empty_text", {ITEM_COMMAND_TEXT, 0, 0, 0}, 0, 0, 0, false, "", 5},
        CommandCase{"text_cut_short", {ITEM_COMMAND_TEXT, 10, 'a'}, 0, 0, 0xFFFF, false, "", 5}),
    [](const ::testing::TestParamInfo<CommandCase>& p) { return std::string(p.param.name); });

// The UID twice and four zero bytes.
Bytes uid_hash(const uint8_t* uid) {
  Bytes hash(20, 0);
  for (size_t i = 0; i < 8; ++i) hash[i] = hash[8 + i] = uid[i];
  return hash;
}

struct PublicKeyCase {
  const char* name;
  Bytes items;
  uint16_t detail;     // the status-9 answer
  bool command_raised; // event 70 reached the daemon
  bool secret_raised;  // event 40 reached the daemon
};
class PublicKeyTest : public LinkTest, public ::testing::WithParamInterface<PublicKeyCase> {};

// A login keyed from the UID alone proves nothing (anybody who knows the UID
// can answer it): under it only the restart and a new secret are taken.
TEST_P(PublicKeyTest, OnlyRestartAndANewSecretAreTaken) {
  const PublicKeyCase& c = GetParam();
  config.secret = nullptr;  // an unconfigured device
  Bytes key = log_in(uid_hash(uid));
  service.drain();
  event_log().events.clear();
  event_log().answer_70 = 1;
  service.send_to_link(TestMessage(MSG_COMMAND).raw(c.items).enciphered(key));
  EXPECT_EQ(take(), 1);
  Received r;
  ASSERT_TRUE(service.receive(r));
  ASSERT_TRUE(r.open(key));
  EXPECT_EQ(r.items(), (Items{{ITEM_STATUS, {0, 9, static_cast<uint8_t>(c.detail >> 8),
                                              static_cast<uint8_t>(c.detail)}}}));
  EXPECT_EQ(event_log().of(SVC_EV_COMMAND).size(), c.command_raised ? 1u : 0u);
  EXPECT_EQ(event_log().of(SVC_EV_NEW_SECRET).size(), c.secret_raised ? 1u : 0u);
  const bool refused = !c.command_raised && !c.secret_raised;
  auto logs = event_log().texts(SVC_EV_LOG);
  EXPECT_EQ(std::count(logs.begin(), logs.end(),
                       "Refused service command: login keyed from the UID alone"),
            refused ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PublicKeyTest,
    ::testing::Values(
        PublicKeyCase{"shell_command", {ITEM_COMMAND_TEXT, 3, '*', 'i', 'd', 0, 0}, 0xFFFF, false, false},
        PublicKeyCase{"broadcast", {ITEM_COMMAND_TEXT, 4, '#', '/', 'e', 't', 0, 0}, 0xFFFF, false, false},
        PublicKeyCase{"parameter_write", {ITEM_COMMAND_TEXT, 3, 'a', '=', '1', 0, 0}, 0xFFFF, false, false},
        PublicKeyCase{"restart", {ITEM_COMMAND_TEXT, 1, '+', 0, 0}, 1, true, false},
        PublicKeyCase{"new_secret_enrolls", concat(new_secret_item(20), {0, 0}), 0, false, true}),
    [](const ::testing::TestParamInfo<PublicKeyCase>& p) { return std::string(p.param.name); });

TEST_F(LinkTest, AfterEnrollmentCommandsRunAgain) {
  config.secret = nullptr;
  Bytes key = log_in(uid_hash(uid));
  Bytes fresh(20);
  for (size_t i = 0; i < 20; ++i) fresh[i] = static_cast<uint8_t>(0x90 + i);
  service.send_to_link(TestMessage(MSG_COMMAND).item(ITEM_NEW_SECRET, fresh).enciphered(key));
  take();
  service.drain();
  Received r;
  ASSERT_EQ(step_until_sent(r, 2), 1);
  service.send_to_link(TestMessage(MSG_AUTH_CHALLENGE).item(ITEM_CHALLENGE, challenge).plain());
  take();
  ASSERT_EQ(step_until_sent(r, 2), 1);
  Bytes fresh_key = key_for(fresh, challenge);
  ASSERT_TRUE(r.open(fresh_key));
  service.send_to_link(TestMessage(MSG_STATUS).item(ITEM_STATUS, {0, 3, 0, 0}).enciphered(fresh_key));
  take();
  ASSERT_EQ(svc_state(), 5);
  service.drain();
  event_log().events.clear();
  service.send_to_link(TestMessage(MSG_COMMAND).item(ITEM_COMMAND_TEXT, {'*', 'i', 'd'}).enciphered(fresh_key));
  take();
  EXPECT_EQ(event_log().of(SVC_EV_COMMAND).size(), 1u);
}

TEST_F(LinkTest, ASecretThatIsTheUidTwiceIsAPublicKeyToo) {
  EXPECT_TRUE(svc_hash_is_public(uid_hash(uid).data(), uid));
  EXPECT_TRUE(svc_hash_is_public(Bytes(20, 0).data(), uid));
  EXPECT_FALSE(svc_hash_is_public(secret_bytes().data(), uid));
  Bytes almost = uid_hash(uid);
  almost[19] = 1;
  EXPECT_FALSE(svc_hash_is_public(almost.data(), uid));
}

TEST_F(LinkTest, AcceptedNewSecretKeysTheNextLogin) {
  Bytes key = log_in(secret_bytes());
  Bytes fresh(20);
  for (size_t i = 0; i < 20; ++i) fresh[i] = static_cast<uint8_t>(0x90 + i);
  service.send_to_link(TestMessage(MSG_COMMAND).item(ITEM_NEW_SECRET, fresh).enciphered(key));
  take();
  service.drain();
  ASSERT_EQ(svc_state(), 3);
  Received r;
  ASSERT_EQ(step_until_sent(r, 2), 1);
  EXPECT_EQ(r.type(), MSG_AUTH_REQUEST);
  Bytes challenge2 = {9, 9, 9};
  service.send_to_link(TestMessage(MSG_AUTH_CHALLENGE).item(ITEM_CHALLENGE, challenge2).plain());
  take();
  ASSERT_EQ(step_until_sent(r, 2), 1);
  EXPECT_TRUE(r.open(key_for(fresh, challenge2)));
}

// Commands and grants run things, replace the secret or open sessions: only
// the service key vouches for them, before a login as after it. A device
// whose secret is refused, or whose service is unreachable, must not run a
// command forged with the service's source address.
TEST_F(LinkTest, PlaintextNeverCarriesACommandOrAGrant) {
  Bytes text = {'*', 'i', 'd'};
  auto forged = [&] {
    return std::vector<Bytes>{TestMessage(MSG_COMMAND).item(ITEM_COMMAND_TEXT, text).plain(),
                              TestMessage(MSG_COMMAND).item(ITEM_NEW_SECRET, Bytes(20, 1)).plain(),
                              TestMessage(MSG_SESSION_GRANT).item(ITEM_SESSION_TOKEN, Bytes(20, 2)).plain()};
  };
  auto none_taken = [&](const char* when) {
    for (Bytes& datagram : forged()) {
      EXPECT_EQ(route_from_service(datagram), SvcRoute::kDropped) << when;
    }
    EXPECT_TRUE(event_log().of(SVC_EV_COMMAND).empty()) << when;
    EXPECT_TRUE(event_log().of(SVC_EV_NEW_SECRET).empty()) << when;
    EXPECT_EQ(session_count(), 0u) << when;
    EXPECT_TRUE(service.drain().empty()) << when;  // not even a status answer
  };

  ASSERT_EQ(stack_start(&config, record_event), 1);
  step();
  service.drain();
  ASSERT_EQ(svc_state(), 3);
  none_taken("waiting for the challenge");
  service.send_to_link(TestMessage(MSG_AUTH_CHALLENGE).item(ITEM_CHALLENGE, challenge).plain());
  take();
  ASSERT_EQ(svc_state(), 4);
  service.drain();
  none_taken("waiting for the verdict");
  ASSERT_EQ(svc_stop(0), 0);
  service.drain();

  event_log().events.clear();
  Bytes key = log_in(secret_bytes());
  service.drain();
  none_taken("logged in");
  EXPECT_EQ(svc_state(), 5);

  EXPECT_EQ(route_from_service(TestMessage(MSG_SESSION_GRANT).item(ITEM_SESSION_TOKEN, Bytes(20, 2)).enciphered(key)),
            SvcRoute::kService);
  EXPECT_EQ(route_from_service(TestMessage(MSG_COMMAND).item(ITEM_COMMAND_TEXT, text).enciphered(key)),
            SvcRoute::kService);
  ASSERT_EQ(event_log().of(SVC_EV_COMMAND).size(), 1u);
  EXPECT_EQ(event_log().of(SVC_EV_COMMAND)[0].data, text);
  // The grant opened a session, whose predicted port goes out as a relay,
  // and the command is answered.
  EXPECT_EQ(service.drain().size(), 2u);
}

struct PlainAnswerCase {
  const char* name;
  int state;  // 3 or 4: a login in progress; 5: logged in
  uint16_t type;
  Bytes items;
  bool taken;
};
class PlainLoginAnswerTest : public LinkTest, public ::testing::WithParamInterface<PlainAnswerCase> {};

// The login travels in the clear, so its answers are taken in plain only
// while a login waits for them: challenges in states 3 and 4, the verdict in
// state 4. Once logged in, a forged empty challenge (which would end a -s
// daemon), a forged redirect or a forged status changes nothing.
TEST_P(PlainLoginAnswerTest, IsTakenOnlyWhileTheLoginWaitsForIt) {
  const PlainAnswerCase& c = GetParam();
  if (c.state == 5) {
    log_in(secret_bytes());
  } else {
    ASSERT_EQ(stack_start(&config, record_event), 1);
    step();
    if (c.state == 4) {
      service.send_to_link(TestMessage(MSG_AUTH_CHALLENGE).item(ITEM_CHALLENGE, challenge).plain());
      take();
    }
  }
  ASSERT_EQ(svc_state(), c.state);
  service.drain();
  event_log().events.clear();
  SvcAddress server = svc_server_address();
  EXPECT_EQ(route_from_service(TestMessage(c.type).raw(c.items).plain()),
            c.taken ? SvcRoute::kService : SvcRoute::kDropped);
  EXPECT_EQ(event_log().events.empty(), !c.taken);
  if (!c.taken) {
    EXPECT_EQ(svc_state(), c.state);
    EXPECT_EQ(svc_server_address().ip, server.ip);
    EXPECT_EQ(svc_server_address().port, server.port);
  }
}

Bytes redirect_item() { return {ITEM_REDIRECT, 6, 10, 9, 8, 7, 0x17, 0x77}; }
Bytes status_item(uint16_t code) {
  return {ITEM_STATUS, 4, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code), 0, 0};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlainLoginAnswerTest,
    ::testing::Values(PlainAnswerCase{"empty_challenge_while_waiting", 3, MSG_AUTH_CHALLENGE, {}, true},
                      PlainAnswerCase{"redirect_while_waiting", 3, MSG_AUTH_CHALLENGE, redirect_item(), true},
                      PlainAnswerCase{"second_challenge_while_identifying", 4, MSG_AUTH_CHALLENGE,
                                      {ITEM_CHALLENGE, 2, 1, 2}, true},
                      PlainAnswerCase{"verdict_while_identifying", 4, MSG_STATUS, status_item(3), true},
                      PlainAnswerCase{"status_before_the_challenge", 3, MSG_STATUS, status_item(3), false},
                      PlainAnswerCase{"empty_challenge_logged_in", 5, MSG_AUTH_CHALLENGE, {}, false},
                      PlainAnswerCase{"redirect_logged_in", 5, MSG_AUTH_CHALLENGE, redirect_item(), false},
                      PlainAnswerCase{"challenge_logged_in", 5, MSG_AUTH_CHALLENGE, {ITEM_CHALLENGE, 2, 1, 2},
                                      false},
                      PlainAnswerCase{"heartbeat_answer_logged_in", 5, MSG_STATUS, status_item(5), false}),
    [](const ::testing::TestParamInfo<PlainAnswerCase>& p) { return std::string(p.param.name); });

TEST_F(LinkTest, EncipheredLoginAnswersStillCountWhenLoggedIn) {
  Bytes key = log_in(secret_bytes());
  service.drain();
  EXPECT_EQ(route_from_service(TestMessage(MSG_AUTH_CHALLENGE).item(ITEM_CHALLENGE, challenge).enciphered(key)),
            SvcRoute::kService);
  EXPECT_EQ(svc_state(), 4);
}

TEST_F(LinkTest, StopSendsTwoGoodbyesASecondApartAndClosesTheSocket) {
  EXPECT_EQ(svc_stop(0), -1);
  Bytes key = log_in(secret_bytes());
  service.drain();
  uint64_t slept = clock_fake_slept_micros();
  int sock = svc_socket();
  ASSERT_GT(sock, 0);
  EXPECT_EQ(svc_stop(0), 0);
  EXPECT_EQ(clock_fake_slept_micros() - slept, 1000000u);
  EXPECT_EQ(svc_state(), 0);
  EXPECT_EQ(svc_socket(), 0);
  auto goodbyes = service.drain();
  ASSERT_EQ(goodbyes.size(), 2u);
  for (Received& r : goodbyes) {
    EXPECT_EQ(r.bytes.size(), 16u);
    ASSERT_TRUE(r.open(key));
    EXPECT_EQ(r.type(), MSG_GOODBYE);
  }
  EXPECT_EQ(svc_stop(0), -1);
  EXPECT_TRUE(service.drain().empty());
}

TEST_F(LinkTest, RestartAndChangePort) {
  Bytes key = log_in(secret_bytes());
  service.drain();
  uint16_t old_port = svc_local_address().port;
  uint16_t new_port = static_cast<uint16_t>(svc_change_port(0));
  ASSERT_NE(new_port, 0);
  EXPECT_NE(new_port, old_port);
  EXPECT_EQ(svc_local_address().port, new_port);
  EXPECT_EQ(event_log().of(SVC_EV_BOUND).back().number, new_port);
  Received r;
  ASSERT_TRUE(service.receive(r));
  EXPECT_EQ(r.from_port, new_port);
  ASSERT_TRUE(r.open(key));
  EXPECT_EQ(r.type(), MSG_KEEPALIVE);

  // A port that is taken (given in host order) fails: 0, the old socket stays.
  int sock = svc_socket();
  size_t bound_events = event_log().of(SVC_EV_BOUND).size();
  EXPECT_EQ(svc_change_port(service.port()), 0);
  EXPECT_EQ(svc_socket(), sock);
  EXPECT_EQ(svc_local_address().port, new_port);
  EXPECT_EQ(event_log().of(SVC_EV_BOUND).size(), bound_events);
  EXPECT_TRUE(service.drain().empty());

  // A restart logs in again on the same socket and port, so the peer
  // sessions that share it live on.
  svc_restart();
  EXPECT_EQ(svc_state(), 1);
  EXPECT_EQ(event_log().of(SVC_EV_STATE).back().number, 1);
  ASSERT_EQ(step_until_sent(r, 1), 1);
  EXPECT_EQ(r.type(), MSG_AUTH_REQUEST);
  EXPECT_EQ(r.from_port, new_port);
  EXPECT_EQ(svc_state(), 3);
  EXPECT_EQ(svc_socket(), sock);
  EXPECT_EQ(event_log().of(SVC_EV_BOUND).back().number, new_port);

  // After a stop the next start opens a socket afresh.
  EXPECT_EQ(svc_stop(0), 0);
  EXPECT_EQ(svc_socket(), 0);
}

// Bodies cut short or overlong reach the handlers directly.
TEST_F(LinkTest, HandlersTreatCutItemsAsMissing) {
  Bytes key = log_in(secret_bytes());
  service.drain();
  event_log().events.clear();
  struct Body {
    const char* name;
    Bytes bytes;
  } bodies[] = {{"empty", {}},
                {"tag_only", {ITEM_STATUS}},
                {"status_past_end", {ITEM_STATUS, 4, 0, 5}},
                {"status_too_long", {ITEM_STATUS, 5, 0, 5, 0, 0, 0}},
                {"huge_length", {ITEM_ADDRESS, 255, 1}}};
  for (const Body& b : bodies) {
    Bytes copy = b.bytes;  // exact length, so a sanitizer sees any overread
    const uint8_t* p = copy.empty() ? nullptr : copy.data();
    svc_on_status(p, static_cast<int>(copy.size()));
    svc_on_command(p, static_cast<int>(copy.size()));
    svc_on_session_grant(p, static_cast<int>(copy.size()));
    EXPECT_TRUE(event_log().of(SVC_EV_HEARTBEAT).empty()) << b.name;
    EXPECT_EQ(svc_state(), 5) << b.name;
  }
  // A heartbeat answer whose address is cut short counts as one without it.
  Bytes answer = {ITEM_STATUS, 4, 0, 5, 0, 0, ITEM_ADDRESS, 6, 1, 2, 3};
  svc_on_status(answer.data(), static_cast<int>(answer.size()));
  ASSERT_EQ(event_log().of(SVC_EV_HEARTBEAT).size(), 1u);
  EXPECT_EQ(event_log().of(SVC_EV_HEARTBEAT)[0].number, 0);
  service.drain();
}

}  // namespace
}  // namespace svc_test
