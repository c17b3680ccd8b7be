// The relay's logic, on a clock value handed in: who is answered and how,
// the request for proof that every first bind from an address gets (its
// cookie made again here from the layout, with the crypto primitives) and
// why nothing but the echo of it binds a side, what is refused and counted
// under which reason, exact forwarding between the two sides from the
// address each reached, the byte caps and the queues that shape what is past
// them (released at the rate, in order, the pairs in turn, the bounds
// exact), the three ways a pair ends and how long its id is kept, and the
// relay's promises as a property over many random datagrams from random
// addresses. Two tests at the end run the real socket on 127.0.0.1 with its
// batched step.
#include "relay/relay_core.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "crypto/hmac.h"
#include "relay/relay_server.h"

namespace {

const std::string kKey = "relay-key-for-tests-0123456789abcdef";
constexpr uint64_t kSecond = 1000000;
constexpr uint32_t kStart = 1900000000;  // seconds
constexpr uint64_t kStartUs = kStart * kSecond;
constexpr uint32_t kLife = 3600;          // seconds a test credential is valid
constexpr uint32_t kRelayIp = 0x0A000001;  // 10.0.0.1, the address the sides reach

constexpr LabAddress kDevice{0x7F000002, 4001};
constexpr LabAddress kRequester{0x7F000003, 4002};
constexpr LabAddress kOther{0x7F000004, 4003};
constexpr LabAddress kStrangerAddress{0x7F000009, 4009};

const LabRelayPairId kPair{1, 1, 1, 1, 1, 1, 1, 1};
const LabRelayPairId kPair2{2, 2, 2, 2, 2, 2, 2, 2};
constexpr std::array<uint8_t, 4> kSpi{0xA1, 0xB2, 0xC3, 0xD4};
constexpr std::array<uint8_t, 4> kSpi2{0x11, 0x22, 0x33, 0x44};

LabRelayCredentialBytes credential(const LabRelayPairId& pair, uint8_t side,
                                   const std::array<uint8_t, 4>& spi, uint32_t expiry,
                                   const std::string& key = kKey) {
  LabRelayCredential c;
  c.pair = pair;
  c.side = side;
  c.spi = spi;
  c.expiry = expiry;
  return lab_relay_credential_mint(key, c);
}

using Cookie = std::array<uint8_t, 16>;

// MSG_RELAY_BIND as a daemon writes it: 54 bytes, or with the cookie the
// relay sent (72 bytes for the 16 it sends).
LabBytes bind_datagram(std::span<const uint8_t> credential_bytes,
                       std::span<const uint8_t> cookie = {}) {
  LabBytes d = lab_message_start(MSG_RELAY_BIND, kRelayControlChannel);
  lab_item_append(d, ITEM_RELAY_CREDENTIAL, credential_bytes);
  if (!cookie.empty()) lab_item_append(d, 122, cookie);
  lab_items_end(d);
  return d;
}

// The cookie for a bind from `from` of this side of this pair, made here
// from its description: the first 16 bytes of HMAC-SHA1 under the relay's
// secret of the label, the pair id, the side, the IPv4 address and the
// port, both big-endian.
Cookie cookie_of(const LabRelay& relay, const LabRelayPairId& pair, uint8_t side,
                 const LabAddress& from) {
  const std::string label = "tavrin relay cookie 1";
  std::vector<uint8_t> input(label.begin(), label.end());
  input.insert(input.end(), pair.begin(), pair.end());
  input.push_back(side);
  for (int shift = 24; shift >= 0; shift -= 8) input.push_back(static_cast<uint8_t>(from.ip >> shift));
  input.push_back(static_cast<uint8_t>(from.port >> 8));
  input.push_back(static_cast<uint8_t>(from.port));
  HmacSha1Context ctx{};
  hmac_sha1_start(ctx, relay.cookie_secret.data(), relay.cookie_secret.size());
  hmac_sha1_data(ctx, input.data(), input.size());
  uint8_t tag[20];
  hmac_sha1_end(tag, ctx);
  Cookie cookie{};
  std::copy_n(tag, cookie.size(), cookie.begin());
  return cookie;
}

LabBytes leave_datagram(const std::array<uint8_t, 4>& spi) {
  LabBytes d = lab_message_start(MSG_RELAY_LEAVE, kRelayControlChannel);
  lab_item_append(d, 12, spi);
  lab_items_end(d);
  return d;
}

// A session datagram: the SPI, then bytes that say where they came from.
LabBytes session_datagram(const std::array<uint8_t, 4>& spi, size_t size, uint8_t fill) {
  LabBytes d(size, fill);
  for (size_t i = 0; i < 4 && i < size; ++i) d[i] = spi[i];
  for (size_t i = 4; i < size; ++i) d[i] = static_cast<uint8_t>(fill + i);
  return d;
}

// A session datagram that carries its number n in bytes 4-7, so that every
// one of a long run differs.
LabBytes numbered(const std::array<uint8_t, 4>& spi, size_t size, uint32_t n) {
  LabBytes d = session_datagram(spi, size, static_cast<uint8_t>(n));
  for (size_t i = 0; i < 4; ++i) d[4 + i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  return d;
}

// MSG_RELAY_BOUND as docs/relay.md lays it out, written here byte by byte.
LabBytes bound_expected(const std::array<uint8_t, 4>& spi, uint8_t code) {
  return LabBytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 89, 0xFF, 0xFE,       // header
                  12, 4, spi[0], spi[1], spi[2], spi[3],            // ITEM_SESSION_TOKEN
                  9, 4, 0, code, 0, 0,                              // ITEM_STATUS
                  0, 0};                                            // end
}

// MSG_RELAY_BOUND asking for proof, byte by byte: 44 bytes.
LabBytes prove_expected(const std::array<uint8_t, 4>& spi, const Cookie& cookie) {
  LabBytes d{0, 0, 0, 0, 0, 0, 0, 0, 0, 89, 0xFF, 0xFE,    // header
             12, 4, spi[0], spi[1], spi[2], spi[3],         // ITEM_SESSION_TOKEN
             9, 4, 0, 3, 0, 0,                              // ITEM_STATUS: prove
             122, 16};                                      // ITEM_RELAY_COOKIE
  d.insert(d.end(), cookie.begin(), cookie.end());
  d.insert(d.end(), {0, 0});                                // end
  return d;
}

bool is_proof_request(const LabRelayOut& o) {
  return !o.forward && o.bytes.size() == 44 && o.bytes[9] == 89 && o.bytes[21] == 3;
}

LabBytes valid_bind_of(const LabRelayPairId& pair, uint8_t side) {
  return bind_datagram(credential(pair, side, kSpi, kStart + kLife));
}

class RelayTest : public ::testing::Test {
 protected:
  void SetUp() override { start(LabRelayConfig{}); }

  void start(LabRelayConfig config) {
    config.key = kKey;
    lab_relay_init(relay, config, now);
    log.out.clear();
  }

  std::vector<LabRelayOut> receive(const LabAddress& from, const LabBytes& d,
                                   uint32_t to_ip = kRelayIp) {
    std::vector<LabRelayOut> out;
    lab_relay_receive(relay, from, to_ip, d, now, out);
    return out;
  }

  // A bind as a daemon makes it: without a cookie, and when that is
  // answered with a request for proof, again with the cookie it carries.
  // What the last of the two brought.
  std::vector<LabRelayOut> bind_as(const LabAddress& from, const LabRelayPairId& pair, uint8_t side,
                                   const std::array<uint8_t, 4>& spi = kSpi,
                                   uint32_t expiry = kStart + kLife, uint32_t to_ip = kRelayIp) {
    const LabRelayCredentialBytes c = credential(pair, side, spi, expiry);
    std::vector<LabRelayOut> out = receive(from, bind_datagram(c), to_ip);
    if (out.size() != 1 || !is_proof_request(out[0])) return out;
    return receive(from, bind_datagram(c, std::span(out[0].bytes).subspan(26, 16)), to_ip);
  }

  // The bind with the cookie made here for its sender.
  LabBytes proved_bind(const LabAddress& from, const LabRelayPairId& pair, uint8_t side,
                       const std::array<uint8_t, 4>& spi = kSpi, uint32_t expiry = kStart + kLife) {
    return bind_datagram(credential(pair, side, spi, expiry), cookie_of(relay, pair, side, from));
  }

  // Both sides of kPair bound from kDevice and kRequester.
  void pair_up(uint32_t expiry = kStart + kLife) {
    ASSERT_EQ(bind_as(kDevice, kPair, kRelaySideDevice, kSpi, expiry).size(), 1u);
    ASSERT_EQ(bind_as(kRequester, kPair, kRelaySideRequester, kSpi, expiry).size(), 2u);
  }
  // Both sides of kPair2 (kSpi2) bound from kOther and kStrangerAddress.
  void pair_up_second() {
    ASSERT_EQ(bind_as(kOther, kPair2, kRelaySideDevice, kSpi2).size(), 1u);
    ASSERT_EQ(bind_as(kStrangerAddress, kPair2, kRelaySideRequester, kSpi2).size(), 2u);
  }

  std::vector<LabRelayOut> release() {
    std::vector<LabRelayOut> out;
    lab_relay_release(relay, now, out);
    return out;
  }
  LabRelayPair& pair_of(const LabRelayPairId& id) { return relay.pairs.at(id); }

  uint64_t refused(LabRelayRefusal why) const {
    return relay.counters.refused[static_cast<size_t>(why)];
  }
  uint64_t dropped(LabRelayDrop why) const { return relay.counters.dropped[static_cast<size_t>(why)]; }
  uint64_t refused_total() const {
    uint64_t n = 0;
    for (uint64_t v : relay.counters.refused) n += v;
    return n;
  }

  void advance(uint64_t us) { now += us; }

  LogCapture log;
  LabRelay relay;
  uint64_t now = kStartUs;
};

TEST_F(RelayTest, BindsAreAnsweredWaitingThenPairedToBothSides) {
  auto first = bind_as(kDevice, kPair, kRelaySideDevice);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].to, kDevice);
  EXPECT_EQ(first[0].from_ip, kRelayIp);
  EXPECT_FALSE(first[0].forward);
  EXPECT_EQ(first[0].bytes, bound_expected(kSpi, kRelayWaiting));
  EXPECT_EQ(first[0].bytes.size(), kLabRelayBoundSize);
  EXPECT_EQ(lab_relay_pairs_waiting(relay), 1u);

  // The second side reached another of the relay's addresses: each side
  // hears from the one it reached.
  auto second = bind_as(kRequester, kPair, kRelaySideRequester, kSpi, kStart + kLife, kRelayIp + 1);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].to, kRequester);
  EXPECT_EQ(second[0].from_ip, kRelayIp + 1);
  EXPECT_EQ(second[0].bytes, bound_expected(kSpi, kRelayPaired));
  EXPECT_EQ(second[1].to, kDevice);
  EXPECT_EQ(second[1].from_ip, kRelayIp);
  EXPECT_EQ(second[1].bytes, bound_expected(kSpi, kRelayPaired));
  EXPECT_EQ(lab_relay_pairs_complete(relay), 1u);
  EXPECT_EQ(lab_relay_pairs_waiting(relay), 0u);
  EXPECT_EQ(relay.counters.pairs_made, 1u);
  EXPECT_EQ(log.out,
            "relay pair 0101010101010101 device bound from 127.0.0.2:4001\n"
            "relay pair 0101010101010101 requester bound from 127.0.0.3:4002\n"
            "relay pair 0101010101010101 paired\n");
}

TEST_F(RelayTest, BindAgainFromTheSameAddressIsAnsweredTheSame) {
  // From the side's own bound address, with its cookie or without: that
  // address has proved itself already, so no request for proof.
  auto again = [&](const LabAddress& from, uint8_t side, bool with_cookie) {
    const LabBytes d = with_cookie ? proved_bind(from, kPair, side)
                                   : bind_datagram(credential(kPair, side, kSpi, kStart + kLife));
    auto out = receive(from, d);
    EXPECT_EQ(out.size(), 1u);  // the other side hears nothing more
    return out.empty() ? LabBytes{} : out[0].bytes;
  };
  bind_as(kDevice, kPair, kRelaySideDevice);
  const uint64_t proofs = relay.counters.proofs_sent;
  for (bool with_cookie : {false, true}) {
    SCOPED_TRACE(with_cookie);
    EXPECT_EQ(again(kDevice, kRelaySideDevice, with_cookie), bound_expected(kSpi, kRelayWaiting));
  }
  bind_as(kRequester, kPair, kRelaySideRequester);
  for (bool with_cookie : {false, true}) {
    SCOPED_TRACE(with_cookie);
    EXPECT_EQ(again(kDevice, kRelaySideDevice, with_cookie), bound_expected(kSpi, kRelayPaired));
    EXPECT_EQ(again(kRequester, kRelaySideRequester, with_cookie), bound_expected(kSpi, kRelayPaired));
  }
  EXPECT_EQ(relay.counters.proofs_sent, proofs + 1);  // the requester's first bind only
  EXPECT_EQ(relay.counters.pairs_made, 1u);
  EXPECT_EQ(refused_total(), 0u);
}

TEST_F(RelayTest, AFirstBindIsAskedForProofAndChangesNothing) {
  LabRelayConfig config;
  config.max_pairs = 2;
  start(config);
  const LabBytes bind = valid_bind_of(kPair, kRelaySideDevice);
  auto out = receive(kDevice, bind);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].to, kDevice);
  EXPECT_EQ(out[0].from_ip, kRelayIp);
  EXPECT_FALSE(out[0].forward);
  const Cookie cookie = cookie_of(relay, kPair, kRelaySideDevice, kDevice);
  EXPECT_EQ(out[0].bytes, prove_expected(kSpi, cookie));
  EXPECT_EQ(out[0].bytes.size(), kLabRelayProveSize);
  EXPECT_LT(out[0].bytes.size(), bind.size());
  EXPECT_TRUE(relay.pairs.empty());
  EXPECT_TRUE(relay.by_endpoint.empty());
  EXPECT_EQ(lab_relay_pair_view(relay, kPair).state, LabRelayPairState::kUnknown);
  EXPECT_EQ(relay.counters.binds, 0u);
  EXPECT_EQ(relay.counters.proofs_sent, 1u);
  EXPECT_EQ(refused_total(), 0u);
  EXPECT_EQ(log.out, "");
  // Nothing is kept per cookie: the same bind brings the same one.
  out = receive(kDevice, bind);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].bytes, prove_expected(kSpi, cookie));

  // Each cookie belongs to one address, one pair and one side.
  std::set<Cookie> cookies;
  for (const LabAddress& from : {kDevice, kRequester, LabAddress{kDevice.ip, 4002}}) {
    for (const LabRelayPairId& pair : {kPair, kPair2}) {
      for (uint8_t side : {kRelaySideDevice, kRelaySideRequester}) {
        out = receive(from, valid_bind_of(pair, side));
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out[0].bytes, prove_expected(kSpi, cookie_of(relay, pair, side, from)));
        cookies.insert(cookie_of(relay, pair, side, from));
      }
    }
  }
  EXPECT_EQ(cookies.size(), 12u);

  // Binds from many addresses for many pairs, as from forged sources:
  // each gets its request for proof, and the pair table stays empty.
  for (uint16_t i = 0; i < 4 * config.max_pairs; ++i) {
    const LabRelayPairId id{static_cast<uint8_t>(20 + i)};
    const LabAddress forged{0x7F000100u + i, static_cast<uint16_t>(5000 + i)};
    out = receive(forged, valid_bind_of(id, kRelaySideDevice));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(is_proof_request(out[0]));
    EXPECT_EQ(out[0].to, forged);
  }
  EXPECT_TRUE(relay.pairs.empty());
  EXPECT_TRUE(relay.by_endpoint.empty());
  EXPECT_EQ(refused(LabRelayRefusal::kPairLimit), 0u);
  // The echo of the cookie is the bind that counts.
  out = receive(kDevice, proved_bind(kDevice, kPair, kRelaySideDevice));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].bytes, bound_expected(kSpi, kRelayWaiting));
  EXPECT_EQ(relay.pairs.size(), 1u);
  EXPECT_EQ(relay.counters.binds, 1u);
}

// A cookie that is not the one for this sender, pair and side: the bind is
// refused and counted, binds nothing, and the sender is asked again with
// the right cookie; one of another length is no bind at all.
TEST_F(RelayTest, ABindWithAWrongCookieIsRefusedAndCounted) {
  LabRelay restarted;  // another relay, or this one started again
  lab_relay_init(restarted, LabRelayConfig{.key = kKey}, now);
  using Make = std::function<LabBytes(const LabRelay&)>;
  auto of = [](const LabRelayPairId& pair, uint8_t side, LabAddress from) -> Make {
    return [=](const LabRelay& r) {
      const Cookie c = cookie_of(r, pair, side, from);
      return LabBytes(c.begin(), c.end());
    };
  };
  auto right = of(kPair, kRelaySideDevice, kDevice);
  auto changed = [&](size_t at) -> Make {
    return [=](const LabRelay& r) {
      LabBytes c = right(r);
      c[at] ^= 0x01;
      return c;
    };
  };
  struct Case {
    const char* name;
    Make cookie;
    LabRelayRefusal reason;
  };
  const std::vector<Case> cases = {
      {"another address's", of(kPair, kRelaySideDevice, kOther), LabRelayRefusal::kBadCookie},
      {"another port's", of(kPair, kRelaySideDevice, {kDevice.ip, 4002}), LabRelayRefusal::kBadCookie},
      {"another pair's", of(kPair2, kRelaySideDevice, kDevice), LabRelayRefusal::kBadCookie},
      {"the other side's", of(kPair, kRelaySideRequester, kDevice), LabRelayRefusal::kBadCookie},
      {"another relay's", [&](const LabRelay&) { return right(restarted); }, LabRelayRefusal::kBadCookie},
      {"its first byte changed", changed(0), LabRelayRefusal::kBadCookie},
      {"its last byte changed", changed(15), LabRelayRefusal::kBadCookie},
      {"all zero", [](const LabRelay&) { return LabBytes(16, 0); }, LabRelayRefusal::kBadCookie},
      {"15 bytes",
       [&](const LabRelay& r) {
         LabBytes c = right(r);
         c.pop_back();
         return c;
       },
       LabRelayRefusal::kMalformed},
      {"17 bytes",
       [&](const LabRelay& r) {
         LabBytes c = right(r);
         c.push_back(0);
         return c;
       },
       LabRelayRefusal::kMalformed},
  };
  const LabRelayCredentialBytes c = credential(kPair, kRelaySideDevice, kSpi, kStart + kLife);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    start(LabRelayConfig{});
    auto out = receive(kDevice, bind_datagram(c, k.cookie(relay)));
    EXPECT_EQ(refused(k.reason), 1u);
    EXPECT_EQ(refused_total(), 1u);
    EXPECT_TRUE(relay.pairs.empty());
    EXPECT_TRUE(relay.by_endpoint.empty());
    EXPECT_EQ(relay.counters.binds, 0u);
    EXPECT_EQ(log.out, "relay refused 127.0.0.2:4001: " +
                           std::string(lab_relay_refusal_name(k.reason)) + "\n");
    if (k.reason == LabRelayRefusal::kBadCookie) {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].to, kDevice);
      EXPECT_EQ(out[0].bytes, prove_expected(kSpi, cookie_of(relay, kPair, kRelaySideDevice, kDevice)));
      EXPECT_EQ(relay.counters.proofs_sent, 1u);
    } else {
      EXPECT_TRUE(out.empty());
      EXPECT_EQ(relay.counters.proofs_sent, 0u);
    }
    // The right cookie binds.
    out = receive(kDevice, bind_datagram(c, right(relay)));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].bytes, bound_expected(kSpi, kRelayWaiting));
  }
}

// Someone who holds both credentials binds the device's side from a
// victim's address: the victim is sent one request for proof, no side is
// taken, and the real device then binds it and is the one forwarded to.
TEST_F(RelayTest, ABindFromAForgedSourceTakesNoSideFromItsOwner) {
  constexpr LabAddress kVictim{0x7F000050, 9999};
  auto out = receive(kVictim, valid_bind_of(kPair, kRelaySideDevice));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].to, kVictim);
  EXPECT_EQ(out[0].bytes.size(), kLabRelayProveSize);
  // Without the victim's cookie the attacker can only guess one: its own,
  // another pair's, another side's.
  for (const Cookie& guess : {cookie_of(relay, kPair, kRelaySideDevice, kRequester),
                              cookie_of(relay, kPair2, kRelaySideDevice, kVictim),
                              cookie_of(relay, kPair, kRelaySideRequester, kVictim)}) {
    out = receive(kVictim, bind_datagram(credential(kPair, kRelaySideDevice, kSpi, kStart + kLife),
                                         guess));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(is_proof_request(out[0]));
  }
  EXPECT_EQ(refused(LabRelayRefusal::kBadCookie), 3u);
  EXPECT_TRUE(relay.pairs.empty());
  // The attacker's own side, from its own address, waits: nothing pairs.
  out = bind_as(kRequester, kPair, kRelaySideRequester);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].bytes, bound_expected(kSpi, kRelayWaiting));
  EXPECT_TRUE(receive(kRequester, session_datagram(kSpi, 1000, 1)).empty());
  EXPECT_EQ(dropped(LabRelayDrop::kUnpaired), 1u);
  // The owner proves its address and takes its side.
  out = bind_as(kDevice, kPair, kRelaySideDevice);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].to, kDevice);
  EXPECT_EQ(out[1].to, kRequester);
  out = receive(kRequester, session_datagram(kSpi, 1000, 1));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].to, kDevice);
  // The victim's binds, echoed or not, can no longer take it.
  out = receive(kVictim, proved_bind(kVictim, kPair, kRelaySideDevice));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(refused(LabRelayRefusal::kSideTaken), 1u);
}

// Every refusal: no answer, one count under its reason and no other.
// A bind that should get past the proof of its address carries a cookie:
// the one made for its sender, or another address's.
enum class Echo { kNone, kOwn, kOthers };
struct RefusalCase {
  const char* name;
  std::function<void(RelayTest&)> setup;  // the state before
  std::function<LabBytes()> datagram;
  LabAddress from;
  LabRelayRefusal reason;
  Echo echo = Echo::kNone;
};

// The bind d (54 bytes, its credential valid) with the cookie for its
// pair and side as sent to `to`.
LabBytes echoing(const LabRelay& relay, const LabBytes& d, const LabAddress& to) {
  LabRelayPairId pair{};
  std::copy_n(d.begin() + 15, pair.size(), pair.begin());
  const Cookie c = cookie_of(relay, pair, d[23], to);
  LabBytes out(d.begin(), d.end() - 2);
  out.insert(out.end(), {122, 16});
  out.insert(out.end(), c.begin(), c.end());
  out.insert(out.end(), {0, 0});
  return out;
}

LabBytes valid_bind(uint8_t side) { return bind_datagram(credential(kPair, side, kSpi, kStart + kLife)); }
LabBytes altered(LabBytes d, size_t at, uint8_t value) {
  d[at] = value;
  return d;
}
LabBytes flipped(LabBytes d, size_t at) {
  d[at] ^= 0x01;
  return d;
}

class RelayRefusalTest : public RelayTest {
 public:
  void bind_device() { bind_as(kDevice, kPair, kRelaySideDevice); }
  void pair_both() { pair_up(); }
  void pair_left() {
    pair_up();
    receive(kDevice, leave_datagram(kSpi));
  }
  void one_pair_room() {
    LabRelayConfig config;
    config.max_pairs = 1;
    start(config);
    bind_as(kOther, kPair2, kRelaySideDevice, kSpi2);
  }
};

TEST_F(RelayRefusalTest, EachRefusalIsSilentAndCountedByItsReason) {
  const auto nothing = [](RelayTest&) {};
  const auto device_bound = [](RelayTest& t) { static_cast<RelayRefusalTest&>(t).bind_device(); };
  const auto paired = [](RelayTest& t) { static_cast<RelayRefusalTest&>(t).pair_both(); };
  const auto left = [](RelayTest& t) { static_cast<RelayRefusalTest&>(t).pair_left(); };
  const auto full = [](RelayTest& t) { static_cast<RelayRefusalTest&>(t).one_pair_room(); };
  using R = LabRelayRefusal;
  const std::vector<RefusalCase> cases = {
      {"session datagram without a bind", nothing, [] { return session_datagram(kSpi, 100, 1); },
       kStrangerAddress, R::kStranger},
      {"session datagram of a pair, from an address that did not bind", paired,
       [] { return session_datagram(kSpi, 100, 1); }, kStrangerAddress, R::kStranger},
      {"a bound side's datagram under another SPI", paired,
       [] { return session_datagram(kSpi2, 100, 1); }, kDevice, R::kStranger},
      {"leave without a bind", nothing, [] { return leave_datagram(kSpi); }, kStrangerAddress,
       R::kStranger},
      {"leave of a pair from another address", paired, [] { return leave_datagram(kSpi); }, kOther,
       R::kStranger},
      {"shorter than a header", nothing, [] { return LabBytes(11, 0); }, kStrangerAddress,
       R::kMalformed},
      {"session datagram longer than 1600 bytes", paired,
       [] { return session_datagram(kSpi, kLabDatagramMax + 1, 1); }, kDevice, R::kMalformed},
      {"bind one byte short", nothing,
       [] {
         LabBytes d = valid_bind(0);
         d.pop_back();
         return d;
       },
       kDevice, R::kMalformed},
      {"bind one byte long", nothing,
       [] {
         LabBytes d = valid_bind(0);
         d.push_back(0);
         return d;
       },
       kDevice, R::kMalformed},
      {"bind with a sequence number", nothing, [] { return altered(valid_bind(0), 5, 1); }, kDevice,
       R::kMalformed},
      {"bind on the service channel", nothing, [] { return altered(valid_bind(0), 10, 0); }, kDevice,
       R::kMalformed},
      {"bind with another item", nothing, [] { return altered(valid_bind(0), 12, 120); }, kDevice,
       R::kMalformed},
      {"bind without its end item", nothing, [] { return altered(valid_bind(0), 52, 7); }, kDevice,
       R::kMalformed},
      {"credential of another version", nothing,
       [] {
         LabBytes d = valid_bind(0);
         d[14] = 2;
         return d;
       },
       kDevice, R::kMalformed},
      {"credential of a third side", nothing, [] { return altered(valid_bind(0), 14 + 9, 2); },
       kDevice, R::kMalformed},
      {"an answer sent to the relay", nothing,
       [] {
         LabBytes d = bound_expected(kSpi, 2);
         return d;
       },
       kDevice, R::kMalformed},
      {"an unknown control type", nothing, [] { return altered(valid_bind(0), 9, 87); }, kDevice,
       R::kMalformed},
      {"credential under another key", nothing,
       [] {
         return bind_datagram(credential(kPair, 0, kSpi, kStart + kLife,
                                         "another-relay-key-0123456789abcdef"));
       },
       kDevice, R::kForged},
      {"credential with its expiry moved", nothing,
       [] { return flipped(valid_bind(0), 14 + 17); }, kDevice, R::kForged},
      {"credential with its SPI changed", nothing, [] { return flipped(valid_bind(0), 14 + 13); },
       kDevice, R::kForged},
      {"credential with its side changed", nothing, [] { return altered(valid_bind(0), 14 + 9, 1); },
       kDevice, R::kForged},
      {"credential with its tag changed", nothing, [] { return flipped(valid_bind(0), 14 + 30); },
       kDevice, R::kForged},
      {"credential expiring now", nothing,
       [] { return bind_datagram(credential(kPair, 0, kSpi, kStart)); }, kDevice, R::kExpired},
      {"credential expired long ago", nothing,
       [] { return bind_datagram(credential(kPair, 0, kSpi, 1)); }, kDevice, R::kExpired},
      {"credential of a pair that has ended", left, [] { return valid_bind(1); }, kRequester,
       R::kEnded},
      {"credential of a pair that has ended, with its cookie", left, [] { return valid_bind(1); },
       kRequester, R::kEnded, Echo::kOwn},
      {"another session's credential, for a side bound elsewhere", device_bound,
       [] { return valid_bind(0); }, kOther, R::kSideTaken, Echo::kOwn},
      {"the same side from another address once paired", paired, [] { return valid_bind(1); },
       kOther, R::kSideTaken, Echo::kOwn},
      {"the pair's id under another SPI", device_bound,
       [] { return bind_datagram(credential(kPair, 1, kSpi2, kStart + kLife)); }, kRequester,
       R::kSpiMismatch},
      {"the pair's id under another SPI, with its cookie", device_bound,
       [] { return bind_datagram(credential(kPair, 1, kSpi2, kStart + kLife)); }, kRequester,
       R::kSpiMismatch, Echo::kOwn},
      {"address and SPI bound for another pair", device_bound,
       [] { return bind_datagram(credential(kPair2, 0, kSpi, kStart + kLife)); }, kDevice,
       R::kAddressInUse, Echo::kOwn},
      {"both sides from one address", device_bound, [] { return valid_bind(1); }, kDevice,
       R::kAddressInUse, Echo::kOwn},
      {"no room for another pair", full, [] { return valid_bind(0); }, kDevice, R::kPairLimit,
       Echo::kOwn},
      {"a bound side's own address with another address's cookie", device_bound,
       [] { return valid_bind(0); }, kDevice, R::kBadCookie, Echo::kOthers},
      {"a bound side's own address with another address's cookie once paired", paired,
       [] { return valid_bind(1); }, kRequester, R::kBadCookie, Echo::kOthers},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    start(LabRelayConfig{});
    c.setup(*this);
    const LabRelayCounters before = relay.counters;
    const size_t pairs = relay.pairs.size();
    log.out.clear();
    LabBytes d = c.datagram();
    if (c.echo != Echo::kNone) d = echoing(relay, d, c.echo == Echo::kOwn ? c.from : kStrangerAddress);
    EXPECT_TRUE(receive(c.from, d).empty());
    for (size_t i = 0; i < before.refused.size(); ++i) {
      const uint64_t expected = before.refused[i] + (i == static_cast<size_t>(c.reason) ? 1 : 0);
      EXPECT_EQ(relay.counters.refused[i], expected) << lab_relay_refusal_name(static_cast<R>(i));
    }
    EXPECT_EQ(relay.counters.binds, before.binds);
    EXPECT_EQ(relay.counters.proofs_sent, before.proofs_sent);
    EXPECT_EQ(relay.counters.datagrams, before.datagrams);
    EXPECT_EQ(relay.pairs.size(), pairs);
    EXPECT_EQ(log.out, "relay refused " + lab_address_text(c.from) + ": " +
                           lab_relay_refusal_name(c.reason) + "\n");
  }
}

TEST_F(RelayTest, SessionDatagramsGoToTheOtherSideExactly) {
  pair_up();
  for (size_t size : {kLabHeaderSize, size_t{100}, kLabDatagramMax}) {
    SCOPED_TRACE(size);
    const LabBytes there = session_datagram(kSpi, size, 0x10);
    auto out = receive(kDevice, there);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].forward);      // the datagram handed in, as it is
    EXPECT_TRUE(out[0].bytes.empty());  // nothing copied
    EXPECT_EQ(out[0].to, kRequester);
    EXPECT_EQ(out[0].from_ip, kRelayIp);
    out = receive(kRequester, session_datagram(kSpi, size, 0x20));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].forward);
    EXPECT_EQ(out[0].to, kDevice);
  }
  const uint64_t each_way = kLabHeaderSize + 100 + kLabDatagramMax;
  EXPECT_EQ(relay.counters.datagrams, 6u);
  EXPECT_EQ(relay.counters.bytes, 2 * each_way);
  const LabRelayPairView view = lab_relay_pair_view(relay, kPair);
  EXPECT_EQ(view.state, LabRelayPairState::kPaired);
  EXPECT_EQ(view.bytes, 2 * each_way);
  EXPECT_EQ(view.datagrams, 6u);
}

TEST_F(RelayTest, NothingIsForwardedBeforeTheOtherSideBinds) {
  bind_as(kDevice, kPair, kRelaySideDevice);
  EXPECT_TRUE(receive(kDevice, session_datagram(kSpi, 100, 1)).empty());
  EXPECT_EQ(dropped(LabRelayDrop::kUnpaired), 1u);
  EXPECT_EQ(lab_relay_pair_view(relay, kPair).state, LabRelayPairState::kWaiting);
}

TEST_F(RelayTest, EachPairHasItsOwnByteBucketAndTheRelayOneInAll) {
  LabRelayConfig config;
  config.pair_rate = 10000;   // bytes a second, and the burst
  config.total_rate = 15000;
  start(config);
  pair_up();
  // How many of `tries` datagrams went at once; the rest waits.
  auto passed = [&](const LabAddress& from, const std::array<uint8_t, 4>& spi, int tries) {
    int n = 0;
    for (int i = 0; i < tries; ++i) n += receive(from, session_datagram(spi, 1000, 1)).empty() ? 0 : 1;
    return n;
  };
  // A second's worth at once, both ways together; the pair's cap holds the
  // rest.
  EXPECT_EQ(passed(kDevice, kSpi, 6) + passed(kRequester, kSpi, 6), 10);
  EXPECT_EQ(relay.counters.delayed, 2u);
  EXPECT_EQ(pair_of(kPair).held_by, LabRelayDrop::kPairCap);
  // A second pair has a bucket of its own, but the relay's holds 5000 more:
  // the relay's cap holds the rest of its burst.
  pair_up_second();
  EXPECT_EQ(passed(kOther, kSpi2, 10), 5);
  EXPECT_EQ(relay.counters.delayed, 7u);
  EXPECT_EQ(pair_of(kPair2).held_by, LabRelayDrop::kTotalCap);
  EXPECT_EQ(lab_relay_queued_bytes(relay), 7000u);
  for (LabRelayDrop why : {LabRelayDrop::kPairCap, LabRelayDrop::kTotalCap}) EXPECT_EQ(dropped(why), 0u);
  // A long pause fills both buckets, never past a second's worth: the
  // release sends all seven, and 10 - 2 more of the first pair's go at once.
  advance(60 * kSecond);
  EXPECT_EQ(release().size(), 7u);
  EXPECT_EQ(passed(kDevice, kSpi, 20), 8);
}

// A burst past the pair's cap: a second's worth goes at once, the rest
// waits in the pair's queue and leaves at the rate (at 10000 bytes a
// second, one 1000-byte datagram every 100 ms exactly), as it was sent and
// in its order, to the other side from the relay address that side reached.
TEST_F(RelayTest, ABurstPastThePairCapIsQueuedAndReleasedAtTheRate) {
  LabRelayConfig config;
  config.pair_rate = 10000;
  start(config);
  ASSERT_EQ(bind_as(kDevice, kPair, kRelaySideDevice).size(), 1u);
  ASSERT_EQ(bind_as(kRequester, kPair, kRelaySideRequester, kSpi, kStart + kLife, kRelayIp + 1).size(), 2u);
  constexpr uint32_t kBurst = 30;
  for (uint32_t i = 0; i < kBurst; ++i) {
    SCOPED_TRACE(i);
    const auto out = receive(kDevice, numbered(kSpi, 1000, i));
    if (i < 10) {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_TRUE(out[0].forward);
      EXPECT_TRUE(out[0].bytes.empty());  // uncopied
    } else {
      EXPECT_TRUE(out.empty());
    }
  }
  EXPECT_EQ(relay.counters.delayed, 20u);
  EXPECT_EQ(lab_relay_queued_bytes(relay), 20000u);
  EXPECT_EQ(lab_relay_queued_datagrams(relay), 20u);
  EXPECT_EQ(dropped(LabRelayDrop::kPairCap), 0u);
  // Queued bytes count once they are sent.
  EXPECT_EQ(relay.counters.datagrams, 10u);
  EXPECT_EQ(lab_relay_pair_view(relay, kPair).bytes, 10000u);
  EXPECT_EQ(pair_of(kPair).sides[kRelaySideDevice].bytes_in, 10000u);

  std::vector<std::pair<uint64_t, LabRelayOut>> released;  // the millisecond, the record
  for (uint64_t ms = 1; ms <= 3000; ++ms) {
    advance(1000);
    for (LabRelayOut& o : release()) released.emplace_back(ms, std::move(o));
  }
  ASSERT_EQ(released.size(), 20u);
  for (uint32_t k = 0; k < released.size(); ++k) {
    SCOPED_TRACE(k);
    const auto& [ms, o] = released[k];
    EXPECT_EQ(ms, 100u * (k + 1));
    EXPECT_TRUE(o.forward);
    EXPECT_EQ(o.to, kRequester);
    EXPECT_EQ(o.from_ip, kRelayIp + 1);
    EXPECT_EQ(o.bytes, numbered(kSpi, 1000, 10 + k));
  }
  EXPECT_EQ(lab_relay_queued_bytes(relay), 0u);
  EXPECT_EQ(lab_relay_queued_datagrams(relay), 0u);
  EXPECT_EQ(relay.shaped, nullptr);
  EXPECT_EQ(relay.counters.datagrams, kBurst);
  EXPECT_EQ(relay.counters.bytes, 1000u * kBurst);
  EXPECT_EQ(lab_relay_pair_view(relay, kPair).bytes, 1000u * kBurst);
  EXPECT_EQ(lab_relay_pair_view(relay, kPair).datagrams, kBurst);
  // With the queue empty the next one goes at once, uncopied.
  const auto out = receive(kDevice, numbered(kSpi, 1000, kBurst));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_TRUE(out[0].bytes.empty());
}

// One release sends kLabRelayReleaseDatagramsMax at most, and the next
// goes on from there, in order; its count says when more may go at once.
TEST_F(RelayTest, AReleaseSendsABoundedNumberAndTheNextGoesOn) {
  LabRelayConfig config;
  config.pair_rate = 12000;  // a thousand datagrams of 12 bytes a second
  start(config);
  pair_up();
  static_assert(2 * kLabRelayReleaseDatagramsMax < 600);
  for (uint32_t i = 0; i < 1000 + 600; ++i) receive(kDevice, numbered(kSpi, 12, i));
  ASSERT_EQ(lab_relay_queued_datagrams(relay), 600u);
  advance(kSecond);
  uint32_t next = 1000;
  for (size_t expected : {kLabRelayReleaseDatagramsMax, kLabRelayReleaseDatagramsMax,
                          600 - 2 * kLabRelayReleaseDatagramsMax, size_t{0}}) {
    std::vector<LabRelayOut> out;
    EXPECT_EQ(lab_relay_release(relay, now, out), expected);
    ASSERT_EQ(out.size(), expected);
    for (const LabRelayOut& o : out) ASSERT_EQ(o.bytes, numbered(kSpi, 12, next++));
  }
  EXPECT_EQ(lab_relay_queued_datagrams(relay), 0u);
}

// Tokens that came back do not let a datagram pass those that wait: it
// queues behind them, and the queue is the pair's, both ways, as its bucket
// is.
TEST_F(RelayTest, ADatagramBehindAQueueWaitsEvenWhenTokensCameBack) {
  LabRelayConfig config;
  config.pair_rate = 10000;
  start(config);
  pair_up();
  for (uint32_t i = 0; i < 11; ++i) receive(kDevice, numbered(kSpi, 1000, i));  // 10 go, 1 waits
  advance(300000);  // 3000 tokens back
  EXPECT_TRUE(receive(kRequester, numbered(kSpi, 500, 100)).empty());
  EXPECT_TRUE(receive(kDevice, numbered(kSpi, 1000, 11)).empty());
  EXPECT_EQ(relay.counters.delayed, 3u);
  EXPECT_EQ(relay.counters.datagrams, 10u);
  const auto out = release();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].to, kRequester);
  EXPECT_EQ(out[0].bytes, numbered(kSpi, 1000, 10));
  EXPECT_EQ(out[1].to, kDevice);
  EXPECT_EQ(out[1].bytes, numbered(kSpi, 500, 100));
  EXPECT_EQ(out[2].to, kRequester);
  EXPECT_EQ(out[2].bytes, numbered(kSpi, 1000, 11));
  // 500 tokens are left: with the queue empty, 400 bytes go at once.
  const auto next = receive(kRequester, numbered(kSpi, 400, 101));
  ASSERT_EQ(next.size(), 1u);
  EXPECT_TRUE(next[0].bytes.empty());
  EXPECT_EQ(lab_relay_queued_bytes(relay), 0u);
}

// What does not fit a queue is dropped and counted under the cap that
// holds it, and all the rest arrives, in order: the pair's bounds at their
// defaults, the relay's lowered here (the same checks, without 64 pairs),
// each filled to the byte or the datagram.
TEST_F(RelayTest, TheQueueBoundsDropAndCountExactlyWhatDoesNotFit) {
  struct Case {
    const char* name;
    std::function<void(LabRelayConfig&)> set;
    size_t size;       // of every datagram
    uint32_t sends;    // by the first pair's device, then as many by the second's (when two)
    bool two_pairs;
    size_t at_once;    // went at once, both pairs
    size_t queued;     // datagrams waiting after the sends
    size_t drops;
    LabRelayDrop cap;  // the drops counted under
  };
  const std::vector<Case> cases = {
      {"the pair's bytes", [](LabRelayConfig& c) { c.pair_rate = 10240; }, 1024, 10 + 256 + 3, false,
       10, 256, 3, LabRelayDrop::kPairCap},
      {"the pair's datagrams", [](LabRelayConfig& c) { c.pair_rate = 1200; }, 12, 100 + 1024 + 2, false,
       100, 1024, 2, LabRelayDrop::kPairCap},
      {"the relay's bytes",
       [](LabRelayConfig& c) {
         c.pair_rate = 10000;
         c.queue_total_bytes = 15000;
       },
       1000, 20, true, 20, 15, 5, LabRelayDrop::kPairCap},
      {"the relay's datagrams",
       [](LabRelayConfig& c) {
         c.pair_rate = 10000;
         c.queue_total_datagrams = 12;
       },
       1000, 20, true, 20, 12, 8, LabRelayDrop::kPairCap},
      {"the pair's bytes, held by the relay's cap",
       [](LabRelayConfig& c) {
         c.pair_rate = 1 << 20;
         c.total_rate = 10240;
       },
       1024, 10 + 256 + 3, false, 10, 256, 3, LabRelayDrop::kTotalCap},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LabRelayConfig config;
    k.set(config);
    start(config);
    pair_up();
    if (k.two_pairs) pair_up_second();
    struct Side {
      LabAddress from, to;
      std::array<uint8_t, 4> spi;
    };
    std::vector<Side> senders = {{kDevice, kRequester, kSpi}};
    if (k.two_pairs) senders.push_back({kOther, kStrangerAddress, kSpi2});
    std::map<std::pair<uint32_t, uint16_t>, std::vector<LabBytes>> arrived;  // by receiver
    size_t at_once = 0;
    for (const Side& s : senders) {
      for (uint32_t i = 0; i < k.sends; ++i) {
        for (const LabRelayOut& o : receive(s.from, numbered(s.spi, k.size, i))) {
          arrived[{o.to.ip, o.to.port}].push_back(numbered(s.spi, k.size, i));
          ++at_once;
        }
      }
    }
    EXPECT_EQ(at_once, k.at_once);
    EXPECT_EQ(lab_relay_queued_datagrams(relay), k.queued);
    EXPECT_EQ(lab_relay_queued_bytes(relay), k.queued * k.size);
    EXPECT_EQ(relay.counters.delayed, k.queued);
    for (LabRelayDrop why : {LabRelayDrop::kPairCap, LabRelayDrop::kTotalCap, LabRelayDrop::kEnded}) {
      EXPECT_EQ(dropped(why), why == k.cap ? k.drops : 0u) << lab_relay_drop_name(why);
    }
    for (int step = 0; step < 1000 && lab_relay_queued_datagrams(relay) > 0; ++step) {
      advance(100000);
      for (LabRelayOut& o : release()) arrived[{o.to.ip, o.to.port}].push_back(std::move(o.bytes));
    }
    EXPECT_EQ(lab_relay_queued_datagrams(relay), 0u);
    // Each receiver got the first of what was sent it, in order, and all
    // of them together every datagram not dropped.
    size_t total = 0;
    for (const Side& s : senders) {
      const std::vector<LabBytes>& got = arrived[{s.to.ip, s.to.port}];
      for (uint32_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], numbered(s.spi, k.size, i)) << i;
      total += got.size();
    }
    EXPECT_EQ(total, k.at_once + k.queued);
    EXPECT_EQ(total + k.drops, k.sends * senders.size());
  }
}

// Two pairs whose queues wait for the relay's cap take turns, in bytes: at
// every moment each has been sent as much as the other within a turn's
// share and a datagram, whatever the sizes of their datagrams, and each in
// its own order.
TEST_F(RelayTest, PairsWaitingForTheRelaysCapShareItInTurn) {
  for (const auto& [first_size, second_size] :
       std::vector<std::pair<size_t, size_t>>{{1000, 1000}, {1600, 200}, {100, 1500}, {50, 1600}}) {
    SCOPED_TRACE(std::to_string(first_size) + " and " + std::to_string(second_size));
    LabRelayConfig config;
    config.pair_rate = 1 << 20;
    config.total_rate = 10000;
    start(config);
    pair_up();
    pair_up_second();
    // 30 kB each, the relay's burst of 10000 taken by the first pair's.
    const uint32_t first_count = static_cast<uint32_t>(30000 / first_size);
    const uint32_t second_count = static_cast<uint32_t>(30000 / second_size);
    // What went at once: the first pair's burst and maybe a small one of the
    // second's.
    uint32_t first_next = 0;
    uint32_t second_next = 0;
    for (uint32_t i = 0; i < first_count; ++i) {
      first_next += static_cast<uint32_t>(receive(kDevice, numbered(kSpi, first_size, i)).size());
    }
    for (uint32_t i = 0; i < second_count; ++i) {
      second_next += static_cast<uint32_t>(receive(kOther, numbered(kSpi2, second_size, i)).size());
    }
    ASSERT_EQ(dropped(LabRelayDrop::kTotalCap) + dropped(LabRelayDrop::kPairCap), 0u);
    uint64_t first_bytes = 0;
    uint64_t second_bytes = 0;
    for (int ms = 1; ms <= 2000; ++ms) {
      advance(1000);
      for (const LabRelayOut& o : release()) {
        if (o.to == kRequester) {
          ASSERT_EQ(o.bytes, numbered(kSpi, first_size, first_next++));
          first_bytes += o.bytes.size();
        } else {
          ASSERT_EQ(o.to, kStrangerAddress);
          ASSERT_EQ(o.bytes, numbered(kSpi2, second_size, second_next++));
          second_bytes += o.bytes.size();
        }
      }
      const uint64_t apart =
          first_bytes > second_bytes ? first_bytes - second_bytes : second_bytes - first_bytes;
      ASSERT_LE(apart, kLabRelayTurnBytes + kLabRelaySessionMax) << "at " << ms << " ms";
    }
    // Two seconds at the relay's rate, less what a datagram waits for.
    EXPECT_GE(first_bytes + second_bytes, 20000u - kLabRelaySessionMax);
    EXPECT_LE(first_bytes + second_bytes, 20000u);
    EXPECT_GT(lab_relay_queued_datagrams(relay), 0u);
  }
}

TEST_F(RelayTest, LeaveFromABoundSideEndsThePair) {
  pair_up();
  receive(kDevice, session_datagram(kSpi, 500, 1));
  log.out.clear();
  EXPECT_TRUE(receive(kRequester, leave_datagram(kSpi)).empty());
  EXPECT_EQ(log.out, "relay pair 0101010101010101 ended: left, 500 bytes\n");
  EXPECT_TRUE(relay.pairs.empty());
  EXPECT_TRUE(relay.by_endpoint.empty());
  EXPECT_EQ(relay.counters.ended[static_cast<size_t>(LabRelayEnd::kLeft)], 1u);
  const LabRelayPairView view = lab_relay_pair_view(relay, kPair);
  EXPECT_EQ(view.state, LabRelayPairState::kEnded);
  EXPECT_EQ(view.bytes, 500u);
  // Neither side is forwarded to or from any more, and its binds stay refused.
  EXPECT_TRUE(receive(kDevice, session_datagram(kSpi, 500, 1)).empty());
  EXPECT_EQ(refused(LabRelayRefusal::kStranger), 1u);
  EXPECT_TRUE(bind_as(kDevice, kPair, kRelaySideDevice).empty());
  EXPECT_EQ(refused(LabRelayRefusal::kEnded), 1u);
}

TEST_F(RelayTest, ASideSilentForTheIdleTimeEndsThePair) {
  LabRelayConfig config;
  config.idle_seconds = 10;
  start(config);
  pair_up();
  // The device keeps talking; the requester says nothing after its bind.
  for (int i = 0; i < 9; ++i) {
    advance(kSecond);
    receive(kDevice, session_datagram(kSpi, 100, 1));
    lab_relay_sweep(relay, now);
  }
  EXPECT_EQ(relay.pairs.size(), 1u);
  advance(kSecond);
  log.out.clear();
  lab_relay_sweep(relay, now);
  EXPECT_TRUE(relay.pairs.empty());
  EXPECT_EQ(relay.counters.ended[static_cast<size_t>(LabRelayEnd::kIdle)], 1u);
  EXPECT_EQ(log.out, "relay pair 0101010101010101 ended: idle, 900 bytes\n");
}

TEST_F(RelayTest, APairWhoseSecondSideNeverComesEndsAfterTheIdleTime) {
  LabRelayConfig config;
  config.idle_seconds = 10;
  start(config);
  bind_as(kDevice, kPair, kRelaySideDevice);
  // Binding again, as a waiting daemon does, does not keep it waiting longer.
  for (int i = 0; i < 9; ++i) {
    advance(kSecond);
    bind_as(kDevice, kPair, kRelaySideDevice);
    lab_relay_sweep(relay, now);
  }
  EXPECT_EQ(relay.pairs.size(), 1u);
  advance(kSecond);
  lab_relay_sweep(relay, now);
  EXPECT_TRUE(relay.pairs.empty());
  EXPECT_EQ(relay.counters.ended[static_cast<size_t>(LabRelayEnd::kIdle)], 1u);
}

TEST_F(RelayTest, ThePairEndsWhenTheEarlierCredentialExpires) {
  ASSERT_EQ(bind_as(kDevice, kPair, kRelaySideDevice, kSpi, kStart + 100).size(), 1u);
  ASSERT_EQ(bind_as(kRequester, kPair, kRelaySideRequester, kSpi, kStart + 50).size(), 2u);
  now = (kStart + 49) * kSecond;
  lab_relay_sweep(relay, now);
  ASSERT_EQ(relay.pairs.size(), 1u);
  EXPECT_EQ(receive(kDevice, session_datagram(kSpi, 100, 1)).size(), 1u);
  // Past the requester's expiry: nothing more is forwarded, even before the
  // sweep comes round.
  now = (kStart + 50) * kSecond;
  EXPECT_TRUE(receive(kDevice, session_datagram(kSpi, 100, 1)).empty());
  EXPECT_TRUE(relay.pairs.empty());
  EXPECT_EQ(relay.counters.ended[static_cast<size_t>(LabRelayEnd::kExpired)], 1u);

  // A waiting pair ends at its one side's expiry in the sweep.
  bind_as(kOther, kPair2, kRelaySideDevice, kSpi2, kStart + 60);
  now = (kStart + 61) * kSecond;
  lab_relay_sweep(relay, now);
  EXPECT_TRUE(relay.pairs.empty());
  EXPECT_EQ(relay.counters.ended[static_cast<size_t>(LabRelayEnd::kExpired)], 2u);
}

// However a pair ends, its queue goes with it, counted as dropped, and
// nothing of it is sent after; another pair's queue is untouched, the gauge
// is what that one holds and goes back to 0 once it has gone.
TEST_F(RelayTest, APairThatEndsDropsItsQueue) {
  struct Case {
    const char* name;
    uint32_t expiry;                        // of the first pair's credentials
    std::function<void()> end;  // ends it, at kStart + 10 s
    LabRelayEnd why;
  };
  const std::vector<Case> cases = {
      {"a side leaves", kStart + kLife, [this] { receive(kRequester, leave_datagram(kSpi)); },
       LabRelayEnd::kLeft},
      {"a side is silent for the idle time", kStart + kLife,
       [this] { lab_relay_sweep(relay, now); }, LabRelayEnd::kIdle},
      {"its credential expired, found by the release", kStart + 5,
       [this] { EXPECT_TRUE(release().empty()); }, LabRelayEnd::kExpired},
      {"its credential expired, found by the sweep", kStart + 5,
       [this] { lab_relay_sweep(relay, now); }, LabRelayEnd::kExpired},
      {"its credential expired, found by a datagram", kStart + 5,
       [this] { EXPECT_TRUE(receive(kDevice, numbered(kSpi, 100, 99)).empty()); },
       LabRelayEnd::kExpired},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    LabRelayConfig config;
    config.pair_rate = 2000;
    config.idle_seconds = 10;
    now = kStartUs;
    start(config);
    pair_up(k.expiry);
    for (uint32_t i = 0; i < 2 + 30; ++i) receive(kDevice, numbered(kSpi, 1000, i));  // 30 wait
    ASSERT_EQ(lab_relay_queued_datagrams(relay), 30u);
    // Ten seconds on, a second pair, just made, queues five of its own.
    advance(10 * kSecond);
    pair_up_second();
    for (uint32_t i = 0; i < 2 + 5; ++i) receive(kOther, numbered(kSpi2, 1000, i));
    ASSERT_EQ(lab_relay_queued_datagrams(relay), 35u);
    k.end();
    EXPECT_EQ(relay.pairs.count(kPair), 0u);
    EXPECT_EQ(relay.counters.ended[static_cast<size_t>(k.why)], 1u);
    EXPECT_EQ(dropped(LabRelayDrop::kEnded), 30u);
    EXPECT_EQ(lab_relay_queued_datagrams(relay), 5u);
    EXPECT_EQ(lab_relay_queued_bytes(relay), 5000u);
    EXPECT_EQ(relay.shaped, &pair_of(kPair2));
    EXPECT_EQ(pair_of(kPair2).shaped_next, &pair_of(kPair2));
    std::string metrics = lab_relay_metrics(relay);
    EXPECT_NE(metrics.find("tavrin_relay_queued_bytes 5000\n"), std::string::npos);
    EXPECT_NE(metrics.find("tavrin_relay_dropped_total{reason=\"ended\"} 30\n"), std::string::npos);
    // The second pair's queue leaves at its rate, to its own side only.
    size_t released = 0;
    for (int step = 0; step < 40; ++step) {
      advance(kSecond / 4);
      for (const LabRelayOut& o : release()) {
        EXPECT_EQ(o.to, kStrangerAddress);
        EXPECT_EQ(o.bytes, numbered(kSpi2, 1000, static_cast<uint32_t>(2 + released)));
        ++released;
      }
    }
    EXPECT_EQ(released, 5u);
    EXPECT_EQ(relay.shaped, nullptr);
    metrics = lab_relay_metrics(relay);
    EXPECT_NE(metrics.find("tavrin_relay_queued_bytes 0\n"), std::string::npos);
  }
}

TEST_F(RelayTest, EndedIdsAreKeptUntilTheyExpireAndNeverBeyondTheBound) {
  LabRelayConfig config;
  config.max_pairs = 1;  // room for kLabRelayEndedFactor ended ids
  start(config);
  const size_t rounds = kLabRelayEndedFactor + 2;
  for (size_t i = 0; i < rounds; ++i) {
    const LabRelayPairId id{static_cast<uint8_t>(10 + i)};
    ASSERT_EQ(bind_as(kDevice, id, kRelaySideDevice, kSpi, kStart + 100 + i).size(), 1u);
    receive(kDevice, leave_datagram(kSpi));
    EXPECT_LE(relay.ended.size(), kLabRelayEndedFactor);
    EXPECT_EQ(relay.ended.size(), relay.ended_order.size());
  }
  // The oldest went first; the newest are refused as ended.
  EXPECT_EQ(lab_relay_pair_view(relay, LabRelayPairId{10}).state, LabRelayPairState::kUnknown);
  EXPECT_EQ(lab_relay_pair_view(relay, LabRelayPairId{11}).state, LabRelayPairState::kUnknown);
  const LabRelayPairId newest{static_cast<uint8_t>(10 + rounds - 1)};
  EXPECT_EQ(lab_relay_pair_view(relay, newest).state, LabRelayPairState::kEnded);
  EXPECT_TRUE(bind_as(kDevice, newest, kRelaySideDevice, kSpi, kStart + 100 + rounds - 1).empty());
  EXPECT_EQ(refused(LabRelayRefusal::kEnded), 1u);
  // Once their credentials have expired they are forgotten.
  now = (kStart + 100 + rounds) * kSecond;
  lab_relay_sweep(relay, now);
  EXPECT_TRUE(relay.ended.empty());
  EXPECT_TRUE(relay.ended_order.empty());
}

TEST_F(RelayTest, RefusalLinesAreFewASecondWhileEveryRefusalIsCounted) {
  for (int i = 0; i < 100; ++i) receive(kStrangerAddress, session_datagram(kSpi, 50, 1));
  EXPECT_EQ(refused(LabRelayRefusal::kStranger), 100u);
  auto lines = [&] { return static_cast<uint64_t>(std::count(log.out.begin(), log.out.end(), '\n')); };
  EXPECT_EQ(lines(), kLabRelayRefusalLinesPerSecond);
  advance(kSecond);
  for (int i = 0; i < 100; ++i) receive(kStrangerAddress, session_datagram(kSpi, 50, 1));
  EXPECT_EQ(lines(), 2 * kLabRelayRefusalLinesPerSecond);
}

TEST_F(RelayTest, NoLineCarriesTheCredentialTheKeyOrACookie) {
  const auto c = credential(kPair, kRelaySideDevice, kSpi, kStart + kLife);
  bind_as(kDevice, kPair, kRelaySideDevice);
  bind_as(kRequester, kPair, kRelaySideRequester);
  receive(kOther, flipped(bind_datagram(c), 40));  // forged
  receive(kOther, bind_datagram(c, cookie_of(relay, kPair, 0, kDevice)));  // another's cookie
  receive(kDevice, leave_datagram(kSpi));
  const Cookie cookie = cookie_of(relay, kPair, kRelaySideDevice, kDevice);
  const std::string metrics = lab_relay_metrics(relay);
  for (std::span<const uint8_t> secret :
       {std::span<const uint8_t>(c.data() + 18, kRelayTagSize), std::span<const uint8_t>(cookie),
        std::span<const uint8_t>(relay.cookie_secret)}) {
    const std::string hex = lab_hex(secret);
    std::string lower = hex;
    for (char& ch : lower) ch = static_cast<char>(tolower(ch));
    EXPECT_EQ(log.out.find(hex.substr(0, 8)), std::string::npos);
    EXPECT_EQ(log.out.find(lower.substr(0, 8)), std::string::npos);
    EXPECT_EQ(metrics.find(lower.substr(0, 8)), std::string::npos);
  }
  EXPECT_EQ(log.out.find(kKey), std::string::npos);
}

TEST_F(RelayTest, CloseWipesTheKeyAndTheCookieSecret) {
  EXPECT_NE(relay.cookie_secret, (std::array<uint8_t, kLabRelayCookieSecretSize>{}));
  LabRelay other;
  lab_relay_init(other, LabRelayConfig{.key = kKey}, now);
  EXPECT_NE(other.cookie_secret, relay.cookie_secret);  // drawn for each relay
  lab_relay_close(relay);
  EXPECT_TRUE(relay.config.key.empty());
  EXPECT_EQ(relay.cookie_secret, (std::array<uint8_t, kLabRelayCookieSecretSize>{}));
}

TEST_F(RelayTest, MetricsShowPairsRefusalsAndDropsByReason) {
  LabRelayConfig config;
  config.pair_rate = 1000;
  start(config);
  pair_up();
  bind_as(kOther, kPair2, kRelaySideDevice, kSpi2);
  receive(kDevice, session_datagram(kSpi, 300, 1));
  receive(kRequester, session_datagram(kSpi, 800, 1));  // waits: 700 tokens left
  receive(kOther, session_datagram(kSpi2, 300, 1));  // unpaired
  receive(kStrangerAddress, flipped(valid_bind(0), 40));
  receive(kStrangerAddress, session_datagram(kSpi, 300, 1));
  receive(kStrangerAddress, valid_bind(0));  // asked for proof
  receive(kStrangerAddress, bind_datagram(credential(kPair, 0, kSpi, kStart + kLife),
                                          cookie_of(relay, kPair, 0, kOther)));
  const std::string text = lab_relay_metrics(relay);
  for (const char* line : {
           "tavrin_relay_pairs{state=\"complete\"} 1\n",
           "tavrin_relay_pairs{state=\"waiting\"} 1\n",
           "tavrin_relay_pairs_made_total 1\n",
           "tavrin_relay_binds_total 3\n",
           "tavrin_relay_proofs_sent_total 5\n",
           "# TYPE tavrin_relay_proofs_sent_total counter\n",
           "tavrin_relay_refused_total{reason=\"bad cookie\"} 1\n",
           "tavrin_relay_datagrams_total 1\n",
           "tavrin_relay_bytes_total 300\n",
           "tavrin_relay_refused_total{reason=\"forged\"} 1\n",
           "tavrin_relay_refused_total{reason=\"stranger\"} 1\n",
           "tavrin_relay_refused_total{reason=\"pair limit\"} 0\n",
           "tavrin_relay_dropped_total{reason=\"unpaired\"} 1\n",
           "tavrin_relay_dropped_total{reason=\"pair cap\"} 0\n",
           "tavrin_relay_dropped_total{reason=\"ended\"} 0\n",
           "tavrin_relay_delayed_total 1\n",
           "# TYPE tavrin_relay_queued_bytes gauge\n",
           "tavrin_relay_queued_bytes 800\n",
           "tavrin_relay_pairs_ended_total{reason=\"idle\"} 0\n",
           "# TYPE tavrin_relay_refused_total counter\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
}

TEST(LabRelayBucket, FillsByTheMicrosecondToASecondsWorth) {
  LabRelayBucket bucket = LabRelayBucket::full(1000, 5 * kSecond);
  EXPECT_TRUE(bucket.holds(1000));
  EXPECT_FALSE(bucket.holds(1001));
  bucket.take(1000);
  bucket.refill(1000, 5 * kSecond + 1000);  // a millisecond: one byte
  EXPECT_TRUE(bucket.holds(1));
  EXPECT_FALSE(bucket.holds(2));
  bucket.refill(1000, 2 * kSecond);  // the clock went back: nothing
  EXPECT_FALSE(bucket.holds(2));
  bucket.refill(1000, 2 * kSecond + 500000);
  EXPECT_TRUE(bucket.holds(501));
  bucket.refill(1000, 100 * kSecond);
  EXPECT_TRUE(bucket.holds(1000));
  EXPECT_FALSE(bucket.holds(1001));
}

// The promises, over many random datagrams from a handful of addresses:
// valid binds for a few pairs (some sides from the "wrong" address), with
// no cookie, the cookie for their sender, the one the relay last sent to
// that sender (maybe for another pair or side), or another address's (an
// echo from a forged source), altered binds, leaves, session datagrams
// under known and random SPIs, and junk, with the clock moving, releases
// after every datagram as the server makes them, and sweeps in between.
// Queues with small bounds, so that datagrams go at once, wait and are
// dropped: what waited leaves byte for byte, in its pair's order, to its
// pair's other side; the queues keep their bounds, agree with the gauge and
// with the ring of pairs to serve; an ended pair's queue is counted as
// dropped, every datagram of it.
TEST(LabRelayProperty, PromisesHoldForRandomDatagramsFromRandomAddresses) {
  LogCapture log;
  std::mt19937 random(20270103);
  const LabAddress addresses[] = {{0x7F000002, 4001}, {0x7F000003, 4002}, {0x7F000004, 4003},
                                  {0x7F000005, 4004}, {0x7F000005, 4005}, {0x7F000006, 1}};
  constexpr size_t kAddresses = std::size(addresses);
  const std::array<uint8_t, 4> spis[] = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 9, 9, 9}};
  // The grants in play: four at a time, one replaced by a new grant (a
  // fresh pair id, a life of 10 to 60 s) every 5000 datagrams.
  struct Grant {
    LabRelayPairId id;
    std::array<LabRelayCredentialBytes, 2> sides;
    std::array<uint8_t, 4> spi;
  };
  uint32_t grants = 0;
  auto grant = [&](uint64_t at_us) {
    ++grants;
    const LabRelayPairId id{static_cast<uint8_t>(grants >> 8), static_cast<uint8_t>(grants), 0x55};
    const auto& spi = spis[grants % 3];
    const uint32_t expiry = static_cast<uint32_t>(at_us / kSecond) + 10 + random() % 50;
    return Grant{id, {credential(id, 0, spi, expiry), credential(id, 1, spi, expiry)}, spi};
  };
  std::vector<Grant> live;
  for (int i = 0; i < 4; ++i) live.push_back(grant(kStartUs));
  LabRelayConfig config;
  config.key = kKey;
  config.max_pairs = 3;
  config.pair_rate = 8000;
  config.total_rate = 12000;
  config.idle_seconds = 5;
  config.queue_pair_bytes = 6000;
  config.queue_total_bytes = 10000;
  config.queue_pair_datagrams = 6;
  config.queue_total_datagrams = 10;
  LabRelay relay;
  uint64_t now = kStartUs;
  lab_relay_init(relay, config, now);

  using Key = std::pair<uint32_t, uint16_t>;
  std::set<Key> credentialed;  // addresses that sent a valid credential
  std::set<Key> proved;        // addresses that echoed their own cookie with one
  std::map<Key, Cookie> last_cookie;  // what the relay last asked each address to echo
  std::map<Key, uint64_t> sent_by, forwarded_to;
  uint64_t forwards = 0;
  uint64_t proofs = 0;
  // What waits, as seen here: by the endpoint it goes to (the receiving
  // side's address and the pair's SPI, which name one bound side), oldest
  // first.
  using Endpoint = std::pair<Key, std::array<uint8_t, 4>>;
  auto spi_of = [](std::span<const uint8_t> d) { return std::array<uint8_t, 4>{d[0], d[1], d[2], d[3]}; };
  std::map<Endpoint, std::deque<LabBytes>> waiting;
  uint64_t released = 0;
  uint64_t ended_drops = 0;  // what the ended pairs' queues held
  // After everything that may end a pair: its queue went with it, and the
  // queues agree with their bounds, the gauge and the ring.
  auto settle = [&]() {
    for (auto it = waiting.begin(); it != waiting.end();) {
      const LabRelayEndpoint endpoint{LabAddress{it->first.first.first, it->first.first.second},
                                      it->first.second};
      if (relay.by_endpoint.count(endpoint) != 0) {
        ++it;
        continue;
      }
      ended_drops += it->second.size();
      it = waiting.erase(it);
    }
    ASSERT_EQ(relay.counters.dropped[static_cast<size_t>(LabRelayDrop::kEnded)], ended_drops);
    size_t bytes = 0;
    size_t datagrams = 0;
    for (const auto& [endpoint, queue] : waiting) {
      for (const LabBytes& d : queue) bytes += d.size();
      datagrams += queue.size();
    }
    ASSERT_EQ(lab_relay_queued_bytes(relay), bytes);
    ASSERT_EQ(lab_relay_queued_datagrams(relay), datagrams);
    ASSERT_LE(bytes, config.queue_total_bytes);
    ASSERT_LE(datagrams, config.queue_total_datagrams);
    size_t with_queue = 0;
    size_t pair_bytes = 0;
    for (const auto& [id, pair] : relay.pairs) {
      size_t n = 0;
      for (const LabRelayWaiting& w : pair.queue) n += w.bytes.size();
      ASSERT_EQ(pair.queued_bytes, n);
      ASSERT_LE(n, config.queue_pair_bytes);
      ASSERT_LE(pair.queue.size(), config.queue_pair_datagrams);
      // No pair saves up turns: what it may send in one is less than two
      // shares, and nothing once its queue is gone.
      ASSERT_LT(pair.deficit, 2 * kLabRelayTurnBytes);
      if (pair.queue.empty()) {
        ASSERT_EQ(pair.deficit, 0u);
      }
      pair_bytes += n;
      with_queue += pair.queue.empty() ? 0 : 1;
    }
    ASSERT_EQ(pair_bytes, bytes);
    size_t on_ring = 0;
    if (relay.shaped != nullptr) {
      const LabRelayPair* p = relay.shaped;
      do {
        ASSERT_FALSE(p->queue.empty());
        ASSERT_EQ(p->shaped_next->shaped_prev, p);
        p = p->shaped_next;
        ASSERT_LE(++on_ring, relay.pairs.size());
      } while (p != relay.shaped);
    }
    ASSERT_EQ(on_ring, with_queue);
  };
  for (int round = 0; round < 200000; ++round) {
    const LabAddress& from = addresses[random() % kAddresses];
    const Key key{from.ip, from.port};
    if (round % 5000 == 4999) live[random() % live.size()] = grant(now);
    LabBytes d;
    const unsigned kind = random() % 32;
    const Grant& g = live[random() % live.size()];
    const uint8_t side = static_cast<uint8_t>(random() % 2);
    const LabRelayCredentialBytes& c = g.sides[side];
    if (kind < 3) {
      d = bind_datagram(c);
    } else if (kind < 7) {
      d = bind_datagram(c, cookie_of(relay, g.id, side, from));
    } else if (kind == 7) {
      const auto found = last_cookie.find(key);
      d = found == last_cookie.end() ? bind_datagram(c) : bind_datagram(c, found->second);
    } else if (kind == 8) {
      d = bind_datagram(c, cookie_of(relay, g.id, side, addresses[random() % kAddresses]));
    } else if (kind < 12) {
      d = random() % 2 == 0 ? bind_datagram(c) : bind_datagram(c, cookie_of(relay, g.id, side, from));
      d[random() % d.size()] ^= static_cast<uint8_t>(1 + random() % 255);
    } else if (kind == 12 && random() % 32 == 0) {
      d = leave_datagram(random() % 4 == 0 ? std::array<uint8_t, 4>{0, 0, 0, 1} : g.spi);
      if (random() % 8 == 0) d[random() % d.size()] ^= 0x40;
    } else if (kind < 29 || kind == 12) {
      d = session_datagram(g.spi, kLabHeaderSize + random() % (kLabDatagramMax - 11), 3);
    } else {
      d.resize(random() % 80);
      for (uint8_t& b : d) b = static_cast<uint8_t>(random());
    }
    // What the bind says, read here from the layout.
    LabRelayCredential seen;
    const bool bind_sized = d.size() == kLabRelayBindSize || d.size() == kLabRelayBindCookieSize;
    const bool valid_bind = bind_sized && d[9] == MSG_RELAY_BIND &&
                            lab_relay_credential_check(kKey, std::span(d).subspan(14, 38),
                                                       static_cast<uint32_t>(now / kSecond),
                                                       seen) == LabRelayCheck::kValid;
    const Cookie own = valid_bind ? cookie_of(relay, seen.pair, seen.side, from) : Cookie{};
    const bool echoes_own = valid_bind && d.size() == kLabRelayBindCookieSize && d[52] == 122 &&
                            std::equal(own.begin(), own.end(), d.begin() + 54);
    std::vector<LabRelayOut> out;
    const uint64_t delayed = relay.counters.delayed;
    lab_relay_receive(relay, from, kRelayIp, d, now, out);
    if (relay.counters.delayed != delayed) {
      // It waits for its pair's other side.
      ASSERT_EQ(relay.counters.delayed, delayed + 1);
      ASSERT_TRUE(out.empty());
      const auto binding = relay.by_endpoint.find(LabRelayEndpoint{from, spi_of(d)});
      ASSERT_NE(binding, relay.by_endpoint.end());
      const LabAddress to = binding->second.pair->sides[binding->second.side ^ 1].address;
      waiting[{{to.ip, to.port}, spi_of(d)}].push_back(d);
    }
    if (valid_bind) credentialed.insert(key);
    // Proved: the bind carried the cookie made here for its sender, and
    // the relay took it (a side taken is refused, and proves nothing).
    if (echoes_own && !out.empty() && !is_proof_request(out[0])) proved.insert(key);
    if (!lab_spi_is_zero(d)) sent_by[key] += d.size();

    // A stranger gets nothing at all.
    if (credentialed.count(key) == 0) {
      ASSERT_TRUE(out.empty()) << "round " << round;
    }
    size_t answered = 0;
    for (const LabRelayOut& o : out) {
      const Key to{o.to.ip, o.to.port};
      if (!o.forward && is_proof_request(o)) {
        // To an unproven address, only this: to the sender of a valid
        // bind, with the cookie for it, alone.
        ASSERT_TRUE(valid_bind) << "round " << round;
        ASSERT_EQ(out.size(), 1u);
        ASSERT_TRUE(o.to == from);
        ASSERT_EQ(o.bytes, prove_expected(seen.spi, own)) << "round " << round;
        last_cookie[key] = own;
        ++proofs;
        answered += o.bytes.size();
        continue;
      }
      // Anything else goes only to an address that echoed its cookie.
      ASSERT_EQ(proved.count(to), 1u) << "round " << round;
      if (o.forward) {
        // One forward at most, of a session datagram, to someone else.
        ASSERT_EQ(out.size(), 1u);
        ASSERT_FALSE(lab_spi_is_zero(d));
        ASSERT_FALSE(o.to == from);
        forwarded_to[to] += d.size();
        ++forwards;
      } else {
        ASSERT_TRUE(valid_bind);
        ASSERT_EQ(o.bytes.size(), kLabRelayBoundSize);
        answered += o.bytes.size();
      }
    }
    ASSERT_LT(answered, std::max<size_t>(d.size(), 1)) << "round " << round;
    // The tables stay within their bounds and agree with each other, and
    // every bound side is at an address that proved itself.
    ASSERT_LE(relay.pairs.size(), config.max_pairs);
    ASSERT_LE(relay.ended.size(), kLabRelayEndedFactor * config.max_pairs);
    size_t bound = 0;
    size_t complete = 0;
    for (const auto& [id, pair] : relay.pairs) {
      for (const LabRelaySide& s : pair.sides) {
        if (!s.bound) continue;
        ++bound;
        ASSERT_EQ(proved.count({s.address.ip, s.address.port}), 1u) << "round " << round;
      }
      complete += pair.complete() ? 1 : 0;
    }
    ASSERT_EQ(relay.by_endpoint.size(), bound);
    ASSERT_EQ(lab_relay_pairs_complete(relay), complete);
    ASSERT_NO_FATAL_FAILURE(settle()) << "round " << round;

    // What waited leaves as it came, to where it was going.
    out.clear();
    lab_relay_release(relay, now, out);
    for (const LabRelayOut& o : out) {
      const Key to{o.to.ip, o.to.port};
      ASSERT_TRUE(o.forward);
      ASSERT_GE(o.bytes.size(), kLabRelaySessionMin);
      ASSERT_EQ(proved.count(to), 1u) << "round " << round;
      std::deque<LabBytes>& queue = waiting[{to, spi_of(o.bytes)}];
      ASSERT_FALSE(queue.empty()) << "round " << round;
      ASSERT_EQ(o.bytes, queue.front()) << "round " << round;
      queue.pop_front();
      forwarded_to[to] += o.bytes.size();
      ++forwards;
      ++released;
    }
    ASSERT_NO_FATAL_FAILURE(settle()) << "round " << round;

    now += random() % 2000;  // up to 2 ms
    if (round % 64 == 0) {
      lab_relay_sweep(relay, now);
      ASSERT_NO_FATAL_FAILURE(settle()) << "round " << round;
    }
  }
  // No address was sent more than all the others sent together.
  for (const auto& [to, bytes] : forwarded_to) {
    uint64_t others = 0;
    for (const auto& [by, n] : sent_by) others += by == to ? 0 : n;
    EXPECT_LE(bytes, others);
  }
  // The run reached every state it should have.
  EXPECT_GT(forwards, 1000u);
  EXPECT_GT(released, 100u);
  for (LabRelayDrop why : {LabRelayDrop::kUnpaired, LabRelayDrop::kPairCap, LabRelayDrop::kTotalCap,
                           LabRelayDrop::kEnded}) {
    EXPECT_GT(relay.counters.dropped[static_cast<size_t>(why)], 0u) << lab_relay_drop_name(why);
  }
  EXPECT_GT(proofs, 1000u);
  EXPECT_EQ(relay.counters.proofs_sent, proofs);
  EXPECT_GT(relay.counters.pairs_made, 10u);
  for (LabRelayRefusal why : {LabRelayRefusal::kMalformed, LabRelayRefusal::kForged,
                              LabRelayRefusal::kEnded, LabRelayRefusal::kSideTaken,
                              LabRelayRefusal::kStranger, LabRelayRefusal::kExpired,
                              LabRelayRefusal::kBadCookie}) {
    EXPECT_GT(relay.counters.refused[static_cast<size_t>(why)], 0u) << lab_relay_refusal_name(why);
  }
  for (size_t i = 0; i < relay.counters.ended.size(); ++i) {
    EXPECT_GT(relay.counters.ended[i], 0u) << lab_relay_end_name(static_cast<LabRelayEnd>(i));
  }
}

// ---- The socket: one relay on 127.0.0.1 and two sides -----------------------

int client_socket(LabAddress& bound) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7F000001);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  bound = LabAddress{ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)};
  return fd;
}

void send_to(int fd, const LabAddress& to, const LabBytes& d) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(to.ip);
  a.sin_port = htons(to.port);
  sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// The next datagram, waiting 5 s at most; empty when none came.
LabBytes next_datagram(int fd, LabAddress& from) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 5000) <= 0) return {};
  LabBytes d(2048);
  sockaddr_in a{};
  socklen_t n = sizeof a;
  const ssize_t got = recvfrom(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), &n);
  d.resize(got > 0 ? static_cast<size_t>(got) : 0);
  from = LabAddress{ntohl(a.sin_addr.s_addr), ntohs(a.sin_port)};
  return d;
}

// Each side binds, is asked for proof, and binds again with the cookie:
// the device, then the requester, each on a socket of its own.
void pair_on_loopback(LabRelayServer& server, int device, const LabAddress& device_address,
                      int requester, const LabAddress& requester_address) {
  const LabAddress relay{0x7F000001, server.bound.port};
  const uint32_t expiry = now_seconds() + 600;
  auto bind_over = [&](int fd, const LabAddress& address, uint8_t side) {
    const LabRelayCredentialBytes c = credential(kPair, side, kSpi, expiry);
    send_to(fd, relay, bind_datagram(c));
    LabAddress sender;
    const LabBytes proof = next_datagram(fd, sender);
    EXPECT_EQ(sender, relay);  // bound to any address, it answers from the one reached
    std::lock_guard<std::mutex> lock(server.mutex);
    EXPECT_EQ(proof, prove_expected(kSpi, cookie_of(server.relay, kPair, side, address)));
    if (proof.size() == kLabRelayProveSize) {
      send_to(fd, relay, bind_datagram(c, std::span(proof).subspan(26, 16)));
    }
  };
  LabAddress from;
  bind_over(device, device_address, kRelaySideDevice);
  EXPECT_EQ(next_datagram(device, from), bound_expected(kSpi, kRelayWaiting));
  EXPECT_EQ(from, relay);
  bind_over(requester, requester_address, kRelaySideRequester);
  EXPECT_EQ(next_datagram(requester, from), bound_expected(kSpi, kRelayPaired));
  EXPECT_EQ(next_datagram(device, from), bound_expected(kSpi, kRelayPaired));
}

TEST(LabRelayServer, ForwardsBetweenTwoSidesOnLoopback) {
  LogCapture log;
  static LabRelayServer server;
  LabRelayConfig config;
  config.key = kKey;
  std::string error;
  ASSERT_TRUE(lab_relay_server_open(server, 0, 0, config, error)) << error;
  lab_relay_server_start_thread(server);
  const LabAddress relay{0x7F000001, server.bound.port};
  LabAddress device_address, requester_address, from;
  const int device = client_socket(device_address);
  const int requester = client_socket(requester_address);
  pair_on_loopback(server, device, device_address, requester, requester_address);

  // A burst each way, as one batch or several: every datagram arrives as
  // it was sent, in order on loopback, from the relay's address.
  for (int i = 0; i < 100; ++i) send_to(device, relay, session_datagram(kSpi, 200 + i, 1));
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(next_datagram(requester, from), session_datagram(kSpi, 200 + i, 1)) << i;
    EXPECT_EQ(from, relay);
  }
  send_to(requester, relay, session_datagram(kSpi, kLabDatagramMax, 2));
  EXPECT_EQ(next_datagram(device, from), session_datagram(kSpi, kLabDatagramMax, 2));
  // Longer than the largest datagram: refused, never cut and sent on.
  send_to(requester, relay, session_datagram(kSpi, kLabDatagramMax + 1, 3));
  send_to(requester, relay, session_datagram(kSpi, 300, 4));
  EXPECT_EQ(next_datagram(device, from), session_datagram(kSpi, 300, 4));

  const std::string metrics = lab_relay_server_metrics(server);
  EXPECT_NE(metrics.find("tavrin_relay_datagrams_total 102\n"), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("tavrin_relay_refused_total{reason=\"malformed\"} 1\n"), std::string::npos);
  EXPECT_EQ(lab_relay_server_pair_view(server, kPair).state, LabRelayPairState::kPaired);
  EXPECT_EQ(lab_relay_server_load(server), 1u);
  lab_relay_server_close(server);
  EXPECT_TRUE(server.relay.config.key.empty());
  EXPECT_EQ(server.relay.cookie_secret, (std::array<uint8_t, kLabRelayCookieSecretSize>{}));
  close(device);
  close(requester);
}

// A burst past the pair's cap through the socket: a third of it goes at
// once, the thread's steps release the rest at the rate (waiting a
// millisecond at most while anything is queued), and every datagram arrives
// as it was sent, in order, none dropped.
TEST(LabRelayServer, ShapesABurstPastThePairCapOnLoopback) {
  LogCapture log;
  static LabRelayServer server;
  LabRelayConfig config;
  config.key = kKey;
  config.pair_rate = 20000;  // 20 of the burst at once, the other 40 in two seconds
  std::string error;
  ASSERT_TRUE(lab_relay_server_open(server, 0, 0, config, error)) << error;
  lab_relay_server_start_thread(server);
  const LabAddress relay{0x7F000001, server.bound.port};
  LabAddress device_address, requester_address, from;
  const int device = client_socket(device_address);
  const int requester = client_socket(requester_address);
  pair_on_loopback(server, device, device_address, requester, requester_address);
  constexpr uint32_t kBurst = 60;
  for (uint32_t i = 0; i < kBurst; ++i) send_to(device, relay, numbered(kSpi, 1000, i));
  for (uint32_t i = 0; i < kBurst; ++i) {
    ASSERT_EQ(next_datagram(requester, from), numbered(kSpi, 1000, i)) << i;
    EXPECT_EQ(from, relay);
  }
  {
    std::lock_guard<std::mutex> lock(server.mutex);
    EXPECT_EQ(server.relay.counters.datagrams, kBurst);
    EXPECT_GT(server.relay.counters.delayed, 0u);
    EXPECT_EQ(lab_relay_queued_bytes(server.relay), 0u);
    for (LabRelayDrop why : {LabRelayDrop::kPairCap, LabRelayDrop::kTotalCap}) {
      EXPECT_EQ(server.relay.counters.dropped[static_cast<size_t>(why)], 0u);
    }
    EXPECT_EQ(server.relay.counters.send_failed, 0u);
  }
  lab_relay_server_close(server);
  close(device);
  close(requester);
}

}  // namespace
