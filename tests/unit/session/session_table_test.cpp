// The session table: grants that create (or refuse) sessions, index
// allocation, the info and counter accessors.
#include <gtest/gtest.h>

#include <cstring>

#include "session/fake_peer.h"

namespace session_test {
namespace {

TEST_F(SessionTest, GrantCreatesAConnectingSessionWithItsDefaults) {
  log_in_nat(9);
  TestMessage m = grant(2);
  m.item(ITEM_PREDICTED_PORT, be16(4321)).item(ITEM_MAX_LIFE, be16(30));
  ASSERT_EQ(give_grant(m), 0);
  ASSERT_EQ(session_count(), 1);
  Session* s = session_find_by_token(keys.token.data());
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->state, SESSION_CONNECTING);
  EXPECT_EQ(s->index, 1);
  EXPECT_EQ(s->path, PATH_PUBLIC);
  EXPECT_EQ(Bytes(s->peer_uid, s->peer_uid + 8), peer_uid);
  EXPECT_EQ(s->local_addr.ip, htonl(kLoopback));
  EXPECT_EQ(s->local_addr.port, peer_local.port());
  EXPECT_EQ(s->public_addr.port, peer_public.port());
  EXPECT_EQ(s->cipher.mode, CipherMode::CIPHER_RC4);
  EXPECT_NE(s->cipher.packet_state, nullptr);
  EXPECT_EQ(s->peer_predicted_port, 4321);
  EXPECT_EQ(s->max_life, 30);
  EXPECT_EQ(s->interval, 25);
  EXPECT_EQ(static_cast<uint16_t>(now_ticks() - s->last_send), 26);
  EXPECT_EQ(s->segment_size, 1024);
  EXPECT_EQ(s->window, 1);
  EXPECT_EQ(s->own_window, 5);
  EXPECT_EQ(s->rtt, 60);
  EXPECT_EQ(s->sweep_port, 4321);  // the sweep aims at the predicted port
  EXPECT_EQ(s->retries, 0);
  EXPECT_EQ(s->start_time, 0u);
  EXPECT_EQ(s->probe, nullptr);
  EXPECT_EQ(s->requester, nullptr);
  EXPECT_EQ(s->retransmits + s->duplicates + s->out_of_order, 0u);
  EXPECT_EQ(session_find_by_spi(keys.token.data() + 16), s);
  EXPECT_EQ(session_find_by_index(1), s);

  ASSERT_EQ(session_events().codes(), (std::vector<int>{SESSION_EV_REQUEST}));
  const SessionEvent& e = session_events().events[0];
  EXPECT_EQ(e.uid, peer_uid);
  EXPECT_TRUE(e.has_text);
  EXPECT_EQ(e.text, "");
  EXPECT_EQ(e.index, 1);
}

struct SweepStartCase {
  const char* name;
  uint16_t nat_type;
  uint16_t predicted;  // in the grant; 0: no item
  uint16_t start;
};
class SweepStartTest : public SessionTest, public ::testing::WithParamInterface<SweepStartCase> {};

// The sweep is aimed at the peer's predicted port when the grant has one
// (a sweep from 0 or 32768 would miss a router that counts its ports up).
TEST_P(SweepStartTest, SweepStartsAtThePeersPredictedPort) {
  const SweepStartCase& c = GetParam();
  log_in_nat(c.nat_type);
  TestMessage m = grant(0);
  if (c.predicted != 0) m.item(ITEM_PREDICTED_PORT, be16(c.predicted));
  ASSERT_EQ(give_grant(m), 0);
  EXPECT_EQ(session_find_by_token(keys.token.data())->sweep_port, c.start);
}
INSTANTIATE_TEST_SUITE_P(
    Grants, SweepStartTest,
    ::testing::Values(SweepStartCase{"type 3 without a port", 3, 0, 32768},
                      SweepStartCase{"type 9 without a port", 9, 0, 0},
                      SweepStartCase{"type 3 with a port", 3, 40000, 40000},
                      SweepStartCase{"type 9 with a port", 9, 40000, 40000},
                      SweepStartCase{"type 2 with a low port", 2, 7, 7}));

struct TokenCase {
  const char* name;
  size_t length;
};
class GrantTokenTest : public SessionTest, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(GrantTokenTest, OnlyATwentyByteTokenCreatesASession) {
  TestMessage m(MSG_SESSION_GRANT);
  m.item(ITEM_SESSION_TOKEN, Bytes(GetParam().length, 0x5A)).item(ITEM_PEER_UID, peer_uid);
  EXPECT_EQ(give_grant(m), 0);
  EXPECT_EQ(session_count(), 0);
  EXPECT_TRUE(session_events().events.empty());
  EXPECT_EQ(pool_blocks_out(), 0);
}
INSTANTIATE_TEST_SUITE_P(Lengths, GrantTokenTest,
                         ::testing::Values(TokenCase{"19 bytes", 19}, TokenCase{"21 bytes", 21},
                                           TokenCase{"none", 0}));

TEST_F(SessionTest, GrantForAKnownTokenFromAnotherUidRaisesDuplicateAndKeepsTheSession) {
  ASSERT_EQ(give_grant(grant(0)), 0);
  Bytes other = {9, 9, 9, 9, 9, 9, 9, 9};
  TestMessage m(MSG_SESSION_GRANT);
  m.item(ITEM_SESSION_TOKEN, Bytes(keys.token.begin(), keys.token.end())).item(ITEM_PEER_UID, other);
  EXPECT_EQ(give_grant(m), -1);
  EXPECT_EQ(session_count(), 1);
  ASSERT_EQ(session_events().codes(), (std::vector<int>{SESSION_EV_REQUEST, SESSION_EV_DUPLICATE}));
  const SessionEvent& e = session_events().events[1];
  EXPECT_EQ(e.uid, other);
  EXPECT_EQ(e.data, Bytes(keys.token.begin(), keys.token.end()));
  EXPECT_EQ(e.index, 0);
  EXPECT_EQ(Bytes(session_find_by_index(1)->peer_uid, session_find_by_index(1)->peer_uid + 8), peer_uid);
}

TEST_F(SessionTest, RepeatedGrantForAConnectingSessionResendsThePredictedPort) {
  config.mapped_port = 5555;
  log_in_nat(3);
  ASSERT_EQ(give_grant(grant(1)), 0);
  Session* s = session_find_by_token(keys.token.data());
  ASSERT_NE(s->probe, nullptr);
  EXPECT_EQ(s->probe->port, 5555);
  EXPECT_EQ(service_messages().size(), 1u);  // the first relay

  EXPECT_EQ(give_grant(grant(1)), -2);
  EXPECT_EQ(session_count(), 1);
  auto sent = service_messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type(), MSG_RELAY);
  EXPECT_EQ(session_events().codes(), (std::vector<int>{SESSION_EV_REQUEST}));
}

TEST_F(SessionTest, RepeatedGrantForAConnectedSessionTellsTheServiceItIsUp) {
  log_in_nat(9);
  Session* s = connected_session(1);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->state, SESSION_CONNECTED);
  EXPECT_EQ(give_grant(grant(1)), -3);
  auto sent = service_messages();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type(), MSG_SESSION_UP);
  EXPECT_EQ(sent[0].items(), (Items{{ITEM_PEER_UID, peer_uid}}));
  EXPECT_EQ(session_count(), 1);
}

struct NameCase {
  const char* name;
  size_t length;
  size_t kept;
};
class RequesterTest : public SessionTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(RequesterTest, KeepsAtMost124CharactersOfANameOfAtMost125Bytes) {
  const NameCase& c = GetParam();
  std::string name;
  for (size_t i = 0; i < c.length; ++i) name += static_cast<char>('a' + i % 26);
  TestMessage m = grant(0);
  m.item(ITEM_ACCOUNT, Bytes(name.begin(), name.end()));
  ASSERT_EQ(give_grant(m), 0);
  Session* s = session_find_by_token(keys.token.data());
  std::string expected = name.substr(0, c.kept);
  ASSERT_EQ(session_events().of(SESSION_EV_REQUEST).size(), 1u);
  EXPECT_EQ(session_events().of(SESSION_EV_REQUEST)[0].text, expected);
  if (c.kept == 0) {
    EXPECT_EQ(s->requester, nullptr);
  } else {
    ASSERT_NE(s->requester, nullptr);
    EXPECT_EQ(std::string(s->requester), expected);
  }
}
INSTANTIATE_TEST_SUITE_P(Names, RequesterTest,
                         ::testing::Values(NameCase{"short", 5, 5}, NameCase{"124 bytes", 124, 124},
                                           NameCase{"125 bytes", 125, 124},
                                           NameCase{"126 bytes", 126, 0}));

TEST_F(SessionTest, CoreRefusingTheRequestLeavesNothingBehind) {
  session_events().answer_10 = -1;
  TestMessage m = grant(2);
  m.item(ITEM_ACCOUNT, Bytes{'b', 'o', 'b'});
  EXPECT_EQ(give_grant(m), -1);
  EXPECT_EQ(session_count(), 0);
  EXPECT_EQ(pool_blocks_out(), 0);
}

TEST_F(SessionTest, IndexCounterCountsUpWrapsAndSkipsTakenIndexesAndTheHelloMarkers) {
  auto grant_with_token = [&](uint8_t first) {
    keys.token[0] = first;
    return give_grant(grant(0));
  };
  ASSERT_EQ(grant_with_token(1), 0);
  ASSERT_EQ(grant_with_token(2), 0);
  ASSERT_EQ(grant_with_token(3), 0);
  EXPECT_NE(session_find_by_index(1), nullptr);
  EXPECT_NE(session_find_by_index(2), nullptr);
  EXPECT_NE(session_find_by_index(3), nullptr);

  // 65532, then past the side channel, both hello markers and the wrap: 1 to
  // 3 are taken, so 4. A session numbered like the side channel (65533)
  // would never hear its peer: the dispatch takes that field as the channel.
  session_set_index_counter_for_tests(65532);
  ASSERT_EQ(grant_with_token(4), 0);
  EXPECT_NE(session_find_by_index(65532), nullptr);
  ASSERT_EQ(grant_with_token(5), 0);
  EXPECT_NE(session_find_by_index(4), nullptr);
  EXPECT_EQ(session_find_by_index(CHANNEL_SIDE), nullptr);
  EXPECT_EQ(session_find_by_index(HELLO_PUBLIC), nullptr);
  EXPECT_EQ(session_find_by_index(HELLO_LOCAL), nullptr);

  session_set_index_counter_for_tests(HELLO_PUBLIC);
  EXPECT_EQ(session_alloc_index(), 5);
}

TEST_F(SessionTest, AllocatorLeftAtZeroStartsAgainFromOne) {
  session_set_index_counter_for_tests(0);
  EXPECT_EQ(session_alloc_index(), 1);
}

TEST_F(SessionTest, InfoCountersAndIndexOperationsAnswerForKnownIndexesOnly) {
  SessionInfo info{};
  EXPECT_EQ(session_get_info(1, info), -1);
  EXPECT_EQ(session_set_max_life(1, 10), -1);
  EXPECT_EQ(session_last_heard(1), 0u);
  EXPECT_EQ(session_close(1), -1);

  ASSERT_EQ(give_grant(grant(1)), 0);
  Session* s = session_find_by_index(1);
  ASSERT_EQ(session_get_info(1, info), 0);
  EXPECT_EQ(Bytes(info.token, info.token + 20), Bytes(keys.token.begin(), keys.token.end()));
  EXPECT_EQ(Bytes(info.peer_uid, info.peer_uid + 8), peer_uid);
  EXPECT_EQ(info.state, SESSION_CONNECTING);
  EXPECT_EQ(info.cipher_mode, 1);
  EXPECT_EQ(info.port, peer_public.port());
  s->path = PATH_LOCAL;
  ASSERT_EQ(session_get_info(1, info), 0);
  EXPECT_EQ(info.path, PATH_LOCAL);
  EXPECT_EQ(info.port, peer_local.port());
  EXPECT_EQ(session_set_max_life(1, 77), 0);
  EXPECT_EQ(s->max_life, 77);

  s->retransmits = 3;
  s->duplicates = 4;
  s->out_of_order = 5;
  keys.token[0] ^= 0xFF;
  ASSERT_EQ(give_grant(grant(1)), 0);
  Session* t = session_find_by_index(2);
  t->retransmits = 10;
  EXPECT_EQ(session_total_retransmits(), 13u);
  EXPECT_EQ(session_total_duplicates(), 4u);
  EXPECT_EQ(session_total_out_of_order(), 5u);
  EXPECT_EQ(session_close(1), 0);
  EXPECT_EQ(session_total_retransmits(), 10u);
  EXPECT_EQ(session_total_duplicates(), 0u);
  EXPECT_EQ(session_count(), 1);
}

TEST_F(SessionTest, MaxOutstandingBelowTwoBecomesOne) {
  session_set_max_outstanding(0);
  ASSERT_EQ(give_grant(grant(0)), 0);
  EXPECT_EQ(session_find_by_index(1)->own_window, 1);
  session_set_max_outstanding(9);
  keys.token[0] ^= 1;
  ASSERT_EQ(give_grant(grant(0)), 0);
  EXPECT_EQ(session_find_by_index(2)->own_window, 9);
}

TEST_F(SessionTest, CloseAllRaisesNoEventsAndTellsThePeerAndTheService) {
  log_in_nat(9);
  Session* s = connected_session(0);
  ASSERT_NE(s, nullptr);
  session_events().events.clear();
  session_close_all();
  EXPECT_EQ(session_count(), 0);
  EXPECT_TRUE(session_events().events.empty());
  auto to_peer = opened(peer_public);
  ASSERT_EQ(to_peer.size(), 1u);
  EXPECT_EQ(to_peer[0].type(), MSG_CLOSE);
  auto sent = service_messages();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].type(), MSG_SESSION_DOWN);
  EXPECT_EQ(sent[1].type(), MSG_SESSION_DOWN);
}

}  // namespace
}  // namespace session_test
