// Fuzz target for the lab's UDP way in: lab_service_receive, which the
// lab's server calls with each datagram it reads, its sender, the node it
// reached and the lab's address it was sent to. No sockets: the answers
// stay in the outbox.
//
// Every input starts from the same small lab: a registry of four devices
// (two with a secret, one with a secret and a pending one, one without),
// an account, a project and permissions (the account may reach both devices
// with a secret, device B may reach device A); three peers logged in (two devices and an
// account client) with key blocks known here; one granted pair; and four
// logins waiting for their identify message, each with a challenge known
// here, so that proofs under the secret, the pending secret, the UID hash
// and the account hash can all be made. The input is a first byte for the
// lab's options (redirect, NAT check, forced cipher, maximum life, session
// limit, and which relay grants offer: two separate ones, the built-in one
// or none), then up to kRecordsMax records, each
//   selector, length (2 bytes, big-endian), bytes
// where the selector picks how the bytes are sent (bits 0-2: as they are,
// or as the plaintext after byte 8 enciphered under one of the known key
// blocks), who sends them (bits 3-5), the node (bit 6) and whether the
// lab's address is known (bit 7). A record shorter than its length takes
// what is left. Every datagram is a buffer exactly as long as its bytes,
// so a read past it is caught by ASan; the lab's state is rebuilt for
// every input. After every datagram the lab's tables must be within their
// bounds, the challenges counted per address must add up, and every pair
// the broker granted must be one a permission allows. With FUZZ_LAB_SHOW set, the lab's log lines of each input go
// to standard error (to see what a seed reaches).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "udp/lab_broker.h"
#include "udp/lab_codec.h"
#include "udp/lab_service.h"

namespace {

constexpr size_t kRecordsMax = 16;
constexpr uint32_t kLabIp = 0x7F000001u;  // 127.0.0.1
constexpr uint16_t kSecondPort = 5960;

constexpr LabUid kDeviceA{0x00, 0x00, 0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
constexpr LabUid kDeviceB{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0B};
constexpr LabUid kDeviceC{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C};  // secret and pending
constexpr LabUid kDeviceD{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0D};  // no secret
constexpr LabUid kStranger{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0E};  // not registered
constexpr LabUid kClient{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x77};   // bit 0: an account
constexpr LabUid kClientLogin{0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x78};
constexpr char kAccountName[] = "fuzzer";
constexpr char kAccountPassword[] = "secret";

// The senders a selector can name (bits 3-5): the three peers, the four
// waiting logins, a stranger.
const LabAddress kSenders[8] = {
    {0x7F000011u, 40001}, {0x7F000012u, 40002}, {0x7F000013u, 40003}, {0x7F000021u, 40011},
    {0x7F000022u, 40012}, {0x7F000023u, 40013}, {0x7F000024u, 40014}, {0x7F000063u, 4000},
};

LabHash filled(uint8_t value) {
  LabHash hash;
  hash.fill(value);
  return hash;
}

LabService g_template;
bool g_show = false;  // FUZZ_LAB_SHOW set: the lab's log lines go to standard error
LabHash g_blocks[8];  // by the selector's bits 0-2; [0] unused (sent as they are)
LabHash g_stranger_block;  // key 6 from the unregistered device's address: its UID hash

LabPendingLogin waiting(const LabAddress& from, const LabUid& uid, uint8_t challenge) {
  LabPendingLogin login;
  login.from = from;
  login.reached = LabReached{LabSocket::second, kLabIp};
  login.uid = uid;
  login.account = (uid[0] & 1) != 0;
  if (login.account) login.account_name = kAccountName;
  login.challenge.fill(challenge);
  login.created = now_seconds();
  return login;
}

LabSession peer(const LabUid& uid, const LabHash& block, const LabAddress& address) {
  LabSession session;
  session.uid = uid;
  session.account = (uid[0] & 1) != 0;
  if (session.account) session.account_name = kAccountName;
  session.block = block;
  session.address = address;
  session.reached = LabReached{LabSocket::first, kLabIp};
  session.online = true;
  session.last_seen = now_seconds();
  return session;
}

void build_template() {
  LabService& service = g_template;
  service.config.second_port = kSecondPort;
  auto device = [&](const LabUid& uid, int secret, int pending) {
    LabDevice record;
    record.uid = uid;
    record.has_secret = secret >= 0;
    if (record.has_secret) record.secret = filled(static_cast<uint8_t>(secret));
    record.has_pending = pending >= 0;
    if (record.has_pending) record.pending = filled(static_cast<uint8_t>(pending));
    service.registry.devices.push_back(record);
  };
  device(kDeviceA, 0x42, -1);
  device(kDeviceB, 0x43, -1);
  device(kDeviceC, 0x44, 0x45);
  device(kDeviceD, -1, -1);
  LabAccount account;
  account.name = kAccountName;
  account.salt.fill(0x5A);
  account.ready_hash = lab_account_hash(account.salt, kAccountPassword);
  service.registry.accounts.push_back(account);
  service.registry.projects.push_back(LabProject{"fuzzproject", "project secret", 3});

  // Logged in: the key blocks of logins under challenges of 0x01, 0x02, 0x03.
  const uint8_t challenges[3] = {0x01, 0x02, 0x03};
  g_blocks[1] = lab_key_block(filled(0x42), std::span(challenges, 1));
  g_blocks[2] = lab_key_block(filled(0x43), std::span(challenges + 1, 1));
  g_blocks[3] = lab_key_block(account.ready_hash, std::span(challenges + 2, 1));
  service.sessions.push_back(peer(kDeviceA, g_blocks[1], kSenders[0]));
  service.sessions.push_back(peer(kDeviceB, g_blocks[2], kSenders[1]));
  service.sessions.push_back(peer(kClient, g_blocks[3], kSenders[2]));
  service.sessions[1].local = LabAddress{0xC0A80114u, 5959};
  service.sessions[1].has_local = true;

  LabPairing pairing;
  pairing.id = ++service.grants;
  pairing.device = kDeviceA;
  pairing.requester = kClient;
  pairing.requester_name = kAccountName;
  pairing.granted_at = now_seconds();
  pairing.changed_at = pairing.granted_at;
  service.pairings.push_back(pairing);
  // Who may reach whom: the account both devices with a secret, device B
  // device A; nobody device C or the stranger.
  for (const LabUid& target : {kDeviceA, kDeviceB}) {
    LabPermission by_account;
    by_account.account = true;
    by_account.account_name = kAccountName;
    by_account.device = target;
    service.registry.permissions.insert(by_account);
  }
  LabPermission by_device;
  by_device.requester = kDeviceB;
  by_device.device = kDeviceA;
  service.registry.permissions.insert(by_device);

  // Waiting for their identify: device C (secret or pending), device D (UID
  // hash), the account client again, and an unregistered device.
  const LabPendingLogin logins[4] = {
      waiting(kSenders[3], kDeviceC, 0x11), waiting(kSenders[4], kDeviceD, 0x22),
      waiting(kSenders[5], kClientLogin, 0x33), waiting(kSenders[6], kStranger, 0x44)};
  for (const LabPendingLogin& login : logins) lab_service_add_pending(service, login);
  g_blocks[4] = lab_key_block(filled(0x44), logins[0].challenge);
  g_blocks[5] = lab_key_block(filled(0x45), logins[0].challenge);
  g_blocks[6] = lab_key_block(lab_uid_hash(kDeviceD), logins[1].challenge);
  g_blocks[7] = lab_key_block(account.ready_hash, logins[2].challenge);
  g_stranger_block = lab_key_block(lab_uid_hash(kStranger), logins[3].challenge);
}

void apply_options(LabService& service, uint8_t options) {
  LabServiceConfig& config = service.config;
  config.redirect = (options & 0x01) != 0;
  config.redirect_to = LabAddress{0x7F000002u, 5959};
  config.nat_check = (options & 0x02) == 0;
  config.cipher_forced = (options & 0x04) != 0;
  config.cipher = 3;
  config.max_life = (options & 0x08) != 0 ? 600 : 0;
  static constexpr uint16_t kMaxSessions[4] = {4, 0, 1, 65535};
  config.max_sessions = kMaxSessions[(options >> 4) & 3];
  // Grants offer one of two separate relays, or the built-in one at the
  // address each side reached, or none.
  config.relays.clear();
  config.relay_key = "0123456789abcdef0123456789abcdef";
  switch ((options >> 6) & 3) {
    case 1:
      config.relays.push_back(LabRelayTarget{LabAddress{0x7F000009u, 5961}, false});
      config.relays.push_back(LabRelayTarget{LabAddress{0x7F00000Au, 5961}, false});
      break;
    case 2:
      config.relays.push_back(LabRelayTarget{LabAddress{0, 5961}, true});
      break;
    default:
      break;
  }
}

void check_outbox(const LabService& service, const std::vector<LabOutgoing>& out) {
  // Nothing the lab sends is longer than what it would read itself, and
  // its own tables stay within their bounds.
  for (const LabOutgoing& message : out) {
    if (message.bytes.size() < kLabHeaderSize || message.bytes.size() > kLabDatagramMax) abort();
  }
  if (service.pending.by_address.size() > kLabPendingLoginsMax ||
      service.nat_checks.size() > kLabNatChecksMax || service.pairings.size() > kLabPairingsMax) {
    abort();
  }
  // The count of challenges per address adds up to the table, and no
  // address holds more than its share.
  size_t counted = 0;
  for (const auto& [ip, count] : service.pending.per_ip) {
    if (count == 0 || count > kLabPendingPerSourceMax) abort();
    counted += count;
  }
  if (counted != service.pending.by_address.size()) abort();
  // Nobody without a permission was ever granted a session: every pair
  // the broker made is one the registry allows (or the template's own).
  for (const LabPairing& pairing : service.pairings) {
    if (pairing.id == 1) continue;
    const bool account = !pairing.requester_name.empty();
    if (!lab_registry_permits(service.registry, account, pairing.requester_name,
                              pairing.requester, pairing.device)) {
      abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  clock_fake_start(1700000000ull * 1000000ull);
  g_show = getenv("FUZZ_LAB_SHOW") != nullptr;
  build_template();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  LogCapture quiet;
  LabService service = g_template;
  apply_options(service, data[0]);
  size_t at = 1;
  uint32_t sequence = 0;
  for (size_t record = 0; record < kRecordsMax && at < size; ++record) {
    const uint8_t selector = data[at++];
    size_t length = 0;
    if (at < size) length = static_cast<size_t>(data[at++]) << 8;
    if (at < size) length |= data[at++];
    if (length > size - at) length = size - at;
    const uint8_t* bytes = data + at;
    at += length;

    const unsigned key = selector & 0x07;
    const LabAddress& from = kSenders[(selector >> 3) & 0x07];
    const LabSocket node = (selector & 0x40) != 0 ? LabSocket::second : LabSocket::first;
    const uint32_t to_ip = (selector & 0x80) != 0 ? 0 : kLabIp;
    std::vector<uint8_t> datagram;
    if (key == 0 || length + 8 > kLabDatagramMax) {
      datagram.assign(bytes, bytes + length);
    } else {
      // The bytes are the plaintext from the type on; the SPI, sequence and
      // cipher are added here.
      LabBytes message(8, 0);
      message.insert(message.end(), bytes, bytes + length);
      if (message.size() < kLabHeaderSize) message.resize(kLabHeaderSize, 0);
      const LabHash& block = key == 6 && from == kSenders[6] ? g_stranger_block : g_blocks[key];
      lab_encipher(message, block, ++sequence);
      datagram.assign(message.begin(), message.end());  // exactly its size
    }
    std::vector<LabOutgoing> out;
    lab_service_receive(service, node, from, to_ip, datagram, out);
    check_outbox(service, out);
  }
  // The listings the admin side shows, over whatever the datagrams left.
  (void)lab_service_devices_json(service);
  (void)lab_broker_sessions_json(service);
  if (g_show) fputs(quiet.out.c_str(), stderr);
  return 0;
}
