// The lab following a peer whose address changed under it, driven by peers
// written in the test (lab_test_device.h) on a fake clock: a cheap
// keep-alive from an address nobody holds draws heartbeat requests for the
// peers it may have come from (and none where it cannot be theirs, or past
// the bounds), the answer under the peer's key moves it there (a replay
// does not), and the grants of its live pairs go again: a lost grant to the
// moved side, an up pair's to the other side with the new addresses; none
// for a pair that ended, outlived its grant or was never brokered here. The
// token kept for that never reaches the store, the log or the listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "lab/lab_test_device.h"
#include "lab/lab_test_store.h"
#include "udp/lab_broker.h"
#include "udp/lab_service.h"

namespace {

using labtest::Bytes;
using labtest::Message;

constexpr uint32_t kLabIp = 0x7F000064u;                 // 127.0.0.100, where the lab was reached
constexpr LabAddress kDeviceAt{0x7F000001u, 40001};      // 127.0.0.1:40001
constexpr LabAddress kDeviceMovedAt{0x7F000002u, 41234};  // 127.0.0.2:41234
constexpr LabAddress kStrangerAt{0x7F000005u, 40005};    // 127.0.0.5:40005
constexpr LabAddress kClientAt{0x7F000003u, 40003};      // 127.0.0.3:40003
const Bytes kDeviceUid = {0x00, 0x00, 0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
const Bytes kClientUid = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x77};  // bit 0: an account
const Bytes kDeviceSecret(20, 0x42);
const Bytes kDeviceLocal = {192, 168, 1, 20, 0x17, 0x47};     // 192.168.1.20:5959
const Bytes kDeviceNewLocal = {192, 168, 7, 33, 0x17, 0x47};  // 192.168.7.33:5959
const char kDeviceText[] = "00:00:00:1b:2c:3d:4e:5f";
const char kClientText[] = "01:00:00:00:00:00:00:77";
const std::string kAccountName = "owner";

using labtest::Items;
using labtest::items_of;

LabUid uid_of(const Bytes& bytes) {
  LabUid uid{};
  std::copy(bytes.begin(), bytes.end(), uid.begin());
  return uid;
}

Bytes address_bytes(const LabAddress& a) {
  return {static_cast<uint8_t>(a.ip >> 24), static_cast<uint8_t>(a.ip >> 16),
          static_cast<uint8_t>(a.ip >> 8),  static_cast<uint8_t>(a.ip),
          static_cast<uint8_t>(a.port >> 8), static_cast<uint8_t>(a.port)};
}

Bytes item_or_empty(const Bytes& datagram, uint8_t tag) {
  Bytes value;
  return labtest::find_item(datagram, tag, value) ? value : Bytes{};
}

// Whether needle's bytes occur anywhere in haystack.
bool contains(std::span<const uint8_t> haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

struct Peer {
  Bytes uid;
  Bytes block;
  LabAddress at;
  uint32_t sequence = 0;
  uint32_t transaction = 1;  // the identify's
  Bytes seal(const Message& message) { return message.enciphered(block, ++sequence); }
  Bytes heartbeat(const Bytes& local = {}) {
    Message message(5);
    ++transaction;
    message.item(18, {static_cast<uint8_t>(transaction >> 24), static_cast<uint8_t>(transaction >> 16),
                      static_cast<uint8_t>(transaction >> 8), static_cast<uint8_t>(transaction)});
    message.item(1, uid);
    if (!local.empty()) message.item(8, local);
    return seal(message);
  }
  // What the device answers a heartbeat request with: status 5, detail 0.
  Bytes answer_request() { return seal(Message(4).item(9, {0, 5, 0, 0})); }
};

// A store that keeps every pair record it is handed.
class PairingStore : public LabTestStore {
 public:
  bool put_pairing(const LabPairing& pairing) override {
    put.push_back(pairing);
    return true;
  }
  std::vector<LabPairing> put;
};

class LabFollowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_fake_start(1700000000ull * 1000000ull);
    LabDevice device;
    device.uid = uid_of(kDeviceUid);
    device.has_secret = true;
    std::copy(kDeviceSecret.begin(), kDeviceSecret.end(), device.secret.begin());
    service_.registry.devices.push_back(device);
    LabAccount account;
    account.name = kAccountName;
    account.salt.fill(0x5A);
    Bytes ready = labtest::sha1(labtest::concat(Bytes(16, 0x5A), labtest::utf16le("pw")));
    std::copy(ready.begin(), ready.end(), account.ready_hash.begin());
    service_.registry.accounts.push_back(account);
    LabPermission permission;
    permission.account = true;
    permission.account_name = kAccountName;
    permission.device = uid_of(kDeviceUid);
    service_.registry.permissions.insert(permission);
  }

  void TearDown() override { clock_fake_stop(); }

  static void advance_ms(uint64_t ms) { clock_fake_advance(ms * 1000); }

  std::vector<LabOutgoing> feed(const Bytes& datagram, const LabAddress& from,
                                LabSocket node = LabSocket::first) {
    std::vector<LabOutgoing> out;
    lab_service_receive(service_, node, from, kLabIp, datagram, out);
    return out;
  }

  // A whole login; local is the ITEM_LOCAL_ADDRESS value (none when empty).
  Peer login(const Bytes& uid, const LabAddress& at, const Bytes& local, const Bytes& secret,
             const std::string& account = "") {
    Message request(1);
    request.item(1, uid);
    if (!account.empty()) request.item(32, Bytes(account.begin(), account.end()));
    std::vector<LabOutgoing> out = feed(request.plain(), at);
    EXPECT_EQ(out.size(), 1u);
    if (out.empty()) return {};
    Bytes challenge = item_or_empty(out[0].bytes, 2);
    Bytes hash = account.empty() ? secret
                                 : labtest::sha1(labtest::concat(item_or_empty(out[0].bytes, 33),
                                                                 labtest::utf16le("pw")));
    Peer peer{uid, labtest::sha1(labtest::concat(hash, challenge)), at};
    Message identify(3);
    identify.item(18, {0, 0, 0, 1}).item(3, peer.block);
    if (!local.empty()) identify.item(8, local);
    identify.item(6, {0, 9}).item(13, Bytes(12, 0)).item(14, {0, 2}).item(15, {0, 3});
    if (account.empty()) {
      identify.item(16, {127, 0, 0, 1, 0, 80});
    } else {
      identify.item(112, {1, 0});
    }
    out = feed(peer.seal(identify), at);
    EXPECT_FALSE(out.empty());
    if (!out.empty()) {
      EXPECT_EQ(item_or_empty(labtest::decipher(out[0].bytes, peer.block), 9), (Bytes{0, 3, 0, 0}));
    }
    return peer;
  }

  Peer login_device() { return login(kDeviceUid, kDeviceAt, kDeviceLocal, kDeviceSecret); }
  Peer login_client() { return login(kClientUid, kClientAt, {}, {}, kAccountName); }

  // A logged-in device whose full heartbeat was just answered: its first
  // cheap keep-alive is due in 3.6 s.
  Peer answered_device() {
    Peer device = login_device();
    EXPECT_EQ(feed(device.heartbeat(), kDeviceAt).size(), 1u);
    return device;
  }

  const LabSession& device_record() { return *lab_service_peer(service_, uid_of(kDeviceUid)); }

  LabService service_;
};

// The heartbeat requests that out holds for peer, checked to be what the
// lab sends: MSG_KEEPALIVE under the peer's key with no items, to `to`,
// from the node and address the keep-alive reached.
size_t requests_for(const std::vector<LabOutgoing>& out, const Peer& peer, const LabAddress& to) {
  size_t found = 0;
  for (const LabOutgoing& message : out) {
    if (!std::equal(peer.block.begin() + 16, peer.block.end(), message.bytes.begin())) continue;
    EXPECT_EQ(message.to, to);
    EXPECT_EQ(message.socket, LabSocket::first);
    EXPECT_EQ(message.from_ip, kLabIp);
    const Bytes plain = labtest::decipher(message.bytes, peer.block);
    EXPECT_EQ(labtest::type_of(plain), MSG_KEEPALIVE);
    EXPECT_TRUE(items_of(plain).empty());
    found += 1;
  }
  return found;
}

TEST_F(LabFollowTest, AKeepaliveFromAnUnknownAddressAsksOnlyThePeersItMayBeFrom) {
  struct Case {
    const char* name;
    uint32_t after_ms;          // from the answered heartbeat to the keep-alive
    bool heard_before = false;  // a proven datagram from the device 1 s before it
    bool from_known = false;    // the keep-alive comes from the device's own address
    bool allowance_spent = false;  // the sender spent its allowance on probes
    bool lab_rate_spent = false;   // the lab-wide rate of requests is spent
    size_t requests;
  };
  const Case cases[] = {
      {"due now", 3600, false, false, false, false, 1},
      {"due in 0.5 s", 3100, false, false, false, false, 1},
      {"1.9 s overdue", 5500, false, false, false, false, 1},
      {"due now, but heard from 1 s before", 3600, true, false, false, false, 0},
      {"due in 1.6 s, but heard from 2 s before", 2000, false, false, false, false, 0},
      {"2.4 s overdue", 6000, false, false, false, false, 0},
      {"far overdue: probably gone", 9000, false, false, false, false, 0},
      {"from the peer's own address", 3600, false, true, false, false, 0},
      {"the sender's allowance is spent", 3600, false, false, true, false, 0},
      {"the lab-wide rate is spent", 3600, false, false, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_ = LabService{};
    SetUp();
    Peer device = answered_device();
    if (c.heard_before) {
      advance_ms(c.after_ms - 1000);
      feed(device.seal(Message(4).item(9, {0, 9, 0, 0})), kDeviceAt);
      advance_ms(1000);
    } else {
      advance_ms(c.after_ms);
    }
    if (c.allowance_spent) {
      const Bytes probe = Message(81).plain();
      while (!feed(probe, kDeviceMovedAt).empty()) {
      }
    }
    if (c.lab_rate_spent) {
      while (service_.heartbeat_requests.take(kLabHeartbeatRequests, now_seconds())) {
      }
    }
    const LabCounters before = service_.counters;
    LogCapture cap;
    std::vector<LabOutgoing> out = feed({0x02}, c.from_known ? kDeviceAt : kDeviceMovedAt);
    EXPECT_EQ(out.size(), c.requests);
    EXPECT_EQ(requests_for(out, device, kDeviceMovedAt), c.requests);
    EXPECT_EQ(service_.counters.heartbeat_requests - before.heartbeat_requests, c.requests);
    EXPECT_EQ(service_.counters.heartbeat_requests_limited - before.heartbeat_requests_limited,
              c.lab_rate_spent ? 1u : 0u);
    EXPECT_EQ(service_.counters.unproven_unanswered - before.unproven_unanswered,
              c.allowance_spent ? 1u : 0u);
    if (c.requests == 1) {
      EXPECT_EQ(cap.out, std::string("lab heartbeat request ") + kDeviceText + " to 127.0.0.2:41234\n");
    } else if (c.from_known) {
      EXPECT_EQ(cap.out, "lab keepalive from 127.0.0.1:40001\n");
    } else {
      EXPECT_EQ(cap.out, "");
    }
    // An unproven keep-alive moves nobody.
    EXPECT_EQ(device_record().address, kDeviceAt);
  }
}

TEST_F(LabFollowTest, APeerIsAskedAtMostOnceInTenSeconds) {
  Peer device = answered_device();
  advance_ms(3000);
  EXPECT_EQ(requests_for(feed({0x02}, kDeviceMovedAt), device, kDeviceMovedAt), 1u);
  advance_ms(1000);  // still within 2 s of due
  EXPECT_TRUE(feed({0x02}, kStrangerAt).empty());
  EXPECT_TRUE(feed({0x02}, kDeviceMovedAt).empty());
}

TEST_F(LabFollowTest, TheCadenceFollowsTheKeepalivesFromThePeersOwnAddress) {
  Peer device = answered_device();
  // Eight of the nine cheap keep-alives from its own address, each one
  // 14.1 s after the one before; the ninth is due 14.1 s after the eighth.
  advance_ms(kLabKeepaliveFirstMillis);
  for (int i = 0; i < 8; ++i) {
    feed({0x02}, kDeviceAt);
    if (i < 7) advance_ms(kLabKeepaliveEveryMillis);
  }
  advance_ms(kLabKeepaliveEveryMillis);
  EXPECT_EQ(requests_for(feed({0x02}, kDeviceMovedAt), device, kDeviceMovedAt), 1u);

  // After the ninth comes a full heartbeat, not a cheap keep-alive: a
  // keep-alive from elsewhere then is not this peer's.
  service_ = LabService{};
  SetUp();
  device = answered_device();
  advance_ms(kLabKeepaliveFirstMillis);
  for (int i = 0; i < 9; ++i) {
    feed({0x02}, kDeviceAt);
    advance_ms(i < 8 ? kLabKeepaliveEveryMillis : kLabHeartbeatAfterMillis);
  }
  EXPECT_TRUE(feed({0x02}, kDeviceMovedAt).empty());

  // After a login the device sends one cheap keep-alive, 3.6 s later.
  service_ = LabService{};
  SetUp();
  device = login_device();
  advance_ms(kLabKeepaliveFirstMillis);
  EXPECT_EQ(requests_for(feed({0x02}, kDeviceMovedAt), device, kDeviceMovedAt), 1u);
}

TEST_F(LabFollowTest, AtMostFourPeersAreAskedClosestToDueFirst) {
  // Six devices whose heartbeats were answered between 5.5 s and 3 s
  // before the keep-alive, in this order; n is the device's number and
  // off the distance of its due time from the keep-alive's.
  struct Answered {
    uint8_t n;
    uint32_t before_ms;  // before the keep-alive
  };
  const Answered order[] = {{5, 5500}, {0, 5000}, {4, 4500}, {1, 4000}, {3, 3300}, {2, 3000}};
  // Due at before - 3.6 s: 1.9, 1.4, 0.9, 0.4 s ago, 0.3 and 0.6 s ahead.
  const uint8_t closest[] = {3, 1, 2, 4};
  std::vector<Peer> devices(6);
  uint32_t elapsed = 0;  // since the first answer
  for (const Answered& a : order) {
    advance_ms(5500 - a.before_ms - elapsed);
    elapsed = 5500 - a.before_ms;
    Bytes uid = {0, 0, 0, 0, 0, 0, 0x10, a.n};
    Bytes secret(20, static_cast<uint8_t>(0x60 + a.n));
    LabDevice device;
    device.uid = uid_of(uid);
    device.has_secret = true;
    std::copy(secret.begin(), secret.end(), device.secret.begin());
    service_.registry.devices.push_back(device);
    const LabAddress at{0x7F000010u + a.n, static_cast<uint16_t>(42000 + a.n)};
    devices[a.n] = login(uid, at, {}, secret);
    EXPECT_EQ(feed(devices[a.n].heartbeat(), at).size(), 1u);
  }
  advance_ms(5500 - elapsed);
  std::vector<LabOutgoing> out = feed({0x02}, kDeviceMovedAt);
  ASSERT_EQ(out.size(), 4u);
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(requests_for({out[i]}, devices[closest[i]], kDeviceMovedAt), 1u) << "request " << i;
  }
}

TEST_F(LabFollowTest, TheAnswerUnderThePeersKeyMovesItAndAReplayDoesNot) {
  Peer device = answered_device();
  const Bytes old_heartbeat = device.heartbeat();  // sent at the old address, seen by someone
  EXPECT_EQ(feed(old_heartbeat, kDeviceAt).size(), 1u);
  advance_ms(kLabKeepaliveFirstMillis);
  ASSERT_EQ(requests_for(feed({0x02}, kDeviceMovedAt), device, kDeviceMovedAt), 1u);

  LogCapture cap;
  EXPECT_TRUE(feed(device.answer_request(), kDeviceMovedAt).empty());
  EXPECT_EQ(device_record().address, kDeviceMovedAt);
  EXPECT_EQ(cap.out, std::string("lab moved ") + kDeviceText +
                         " from 127.0.0.1:40001 to 127.0.0.2:41234\n" + "lab status " +
                         kDeviceText + " code 5 detail 0\n");
  // Its next cheap keep-alive comes from a known address now.
  advance_ms(kLabKeepaliveEveryMillis);
  EXPECT_TRUE(feed({0x02}, kDeviceMovedAt).empty());
  EXPECT_EQ(device_record().keepalives_left, kLabKeepalivesPerAnswer - 1);

  // An older datagram of the device's, replayed from elsewhere, moves it
  // nowhere.
  const uint64_t stale = service_.counters.stale_dropped;
  EXPECT_TRUE(feed(old_heartbeat, kStrangerAt).empty());
  EXPECT_EQ(device_record().address, kDeviceMovedAt);
  EXPECT_EQ(service_.counters.stale_dropped, stale + 1);
}

// Re-sends: a device and an account client with a live grant, a relay
// offered with it (so the offers must be kept too).
class LabGrantFollowTest : public LabFollowTest {
 protected:
  void SetUp() override {
    LabFollowTest::SetUp();
    service_.config.store = &store_;
    service_.config.relays = {LabRelayTarget{LabAddress{0x7F000009u, 3478}, false}};
    service_.config.relay_key = "0123456789abcdef0123456789abcdef";
    service_.config.max_life = 300;
  }

  // Logs both in and has the client ask for the device; returns the two
  // grants as deciphered (the device's first).
  std::pair<Bytes, Bytes> granted() {
    device_ = login_device();
    client_ = login_client();
    Message request(7);
    request.item(1, kClientUid).item(10, kDeviceUid).item(15, {0, 3}).item(71, {0x9C, 0x44});
    request.item(112, {1, 0});
    std::vector<LabOutgoing> out = feed(client_.seal(request), kClientAt);
    EXPECT_EQ(out.size(), 2u);
    if (out.size() != 2) return {};
    return {labtest::decipher(out[0].bytes, device_.block),
            labtest::decipher(out[1].bytes, client_.block)};
  }

  PairingStore store_;
  Peer device_;
  Peer client_;
};

TEST_F(LabGrantFollowTest, AMovedSideOfALivePairHearsOrIsHeardOfAgain) {
  enum class Pair { granted, up_by_device, up_by_client, down, outlived, from_store };
  enum class Move { heartbeat, request_answer, login, local_address };
  struct Case {
    const char* name;
    Pair pair;
    Move move;
    bool resent;
  };
  const Case cases[] = {
      {"granted, moved by a heartbeat: the lost grant again", Pair::granted, Move::heartbeat, true},
      {"granted, moved by a request's answer", Pair::granted, Move::request_answer, true},
      {"granted, logged in from elsewhere", Pair::granted, Move::login, true},
      {"up at the device, moved by a heartbeat: the client hears", Pair::up_by_device,
       Move::heartbeat, true},
      {"up at the client, logged in again with a new lease", Pair::up_by_client, Move::login, true},
      {"up, a new local address in a heartbeat", Pair::up_by_device, Move::local_address, true},
      {"down", Pair::down, Move::heartbeat, false},
      {"never up within the live time", Pair::outlived, Move::heartbeat, false},
      {"a pair record not brokered here", Pair::from_store, Move::heartbeat, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_ = LabService{};
    SetUp();
    auto [to_device, to_client] = granted();
    ASSERT_FALSE(to_device.empty());
    if (c.pair == Pair::up_by_device || c.pair == Pair::down) {
      feed(device_.seal(Message(33).item(10, kClientUid)), kDeviceAt);
    }
    if (c.pair == Pair::up_by_client) feed(client_.seal(Message(33).item(10, kDeviceUid)), kClientAt);
    if (c.pair == Pair::down) feed(client_.seal(Message(34).item(10, kDeviceUid)), kClientAt);
    if (c.pair == Pair::outlived) {
      advance_ms((kLabGrantLiveSeconds + 1) * 1000ull);
      feed(client_.heartbeat(), kClientAt);  // the lab lives on meanwhile
    }
    if (c.pair == Pair::from_store) {
      // As another node's records come in: the pair without what it takes.
      LabPairing record = service_.pairings.back();
      service_.pairings.clear();
      service_.grant_keeps.clear();
      service_.pairings.push_back(record);
    }
    advance_ms(2000);

    LogCapture cap;
    LabAddress moved_to = kDeviceMovedAt;
    Bytes local = kDeviceLocal;
    std::vector<LabOutgoing> out;
    switch (c.move) {
      case Move::heartbeat:
        out = feed(device_.heartbeat(), kDeviceMovedAt);
        break;
      case Move::request_answer:
        out = feed(device_.answer_request(), kDeviceMovedAt);
        break;
      case Move::login:
        device_ = login(kDeviceUid, kDeviceMovedAt, kDeviceNewLocal, kDeviceSecret);
        local = kDeviceNewLocal;
        out.clear();
        break;
      case Move::local_address:
        out = feed(device_.heartbeat(kDeviceNewLocal), kDeviceAt);
        moved_to = kDeviceAt;
        local = kDeviceNewLocal;
        break;
    }
    ASSERT_EQ(device_record().address, moved_to);
    const bool to_moved = c.pair == Pair::granted;
    const Peer& receiver = to_moved ? device_ : client_;
    std::vector<Bytes> grants;
    for (const LabOutgoing& message : out) {
      if (!std::equal(receiver.block.begin() + 16, receiver.block.end(), message.bytes.begin())) {
        continue;
      }
      const Bytes plain = labtest::decipher(message.bytes, receiver.block);
      if (labtest::type_of(plain) != MSG_SESSION_GRANT) continue;
      EXPECT_EQ(message.to, to_moved ? moved_to : kClientAt);
      grants.push_back(plain);
    }
    const std::string again = std::string("lab grant ") + kDeviceText + " to " + kClientText + " again\n";
    EXPECT_EQ(cap.out.find(again) != std::string::npos, c.resent) << cap.out;
    EXPECT_EQ(service_.counters.grants_resent, c.resent ? 1u : 0u);
    if (c.move == Move::login) continue;  // login() took its outbox; see the next test
    ASSERT_EQ(grants.size(), c.resent ? 1u : 0u);
    if (!c.resent) continue;
    // The same grant, token, cipher, predicted port, account, life and
    // relay offer: only the moved side's addresses are its new ones.
    Items expected = items_of(to_moved ? to_device : to_client);
    if (!to_moved) {
      for (auto& [tag, value] : expected) {
        if (tag == 8) value = local;
        if (tag == 7) value = address_bytes(moved_to);
      }
    }
    EXPECT_EQ(items_of(grants[0]), expected);
  }
}

TEST_F(LabGrantFollowTest, ALoginFromElsewhereSendsTheOtherSideTheNewAddresses) {
  auto [to_device, to_client] = granted();
  feed(client_.seal(Message(33).item(10, kDeviceUid)), kClientAt);
  advance_ms(2000);
  // The login again, by hand, to see its outbox.
  Message request(1);
  request.item(1, kDeviceUid);
  std::vector<LabOutgoing> out = feed(request.plain(), kDeviceMovedAt);
  ASSERT_EQ(out.size(), 1u);
  Peer device{kDeviceUid,
              labtest::sha1(labtest::concat(kDeviceSecret, item_or_empty(out[0].bytes, 2))),
              kDeviceMovedAt};
  Message identify(3);
  identify.item(18, {0, 0, 0, 1}).item(3, device.block).item(8, kDeviceNewLocal);
  identify.item(6, {0, 9}).item(13, Bytes(12, 0)).item(14, {0, 2}).item(15, {0, 3});
  identify.item(16, {127, 0, 0, 1, 0, 80});
  out = feed(device.seal(identify), kDeviceMovedAt);
  ASSERT_EQ(out.size(), 2u);  // the acceptance, then the client's grant
  EXPECT_EQ(out[1].to, kClientAt);
  const Bytes grant = labtest::decipher(out[1].bytes, client_.block);
  Items expected = items_of(to_client);
  for (auto& [tag, value] : expected) {
    if (tag == 8) value = kDeviceNewLocal;
    if (tag == 7) value = address_bytes(kDeviceMovedAt);
  }
  EXPECT_EQ(items_of(grant), expected);
}

TEST_F(LabGrantFollowTest, AtMostOneResendAPairASecond) {
  granted();
  feed(device_.seal(Message(33).item(10, kClientUid)), kDeviceAt);
  const LabAddress moves[] = {kDeviceMovedAt, kStrangerAt, kDeviceAt};
  const uint64_t waits[] = {0, 400, 700};  // ms before each move
  const size_t resent[] = {1, 0, 1};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    advance_ms(waits[i]);
    std::vector<LabOutgoing> out = feed(device_.heartbeat(), moves[i]);
    EXPECT_EQ(out.size(), 1 + resent[i]);  // the heartbeat's answer, and the grant
  }
}

TEST_F(LabGrantFollowTest, TheTokenIsKeptOnlyWhileThePairIsLiveAndNeverStored) {
  auto [to_device, to_client] = granted();
  const Bytes token = item_or_empty(to_device, 12);
  ASSERT_EQ(token.size(), kLabTokenSize);
  ASSERT_EQ(service_.grant_keeps.size(), 1u);
  const LabGrantKeep& keep = service_.grant_keeps.begin()->second;
  EXPECT_EQ(Bytes(keep.token.begin(), keep.token.end()), token);

  // What went to the store, what the listing shows: never the token.
  feed(device_.seal(Message(33).item(10, kClientUid)), kDeviceAt);
  ASSERT_FALSE(store_.put.empty());
  const Bytes head(token.begin(), token.begin() + 8);
  for (const LabPairing& stored : store_.put) {
    std::vector<uint8_t> raw(sizeof stored);
    std::memcpy(raw.data(), static_cast<const void*>(&stored), sizeof stored);
    EXPECT_FALSE(contains(raw, head));
    EXPECT_FALSE(contains(Bytes(stored.requester_name.begin(), stored.requester_name.end()), head));
  }
  std::string hex = lab_hex(std::span<const uint8_t>(token.data(), 8));
  std::string lower = hex;
  for (char& ch : lower) ch = static_cast<char>(tolower(ch));
  const std::string json = lab_broker_sessions_json(service_);
  EXPECT_EQ(json.find(hex), std::string::npos);
  EXPECT_EQ(json.find(lower), std::string::npos);

  // Wiped when the pair ends ...
  feed(client_.seal(Message(34).item(10, kDeviceUid)), kClientAt);
  EXPECT_TRUE(service_.grant_keeps.empty());

  // ... when a grant never came up within its live time ...
  granted();
  ASSERT_EQ(service_.grant_keeps.size(), 1u);
  advance_ms(kLabGrantLiveSeconds * 1000ull);
  feed(client_.heartbeat(), kClientAt);
  EXPECT_EQ(service_.grant_keeps.size(), 1u);
  advance_ms(1000);
  feed(client_.heartbeat(), kClientAt);
  EXPECT_TRUE(service_.grant_keeps.empty());

  // ... when both sides are gone, and when a new grant replaces the record.
  granted();
  feed(device_.seal(Message(33).item(10, kClientUid)), kDeviceAt);
  const uint32_t first = service_.pairings.back().id;
  granted();
  EXPECT_EQ(service_.grant_keeps.count(first), 0u);
  EXPECT_EQ(service_.grant_keeps.size(), 1u);
  feed(device_.seal(Message(33).item(10, kClientUid)), kDeviceAt);
  feed(device_.seal(Message(11)), kDeviceAt);
  feed(client_.seal(Message(11)), kClientAt);
  advance_ms(1000);
  feed({0x02}, kStrangerAt);
  EXPECT_TRUE(service_.grant_keeps.empty());
}

}  // namespace
