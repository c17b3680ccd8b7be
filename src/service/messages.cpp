// Builders and senders of the messages the device sends to the service.
//
// Each sender takes one pool buffer, writes the header and the items in the
// order the service expects, sends the datagram (plain or under the service
// key) and gives the buffer back before it returns. All return -1 when there
// is no service socket. On a pool shortage the status, session notice,
// relay and goodbye senders return -2; the login, identify, heartbeat and
// probe senders return -1, and all but identify log the pool state first.
// The identify sender derives the service key block, which then stays in
// the link record until the next login.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

#include "base/uid.h"
#include "crypto/sha1.h"
#include "crypto/wipe.h"
#include "pool/pool.h"
#include "endpoint/endpoint.h"
#include "service/link_state.h"
#include "wire/span.h"

namespace {

void put_transaction(WireWriter& w) {
  uint8_t value[4];
  WireWriter v(value, sizeof(value));
  v.be32(svc_next_transaction());
  w.item(ITEM_TRANSACTION, value, 4);
}

// A 6-byte address item: the IPv4 address as it lies (network order), then
// the port big-endian.
void put_address_item(WireWriter& w, uint8_t tag, uint32_t ip, uint16_t port) {
  uint8_t value[6];
  WireWriter v(value, sizeof(value));
  v.bytes(&ip, 4);
  v.be16(port);
  w.item(tag, value, 6);
}

void put_local_address(WireWriter& w) {
  const ServiceLink& link = svc_link();
  put_address_item(w, ITEM_LOCAL_ADDRESS, link.local_ip, link.local_port);
}

// A body that did not fit the buffer is not sent (-1).
int length_or_fail(const WireWriter& w) { return w.ok() ? w.length() : -1; }

// Sends an enciphered message, gives the buffer back and returns the result.
int send_enciphered_and_free(uint8_t* datagram, const WireWriter& w) {
  int result = w.ok() ? svc_send_enciphered(datagram, w.length()) : -1;
  pool_free(datagram);
  return result;
}

}  // namespace

bool svc_hash_is_public(const uint8_t* hash, const uint8_t* uid) {
  uint8_t from_uid[20] = {};
  std::memcpy(from_uid, uid, kUidSize);
  std::memcpy(from_uid + kUidSize, uid, kUidSize);
  static constexpr uint8_t kZero[20] = {};
  return std::memcmp(hash, from_uid, sizeof from_uid) == 0 || std::memcmp(hash, kZero, sizeof kZero) == 0;
}

int svc_send_auth_request() {
  ServiceLink& link = svc_link();
  if (endpoint_socket() == 0) return -1;
  uint8_t* datagram = svc_message_start(MSG_AUTH_REQUEST, CHANNEL_SERVICE);
  if (datagram == nullptr) {
    pool_report_blocks();
    return -1;
  }
  WireWriter w(datagram, kDatagramSize, kHeaderSize);
  w.item(ITEM_UID, link.uid.data(), kUidSize);
  const ServiceConfig* config = link.config;
  if (config != nullptr && config->serial != nullptr && !uid_is_zero(config->serial)) {
    w.item(ITEM_SERIAL, config->serial, 8);
  }
  if (config != nullptr && config->project_id != nullptr && config->project_id[0] != '\0') {
    size_t length = strnlen(config->project_id, kSvcMaxItemValue);
    w.item(ITEM_PROJECT_ID, config->project_id, static_cast<uint8_t>(length));
  }
  if (link.account_mode) {
    size_t length = strnlen(link.account.data(), link.account.size() - 1);
    w.item(ITEM_ACCOUNT, link.account.data(), static_cast<uint8_t>(length));
    svc_raise_text(SVC_EV_LOG, "req auth tavrinid %s\n", link.account.data());
  }
  if (link.redirect.ip != 0 || link.redirect.port != 0) {
    // This one address value carries its port least significant byte first.
    uint8_t value[6];
    WireWriter v(value, sizeof(value));
    v.bytes(&link.redirect.ip, 4);
    v.u8(static_cast<uint8_t>(link.redirect.port));
    v.u8(static_cast<uint8_t>(link.redirect.port >> 8));
    w.item(ITEM_ADDRESS, value, 6);
  }
  w.end_items();
  int result = w.ok() ? svc_send_plain(datagram, w.length()) : -1;
  pool_free(datagram);
  return result;
}

int svc_send_identify() {
  ServiceLink& link = svc_link();
  if (endpoint_socket() == 0) return -1;
  uint8_t* datagram = svc_message_start(MSG_IDENTIFY, CHANNEL_SERVICE);
  if (datagram == nullptr) return -1;

  const auto& hash = link.fail_count == 10 ? link.alternate_hash : link.secret_hash;
  link.public_key = !link.account_mode && svc_hash_is_public(hash.data(), link.uid.data());
  // A later answer without a challenge leaves a negative length behind;
  // it keys with the hash alone then.
  int challenge_length = link.challenge_length;
  if (challenge_length < 0) challenge_length = 0;
  if (challenge_length > kSvcChallengeSize) challenge_length = kSvcChallengeSize;
  Sha1Context sha;
  sha1_init(sha);
  sha1_update(sha, hash.data(), hash.size());
  sha1_update(sha, link.challenge.data(), static_cast<size_t>(challenge_length));
  sha1_final(link.key_block.data(), sha);

  const ServiceConfig* config = link.config;
  WireWriter w(datagram, kDatagramSize, kHeaderSize);
  put_transaction(w);
  w.item(ITEM_KEY_PROOF, link.key_block.data(), kServiceKeyBlockSize);
  put_local_address(w);
  w.item_be16(ITEM_NAT_TYPE, link.nat_type);
  uint8_t info[12] = {};
  if (config != nullptr) {
    WireWriter v(info, sizeof(info));
    v.be16(config->application_type);
    v.be16(config->manufacture_id);
    v.be16(config->application_version);
    v.be16(config->application_subversion);
    v.be16(config->platform_version);
    v.be16(config->proxy_dest_port);
  }
  w.item(ITEM_DEVICE_INFO, info, 12);
  const uint8_t two[2] = {0x00, 0x02};
  w.item(ITEM_CONSTANT_TWO, two, 2);
  const uint8_t cipher[2] = {0x00, 0x03};
  w.item(ITEM_CIPHER, cipher, 2);
  if (link.account_mode) {
    const uint8_t account_login[2] = {0x01, 0x00};
    w.item(ITEM_ACCOUNT_LOGIN, account_login, 2);
  } else {
    put_address_item(w, ITEM_TARGET_ADDRESS, config != nullptr ? config->proxy_target : 0,
                     config != nullptr ? config->proxy_dest_port : 0);
  }
  w.end_items();
  int length = length_or_fail(w);
  int result = svc_send_enciphered(datagram, length);
  crypto_wipe(datagram, kDatagramSize);  // the plaintext held the key block
  pool_free(datagram);
  return result;
}

int svc_send_heartbeat() {
  ServiceLink& link = svc_link();
  if (endpoint_socket() == 0) return -1;
  uint8_t* datagram = svc_message_start(MSG_KEEPALIVE, CHANNEL_SERVICE);
  if (datagram == nullptr) {
    pool_report_blocks();
    return -1;
  }
  WireWriter w(datagram, kDatagramSize, kHeaderSize);
  put_transaction(w);
  w.item(ITEM_UID, link.uid.data(), kUidSize);
  bool reporting = link.pending_ip != 0;
  if (reporting) {
    const auto* p = reinterpret_cast<const uint8_t*>(&link.pending_ip);
    svc_raise_text(SVC_EV_INFO, "-Updating Internal IP address of %d.%d.%d.%d:%d to Tavrin Service.",
                   p[0], p[1], p[2], p[3], link.local_port);
    put_local_address(w);
  }
  w.end_items();
  int result = send_enciphered_and_free(datagram, w);
  if (reporting) {
    // The service learns the new address by a fresh login.
    link.pending_ip = 0;
    svc_set_state(ServerState::SRV_REQ_AUTH);
    link.retry_count = 0;
    const auto* p = reinterpret_cast<const uint8_t*>(&link.local_ip);
    svc_raise_text(SVC_EV_INFO, "Updating Internal IP address of %d.%d.%d.%d:%d to Tavrin Service.",
                   p[0], p[1], p[2], p[3], link.local_port);
  }
  return result;
}

int svc_send_one_byte_keepalive() {
  const uint8_t byte = kSvcOneByteKeepAlive;
  return svc_send_raw(&byte, 1);
}

int svc_send_status(uint16_t code, uint16_t detail) {
  if (endpoint_socket() == 0) return -1;
  uint8_t* datagram = svc_message_start(MSG_STATUS, CHANNEL_SERVICE);
  if (datagram == nullptr) return -2;
  uint8_t value[4];
  WireWriter v(value, sizeof(value));
  v.be16(code);
  v.be16(detail);
  WireWriter w(datagram, kDatagramSize, kHeaderSize);
  w.item(ITEM_STATUS, value, 4);
  w.end_items();
  return send_enciphered_and_free(datagram, w);
}

int svc_send_session_notice(const uint8_t* peer_uid, bool up) {
  if (endpoint_socket() == 0 || peer_uid == nullptr) return -1;
  uint8_t* datagram = svc_message_start(up ? MSG_SESSION_UP : MSG_SESSION_DOWN, CHANNEL_SERVICE);
  if (datagram == nullptr) return -2;
  WireWriter w(datagram, kDatagramSize, kHeaderSize);
  w.item(ITEM_PEER_UID, peer_uid, kUidSize);
  w.end_items();
  return send_enciphered_and_free(datagram, w);
}

int svc_send_relay(const uint8_t* target_uid, const uint8_t* inner, int length) {
  if (endpoint_socket() == 0) return -1;
  // An item holds at most 255 value bytes; a longer payload would be cut
  // by its length byte and corrupt the list.
  if (target_uid == nullptr || length < 0 || length > kSvcMaxItemValue ||
      (inner == nullptr && length > 0)) {
    return -1;
  }
  uint8_t* datagram = svc_message_start(MSG_RELAY, CHANNEL_SERVICE);
  if (datagram == nullptr) return -2;
  WireWriter w(datagram, kDatagramSize, kHeaderSize);
  put_transaction(w);
  w.item(ITEM_PEER_UID, target_uid, kUidSize);
  w.item(ITEM_PAYLOAD, inner, static_cast<uint8_t>(length));
  w.end_items();
  return send_enciphered_and_free(datagram, w);
}

int svc_send_port_probe(int sock, uint32_t ip, uint16_t port) {
  if (sock <= 0) return -1;
  uint8_t* datagram = svc_message_start(MSG_PORT_PROBE, CHANNEL_SERVICE);
  if (datagram == nullptr) {
    pool_report_blocks();
    return -1;
  }
  WireWriter w(datagram, kDatagramSize, kHeaderSize);
  w.end_items();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = ip;
  to.sin_port = htons(port);
  int result = w.ok() ? static_cast<int>(sendto(sock, datagram, w.size(), 0,
                                                reinterpret_cast<const sockaddr*>(&to), sizeof(to)))
                      : -1;
  pool_free(datagram);
  return result;
}

int svc_send_goodbye() {
  if (endpoint_socket() == 0) return -1;
  uint8_t* datagram = svc_message_start(MSG_GOODBYE, CHANNEL_SERVICE);
  if (datagram == nullptr) return -2;
  WireWriter w(datagram, kDatagramSize, kHeaderSize);
  w.end_items();
  return send_enciphered_and_free(datagram, w);
}
