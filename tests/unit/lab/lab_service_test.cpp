// The lab's service logic, driven datagram by datagram by a device written
// in the test (lab_test_device.h): the login answer of each node (the NAT
// check's redirect, the challenge, the redirect to another lab), logins
// accepted and refused, enrollment, heartbeats, goodbye, admin senders and
// the node they leave from, probes and malformed input; and what strangers
// cannot do: push out a login under way with a flood, get more answers than
// their address's allowance, re-point a peer with a replayed datagram, or
// make records past the limits; idle peers are forgotten. Peer records
// follow logins, moves and goodbyes into the store, a stored peer is
// answered by another service with no new login, and other writers'
// changes are taken in.
#include "udp/lab_service.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/log.h"
#include "lab/lab_test_device.h"
#include "lab/lab_test_store.h"

namespace {

using labtest::Bytes;
using labtest::Message;

constexpr LabAddress kDevice{0x7F000001u, 40001};     // 127.0.0.1:40001
constexpr LabAddress kMovedDevice{0x7F000002u, 40777};  // 127.0.0.2:40777
constexpr uint32_t kLabIp = 0xC6120001u;                // 198.18.0.1, where the lab was reached
constexpr uint16_t kSecondPort = 5960;
const Bytes kUid = {0x00, 0x00, 0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
const char kUidText[] = "00:00:00:1b:2c:3d:4e:5f";
const Bytes kAccountUid = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x77};  // bit 0: account
const char kAccountUidText[] = "01:00:00:00:00:00:00:77";

LabUid uid_of(const Bytes& bytes) {
  LabUid uid;
  std::copy(bytes.begin(), bytes.end(), uid.begin());
  return uid;
}

Bytes bytes_of(std::span<const uint8_t> span) { return Bytes(span.begin(), span.end()); }

Bytes item_or_empty(const Bytes& datagram, uint8_t tag) {
  Bytes value;
  return labtest::find_item(datagram, tag, value) ? value : Bytes{};
}

bool is_plain(const Bytes& datagram) {
  return datagram.size() >= 8 && std::all_of(datagram.begin(), datagram.begin() + 8,
                                             [](uint8_t b) { return b == 0; });
}

class LabServiceTest : public ::testing::Test {
 protected:
  std::vector<LabOutgoing> feed(const Bytes& datagram, LabAddress from = kDevice,
                                LabSocket socket = LabSocket::first, uint32_t to_ip = kLabIp) {
    std::vector<LabOutgoing> out;
    lab_service_receive(service_, socket, from, to_ip, datagram, out);
    for (const LabOutgoing& message : out) {
      EXPECT_EQ(message.to, from);          // only answers the sender,
      EXPECT_EQ(message.socket, socket);    // from the node
      EXPECT_EQ(message.from_ip, to_ip);    // and the address it reached
    }
    return out;
  }

  void add_device(const Bytes& uid, const Bytes& secret) {
    LabDevice device;
    device.uid = uid_of(uid);
    if (!secret.empty()) {
      device.has_secret = true;
      std::copy(secret.begin(), secret.end(), device.secret.begin());
    }
    service_.registry.devices.push_back(device);
  }

  void add_account(const std::string& name, const std::string& password) {
    LabAccount account;
    account.name = name;
    for (size_t i = 0; i < account.salt.size(); ++i) account.salt[i] = static_cast<uint8_t>(0xA0 + i);
    Bytes salt(account.salt.begin(), account.salt.end());
    Bytes ready = labtest::sha1(labtest::concat(salt, labtest::utf16le(password)));
    std::copy(ready.begin(), ready.end(), account.ready_hash.begin());
    service_.registry.accounts.push_back(account);
  }

  static Bytes auth_request(const Bytes& uid, const std::string& account = "",
                            bool redirected = false) {
    Message message(1);
    message.item(1, uid);
    if (!account.empty()) message.item(32, Bytes(account.begin(), account.end()));
    if (redirected) message.item(7, {198, 18, 0, 9, 0x47, 0x17});  // port least significant first
    return message.plain();
  }

  Bytes identify(const Bytes& block, const Bytes& proof, bool account = false) {
    Message message(3);
    message.item(18, {0, 0, 0, 1}).item(3, proof).item(8, {10, 0, 0, 2, 0x9C, 0x41});
    message.item(6, {0, 9}).item(13, Bytes(12, 0)).item(14, {0, 2}).item(15, {0, 3});
    if (account) {
      message.item(112, {1, 0});
    } else {
      message.item(16, {127, 0, 0, 1, 0, 80});
    }
    return message.enciphered(block, ++device_sequence_);
  }

  // Sends the login request and returns the challenge it got.
  Bytes challenge_for(const Bytes& uid, const std::string& account = "", LabAddress from = kDevice) {
    std::vector<LabOutgoing> out = feed(auth_request(uid, account), from);
    EXPECT_EQ(out.size(), 1u);
    if (out.empty()) return {};
    Bytes challenge = item_or_empty(out[0].bytes, 2);
    EXPECT_EQ(challenge.size(), 20u);
    return challenge;
  }

  // A whole login with the given hash; returns the answers to the identify.
  std::vector<LabOutgoing> login(const Bytes& uid, const Bytes& hash, const std::string& account = "",
                                 Bytes* block_out = nullptr, LabAddress from = kDevice) {
    Bytes challenge = challenge_for(uid, account, from);
    Bytes block = labtest::sha1(labtest::concat(hash, challenge));
    if (block_out != nullptr) *block_out = block;
    return feed(identify(block, block, !account.empty()), from);
  }

  static void expect_status(const Bytes& plain, uint16_t code, uint16_t detail_le) {
    EXPECT_EQ(labtest::type_of(plain), MSG_STATUS);
    EXPECT_EQ(item_or_empty(plain, 9),
              (Bytes{static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code),
                     static_cast<uint8_t>(detail_le), static_cast<uint8_t>(detail_le >> 8)}));
  }

  LabService service_;
  uint32_t device_sequence_ = 0;
};

TEST_F(LabServiceTest, UnconfiguredDeviceIsEnrolledAndStoresItsNewSecret) {
  LogCapture cap;
  std::vector<LabOutgoing> out = feed(auth_request(kUid));
  ASSERT_EQ(out.size(), 1u);
  const Bytes& challenge_message = out[0].bytes;
  EXPECT_TRUE(is_plain(challenge_message));
  EXPECT_EQ(labtest::type_of(challenge_message), MSG_AUTH_CHALLENGE);
  EXPECT_EQ(item_or_empty(challenge_message, 7), (Bytes{127, 0, 0, 1, 0x9C, 0x41}));
  Bytes challenge = item_or_empty(challenge_message, 2);
  ASSERT_EQ(challenge.size(), 20u);
  Bytes ignored;
  EXPECT_FALSE(labtest::find_item(challenge_message, 33, ignored));  // no salt for a device

  Bytes block = labtest::sha1(labtest::concat(labtest::uid_hash(kUid), challenge));
  out = feed(identify(block, block));
  ASSERT_EQ(out.size(), 2u);
  // The acceptance: code 3 detail 0 and the session limit, under the block.
  EXPECT_EQ(Bytes(out[0].bytes.begin(), out[0].bytes.begin() + 4), Bytes(block.begin() + 16, block.end()));
  EXPECT_EQ(out[0].bytes.size(), 24u);  // 22 bytes: 4 + xxtea length of 18 = 20
  Bytes accept = labtest::decipher(out[0].bytes, block);
  expect_status(accept, 3, 0);
  EXPECT_EQ(item_or_empty(accept, 114), (Bytes{0, 4}));
  // Then the new secret.
  Bytes command = labtest::decipher(out[1].bytes, block);
  EXPECT_EQ(labtest::type_of(command), MSG_COMMAND);
  Bytes secret = item_or_empty(command, 64);
  ASSERT_EQ(secret.size(), 20u);
  uint32_t accept_sequence = accept[4] | accept[5] << 8 | accept[6] << 16 | static_cast<uint32_t>(accept[7]) << 24;
  uint32_t command_sequence = command[4] | command[5] << 8 | command[6] << 16 | static_cast<uint32_t>(command[7]) << 24;
  EXPECT_GT(command_sequence, accept_sequence);

  ASSERT_EQ(service_.registry.devices.size(), 1u);  // added as unconfigured
  const LabDevice& device = service_.registry.devices[0];
  EXPECT_FALSE(device.has_secret);
  ASSERT_TRUE(device.has_pending);
  EXPECT_EQ(bytes_of(device.pending), secret);

  // The device takes it and says so with status 9, detail 0 (big-endian).
  out = feed(Message(4).item(9, {0, 9, 0, 0}).enciphered(block, ++device_sequence_));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(device.has_secret);
  EXPECT_FALSE(device.has_pending);
  EXPECT_EQ(bytes_of(device.secret), secret);
  EXPECT_EQ(cap.out, std::string("lab challenge ") + kUidText + " from 127.0.0.1:40001\n" +
                         "lab accepted " + kUidText + " from 127.0.0.1:40001\n" +
                         "lab enrolled " + kUidText + "\n" +
                         "lab status " + kUidText + " code 9 detail 0\n" +
                         "lab stored secret " + kUidText + "\n");

  // It logs in again with the new secret, and no longer with the UID hash.
  out = login(kUid, secret);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_FALSE(is_plain(out[0].bytes));
  Bytes uid_block;
  out = login(kUid, labtest::uid_hash(kUid), "", &uid_block);
  ASSERT_EQ(out.size(), 1u);
  expect_status(labtest::decipher(out[0].bytes, uid_block), 3, kLabRefusedLostSecret);
}

TEST_F(LabServiceTest, ALoginWithThePendingSecretStoresIt) {
  add_device(kUid, {});
  ASSERT_EQ(login(kUid, labtest::uid_hash(kUid)).size(), 2u);
  Bytes pending = bytes_of(service_.registry.devices[0].pending);
  // The acknowledgement was lost; the device logs in with the new secret.
  LogCapture cap;
  std::vector<LabOutgoing> out = login(kUid, pending);
  ASSERT_EQ(out.size(), 1u);  // accepted, no second enrollment
  EXPECT_TRUE(service_.registry.devices[0].has_secret);
  EXPECT_EQ(bytes_of(service_.registry.devices[0].secret), pending);
  EXPECT_NE(cap.out.find(std::string("lab stored secret ") + kUidText + "\n"), std::string::npos);
}

// Every refusal, with the detail the peer is told and the lab's line that
// names the cause: the wire says detail 1 for both an unknown account and a
// wrong hash, the line tells them apart. A refusal proven under some key
// goes under that key, else in the clear; nothing is accepted or made.
TEST_F(LabServiceTest, RefusedLoginsNameTheirCause) {
  const Bytes secret(20, 0x42);
  const Bytes maker_salt = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                            0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
  enum class Record : uint8_t { absent, without_secret, with_secret };
  struct Case {
    const char* name;
    LabEnrollPolicy policy;
    Record record;  // what the registry holds for kUid
    Bytes uid;
    std::string account;
    Bytes hash;  // what the peer logs in with
    uint16_t detail;
    bool enciphered;
    std::string line;  // the reason line after "lab refused <uid> detail <n>"
  };
  const Bytes uid_hash = labtest::uid_hash(kUid);
  const std::string u = kUidText;
  const Case cases[] = {
      {"device with a wrong secret", LabEnrollPolicy::any, Record::with_secret, kUid, "",
       Bytes(20, 0x43), 1, false, u + ": the key does not match its secret"},
      {"device that lost its secret", LabEnrollPolicy::any, Record::with_secret, kUid, "", uid_hash,
       3, true,
       u + ": it logged in without a secret, but one is enrolled for it: restore the device's "
           "password line, or re-enroll it (device-add --replace --unenroll)"},
      {"device that lost its secret, enrolling none", LabEnrollPolicy::none, Record::with_secret,
       kUid, "", uid_hash, 3, true,
       u + ": it logged in without a secret, but one is enrolled for it: restore the device's "
           "password line, or re-enroll it (device-add --replace --unenroll)"},
      {"unknown device with a key of its own", LabEnrollPolicy::any, Record::absent, kUid, "",
       Bytes(20, 0x43), 1, false,
       u + ": unknown device, and its key is not the one for enrollment"},
      {"device without a secret and a key of its own", LabEnrollPolicy::any, Record::without_secret,
       kUid, "", Bytes(20, 0x43), 1, false,
       u + ": no secret is enrolled for it, and its key is not the one for enrollment"},
      {"unknown device, enrolling known ones", LabEnrollPolicy::known, Record::absent, kUid, "",
       uid_hash, 2, true,
       u + ": unknown device, and the lab enrolls only known devices (--enroll known)"},
      {"unknown device with a key, enrolling known ones", LabEnrollPolicy::known, Record::absent,
       kUid, "", Bytes(20, 0x43), 2, false,
       u + ": unknown device, and the lab enrolls only known devices (--enroll known)"},
      {"unknown device, enrolling none", LabEnrollPolicy::none, Record::absent, kUid, "", uid_hash,
       2, true, u + ": unknown device, and the lab enrolls no devices (--enroll none)"},
      {"device without a secret, enrolling none", LabEnrollPolicy::none, Record::without_secret,
       kUid, "", uid_hash, 4, true,
       u + ": no secret is enrolled for it, and the lab enrolls no devices (--enroll none)"},
      {"account with a wrong password", LabEnrollPolicy::any, Record::absent, kAccountUid, "maker",
       labtest::sha1(labtest::concat(maker_salt, labtest::utf16le("wrong"))), 1, false,
       "account \"maker\": password hash does not match"},
      {"unknown account", LabEnrollPolicy::any, Record::absent, kAccountUid, "nobody", Bytes(20, 0),
       1, false, "account \"nobody\": no such account"},
      {"unknown account with a name to escape", LabEnrollPolicy::none, Record::absent, kAccountUid,
       "a\"b\\c\nd\xff", Bytes(20, 0), 1, false,
       "account \"a\\\"b\\\\c\\u000ad\\u00ff\": no such account"},
  };
  for (const Case& c : cases) {
    service_ = LabService{};
    service_.config.enroll = c.policy;
    if (c.record != Record::absent) add_device(kUid, c.record == Record::with_secret ? secret : Bytes{});
    add_account("maker", "right");
    const size_t records = service_.registry.devices.size();
    LogCapture cap;
    Bytes block;
    std::vector<LabOutgoing> out = login(c.uid, c.hash, c.account, &block);
    ASSERT_EQ(out.size(), 1u) << c.name;
    EXPECT_EQ(is_plain(out[0].bytes), !c.enciphered) << c.name;
    expect_status(c.enciphered ? labtest::decipher(out[0].bytes, block) : out[0].bytes, 3, c.detail);
    const std::string uid_text = lab_uid_text(uid_of(c.uid));
    EXPECT_NE(cap.out.find("lab refused " + uid_text + " detail " + std::to_string(c.detail) +
                           "\nlab refused " + c.line + "\n"),
              std::string::npos)
        << c.name << ": " << cap.out;
    EXPECT_TRUE(service_.sessions.empty()) << c.name;
    EXPECT_EQ(service_.registry.devices.size(), records) << c.name;
    EXPECT_EQ(service_.counters.logins_refused, 1u) << c.name;
  }
}

// Who may log in and be enrolled under each policy; what is refused is in
// the table above.
TEST_F(LabServiceTest, TheEnrollmentPolicyDecidesWhoIsEnrolled) {
  const Bytes secret(20, 0x42);
  const Bytes pending(20, 0x24);
  enum class Record : uint8_t { absent, without_secret, pending_only, with_secret };
  struct Case {
    const char* name;
    LabEnrollPolicy policy;
    Record record;
    Bytes hash;
    bool enrolled;  // sent a new secret after the acceptance
  };
  const Bytes uid_hash = labtest::uid_hash(kUid);
  const Case cases[] = {
      {"anyone, a stranger", LabEnrollPolicy::any, Record::absent, uid_hash, true},
      {"known ones, a known device without a secret", LabEnrollPolicy::known,
       Record::without_secret, uid_hash, true},
      {"known ones, a device with its secret", LabEnrollPolicy::known, Record::with_secret, secret,
       false},
      {"none, a device with its secret", LabEnrollPolicy::none, Record::with_secret, secret, false},
      {"none, a device with the secret sent before", LabEnrollPolicy::none, Record::pending_only,
       pending, false},
  };
  for (const Case& c : cases) {
    service_ = LabService{};
    service_.config.enroll = c.policy;
    if (c.record != Record::absent) {
      add_device(kUid, c.record == Record::with_secret ? secret : Bytes{});
      if (c.record == Record::pending_only) {
        service_.registry.devices[0].has_pending = true;
        std::copy(pending.begin(), pending.end(), service_.registry.devices[0].pending.begin());
      }
    }
    LogCapture quiet;
    Bytes block;
    std::vector<LabOutgoing> out = login(kUid, c.hash, "", &block);
    ASSERT_EQ(out.size(), c.enrolled ? 2u : 1u) << c.name;
    expect_status(labtest::decipher(out[0].bytes, block), 3, 0);
    ASSERT_EQ(service_.registry.devices.size(), 1u) << c.name;
    const LabDevice& device = service_.registry.devices[0];
    if (c.enrolled) {
      Bytes command = labtest::decipher(out[1].bytes, block);
      EXPECT_EQ(item_or_empty(command, 64), bytes_of(device.pending)) << c.name;
    } else {
      EXPECT_TRUE(device.has_secret) << c.name;
      EXPECT_FALSE(device.has_pending) << c.name;
    }
    EXPECT_EQ(service_.sessions.size(), 1u) << c.name;
  }
}

TEST_F(LabServiceTest, AWrongProofUnderTheRightKeyIsRefusedUnderThatKey) {
  const Bytes secret(20, 0x42);
  add_device(kUid, secret);
  Bytes challenge = challenge_for(kUid);
  Bytes block = labtest::sha1(labtest::concat(secret, challenge));
  Bytes proof = block;
  proof[0] ^= 0xFF;
  LogCapture cap;
  std::vector<LabOutgoing> out = feed(identify(block, proof));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Bytes(out[0].bytes.begin(), out[0].bytes.begin() + 4), Bytes(block.begin() + 16, block.end()));
  expect_status(labtest::decipher(out[0].bytes, block), 3, 1);
  EXPECT_TRUE(service_.sessions.empty());
  EXPECT_NE(cap.out.find(std::string("lab refused ") + kUidText + ": the key proof does not match\n"),
            std::string::npos)
      << cap.out;
}

TEST_F(LabServiceTest, AccountLoginUsesTheStoredSaltAndReadyHash) {
  add_account("maker", "right");
  LogCapture cap;
  std::vector<LabOutgoing> out = feed(auth_request(kAccountUid, "maker"));
  ASSERT_EQ(out.size(), 1u);
  Bytes salt = item_or_empty(out[0].bytes, 33);
  EXPECT_EQ(salt, (Bytes{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB,
                         0xAC, 0xAD, 0xAE, 0xAF}));
  Bytes challenge = item_or_empty(out[0].bytes, 2);
  // What a client does with its password: SHA-1 over salt and UTF-16LE text.
  Bytes hash = labtest::sha1(labtest::concat(salt, {'r', 0, 'i', 0, 'g', 0, 'h', 0, 't', 0}));
  Bytes block = labtest::sha1(labtest::concat(hash, challenge));
  out = feed(identify(block, block, true));
  ASSERT_EQ(out.size(), 1u);  // accepted; accounts are not enrolled
  expect_status(labtest::decipher(out[0].bytes, block), 3, 0);
  EXPECT_TRUE(service_.registry.devices.empty());
  EXPECT_EQ(cap.out, std::string("lab challenge ") + kAccountUidText + " from 127.0.0.1:40001\n" +
                         "lab accepted " + kAccountUidText + " from 127.0.0.1:40001\n");

  // An unknown account still gets a salt.
  out = feed(auth_request(kAccountUid, "nobody"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(item_or_empty(out[0].bytes, 33).size(), 16u);
}

TEST_F(LabServiceTest, HeartbeatsGoodbyeAndAdminSends) {
  const Bytes secret(20, 0x42);
  add_device(kUid, secret);
  service_.config.max_sessions = 0x0102;
  Bytes block;
  std::vector<LabOutgoing> out = login(kUid, secret, "", &block);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(item_or_empty(labtest::decipher(out[0].bytes, block), 114), (Bytes{1, 2}));

  LogCapture cap;
  // A heartbeat from a new address: answered there, with that address.
  Message keepalive(5);
  keepalive.item(18, {0, 0, 0, 2}).item(1, kUid);
  out = feed(keepalive.enciphered(block, ++device_sequence_), kMovedDevice);
  ASSERT_EQ(out.size(), 1u);
  Bytes answer = labtest::decipher(out[0].bytes, block);
  expect_status(answer, 5, 0);
  EXPECT_EQ(item_or_empty(answer, 7), (Bytes{127, 0, 0, 2, 0x9F, 0x49}));

  struct Send {
    LabSendKind kind;
    std::string body;
    int status;
    uint16_t type;
    uint8_t tag;
  };
  const std::string hex_secret = "00112233445566778899AABBCCDDEEFF00112233";
  const Send sends[] = {
      {LabSendKind::command, "reboot now", 200, MSG_COMMAND, 65},
      {LabSendKind::command, std::string(255, 'x'), 200, MSG_COMMAND, 65},
      {LabSendKind::command, "", 400, 0, 0},
      {LabSendKind::command, std::string(256, 'x'), 400, 0, 0},
      {LabSendKind::heartbeat, "", 200, MSG_KEEPALIVE, 0},
      {LabSendKind::shutdown, "", 200, MSG_SHUTDOWN, 0},
      {LabSendKind::secret, "xyz", 400, 0, 0},
      {LabSendKind::secret, hex_secret + "\n", 200, MSG_COMMAND, 64},
      {LabSendKind::secret, "", 200, MSG_COMMAND, 64},
  };
  for (const Send& s : sends) {
    std::vector<LabOutgoing> sent;
    ASSERT_EQ(lab_service_send(service_, uid_of(kUid), s.kind, s.body, sent), s.status)
        << lab_send_kind_name(s.kind) << " " << s.body.size();
    if (s.status != 200) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].to, kMovedDevice);
    Bytes plain = labtest::decipher(sent[0].bytes, block);
    EXPECT_EQ(labtest::type_of(plain), s.type);
    if (s.tag == 65) {
      EXPECT_EQ(item_or_empty(plain, 65), Bytes(s.body.begin(), s.body.end()));
    }
    if (s.tag == 64) {
      Bytes value = item_or_empty(plain, 64);
      ASSERT_EQ(value.size(), 20u);
      EXPECT_EQ(bytes_of(service_.registry.devices[0].pending), value);
      if (!s.body.empty()) {
        EXPECT_EQ(lab_hex(service_.registry.devices[0].pending), hex_secret);
      }
    }
  }
  // Until the device takes the new secret, the old one stands.
  EXPECT_EQ(bytes_of(service_.registry.devices[0].secret), secret);
  out = feed(Message(4).item(9, {0, 9, 0, 3}).enciphered(block, ++device_sequence_), kMovedDevice);
  EXPECT_EQ(bytes_of(service_.registry.devices[0].secret), secret);
  EXPECT_FALSE(service_.registry.devices[0].has_pending);

  std::vector<LabOutgoing> sent;
  EXPECT_EQ(lab_service_send(service_, uid_of(kAccountUid), LabSendKind::heartbeat, "", sent), 404);
  EXPECT_NE(lab_service_devices_json(service_).find("\"online\": true, \"address\": \"127.0.0.2:40777\""),
            std::string::npos);

  out = feed(Message(11).enciphered(block, ++device_sequence_), kMovedDevice);
  out = feed(Message(11).enciphered(block, ++device_sequence_), kMovedDevice);  // sent twice
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(lab_service_send(service_, uid_of(kUid), LabSendKind::command, "x", sent), 404);
  EXPECT_TRUE(sent.empty());
  std::string json = lab_service_devices_json(service_);
  EXPECT_EQ(json.find(hex_secret), std::string::npos);
  EXPECT_NE(json.find(std::string("{\"uid\": \"") + kUidText +
                      "\", \"online\": false, \"address\": \"127.0.0.2:40777\", \"has_secret\": true, "
                      "\"last_seen\": "),
            std::string::npos)
      << json;

  const std::string u = kUidText;
  EXPECT_EQ(cap.out, "lab moved " + u + " from 127.0.0.1:40001 to 127.0.0.2:40777\n" +
                         "lab heartbeat " + u + " from 127.0.0.2:40777\n" +
                         "lab sent command " + u + "\nlab sent command " + u + "\n" +
                         "lab sent heartbeat " + u + "\nlab sent shutdown " + u + "\n" +
                         "lab sent secret " + u + "\nlab sent secret " + u + "\n" +
                         "lab status " + u + " code 9 detail 3\n" +
                         "lab secret refused by " + u + ": the device could not store it (detail 3)\n" +
                         "lab goodbye " + u + "\n");
}

TEST_F(LabServiceTest, RedirectAnswersOnlyRequestsNotYetRedirected) {
  service_.config.redirect = true;
  service_.config.redirect_to = LabAddress{0xC6120009u, 5959};
  LogCapture cap;
  std::vector<LabOutgoing> out = feed(auth_request(kUid));
  ASSERT_EQ(out.size(), 1u);
  const Bytes expected = {0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0,    // plain, MSG_AUTH_CHALLENGE
                          7, 6, 127, 0, 0, 1, 0x9C, 0x41,        // the sender as seen here
                          4, 6, 198, 18, 0, 9, 0x17, 0x47, 0, 0};  // the other lab, end
  EXPECT_EQ(out[0].bytes, expected);
  out = feed(auth_request(kUid, "", true));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(item_or_empty(out[0].bytes, 2).size(), 20u);
  EXPECT_EQ(cap.out, std::string("lab redirect ") + kUidText + " to 198.18.0.9:5959\n" +
                         "lab challenge " + kUidText + " from 127.0.0.1:40001\n");
}

Bytes address_bytes(const LabAddress& a) {
  return {static_cast<uint8_t>(a.ip >> 24), static_cast<uint8_t>(a.ip >> 16), static_cast<uint8_t>(a.ip >> 8),
          static_cast<uint8_t>(a.ip), static_cast<uint8_t>(a.port >> 8), static_cast<uint8_t>(a.port)};
}

TEST_F(LabServiceTest, TheLoginAnswerDependsOnTheNodeAndTheConfiguration) {
  constexpr LabAddress kOtherLab{0xC6120009u, 5959};  // --redirect 198.18.0.9:5959
  constexpr uint32_t kLabIpElsewhere = 0x0A000005u;   // the lab reached as 10.0.0.5
  enum class Answer : uint8_t { nat_check, challenge, other_lab };
  struct Case {
    const char* name;
    LabSocket node;
    bool nat_check;
    bool redirect;    // --redirect to kOtherLab
    bool redirected;  // the request carries ITEM_ADDRESS
    bool account;
    uint32_t to_ip;
    Answer answer;
  };
  constexpr LabSocket first = LabSocket::first;
  constexpr LabSocket second = LabSocket::second;
  const Case cases[] = {
      {"first node: on to the second", first, true, false, false, false, kLabIp, Answer::nat_check},
      {"first node, already redirected", first, true, false, true, false, kLabIp, Answer::nat_check},
      {"first node, reached at another address", first, true, false, false, false, kLabIpElsewhere,
       Answer::nat_check},
      {"first node, account", first, true, false, false, true, kLabIp, Answer::nat_check},
      {"first node, address reached unknown", first, true, false, false, false, 0, Answer::challenge},
      {"second node", second, true, false, true, false, kLabIp, Answer::challenge},
      {"second node, account gets its salt", second, true, false, true, true, kLabIp, Answer::challenge},
      {"second node, never redirected", second, true, false, false, false, kLabIp, Answer::challenge},
      {"no NAT check", first, false, false, false, false, kLabIp, Answer::challenge},
      {"no NAT check, account gets its salt", first, false, false, false, true, kLabIp, Answer::challenge},
      {"other lab first", first, true, true, false, false, kLabIp, Answer::other_lab},
      {"other lab first, account", first, true, true, false, true, kLabIp, Answer::other_lab},
      {"redirected by the other lab", first, true, true, true, false, kLabIp, Answer::nat_check},
      {"redirected by the other lab, no NAT check", first, false, true, true, false, kLabIp,
       Answer::challenge},
      {"other lab configured, second node", second, true, true, false, false, kLabIp, Answer::challenge},
  };
  const Bytes salt = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                      0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_ = LabService{};
    service_.config.nat_check = c.nat_check;
    service_.config.second_port = kSecondPort;
    service_.config.redirect = c.redirect;
    service_.config.redirect_to = kOtherLab;
    add_account("maker", "right");
    // Each node sees the device from an address of its own.
    const LabAddress from = c.node == first ? kDevice : kMovedDevice;
    const Bytes uid = c.account ? kAccountUid : kUid;
    const std::string uid_text = c.account ? kAccountUidText : kUidText;

    LogCapture cap;
    std::vector<LabOutgoing> out =
        feed(auth_request(uid, c.account ? "maker" : "", c.redirected), from, c.node, c.to_ip);
    ASSERT_EQ(out.size(), 1u);
    const Bytes& answer = out[0].bytes;
    EXPECT_TRUE(is_plain(answer));
    EXPECT_EQ(labtest::type_of(answer), MSG_AUTH_CHALLENGE);
    Bytes ignored;
    switch (c.answer) {
      case Answer::nat_check:
        EXPECT_EQ(item_or_empty(answer, 7), address_bytes(from));
        EXPECT_EQ(item_or_empty(answer, 4), address_bytes(LabAddress{c.to_ip, kSecondPort}));
        EXPECT_FALSE(labtest::find_item(answer, 2, ignored));
        EXPECT_FALSE(labtest::find_item(answer, 33, ignored));
        EXPECT_TRUE(service_.pending.by_address.empty());
        EXPECT_EQ(cap.out, "lab nat check " + uid_text + " from " + lab_address_text(from) + "\n");
        break;
      case Answer::challenge:
        EXPECT_EQ(item_or_empty(answer, 7), address_bytes(from));
        EXPECT_EQ(item_or_empty(answer, 2).size(), 20u);
        EXPECT_FALSE(labtest::find_item(answer, 4, ignored));
        EXPECT_EQ(item_or_empty(answer, 33), c.account ? salt : Bytes{});
        ASSERT_EQ(service_.pending.by_address.size(), 1u);
        EXPECT_EQ(service_.pending.by_address.begin()->second.from, from);
        EXPECT_EQ(cap.out, "lab challenge " + uid_text + " from " + lab_address_text(from) + "\n");
        break;
      case Answer::other_lab:
        EXPECT_EQ(Bytes(answer.begin() + 12, answer.end()),
                  labtest::concat(labtest::concat(Bytes{7, 6}, address_bytes(from)),
                                  Bytes{4, 6, 198, 18, 0, 9, 0x17, 0x47, 0, 0}));
        EXPECT_TRUE(service_.pending.by_address.empty());
        EXPECT_EQ(cap.out, "lab redirect " + uid_text + " to 198.18.0.9:5959\n");
        break;
    }
  }
}

TEST_F(LabServiceTest, APeerIsServedOnTheNodeItWasLastHeardOn) {
  const Bytes secret(20, 0x42);
  add_device(kUid, secret);
  service_.config.second_port = kSecondPort;
  // The NAT check: the first node sends the device on, the second challenges
  // it, and the device proves its key there, from the address seen there.
  std::vector<LabOutgoing> out = feed(auth_request(kUid), kDevice, LabSocket::first);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(item_or_empty(out[0].bytes, 4), address_bytes(LabAddress{kLabIp, kSecondPort}));
  out = feed(auth_request(kUid, "", true), kMovedDevice, LabSocket::second);
  ASSERT_EQ(out.size(), 1u);
  Bytes block = labtest::sha1(labtest::concat(secret, item_or_empty(out[0].bytes, 2)));
  out = feed(identify(block, block), kMovedDevice, LabSocket::second);
  ASSERT_EQ(out.size(), 1u);
  expect_status(labtest::decipher(out[0].bytes, block), 3, 0);

  // Each step: a datagram from the device (none: the admin send only), the
  // node and lab address it reached, then where an admin command leaves from.
  struct Step {
    const char* name;
    Bytes datagram;
    LabReached reached;
    LabReached served;
  };
  constexpr uint32_t kLabIpElsewhere = 0x0A000005u;  // the lab reached as 10.0.0.5
  const LabReached second{LabSocket::second, kLabIp};
  const LabReached first{LabSocket::first, kLabIp};
  const LabReached first_elsewhere{LabSocket::first, kLabIpElsewhere};
  auto heartbeat = [&](uint8_t transaction) {
    Message message(5);
    message.item(18, {0, 0, 0, transaction}).item(1, kUid);
    return message.enciphered(block, ++device_sequence_);
  };
  const Step steps[] = {
      {"logged in at the second node", {}, second, second},
      {"heartbeat at the second node", heartbeat(2), second, second},
      {"an unproven one-byte keep-alive moves nothing", {0x02}, first_elsewhere, second},
      {"heartbeat at the first node", heartbeat(3), first, first},
      {"heartbeat at another address", heartbeat(4), first_elsewhere, first_elsewhere},
      {"a status at the second node",
       Message(4).item(9, {0, 9, 0, 0}).enciphered(block, ++device_sequence_), second, second},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (!step.datagram.empty()) feed(step.datagram, kMovedDevice, step.reached.node, step.reached.ip);
    std::vector<LabOutgoing> sent;
    ASSERT_EQ(lab_service_send(service_, uid_of(kUid), LabSendKind::command, "x", sent), 200);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].socket, step.served.node);
    EXPECT_EQ(sent[0].from_ip, step.served.ip);
    EXPECT_EQ(sent[0].to, kMovedDevice);
  }
}

TEST_F(LabServiceTest, PortProbesAreAnsweredFromTheNodeTheyReached) {
  LogCapture cap;
  for (LabSocket socket : {LabSocket::first, LabSocket::second}) {
    std::vector<LabOutgoing> out = feed(Message(81).plain(), kDevice, socket);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].socket, socket);
    const Bytes expected = {0, 0, 0, 0, 0, 0, 0, 0, 0, 82, 0, 0, 7, 6, 127, 0, 0, 1, 0x9C, 0x41, 0, 0};
    EXPECT_EQ(out[0].bytes, expected);
  }
  EXPECT_EQ(cap.out, "lab probe from 127.0.0.1:40001\nlab probe from 127.0.0.1:40001\n");
}

TEST_F(LabServiceTest, MalformedDatagramsAreDroppedQuietly) {
  const Bytes secret(20, 0x42);
  add_device(kUid, secret);
  Bytes block;
  ASSERT_EQ(login(kUid, secret, "", &block).size(), 1u);
  Bytes goodbye = Message(11).enciphered(block, 99);
  Bytes truncated_goodbye(goodbye.begin(), goodbye.end() - 1);
  Bytes wrong_spi = goodbye;
  wrong_spi[0] ^= 1;
  struct Case {
    const char* name;
    Bytes datagram;
  };
  const Case cases[] = {
      {"empty", {}},
      {"one byte keep-alive", {0x02}},
      {"one other byte", {0x07}},
      {"short of a header", Bytes(11, 0)},
      {"auth request without items", Message(1).bytes},
      {"auth request with a 7-byte UID", Message(1).item(1, Bytes(7, 1)).plain()},
      {"item length past the end", {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 8, 1, 2, 3}},
      {"plain, other channel", [] { Bytes b = Message(81).plain(); b[11] = 5; return b; }()},
      {"plain unknown type", Message(200).plain()},
      {"enciphered, unknown SPI", wrong_spi},
      {"enciphered, not whole words", truncated_goodbye},
      {"plain identify", Message(3).item(3, block).plain()},
  };
  LogCapture cap;
  for (const Case& c : cases) {
    EXPECT_TRUE(feed(c.datagram, kMovedDevice).empty()) << c.name;
  }
  EXPECT_EQ(cap.out, "");
  ASSERT_EQ(service_.sessions.size(), 1u);
  EXPECT_TRUE(service_.sessions[0].online);
  EXPECT_EQ(service_.sessions[0].address, kDevice);
}

// The fake clock for a test, stopped again whatever happens.
struct FakeClock {
  FakeClock() { clock_fake_start(1700000000ull * 1000000ull); }
  ~FakeClock() { clock_fake_stop(); }
  void advance(uint32_t seconds) { clock_fake_advance(seconds * 1000000ull); }
};

LabAddress flood_source(uint32_t i) { return LabAddress{0x0A000000u + i, 1024}; }

// Ten thousand login requests between a device's challenge and its answer,
// from one address and from ten thousand (forged) ones: the challenge under
// way stays, and the login is accepted.
TEST_F(LabServiceTest, ALoginFloodDoesNotPushOutALoginUnderWay) {
  FakeClock clock;
  const Bytes secret(20, 0x42);
  add_device(kUid, secret);
  const Bytes challenge = challenge_for(kUid);
  ASSERT_EQ(challenge.size(), 20u);
  const Bytes flood_uid = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF1, 0x00};
  size_t answered_one = 0;
  size_t answered_many = 0;
  {
    LogCapture quiet;
    for (uint32_t i = 0; i < 10000; ++i) {
      answered_one += feed(auth_request(flood_uid), LabAddress{0x0B000001u, static_cast<uint16_t>(i)}).size();
    }
    for (uint32_t i = 0; i < 10000; ++i) {
      answered_many += feed(auth_request(flood_uid), flood_source(i)).size();
    }
  }
  // One address gets no more challenges than its share of the table (or
  // its burst of answers, whichever ends first).
  EXPECT_EQ(answered_one, std::min<size_t>(static_cast<size_t>(kLabUnprovenAnswers.burst),
                                           kLabPendingPerSourceMax));
  EXPECT_EQ(service_.pending.per_ip[0x0B000001u], answered_one);
  EXPECT_EQ(answered_many, 10000u);
  Bytes block = labtest::sha1(labtest::concat(secret, challenge));
  std::vector<LabOutgoing> out = feed(identify(block, block));
  ASSERT_EQ(out.size(), 1u);
  expect_status(labtest::decipher(out[0].bytes, block), 3, 0);
}

// A full table of challenges refuses new ones rather than forgetting old
// ones; the oldest login still completes, and once challenges expire there
// is room again.
TEST_F(LabServiceTest, AFullTableOfChallengesTurnsNewOnesAwayNotOldOnes) {
  FakeClock clock;
  const Bytes secret(20, 0x42);
  add_device(kUid, secret);
  const Bytes challenge = challenge_for(kUid);
  const Bytes flood_uid = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF1, 0x00};
  {
    LogCapture quiet;
    for (uint32_t i = 0; service_.pending.by_address.size() < kLabPendingLoginsMax; ++i) {
      ASSERT_EQ(feed(auth_request(flood_uid), flood_source(i)).size(), 1u);
    }
    EXPECT_TRUE(feed(auth_request(flood_uid), flood_source(0x00FFFFFFu)).empty());
  }
  EXPECT_EQ(service_.counters.logins_unchallenged, 1u);
  Bytes block = labtest::sha1(labtest::concat(secret, challenge));
  ASSERT_EQ(feed(identify(block, block)).size(), 1u);
  LogCapture quiet;
  // The login done, its place is free: the table is full again.
  ASSERT_EQ(feed(auth_request(flood_uid), flood_source(0x00FFFFFFu)).size(), 1u);
  ASSERT_EQ(service_.pending.by_address.size(), kLabPendingLoginsMax);
  // Once they expire, the expired ones make room.
  clock.advance(kLabPendingLoginSeconds + 1);
  EXPECT_EQ(feed(auth_request(flood_uid), flood_source(0x00FFFFFEu)).size(), 1u);
  EXPECT_EQ(service_.pending.by_address.size(), 1u);
}

TEST_F(LabServiceTest, AnswersToWhatProvesNothingArePaidPerSourceAddress) {
  FakeClock clock;
  const auto answered = [&](const Bytes& datagram, LabAddress from, int tries) {
    size_t n = 0;
    for (int i = 0; i < tries; ++i) n += feed(datagram, from).size();
    return n;
  };
  const Bytes probe = Message(81).plain();
  LogCapture quiet;
  const size_t burst = static_cast<size_t>(kLabUnprovenAnswers.burst);
  EXPECT_EQ(answered(probe, kDevice, 1000), burst);
  // Any port of the same address pays from the same allowance.
  EXPECT_EQ(answered(probe, LabAddress{kDevice.ip, 9}, 10), 0u);
  EXPECT_EQ(answered(auth_request(kUid), kDevice, 10), 0u);
  // Another address has its own.
  EXPECT_EQ(answered(probe, kMovedDevice, 10), 10u);
  clock.advance(1);
  EXPECT_EQ(answered(probe, kDevice, 1000), static_cast<size_t>(kLabUnprovenAnswers.per_second));
  EXPECT_GT(service_.counters.unproven_unanswered, 0u);
}

// A captured datagram sent again, from elsewhere, moves nothing and gets no
// answer; the device's own newer datagram from a new address moves it.
TEST_F(LabServiceTest, AReplayedDatagramFromAnotherAddressIsIgnored) {
  const Bytes secret(20, 0x42);
  add_device(kUid, secret);
  Bytes block;
  ASSERT_EQ(login(kUid, secret, "", &block).size(), 1u);
  auto heartbeat = [&](uint8_t transaction) {
    Message message(5);
    message.item(18, {0, 0, 0, transaction}).item(1, kUid);
    return message.enciphered(block, ++device_sequence_);
  };
  const Bytes first = heartbeat(2);
  ASSERT_EQ(feed(first).size(), 1u);
  const Bytes second = heartbeat(3);
  ASSERT_EQ(feed(second).size(), 1u);
  const Bytes notice = Message(4).item(9, {0, 1, 0, 0}).enciphered(block, ++device_sequence_);
  ASSERT_TRUE(feed(notice).empty());

  constexpr LabAddress kReplayer{0xC0000263u, 666};  // 192.0.2.99:666
  LogCapture cap;
  struct Case {
    const char* name;
    Bytes datagram;
  };
  const Case replays[] = {
      {"an older heartbeat", first},
      {"the newest heartbeat", second},
      {"a message without a transaction number", notice},
  };
  for (const Case& c : replays) {
    EXPECT_TRUE(feed(c.datagram, kReplayer).empty()) << c.name;
  }
  EXPECT_EQ(cap.out, "");
  EXPECT_EQ(service_.counters.stale_dropped, 3u);
  std::vector<LabOutgoing> sent;
  ASSERT_EQ(lab_service_send(service_, uid_of(kUid), LabSendKind::heartbeat, "", sent), 200);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].to, kDevice);

  // The device itself moved: its next heartbeat is newer and takes it along.
  ASSERT_EQ(feed(heartbeat(4), kMovedDevice).size(), 1u);
  sent.clear();
  ASSERT_EQ(lab_service_send(service_, uid_of(kUid), LabSendKind::heartbeat, "", sent), 200);
  EXPECT_EQ(sent[0].to, kMovedDevice);
}

// Past the limit on records the lab makes by itself, a stranger that
// proved the enrollment key is told so (detail 5), under that key.
TEST_F(LabServiceTest, AStrangerPastTheLimitOnNewRecordsIsToldSo) {
  FakeClock clock;
  service_.new_device_allowance = 0;
  service_.allowance_at = now_seconds();
  LogCapture cap;
  Bytes block;
  std::vector<LabOutgoing> out = login(kUid, labtest::uid_hash(kUid), "", &block);
  ASSERT_EQ(out.size(), 1u);
  expect_status(labtest::decipher(out[0].bytes, block), 3, kLabRefusedNoRoom);
  EXPECT_TRUE(service_.registry.devices.empty());
  EXPECT_EQ(service_.counters.new_devices_refused, 1u);
  EXPECT_NE(cap.out.find(std::string("lab refused ") + kUidText + " detail 5\nlab refused " +
                         kUidText + ": the lab takes no new devices for now (its limit on new records)\n"),
            std::string::npos)
      << cap.out;
}

TEST_F(LabServiceTest, TheLabMakesRecordsForStrangersOnlyWithinItsLimits) {
  FakeClock clock;
  const auto stranger_login = [&](uint8_t n, LabAddress from) {
    const Bytes uid = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xEE, n};
    Bytes challenge = challenge_for(uid, "", from);
    Bytes block = labtest::sha1(labtest::concat(labtest::uid_hash(uid), challenge));
    std::vector<LabOutgoing> out = feed(identify(block, block), from);
    return !out.empty() && !is_plain(out[0].bytes) &&
           item_or_empty(labtest::decipher(out[0].bytes, block), 9) == Bytes({0, 3, 0, 0});
  };
  LogCapture quiet;
  // One address: its burst of new records, then no more.
  int made = 0;
  for (uint8_t n = 0; n < 20; ++n) made += stranger_login(n, LabAddress{kDevice.ip, static_cast<uint16_t>(1000 + n)});
  EXPECT_EQ(made, static_cast<int>(kLabNewDevicesPerSource.burst));
  // Another address may still make one; a record made by the lab stays
  // counted as self-made once it is enrolled.
  EXPECT_TRUE(stranger_login(100, kMovedDevice));
  const size_t self_made = static_cast<size_t>(
      std::count_if(service_.registry.devices.begin(), service_.registry.devices.end(),
                    [](const LabDevice& d) { return d.self_made; }));
  EXPECT_EQ(self_made, static_cast<size_t>(made) + 1);
  // Over all addresses, the lab's own rate: its burst, then no more.
  int allowed = 0;
  for (uint32_t ip = 1; ip <= 2 * kLabNewDevicesBurst; ++ip) {
    allowed += lab_service_may_add_device(service_, now_seconds(), 0x0D000000u + ip) ? 1 : 0;
  }
  EXPECT_EQ(allowed, static_cast<int>(kLabNewDevicesBurst) - made - 1);
  // Past the cap on self-made records nobody makes another.
  for (size_t i = service_.registry.devices.size(); i < kLabSelfMadeMax; ++i) {
    LabDevice filler;
    filler.uid = LabUid{0x40, 0, 0, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
                        static_cast<uint8_t>(i), 0, 0};
    filler.self_made = true;
    filler.has_secret = true;
    service_.registry.devices.push_back(filler);
  }
  clock.advance(3600);
  EXPECT_FALSE(stranger_login(101, LabAddress{0x0C000001u, 5}));
  EXPECT_GT(service_.counters.new_devices_refused, 0u);
}

// A store that counts what it is asked to do, for the sweep.
class CountingStore final : public LabTestStore {
 public:
  bool remove_device(const LabUid&) override {
    ++transactions;
    return true;
  }
  bool remove_devices(std::span<const LabUid> uids) override {
    ++transactions;
    removed += uids.size();
    return true;
  }
  int transactions = 0;
  size_t removed = 0;
};

TEST_F(LabServiceTest, TheSweepForgetsIdlePeersAndRemovesExpiredRecordsInOneTransaction) {
  FakeClock clock;
  CountingStore store;
  service_.config.store = &store;
  const Bytes secret(20, 0x42);
  add_device(kUid, secret);
  Bytes block;
  ASSERT_EQ(login(kUid, secret, "", &block).size(), 1u);
  for (uint32_t i = 0; i < 500; ++i) {
    LabDevice old;
    old.uid = LabUid{0x00, 0x00, 0x01, 0x00, 0x00, 0x00, static_cast<uint8_t>(i >> 8),
                     static_cast<uint8_t>(i)};
    old.provisional = true;
    old.self_made = true;
    old.created = 1;  // long ago
    service_.registry.devices.push_back(old);
  }
  LogCapture cap;
  EXPECT_EQ(lab_service_sweep(service_, now_seconds() + kLabSweepSeconds), 500u);
  EXPECT_EQ(store.transactions, 1);
  EXPECT_EQ(store.removed, 500u);
  EXPECT_EQ(service_.registry.devices.size(), 1u);
  EXPECT_EQ(cap.out, "lab expired 500 unenrolled devices\n");
  // The peer is kept while it speaks, and forgotten once quiet for long.
  ASSERT_EQ(service_.sessions.size(), 1u);
  clock.advance(kLabSessionIdleSeconds + kLabSweepSeconds * 2);
  lab_service_sweep(service_, now_seconds());
  EXPECT_TRUE(service_.sessions.empty());
  EXPECT_EQ(service_.counters.sessions_expired, 1u);
  std::vector<LabOutgoing> sent;
  EXPECT_EQ(lab_service_send(service_, uid_of(kUid), LabSendKind::heartbeat, "", sent), 404);
  // Its key is gone with it: what it sends now is no one's.
  Message heartbeat(5);
  heartbeat.item(18, {0, 0, 0, 9}).item(1, kUid);
  EXPECT_TRUE(feed(heartbeat.enciphered(block, ++device_sequence_)).empty());
  // It logs in again like any device.
  EXPECT_EQ(login(kUid, secret).size(), 1u);
}

// A store that keeps the peer records it is given, and fails them on demand.
class PeerStore final : public LabTestStore {
 public:
  bool put_peer(const LabSession& peer) override {
    if (fail) return false;
    puts.push_back(peer);
    return true;
  }
  bool remove_peer(const LabSession& peer) override {
    removed.push_back(peer.uid);
    return true;
  }
  bool fail = false;
  std::vector<LabSession> puts;
  std::vector<LabUid> removed;
};

// Peer records go to the store at the login, before the acceptance (a
// login that cannot be stored is refused, the peer trying again later), at
// once when the peer moves or says goodbye, and in batches at most every
// kLabPeerMarksSeconds when only its marks moved; a forgotten peer's
// record is removed.
TEST_F(LabServiceTest, PeerRecordsFollowLoginsMovesAndGoodbyes) {
  FakeClock clock;
  PeerStore store;
  service_.config.store = &store;
  const Bytes secret(20, 0x42);
  add_device(kUid, secret);

  store.fail = true;
  Bytes block;
  LogCapture cap;
  std::vector<LabOutgoing> out = login(kUid, secret, "", &block);
  ASSERT_EQ(out.size(), 1u);
  expect_status(labtest::decipher(out[0].bytes, block), 3, kLabRefusedNoRoom);
  EXPECT_TRUE(service_.sessions.empty());
  EXPECT_EQ(service_.counters.logins_accepted, 0u);
  EXPECT_EQ(cap.out, std::string("lab challenge ") + kUidText + " from 127.0.0.1:40001\n" +
                         "lab refused " + kUidText + " detail 5\n" + "lab refused " + kUidText +
                         ": the store could not keep its session (it may try again)\n");
  std::vector<LabOutgoing> sent;
  EXPECT_EQ(lab_service_send(service_, uid_of(kUid), LabSendKind::heartbeat, "", sent), 404);

  store.fail = false;
  out = login(kUid, secret, "", &block);
  ASSERT_EQ(out.size(), 1u);
  expect_status(labtest::decipher(out[0].bytes, block), 3, 0);
  ASSERT_EQ(store.puts.size(), 1u);
  EXPECT_EQ(bytes_of(store.puts[0].block), block);
  EXPECT_EQ(store.puts[0].address, kDevice);
  EXPECT_EQ(store.puts[0].reached, (LabReached{LabSocket::first, kLabIp}));
  EXPECT_TRUE(store.puts[0].online && store.puts[0].has_local);

  struct Step {
    const char* name;
    uint16_t type;
    LabAddress from;
    uint32_t advance;  // seconds before the batch is asked for
    size_t puts;       // records written by then
  };
  const Step steps[] = {
      {"a heartbeat, no batch for long: written by the batch", 5, kDevice, 0, 2},
      {"another heartbeat, the batch too soon", 5, kDevice, 1, 2},
      {"the batch, a period on", 0, kDevice, kLabPeerMarksSeconds, 3},
      {"a heartbeat from elsewhere: written at once", 5, kMovedDevice, 0, 4},
      {"the batch has nothing left", 0, kDevice, kLabPeerMarksSeconds, 4},
      {"goodbye: written at once", 11, kMovedDevice, 0, 5},
  };
  for (const Step& step : steps) {
    if (step.type != 0) {
      Message message(step.type);
      if (step.type == 5) message.item(18, {0, 0, 0, static_cast<uint8_t>(device_sequence_)});
      feed(message.enciphered(block, ++device_sequence_), step.from);
    }
    clock.advance(step.advance);
    lab_service_save_peers(service_, now_seconds());
    EXPECT_EQ(store.puts.size(), step.puts) << step.name;
  }
  ASSERT_EQ(store.puts.size(), 5u);
  EXPECT_GT(store.puts[2].last_sequence, store.puts[1].last_sequence);
  EXPECT_EQ(store.puts[3].address, kMovedDevice);
  EXPECT_FALSE(store.puts[4].online);
  EXPECT_EQ(store.puts[4].last_sequence, service_.sessions[0].last_sequence);

  clock.advance(kLabSessionIdleSeconds + kLabSweepSeconds);
  lab_service_sweep(service_, now_seconds());
  EXPECT_TRUE(service_.sessions.empty());
  EXPECT_EQ(store.removed, std::vector<LabUid>{uid_of(kUid)});
}

// One client UID under two account names is two keys in the store: the
// second login replaces the first one's record there as in memory.
TEST_F(LabServiceTest, AClientUnderAnotherAccountReplacesItsStoredRecord) {
  PeerStore store;
  service_.config.store = &store;
  add_account("alice", "open sesame");
  add_account("bob", "open sesame");
  Bytes salt(service_.registry.accounts[0].salt.begin(), service_.registry.accounts[0].salt.end());
  const Bytes ready = labtest::sha1(labtest::concat(salt, labtest::utf16le("open sesame")));
  ASSERT_EQ(login(kAccountUid, ready, "alice").size(), 1u);
  EXPECT_TRUE(store.removed.empty());
  ASSERT_EQ(login(kAccountUid, ready, "bob").size(), 1u);
  ASSERT_EQ(store.puts.size(), 2u);
  EXPECT_EQ(store.puts[1].account_name, "bob");
  EXPECT_EQ(store.removed, std::vector<LabUid>{uid_of(kAccountUid)});
  ASSERT_EQ(login(kAccountUid, ready, "bob").size(), 1u);
  EXPECT_EQ(store.removed.size(), 1u);  // the same key again: replaced in place
}

// What another process stored is enough to answer a peer: a second
// service given the first one's record takes the peer's next heartbeat,
// sends it what the admin asks, and moves it like its own, with no new
// login.
TEST_F(LabServiceTest, AStoredPeerIsAnsweredWithNoNewLogin) {
  PeerStore store;
  service_.config.store = &store;
  const Bytes secret(20, 0x42);
  add_device(kUid, secret);
  Bytes block;
  ASSERT_EQ(login(kUid, secret, "", &block).size(), 1u);
  ASSERT_EQ(store.puts.size(), 1u);

  LabService next;
  next.registry = service_.registry;
  LabStoreChanges stored;
  stored.peers = store.puts;
  lab_service_apply_changes(next, stored, nullptr);
  ASSERT_EQ(next.sessions.size(), 1u);
  Message keepalive(5);
  keepalive.item(18, {0, 0, 0, 9}).item(1, kUid);
  std::vector<LabOutgoing> out;
  lab_service_receive(next, LabSocket::second, kMovedDevice, kLabIp,
                      keepalive.enciphered(block, ++device_sequence_), out);
  ASSERT_EQ(out.size(), 1u);
  expect_status(labtest::decipher(out[0].bytes, block), 5, 0);
  EXPECT_EQ(out[0].socket, LabSocket::second);
  out.clear();
  ASSERT_EQ(lab_service_send(next, uid_of(kUid), LabSendKind::command, "uptime", out), 200);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].to, kMovedDevice);
  EXPECT_EQ(out[0].socket, LabSocket::second);
  EXPECT_EQ(item_or_empty(labtest::decipher(out[0].bytes, block), 65),
            (Bytes{'u', 'p', 't', 'i', 'm', 'e'}));
  EXPECT_EQ(next.counters.logins_accepted, 0u);
}

// Other writers' changes taken in: a reloaded registry replaces the one in
// memory and forgets the peers whose device or account is gone; device
// records come and go one by one with their permissions; another node's
// peers replace or join those held (found at once by their new key), and
// go when it removed them; a peer without a record is not taken.
TEST_F(LabServiceTest, ChangesFromOtherWritersAreTakenIn) {
  const Bytes secret(20, 0x42);
  const Bytes other = {0x00, 0x00, 0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x60};
  add_device(kUid, secret);
  add_device(other, secret);
  add_account("alice", "open sesame");
  Bytes salt(service_.registry.accounts[0].salt.begin(), service_.registry.accounts[0].salt.end());
  const Bytes ready = labtest::sha1(labtest::concat(salt, labtest::utf16le("open sesame")));
  const LabAddress other_at{0x7F000003u, 40003};
  const LabAddress account_at{0x7F000004u, 40004};
  ASSERT_EQ(login(kUid, secret).size(), 1u);
  ASSERT_EQ(login(other, secret, "", nullptr, other_at).size(), 1u);
  ASSERT_EQ(login(kAccountUid, ready, "alice", nullptr, account_at).size(), 1u);
  ASSERT_EQ(service_.sessions.size(), 3u);
  LabPermission permission;
  permission.account = true;
  permission.account_name = "alice";
  permission.device = uid_of(other);
  service_.registry.permissions.insert(permission);
  permission.account = false;
  permission.account_name.clear();
  permission.requester = uid_of(other);
  permission.device = uid_of(kUid);
  service_.registry.permissions.insert(permission);

  // The registry again, without the account: its peer is forgotten.
  LogCapture cap;
  LabRegistry reloaded = service_.registry;
  reloaded.accounts.clear();
  LabStoreChanges changes;
  changes.registry = true;
  lab_service_apply_changes(service_, changes, &reloaded);
  EXPECT_EQ(service_.registry.accounts.size(), 0u);
  EXPECT_EQ(service_.sessions.size(), 2u);
  EXPECT_EQ(lab_service_peer(service_, uid_of(kAccountUid)), nullptr);
  EXPECT_EQ(cap.out,
            "lab registry reloaded: 2 devices, 0 accounts, 0 projects\n"
            "lab forgot account \"alice\": its record is gone\n");

  // A device removed by another node: its record, its permissions either
  // way round and its peer go; the other device stays.
  changes = LabStoreChanges{};
  changes.devices_gone.push_back(uid_of(other));
  lab_service_apply_changes(service_, changes, nullptr);
  EXPECT_EQ(lab_registry_device(service_.registry, uid_of(other)), nullptr);
  EXPECT_TRUE(service_.registry.permissions.empty());
  ASSERT_EQ(service_.sessions.size(), 1u);
  EXPECT_NE(lab_service_peer(service_, uid_of(kUid)), nullptr);

  // Another node logged the device in again under a new key, and a peer
  // whose device this node does not know: the first replaces ours, the
  // second is not taken.
  changes = LabStoreChanges{};
  LabSession moved = service_.sessions[0];
  const Bytes new_block(20, 0x77);
  std::copy(new_block.begin(), new_block.end(), moved.block.begin());
  moved.address = kMovedDevice;
  moved.last_sequence = 0;
  changes.peers.push_back(moved);
  LabSession stranger = moved;
  stranger.uid = uid_of(other);
  changes.peers.push_back(stranger);
  lab_service_apply_changes(service_, changes, nullptr);
  ASSERT_EQ(service_.sessions.size(), 1u);
  Message keepalive(5);
  keepalive.item(18, {0, 0, 0, 1}).item(1, kUid);
  std::vector<LabOutgoing> out = feed(keepalive.enciphered(new_block, ++device_sequence_),
                                      kMovedDevice);
  ASSERT_EQ(out.size(), 1u);
  expect_status(labtest::decipher(out[0].bytes, new_block), 5, 0);

  // A device record changed elsewhere replaces ours; one new is added.
  changes = LabStoreChanges{};
  LabDevice changed = service_.registry.devices[0];
  changed.has_secret = false;
  changes.devices.push_back(changed);
  LabDevice added;
  added.uid = uid_of(other);
  changes.devices.push_back(added);
  lab_service_apply_changes(service_, changes, nullptr);
  ASSERT_EQ(service_.registry.devices.size(), 2u);
  EXPECT_FALSE(lab_registry_device(service_.registry, uid_of(kUid))->has_secret);

  // The node that holds the peer forgot it.
  changes = LabStoreChanges{};
  changes.peers_gone.push_back(moved);
  lab_service_apply_changes(service_, changes, nullptr);
  EXPECT_TRUE(service_.sessions.empty());
  EXPECT_TRUE(feed(keepalive.enciphered(new_block, ++device_sequence_), kMovedDevice).empty());
}

}  // namespace
