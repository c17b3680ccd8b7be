// The reliable transport: sequence numbers, acknowledgements, the receive
// queue, retransmission and its timing, the window and the segment size.
#include "pool/pool.h"
#include "tunnel/tunnel_fixture.h"

namespace svc_test {
namespace {

Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }

TEST_F(TunnelTest, FirstSegmentCarriesSequenceOneInExactBytes) {
  uint16_t index = make_session(1);
  TunnelKey key = open_tunnel(index);
  Bytes payload = text("hello");
  EXPECT_EQ(tunnel_write(key, payload.data(), static_cast<uint16_t>(payload.size())), 5);
  auto msgs = sent(index);
  ASSERT_EQ(msgs.size(), 1u);
  const Bytes& raw = msgs[0].raw;
  ASSERT_EQ(raw.size(), 25u);
  uint16_t id = tunnel_key_id(key);
  Bytes expected = {0x00, 0x32, 0x07, 0x01, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id),
                    0, 1, 0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(Bytes(raw.begin() + 8, raw.end()), expected);
  EXPECT_EQ(tunnel(key).send_seq, 2);
  EXPECT_EQ(tunnel(key).in_flight, 1);
}

TEST_F(TunnelTest, ReceiverExpectsOneFirstAndAcknowledgesInPairsTheOddOneAtTheTick) {
  uint16_t index = make_session(1);
  TunnelKey key = accept_tunnel(index, 9);
  EXPECT_EQ(tunnel(key).recv_seq, 0);

  deliver(data_msg(index, 9, 1, text("a")));
  EXPECT_TRUE(sent(index).empty());
  deliver(data_msg(index, 9, 2, text("b")));
  auto msgs = sent(index);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].raw.size(), 28u);
  EXPECT_EQ(msgs[0].type(), MSG_TUNNEL_STATUS);
  EXPECT_EQ(msgs[0].dest(), kPeerIndexBase + 1);
  EXPECT_EQ(msgs[0].id(), 9);
  EXPECT_EQ(msgs[0].items(), (Items{{ITEM_STATUS, {0, 50, 0, 0}}, {ITEM_ACK, {0, 2, 0, 2}}}));

  deliver(data_msg(index, 9, 3, text("c")));
  EXPECT_TRUE(sent(index).empty());
  tunnel_tick();
  msgs = sent(index);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].items(), (Items{{ITEM_STATUS, {0, 50, 0, 0}}, {ITEM_ACK, {0, 3, 0, 3}}}));
  tunnel_tick();
  EXPECT_TRUE(sent(index).empty());
  EXPECT_EQ(tunnel_user().data_for(key), (std::vector<Bytes>{text("a"), text("b"), text("c")}));
}

TEST_F(TunnelTest, SegmentAheadIsQueuedAckedAtOnceAndDeliveredWhenTheGapFills) {
  uint16_t index = make_session(1);
  TunnelKey key = accept_tunnel(index, 4);
  deliver(data_msg(index, 4, 1, text("one")));
  deliver(data_msg(index, 4, 3, text("three")));
  auto msgs = sent(index);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].items(), (Items{{ITEM_STATUS, {0, 50, 0, 0}}, {ITEM_ACK, {0, 1, 0, 3}}}));
  EXPECT_EQ(session(index).out_of_order, 1u);
  EXPECT_EQ(tunnel_user().data_for(key), (std::vector<Bytes>{text("one")}));

  deliver(data_msg(index, 4, 5, text("five")));
  msgs = sent(index);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].items()[1].second, (Bytes{0, 1, 0, 3}));  // B is the queue's head

  deliver(data_msg(index, 4, 2, text("two")));
  EXPECT_EQ(tunnel_user().data_for(key),
            (std::vector<Bytes>{text("one"), text("two"), text("three")}));
  EXPECT_EQ(tunnel(key).recv_seq, 3);
  ASSERT_NE(tunnel(key).recv_queue, nullptr);
  EXPECT_EQ(tunnel(key).recv_queue->seq, 5);
  deliver(data_msg(index, 4, 4, text("four")));
  EXPECT_EQ(tunnel(key).recv_seq, 5);
  EXPECT_EQ(tunnel(key).recv_queue, nullptr);
  EXPECT_EQ(tunnel_user().data_for(key).back(), text("five"));
  EXPECT_EQ(session(index).duplicates, 0u);
}

TEST_F(TunnelTest, RepeatedSegmentCountsAsDuplicateAndIsAckedAtOnce) {
  uint16_t index = make_session(1);
  TunnelKey key = accept_tunnel(index, 4);
  deliver(data_msg(index, 4, 1, text("x")));
  deliver(data_msg(index, 4, 1, text("x")));
  auto msgs = sent(index);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].items()[1].second, (Bytes{0, 1, 0, 1}));
  EXPECT_EQ(session(index).duplicates, 1u);
  // A queued one repeated is a duplicate too.
  deliver(data_msg(index, 4, 3, text("z")));
  deliver(data_msg(index, 4, 3, text("z")));
  EXPECT_EQ(session(index).duplicates, 2u);
  EXPECT_EQ(session(index).out_of_order, 1u);
  EXPECT_EQ(sent(index).size(), 2u);
  EXPECT_EQ(tunnel_user().data_for(key).size(), 1u);
}

struct WrapCase {
  const char* name;
  uint16_t recv_seq;
  uint16_t seq;
  bool delivered;
  bool duplicate;
  bool queued;
};
class ReceiveWrapTest : public TunnelTest, public ::testing::WithParamInterface<WrapCase> {};

// Sequence numbers compare by serial-number arithmetic: behind when the
// 16-bit difference has its top bit set, whatever side of the wrap.
TEST_P(ReceiveWrapTest, InOrderBehindAndAheadAreSerial) {
  const WrapCase& c = GetParam();
  uint16_t index = make_session(1);
  TunnelKey key = accept_tunnel(index, 4);
  tunnel(key).recv_seq = c.recv_seq;
  deliver(data_msg(index, 4, c.seq, text("w")));
  EXPECT_EQ(tunnel_user().data_for(key).size(), c.delivered ? 1u : 0u);
  EXPECT_EQ(session(index).duplicates, c.duplicate ? 1u : 0u);
  EXPECT_EQ(session(index).out_of_order, c.queued ? 1u : 0u);
  EXPECT_EQ(tunnel(key).recv_queue != nullptr, c.queued);
  EXPECT_EQ(tunnel(key).recv_seq, c.delivered ? static_cast<uint16_t>(c.recv_seq + 1) : c.recv_seq);
  if (!c.delivered) {
    // Anything not in order is acknowledged at once with where we are.
    auto msgs = sent(index);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].items()[1].second,
              (Bytes{static_cast<uint8_t>(c.recv_seq >> 8), static_cast<uint8_t>(c.recv_seq),
                     static_cast<uint8_t>((c.queued ? c.seq : c.recv_seq) >> 8),
                     static_cast<uint8_t>(c.queued ? c.seq : c.recv_seq)}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiveWrapTest,
    ::testing::Values(WrapCase{"zero after 65534 is queued", 65534, 0, false, false, true},
                      WrapCase{"65535 after 65534 is delivered", 65534, 65535, true, false, false},
                      WrapCase{"zero after 65535 is delivered", 65535, 0, true, false, false},
                      WrapCase{"old number is a duplicate", 10, 3, false, true, false},
                      WrapCase{"the same number is a duplicate", 10, 10, false, true, false},
                      WrapCase{"late 65535 after the wrap is a duplicate", 5, 65535, false, true, false},
                      WrapCase{"late 65533 after the wrap is a duplicate", 200, 65533, false, true, false},
                      WrapCase{"ahead is queued", 10, 12, false, false, true},
                      WrapCase{"256 ahead across the wrap is queued", 65500, 220, false, false, true},
                      WrapCase{"257 ahead is dropped", 10, 267, false, false, false},
                      WrapCase{"half the space ahead is dropped", 10, 32777, false, false, false}));

TEST_F(TunnelTest, DeliveryRunsAcrossTheWrapInOrder) {
  uint16_t index = make_session(1);
  TunnelKey key = accept_tunnel(index, 4);
  tunnel(key).recv_seq = 65534;
  deliver(data_msg(index, 4, 0, text("0")));  // two ahead: queued
  deliver(data_msg(index, 4, 1, text("1")));
  deliver(data_msg(index, 4, 65535, text("f")));  // fills the gap; 0 and 1 follow from the queue
  EXPECT_EQ(tunnel_user().data_for(key), (std::vector<Bytes>{text("f"), text("0"), text("1")}));
  EXPECT_EQ(tunnel(key).recv_seq, 1);
  EXPECT_EQ(tunnel(key).recv_queue, nullptr);
}

// The fault a plain comparison made: a late duplicate of 65535 taken as
// "ahead" sat at the head of the queue forever, so nothing queued after it
// was ever delivered and the stream stalled.
TEST_F(TunnelTest, LateDuplicateFromBeforeTheWrapNeverBlocksTheQueue) {
  uint16_t index = make_session(1);
  TunnelKey key = accept_tunnel(index, 4);
  tunnel(key).recv_seq = 5;
  deliver(data_msg(index, 4, 65535, text("stale")));
  deliver(data_msg(index, 4, 8, text("8")));
  deliver(data_msg(index, 4, 7, text("7")));
  deliver(data_msg(index, 4, 6, text("6")));
  EXPECT_EQ(tunnel_user().data_for(key), (std::vector<Bytes>{text("6"), text("7"), text("8")}));
  EXPECT_EQ(tunnel(key).recv_seq, 8);
  EXPECT_EQ(tunnel(key).recv_queue, nullptr);
  EXPECT_EQ(session(index).duplicates, 1u);
}

// XXTEA enciphers up to three bytes past a message; they are zero, never
// what an earlier user of the pool block left there.
TEST_F(TunnelTest, CipherPaddingPastTheMessageIsZero) {
  uint16_t index = make_session(1, 1);
  TunnelKey key = open_tunnel(index);
  for (uint16_t length = 1; length <= 4; ++length) {
    // Leave every free block of the pool dirty.
    std::vector<void*> dirty;
    for (void* p; (p = pool_alloc("test", __LINE__, 1600)) != nullptr;) {
      std::memset(p, 0xA5, 1600);
      dirty.push_back(p);
    }
    ASSERT_FALSE(dirty.empty());
    for (void* p : dirty) pool_free(p);
    Bytes payload(length, 'p');
    ASSERT_EQ(tunnel_write(key, payload.data(), length), length);
    auto msgs = sent(index);
    ASSERT_EQ(msgs.size(), 1u);
    const Bytes& raw = msgs[0].raw;
    const size_t end = 20u + length;
    ASSERT_EQ(raw.size(), 4 + ((end - 4 + 3) / 4) * 4) << length;
    for (size_t i = end; i < raw.size(); ++i) EXPECT_EQ(raw[i], 0) << "length " << length << " byte " << i;
  }
}

struct AckCase {
  const char* name;
  uint16_t first_seq;
  int writes;
  uint16_t ack;
  int left;      // segments still queued
  bool counted;  // the acknowledgement was taken (retries cleared)
};
class AckReleaseTest : public TunnelTest, public ::testing::WithParamInterface<AckCase> {};

TEST_P(AckReleaseTest, CumulativeAckReleasesWhatItCoversInSerialOrder) {
  const AckCase& c = GetParam();
  uint16_t index = make_session(1);
  TunnelKey key = open_tunnel(index);
  tunnel(key).send_seq = c.first_seq;
  uint8_t byte = 'q';
  for (int i = 0; i < c.writes; ++i) EXPECT_EQ(tunnel_write(key, &byte, 1), 1);
  EXPECT_EQ(tunnel(key).in_flight, c.writes);
  tunnel(key).retries = 3;
  deliver(ack_msg(index, tunnel_key_id(key), c.ack));
  EXPECT_EQ(tunnel(key).in_flight, c.left);
  EXPECT_EQ(tunnel(key).retries, c.counted ? 0 : 3);
  int queued = 0;
  for (Segment* s = tunnel(key).send_queue; s != nullptr; s = s->next) ++queued;
  EXPECT_EQ(queued, c.left);
}

// Only [oldest unacknowledged - 1, last sent] is a genuine acknowledgement;
// a stale one from before a wrap or one of segments never sent would
// release data the peer does not have.
INSTANTIATE_TEST_SUITE_P(
    Cases, AckReleaseTest,
    ::testing::Values(AckCase{"ack 3 releases 1 2 3", 1, 4, 3, 1, true},
                      AckCase{"ack 1 after the wrap releases 65535 and 0", 65534, 4, 1, 0, true},
                      AckCase{"ack 0 releases up to 0", 65534, 4, 0, 1, true},
                      AckCase{"repeated ack releases nothing but counts", 10, 2, 9, 2, true},
                      AckCase{"ack beyond the last sent is ignored", 10, 2, 20, 2, false},
                      AckCase{"stale ack from before the wrap is ignored", 3, 2, 65500, 2, false},
                      AckCase{"ack of half the space ahead is ignored", 10, 2, 32778, 2, false}));

TEST_F(TunnelTest, AcknowledgementMeasuresTheRoundTripUnlessTheSegmentWasSentAgain) {
  uint16_t index = make_session(1);
  TunnelKey key = open_tunnel(index);
  uint8_t byte = 1;
  ASSERT_EQ(tunnel(key).rto, 60);
  tunnel_write(key, &byte, 1);
  run(5);
  deliver(ack_msg(index, tunnel_key_id(key), 1));
  // 0.2 * 60 + 0.8 * 5 = 16, for the tunnel and for the session.
  EXPECT_EQ(tunnel(key).rto, 16);
  EXPECT_EQ(session(index).rtt, 16);

  tunnel_write(key, &byte, 1);
  run(19);  // interval rto + 2 = 18 ticks: retransmitted once
  EXPECT_EQ(session(index).retransmits, 1u);
  EXPECT_EQ(tunnel(key).rto, 18);
  deliver(ack_msg(index, tunnel_key_id(key), 2));
  EXPECT_EQ(tunnel(key).rto, 18);
  EXPECT_EQ(session(index).rtt, 16);
}

TEST_F(TunnelTest, SampleOfZeroTicksCountsAsOne) {
  uint16_t index = make_session(1);
  TunnelKey key = open_tunnel(index);
  uint8_t byte = 1;
  tunnel_write(key, &byte, 1);
  deliver(ack_msg(index, tunnel_key_id(key), 1));
  EXPECT_EQ(tunnel(key).rto, 12);  // 0.2 * 60 + 0.8 * 1 = 12.8
}

TEST_F(TunnelTest, WindowOfOneLetsASecondSegmentAndNoThird) {
  uint16_t index = make_session(1);
  TunnelKey key = open_tunnel(index);
  ASSERT_EQ(session(index).window, 1);
  uint8_t byte = 1;
  EXPECT_EQ(tunnel_may_send(key), 1);
  tunnel_write(key, &byte, 1);
  EXPECT_EQ(tunnel_may_send(key), 1);
  tunnel_write(key, &byte, 1);
  EXPECT_EQ(tunnel_may_send(key), 0);
  deliver(ack_msg(index, tunnel_key_id(key), 1));
  EXPECT_EQ(tunnel_may_send(key), 1);
  EXPECT_EQ(tunnel_may_send(tunnel_key(index, 999)), 1);  // no such tunnel
}

TEST_F(TunnelTest, SendRoomCountsTheSegmentsTheWindowStillAllows) {
  uint16_t index = make_session(1);
  TunnelKey key = open_tunnel(index);
  ASSERT_EQ(session(index).window, 1);
  EXPECT_EQ(tunnel_send_room(key), 2 * 1024);
  uint8_t byte = 1;
  tunnel_write(key, &byte, 1);
  EXPECT_EQ(tunnel_send_room(key), 1024);
  tunnel_write(key, &byte, 1);
  EXPECT_EQ(tunnel_send_room(key), 0);
  deliver(ack_msg(index, tunnel_key_id(key), 2));
  EXPECT_EQ(tunnel_send_room(key), 2 * 1024);
  EXPECT_EQ(tunnel_send_room(tunnel_key(index, 999)), 0);
}

TEST_F(TunnelTest, UnreliableTunnelIgnoresTheWindowAndQueuesNothing) {
  uint16_t index = make_session(1);
  TunnelKey key = open_tunnel(index, 0);
  uint8_t byte = 1;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(tunnel_write(key, &byte, 1), 1);
  EXPECT_EQ(tunnel_may_send(key), 1);
  EXPECT_EQ(tunnel(key).send_queue, nullptr);
  auto msgs = sent(index);
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[2].seq(), 3);
  // Received data goes to the user whatever its number; acks carry that number.
  deliver(data_msg(index, tunnel_key_id(key), 40, text("u")));
  deliver(data_msg(index, tunnel_key_id(key), 7, text("v")));
  msgs = sent(index);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].items()[1].second, (Bytes{0, 7, 0, 7}));
  EXPECT_EQ(tunnel_user().data_for(key), (std::vector<Bytes>{text("u"), text("v")}));
}

struct CutCase {
  const char* name;
  uint16_t segment_size;
  uint16_t write;
  uint16_t taken;
};
class SegmentSizeTest : public TunnelTest, public ::testing::WithParamInterface<CutCase> {};

TEST_P(SegmentSizeTest, WriteTakesOneSegmentAndSaysHowMuch) {
  const CutCase& c = GetParam();
  uint16_t index = make_session(1);
  TunnelKey key = open_tunnel(index);
  session(index).segment_size = c.segment_size;
  Bytes data(c.write);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(tunnel_segment_size(key), std::min<uint16_t>(c.segment_size, 1024));
  EXPECT_EQ(tunnel_write(key, data.data(), c.write), c.taken);
  auto msgs = sent(index);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].payload_length(), c.taken);
  EXPECT_EQ(msgs[0].payload(), Bytes(data.begin(), data.begin() + c.taken));
  EXPECT_EQ(tunnel(key).send_queue->length, c.taken);
}

INSTANTIATE_TEST_SUITE_P(Cases, SegmentSizeTest,
                         ::testing::Values(CutCase{"fits", 1024, 1000, 1000},
                                           CutCase{"cut to the session's size", 100, 300, 100},
                                           CutCase{"exactly the size", 100, 100, 100},
                                           CutCase{"never above 1024", 1400, 1400, 1024},
                                           CutCase{"empty write", 1024, 0, 0}));

TEST_F(TunnelTest, DroppedSegmentIsDeliveredByItsRetransmission) {
  uint16_t index = make_session(1);
  TunnelKey key = open_tunnel(index);
  EXPECT_EQ(tunnel_drop_next(key), 0);
  Bytes payload = text("lost");
  EXPECT_EQ(tunnel_write(key, payload.data(), 4), 4);
  EXPECT_TRUE(sent(index).empty());
  EXPECT_EQ(tunnel(key).in_flight, 1);
  run(62);  // interval rto + 2 = 62: not yet
  EXPECT_TRUE(sent(index).empty());
  run(1);
  auto msgs = sent(index);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].seq(), 1);
  EXPECT_EQ(msgs[0].payload(), payload);
  EXPECT_EQ(session(index).retransmits, 1u);
  // Only one segment was dropped.
  tunnel_write(key, payload.data(), 4);
  EXPECT_EQ(sent(index).size(), 1u);
}

TEST_F(TunnelTest, DropHookOnlyArmsForAnExistingTunnel) {
  uint16_t index = make_session(1);
  TunnelKey key = open_tunnel(index);
  EXPECT_EQ(tunnel_drop_next(tunnel_key(index, 77)), 0);
  uint8_t byte = 0;
  tunnel_write(key, &byte, 1);
  EXPECT_EQ(sent(index).size(), 1u);
}

TEST_F(TunnelTest, RetransmissionPacingAndTimeoutAfterSixteen) {
  uint16_t index = make_session(1);
  TunnelKey key = open_tunnel(index);
  uint8_t byte = 1;
  tunnel_write(key, &byte, 1);
  sent(index);
  std::vector<int> at;  // tick of each retransmission
  for (int tick = 1; tick <= 63 + 16 * 21 && tunnel_find_key(key) != nullptr; ++tick) {
    run(1);
    for (const PeerMsg& m : sent(index)) {
      EXPECT_EQ(m.type(), MSG_TUNNEL_DATA);
      EXPECT_EQ(m.seq(), 1);
      at.push_back(tick);
    }
  }
  ASSERT_EQ(at.size(), 16u);
  EXPECT_EQ(at[0], 63);
  for (size_t i = 1; i < at.size(); ++i) EXPECT_EQ(at[i] - at[i - 1], 21) << i;
  EXPECT_EQ(session(index).retransmits, 16u);
  auto timeouts = tunnel_user().of(TUNNEL_EV_TIMEOUT);
  ASSERT_EQ(timeouts.size(), 1u);
  EXPECT_EQ(timeouts[0].key, key);
  EXPECT_EQ(timeouts[0].length, TUNNEL_OPEN);
  EXPECT_EQ(tunnel_find_key(key), nullptr);  // reaped at the end of the pass
  EXPECT_EQ(session(index).tunnels, nullptr);
}

TEST_F(TunnelTest, AcknowledgementResetsTheRetryCount) {
  uint16_t index = make_session(1);
  TunnelKey key = open_tunnel(index);
  uint8_t byte = 1;
  tunnel_write(key, &byte, 1);
  tunnel_write(key, &byte, 1);
  run(63 + 14 * 21);
  EXPECT_EQ(tunnel(key).retries, 15);
  deliver(ack_msg(index, tunnel_key_id(key), 1));
  EXPECT_EQ(tunnel(key).retries, 0);
  run(15 * 21);
  EXPECT_TRUE(tunnel_user().of(TUNNEL_EV_TIMEOUT).empty());
  EXPECT_EQ(tunnel(key).state, TUNNEL_OPEN);
}

TEST_F(TunnelTest, RefusedSegmentIsDroppedAndTakenFromItsRetransmission) {
  uint16_t index = make_session(1);
  TunnelKey key = accept_tunnel(index, 4);
  tunnel_user().data_answer = 1;
  deliver(data_msg(index, 4, 1, text("a")));
  EXPECT_EQ(tunnel(key).recv_seq, 0);
  // A refused queued segment stops delivery and drops the arriving one.
  deliver(data_msg(index, 4, 3, text("c")));
  tunnel(key).recv_seq = 2;
  deliver(data_msg(index, 4, 4, text("d")));
  EXPECT_EQ(tunnel(key).recv_seq, 2);
  ASSERT_NE(tunnel(key).recv_queue, nullptr);
  EXPECT_EQ(tunnel(key).recv_queue->next, nullptr);
  tunnel_user().data_answer = 0;
  tunnel_user().events.clear();
  deliver(data_msg(index, 4, 4, text("d")));
  EXPECT_EQ(tunnel_user().data_for(key), (std::vector<Bytes>{text("c"), text("d")}));
  EXPECT_EQ(tunnel(key).recv_seq, 4);
}

TEST_F(TunnelTest, CipheredSessionsCarryTheSameMessages) {
  for (uint16_t mode : {1, 2}) {
    SCOPED_TRACE(mode);
    uint16_t index = make_session(static_cast<uint8_t>(mode), mode);
    TunnelKey key = open_tunnel(index);
    Bytes payload = text("ciphered payload");
    tunnel_write(key, payload.data(), static_cast<uint16_t>(payload.size()));
    auto msgs = sent(index);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].type(), MSG_TUNNEL_DATA);
    EXPECT_EQ(msgs[0].dest(), kPeerIndexBase + mode);
    EXPECT_EQ(msgs[0].seq(), 1);
    EXPECT_EQ(msgs[0].payload(), payload);
  }
}


// Queued data never takes the pool below its reserve: with the pool nearly
// full, acknowledgements can still be built and received, and they free the
// queues again. Without the reserve a busy daemon filled its pool with
// unsent segments and stalled for good.
TEST_F(TunnelTest, QueuedDataLeavesThePoolReserveForMessages) {
  uint16_t index = make_session(1);
  TunnelKey out = open_tunnel(index);
  TunnelKey in = accept_tunnel(index, 4);
  EXPECT_EQ(tunnel_write_room(out), 1024);
  EXPECT_EQ(tunnel_write_room(tunnel_key(index, 999)), 0);
  std::vector<void*> hold;
  while (pool_bytes_free() > kTunnelPoolReserve + 512) {
    void* p = pool_alloc("test", __LINE__, 256);
    if (p == nullptr) break;
    hold.push_back(p);
  }
  const Bytes big(1024, 7);
  EXPECT_EQ(tunnel_write_room(out), 0);
  EXPECT_EQ(tunnel_write(out, big.data(), static_cast<uint16_t>(big.size())), -4);
  EXPECT_EQ(tunnel(out).send_queue, nullptr);
  // An out-of-order segment is not queued either, but still acknowledged.
  deliver(data_msg(index, 4, 2, big));
  EXPECT_EQ(tunnel(in).recv_queue, nullptr);
  auto msgs = sent(index);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].type(), MSG_TUNNEL_STATUS);
  for (void* p : hold) pool_free(p);
  EXPECT_EQ(tunnel_write(out, big.data(), static_cast<uint16_t>(big.size())), 1024);
}

}  // namespace
}  // namespace svc_test
