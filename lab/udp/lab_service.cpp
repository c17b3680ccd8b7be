// The lab's service logic: the NAT check redirect and challenges, the proof
// check of identify messages, acceptance and refusal, enrollment of devices
// without a secret, heartbeat answers, port probe answers and the admin
// senders. Connect requests, relays and session notices are handed to the
// broker once proven. Both nodes run all of it; only the login request is
// answered by node (see handle_auth_request).
//
// Nothing changes before a datagram is proven: an identify message changes
// state only when a candidate key block deciphers it and its key proof
// equals that block; an enciphered message from a logged-in peer only when
// it deciphers under that peer's block into a service-channel header, and
// its address only when it is also newer than what the peer sent before.
// Answers to what proves nothing are paid from the sender's allowance
// (lab_limits.h); when that is spent they are not sent.
//
// Who is enrolled follows the configured policy (any, known, none); a
// refused login tells the peer why in its detail, and the lab's line names
// the cause in words (and the account, quoted), since the operator reading
// it may need more than the wire says.
#include "udp/lab_service.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "base/clock.h"
#include "base/log.h"
#include "crypto/wipe.h"

namespace {


uint64_t address_key(const LabAddress& address) {
  return (static_cast<uint64_t>(address.ip) << 16) | address.port;
}

uint32_t spi_key(std::span<const uint8_t> four) {
  return static_cast<uint32_t>(four[0]) << 24 | static_cast<uint32_t>(four[1]) << 16 |
         static_cast<uint32_t>(four[2]) << 8 | four[3];
}

uint32_t block_spi(const LabHash& block) { return spi_key(std::span(block).subspan(16, 4)); }

template <typename Map, typename Key>
void erase_pair(Map& map, const Key& key, size_t index) {
  auto [first, last] = map.equal_range(key);
  for (auto it = first; it != last; ++it) {
    if (it->second == index) {
      map.erase(it);
      return;
    }
  }
}

// Takes a session's address and key out of the indexes before they change;
// index_session puts them back.
void unindex_session(LabService& service, size_t i) {
  const LabSession& session = service.sessions[i];
  erase_pair(service.address_index, address_key(session.address), i);
  erase_pair(service.spi_index, block_spi(session.block), i);
}

void index_session(LabService& service, size_t i) {
  const LabSession& session = service.sessions[i];
  service.uid_index[session.uid] = i;
  service.address_index.emplace(address_key(session.address), i);
  service.spi_index.emplace(block_spi(session.block), i);
}

// Sessions added to the vector by anyone but the service (tests do) are
// indexed at the next lookup.
void rebuild_indexes(LabService& service) {
  service.uid_index.clear();
  service.address_index.clear();
  service.spi_index.clear();
  for (size_t i = 0; i < service.sessions.size(); ++i) index_session(service, i);
}

void sync_indexes(LabService& service) {
  if (service.uid_index.size() != service.sessions.size()) rebuild_indexes(service);
}

const LabSession* find_session(const LabService& service, const LabUid& uid) {
  auto found = service.uid_index.find(uid);
  if (found != service.uid_index.end() && found->second < service.sessions.size() &&
      service.sessions[found->second].uid == uid) {
    return &service.sessions[found->second];
  }
  for (const LabSession& session : service.sessions) {
    if (session.uid == uid) return &session;
  }
  return nullptr;
}

LabSession* session_by_uid(LabService& service, const LabUid& uid) {
  return const_cast<LabSession*>(find_session(service, uid));
}

const LabSession* session_by_uid(const LabService& service, const LabUid& uid) {
  return find_session(service, uid);
}

void send_plain(LabBytes message, const LabReached& via, const LabAddress& to,
                std::vector<LabOutgoing>& out) {
  out.push_back(LabOutgoing{via.node, to, std::move(message), via.ip});
}

void send_enciphered(LabService& service, LabBytes message, const LabHash& block,
                     const LabAddress& to, const LabReached& via, std::vector<LabOutgoing>& out) {
  lab_service_send_enciphered(service, std::move(message), block, to, via, out);
}

// The local address a peer reports (identify, changed-address heartbeat).
// A zero address is no address: its peers are then sent its public one.
bool read_local_address(std::span<const uint8_t> body, LabAddress& local) {
  std::span<const uint8_t> value;
  if (lab_item_find(body, ITEM_LOCAL_ADDRESS, value) < 0) return false;
  return lab_address_read(value, local) && local.ip != 0;
}

LabBytes status_message(uint16_t code, uint16_t detail) {
  LabBytes message = lab_message_start(MSG_STATUS);
  lab_item_append(message, ITEM_STATUS, lab_status_value(code, detail));
  return message;
}

bool login_expired(const LabPendingLogin& login, uint32_t now) {
  return now - login.created > kLabPendingLoginSeconds;
}

void forget_login(LabPendingLogins& pending,
                  std::unordered_map<uint64_t, LabPendingLogin>::iterator it) {
  auto count = pending.per_ip.find(it->second.from.ip);
  if (count != pending.per_ip.end() && --count->second == 0) pending.per_ip.erase(count);
  pending.by_address.erase(it);
}

// Forgets expired challenges; a whole pass at most once a second.
void drop_expired_logins(LabService& service, uint32_t now) {
  LabPendingLogins& pending = service.pending;
  if (pending.swept_at == now) return;
  pending.swept_at = now;
  for (auto it = pending.by_address.begin(); it != pending.by_address.end();) {
    auto next = std::next(it);
    if (login_expired(it->second, now)) forget_login(pending, it);
    it = next;
  }
}

LabPendingLogin* pending_by_address(LabService& service, const LabAddress& from) {
  auto found = service.pending.by_address.find(address_key(from));
  if (found == service.pending.by_address.end()) return nullptr;
  if (login_expired(found->second, now_seconds())) {
    forget_login(service.pending, found);
    return nullptr;
  }
  return &found->second;
}

void forget_pending(LabService& service, const LabAddress& from) {
  auto found = service.pending.by_address.find(address_key(from));
  if (found != service.pending.by_address.end()) forget_login(service.pending, found);
}

// Whether a new challenge for `from` has room: its address replaces its own
// old one; otherwise its IPv4 address must be under its share and the table
// not full. Nothing already outstanding is ever pushed out.
bool pending_has_room(LabService& service, const LabAddress& from, uint32_t now) {
  LabPendingLogins& pending = service.pending;
  if (pending.by_address.count(address_key(from)) != 0) return true;
  if (pending.by_address.size() >= kLabPendingLoginsMax) drop_expired_logins(service, now);
  auto count = pending.per_ip.find(from.ip);
  if (count != pending.per_ip.end() && count->second >= kLabPendingPerSourceMax) return false;
  return pending.by_address.size() < kLabPendingLoginsMax;
}

void remember_login(LabService& service, const LabPendingLogin& login) {
  LabPendingLogins& pending = service.pending;
  const bool added = pending.by_address.insert_or_assign(address_key(login.from), login).second;
  if (added) pending.per_ip[login.from.ip] += 1;
}

// Pays for an answer to something unproven from `from`; false (and
// counted) when its allowance is spent.
bool may_answer_unproven(LabService& service, const LabAddress& from) {
  if (service.unproven_answers.take(from.ip, now_seconds())) return true;
  service.counters.unproven_unanswered += 1;
  return false;
}

// A challenge-less answer that sends the device on to another node. The
// address seen here goes with it: it is the first of the addresses the
// device compares, and the answer counts there with or without it.
LabBytes redirect_answer(const LabAddress& from, const LabAddress& to) {
  LabBytes message = lab_message_start(MSG_AUTH_CHALLENGE);
  lab_item_append(message, ITEM_ADDRESS, lab_address_value(from));
  lab_item_append(message, ITEM_REDIRECT, lab_address_value(to));
  lab_items_end(message);
  return message;
}

// A login request. At the first node: a request that no service has
// redirected yet (no ITEM_ADDRESS) goes to the configured other lab, if any;
// every other one is sent on to the second node with the address seen here,
// the first of the two the device compares. The second node, and the first
// without a NAT check, answer with the challenge and the address seen there.
// A redirect to ourselves cannot loop: the second node never redirects.
void handle_auth_request(LabService& service, const LabReached& at, const LabAddress& from,
                         std::span<const uint8_t> body, std::vector<LabOutgoing>& out) {
  std::span<const uint8_t> value;
  if (lab_item_find(body, ITEM_UID, value) != 8) return;
  LabUid uid;
  std::copy(value.begin(), value.end(), uid.begin());
  std::string uid_text = lab_uid_text(uid);
  const uint32_t now = now_seconds();

  if (at.node == LabSocket::first) {
    std::span<const uint8_t> redirected;
    if (service.config.redirect && lab_item_find(body, ITEM_ADDRESS, redirected) < 0) {
      if (!may_answer_unproven(service, from)) return;
      send_plain(redirect_answer(from, service.config.redirect_to), at, from, out);
      lab_log_line("lab redirect %s to %s\n", uid_text.c_str(),
                   lab_address_text(service.config.redirect_to).c_str());
      return;
    }
    if (service.config.nat_check && service.config.second_port != 0 && at.ip != 0) {
      if (!may_answer_unproven(service, from)) return;
      send_plain(redirect_answer(from, LabAddress{at.ip, service.config.second_port}), at, from,
                 out);
      std::erase_if(service.nat_checks, [&](const auto& seen) { return seen.first == uid; });
      if (service.nat_checks.size() >= kLabNatChecksMax) service.nat_checks.pop_front();
      service.nat_checks.emplace_back(uid, from);
      lab_log_line("lab nat check %s from %s\n", uid_text.c_str(), lab_address_text(from).c_str());
      return;
    }
  }

  // A challenge needs a place in the table of outstanding ones; without
  // one the request gets no answer (the device asks again later).
  if (!pending_has_room(service, from, now)) {
    service.counters.logins_unchallenged += 1;
    return;
  }
  if (!may_answer_unproven(service, from)) return;
  LabPendingLogin login;
  login.from = from;
  login.reached = at;
  login.uid = uid;
  if (at.node == LabSocket::second) {
    // Where the first node saw the same UID, for the listing's NAT column.
    for (const auto& [checked, first_seen] : service.nat_checks) {
      if (checked == uid && first_seen.ip == from.ip) {
        login.nat = first_seen == from ? "same mapping" : "new mapping per destination";
      }
    }
  }
  login.account = (uid[0] & 1) != 0;
  login.created = now;
  if (login.account && lab_item_find(body, ITEM_ACCOUNT, value) >= 0) {
    login.account_name.assign(value.begin(), value.end());
  }
  lab_random_bytes(login.challenge);

  LabBytes message = lab_message_start(MSG_AUTH_CHALLENGE);
  lab_item_append(message, ITEM_ADDRESS, lab_address_value(from));
  lab_item_append(message, ITEM_CHALLENGE, login.challenge);
  if (login.account) {
    // An unknown account gets a salt all the same and is refused at identify.
    LabSalt salt;
    const LabAccount* account = lab_registry_account(service.registry, login.account_name);
    if (account != nullptr) {
      salt = account->salt;
    } else {
      lab_random_bytes(salt);
    }
    lab_item_append(message, ITEM_SALT, salt);
  }
  lab_items_end(message);
  send_plain(std::move(message), at, from, out);

  remember_login(service, login);
  lab_log_line("lab challenge %s from %s\n", uid_text.c_str(), lab_address_text(from).c_str());
}

enum class Candidate : uint8_t { secret, pending, uid_hash, account };

void enroll(LabService& service, LabDevice& device, const LabSession& session,
            std::vector<LabOutgoing>& out) {
  // A resent identify gets the same secret again, so the device and the lab
  // never disagree on which one is pending.
  if (!device.has_pending) {
    lab_random_bytes(device.pending);
    device.has_pending = true;
    lab_service_store_device(service, device);
  }
  LabBytes message = lab_message_start(MSG_COMMAND);
  lab_item_append(message, ITEM_NEW_SECRET, device.pending);
  lab_items_end(message);
  send_enciphered(service, std::move(message), session.block, session.address, session.reached, out);
  lab_log_line("lab enrolled %s\n", lab_uid_text(device.uid).c_str());
}

// The transaction number a message carries (ITEM_TRANSACTION, exactly 4
// bytes), if any.
bool read_transaction(std::span<const uint8_t> body, uint32_t& transaction) {
  std::span<const uint8_t> value;
  if (lab_item_find(body, ITEM_TRANSACTION, value) != 4) return false;
  transaction = static_cast<uint32_t>(value[0]) << 24 | static_cast<uint32_t>(value[1]) << 16 |
                static_cast<uint32_t>(value[2]) << 8 | value[3];
  return true;
}

// Whether a proven datagram is newer than the last one taken from the
// peer: by its transaction number when it has one (counted up from each
// login, never wrapping within one), else by its sequence in serial-number
// order (the sequence also counts the device's session datagrams, so it
// wraps now and then and decides only where nothing better is there).
bool newer_than_last(const LabSession& session, uint32_t sequence, bool has_transaction,
                     uint32_t transaction) {
  if (has_transaction && session.has_transaction) return transaction > session.last_transaction;
  return static_cast<int32_t>(sequence - session.last_sequence) > 0;
}

void take_as_last(LabSession& session, uint32_t sequence, bool has_transaction,
                  uint32_t transaction) {
  session.last_sequence = sequence;
  if (has_transaction) {
    session.has_transaction = true;
    session.last_transaction = transaction;
  }
}

void handle_identify(LabService& service, const LabPendingLogin& login, const LabHash& block,
                     Candidate kind, uint32_t sequence, std::span<const uint8_t> body,
                     std::vector<LabOutgoing>& out) {
  std::string uid_text = lab_uid_text(login.uid);
  LabDevice* device = nullptr;
  if (!login.account) {
    device = lab_registry_device(service.registry, login.uid);
    if (device == nullptr) {
      // Only a lab that enrolls anyone makes a record for a stranger (a
      // repeated identify whose record was removed meanwhile ends here too).
      if (service.config.enroll != LabEnrollPolicy::any) return;
      device = &lab_service_add_provisional(service, login.uid);
    }
  }

  LabSession* session = session_by_uid(service, login.uid);
  if (session == nullptr) {
    service.sessions.push_back(LabSession{});
    session = &service.sessions.back();
  } else {
    unindex_session(service, static_cast<size_t>(session - service.sessions.data()));
  }
  session->uid = login.uid;
  session->account = login.account;
  session->enroll_only = kind == Candidate::uid_hash;
  uint32_t transaction = 0;
  const bool has_transaction = read_transaction(body, transaction);
  session->has_transaction = false;
  take_as_last(*session, sequence, has_transaction, transaction);
  session->block = block;
  session->address = login.from;
  session->reached = login.reached;
  session->has_local = read_local_address(body, session->local);
  session->account_name = login.account_name;
  session->online = true;
  session->last_seen = now_seconds();
  index_session(service, static_cast<size_t>(session - service.sessions.data()));
  if (std::string_view(login.nat) != "-") session->nat = login.nat;
  service.counters.logins_accepted += 1;

  LabBytes message = status_message(3, 0);
  const uint8_t limit[2] = {static_cast<uint8_t>(service.config.max_sessions >> 8),
                            static_cast<uint8_t>(service.config.max_sessions)};
  lab_item_append(message, ITEM_MAX_SESSIONS, limit);
  lab_items_end(message);
  send_enciphered(service, std::move(message), block, login.from, login.reached, out);
  lab_log_line("lab accepted %s from %s\n", uid_text.c_str(), lab_address_text(login.from).c_str());

  if (device == nullptr) return;
  if (kind == Candidate::pending) {
    // The device logs in with the pending secret, so it has taken it even if
    // its acknowledgement never arrived.
    device->secret = device->pending;
    device->has_secret = true;
    device->has_pending = false;
    device->provisional = false;
    crypto_wipe(device->pending.data(), device->pending.size());
    if (lab_service_store_device(service, *device)) {
      lab_log_line("lab stored secret %s\n", uid_text.c_str());
    }
  }
  if (!device->has_secret && service.config.enroll != LabEnrollPolicy::none) {
    enroll(service, *device, *session, out);
  }
}

bool session_spi_known(LabService& service, std::span<const uint8_t> datagram) {
  if (datagram.size() < 4) return false;
  sync_indexes(service);
  auto [first, last] = service.spi_index.equal_range(spi_key(datagram.first(4)));
  for (auto it = first; it != last; ++it) {
    if (it->second < service.sessions.size() &&
        lab_spi_matches(datagram, service.sessions[it->second].block)) {
      return true;
    }
  }
  return false;
}

// Why a login is refused: the detail the device is told and the reason
// the lab's line gives, which may say more than the wire does (an unknown
// account and a wrong hash are both detail 1 there).
struct Refusal {
  uint16_t detail = kLabRefusedDetail;
  const char* reason = "";
};

// The refusal of a device login that nothing accepted, from what the lab
// knows of the device; proven_uid_hash: it proved the key derived from its
// UID (it has no secret), which was not taken.
Refusal device_refusal(const LabService& service, const LabDevice* device, bool deciphered,
                       bool proven_uid_hash) {
  const LabEnrollPolicy policy = service.config.enroll;
  if (device == nullptr) {
    if (policy != LabEnrollPolicy::any) {
      return {kLabRefusedUnknown, policy == LabEnrollPolicy::none
                                      ? "unknown device, and the lab enrolls no devices "
                                        "(--enroll none)"
                                      : "unknown device, and the lab enrolls only known "
                                        "devices (--enroll known)"};
    }
    return {kLabRefusedDetail, "unknown device, and its key is not the one for enrollment"};
  }
  if (device->has_secret) {
    if (proven_uid_hash) {
      return {kLabRefusedLostSecret,
              "it logged in without a secret, but one is enrolled for it: restore the "
              "device's password line, or re-enroll it (device-add --replace --unenroll)"};
    }
    return {kLabRefusedDetail,
            deciphered ? "the key proof does not match" : "the key does not match its secret"};
  }
  if (policy == LabEnrollPolicy::none) {
    return {kLabRefusedNotEnrolled,
            "no secret is enrolled for it, and the lab enrolls no devices (--enroll none)"};
  }
  return {kLabRefusedDetail,
          deciphered ? "the key proof does not match"
                     : "no secret is enrolled for it, and its key is not the one for enrollment"};
}

// Checks an enciphered datagram from an address that was sent a challenge.
// Returns false, touching nothing, when the datagram is under no key of the
// login but under a logged-in peer's key: it is that peer's message.
//
// The keys tried: an account's ready hash; a device's secret, its pending
// secret and the key derived from its UID. That last one is accepted only
// for a device without a secret, and only where the enrollment policy lets
// it in; otherwise it is tried all the same, so that the refusal can say
// what went wrong (a device that lost its secret, a device the lab will not
// enroll), and never accepted.
bool try_identify(LabService& service, const LabPendingLogin& login, const LabReached& at,
                  const LabAddress& from, std::span<const uint8_t> datagram,
                  std::vector<LabOutgoing>& out) {
  struct Try {
    Candidate kind;
    LabHash hash;
    bool acceptable = true;
  };
  const LabEnrollPolicy policy = service.config.enroll;
  std::vector<Try> tries;
  const LabAccount* account = nullptr;
  const LabDevice* device = nullptr;
  if (login.account) {
    account = lab_registry_account(service.registry, login.account_name);
    if (account != nullptr) tries.push_back({Candidate::account, account->ready_hash});
  } else {
    device = lab_registry_device(service.registry, login.uid);
    if (device != nullptr && device->has_secret) tries.push_back({Candidate::secret, device->secret});
    if (device != nullptr && device->has_pending) {
      tries.push_back({Candidate::pending, device->pending});
    }
    const bool may_enroll = device == nullptr ? policy == LabEnrollPolicy::any
                                              : !device->has_secret && policy != LabEnrollPolicy::none;
    tries.push_back({Candidate::uid_hash, lab_uid_hash(login.uid), may_enroll});
  }

  bool spi_seen = false;
  bool deciphered = false;
  LabHash deciphered_with{};
  bool proven = false;
  bool proven_acceptable = false;
  LabHash proven_block{};
  Candidate proven_kind = Candidate::secret;
  LabBytes proven_plain;
  uint32_t proven_sequence = 0;
  for (Try& candidate : tries) {
    LabHash block = lab_key_block(candidate.hash, login.challenge);
    crypto_wipe(candidate.hash.data(), candidate.hash.size());
    if (proven || !lab_spi_matches(datagram, block)) continue;
    spi_seen = true;
    LabBytes plain;
    LabHeader header;
    if (!lab_decipher(datagram, block, plain) || !lab_header_read(plain, header) ||
        header.type != MSG_IDENTIFY || header.channel != CHANNEL_SERVICE) {
      continue;
    }
    if (!deciphered) {
      deciphered = true;
      deciphered_with = block;
    }
    std::span<const uint8_t> proof;
    if (lab_item_find(lab_body(plain), ITEM_KEY_PROOF, proof) == 20 &&
        lab_hash_equal(block, proof)) {
      proven = true;
      proven_acceptable = candidate.acceptable;
      proven_block = block;
      proven_kind = candidate.kind;
      proven_plain = std::move(plain);
      proven_sequence = header.sequence;
    }
  }
  Refusal refusal;
  if (proven && proven_acceptable && device == nullptr && !login.account &&
      !lab_service_may_add_device(service, now_seconds(), from.ip)) {
    // Proven, but the lab makes no more records by itself for now.
    proven_acceptable = false;
    service.counters.new_devices_refused += 1;
    refusal = {kLabRefusedNoRoom, "the lab takes no new devices for now (its limit on new records)"};
  } else if (login.account) {
    refusal.reason = account == nullptr ? "no such account"
                     : deciphered       ? "the key proof does not match"
                                        : "password hash does not match";
  } else {
    refusal = device_refusal(service, device, deciphered,
                             proven && proven_kind == Candidate::uid_hash);
  }
  if (proven && proven_acceptable) {
    LabPendingLogin accepted = login;
    accepted.from = from;
    accepted.reached = at;
    handle_identify(service, accepted, proven_block, proven_kind, proven_sequence,
                    lab_body(proven_plain), out);
    return true;
  }
  if (proven) {
    // Proven under a key that is not taken: the refusal goes under it.
    deciphered = true;
    deciphered_with = proven_block;
  }
  if (!spi_seen && session_spi_known(service, datagram)) return false;
  if (!may_answer_unproven(service, from)) return true;

  LabBytes answer = status_message(3, refusal.detail);
  lab_items_end(answer);
  if (deciphered) {
    send_enciphered(service, std::move(answer), deciphered_with, from, at, out);
  } else {
    send_plain(std::move(answer), at, from, out);
  }
  service.counters.logins_refused += 1;
  const std::string uid_text = lab_uid_text(login.uid);
  lab_log_line("lab refused %s detail %u\n", uid_text.c_str(),
               static_cast<unsigned>(refusal.detail));
  if (login.account) {
    // The name came from the network: quoted and escaped.
    std::string name;
    lab_json_string(name, login.account_name);
    lab_log_line("lab refused account %s: %s\n", name.c_str(), refusal.reason);
  } else {
    lab_log_line("lab refused %s: %s\n", uid_text.c_str(), refusal.reason);
  }
  return true;
}

void handle_status(LabService& service, LabSession& session, std::span<const uint8_t> body) {
  std::span<const uint8_t> value;
  uint16_t code = 0;
  uint16_t detail = 0;
  if (lab_item_find(body, ITEM_STATUS, value) < 0 || !lab_status_read(value, code, detail)) return;
  std::string uid_text = lab_uid_text(session.uid);
  lab_log_line("lab status %s code %u detail %u\n", uid_text.c_str(), static_cast<unsigned>(code),
           static_cast<unsigned>(detail));
  if (code != 9) return;
  LabDevice* device = lab_registry_device(service.registry, session.uid);
  if (session.account || device == nullptr || !device->has_pending) return;
  if (detail == 0) {
    device->secret = device->pending;
    device->has_secret = true;
    device->provisional = false;
  }
  if (detail != 0) {
    lab_log_line("lab secret refused by %s: the device could not store it (detail %u)\n",
                 uid_text.c_str(), static_cast<unsigned>(detail));
  }
  // A refused secret is forgotten: the device keeps its old one.
  device->has_pending = false;
  crypto_wipe(device->pending.data(), device->pending.size());
  if (lab_service_store_device(service, *device) && detail == 0) {
    lab_log_line("lab stored secret %s\n", uid_text.c_str());
  }
}

void handle_session_message(LabService& service, LabSession& session, bool was_online,
                            const LabReached& at, const LabAddress& from, const LabHeader& header,
                            std::span<const uint8_t> body, std::vector<LabOutgoing>& out) {
  std::string uid_text = lab_uid_text(session.uid);
  switch (header.type) {
    case MSG_IDENTIFY: {
      // The same identify again: our acceptance was lost. Accept it again.
      std::span<const uint8_t> proof;
      if (lab_item_find(body, ITEM_KEY_PROOF, proof) != 20 ||
          !lab_hash_equal(session.block, proof)) {
        return;
      }
      LabPendingLogin login;
      login.from = from;
      login.reached = at;
      login.uid = session.uid;
      login.account = session.account;
      login.account_name = session.account_name;
      LabHash block = session.block;
      handle_identify(service, login, block,
                      session.enroll_only ? Candidate::uid_hash : Candidate::secret,
                      header.sequence, body, out);
      break;
    }
    case MSG_KEEPALIVE: {
      LabAddress local;
      if (read_local_address(body, local)) {
        session.local = local;
        session.has_local = true;
      }
      LabBytes message = status_message(5, 0);
      lab_item_append(message, ITEM_ADDRESS, lab_address_value(from));
      lab_items_end(message);
      send_enciphered(service, std::move(message), session.block, from, at, out);
      lab_log_line("lab heartbeat %s from %s\n", uid_text.c_str(), lab_address_text(from).c_str());
      break;
    }
    case MSG_STATUS:
      handle_status(service, session, body);
      break;
    case MSG_GOODBYE:
      if (session.online) lab_log_line("lab goodbye %s\n", uid_text.c_str());
      session.online = false;
      break;
    case MSG_CONNECT_REQUEST:
      lab_broker_connect(service, session, was_online, body, out);
      break;
    case MSG_RELAY:
      lab_broker_relay(service, session, was_online, body, out);
      break;
    case MSG_SESSION_UP:
    case MSG_SESSION_DOWN:
      lab_broker_notice(service, session, header.type == MSG_SESSION_UP, body);
      break;
    default:
      break;
  }
}

bool handle_peer_datagram(LabService& service, size_t i, const LabReached& at,
                          const LabAddress& from, std::span<const uint8_t> datagram,
                          std::vector<LabOutgoing>& out);

void handle_enciphered(LabService& service, const LabReached& at, const LabAddress& from,
                       std::span<const uint8_t> datagram, std::vector<LabOutgoing>& out) {
  if (LabPendingLogin* login = pending_by_address(service, from)) {
    LabPendingLogin copy = *login;
    if (try_identify(service, copy, at, from, datagram, out)) {
      // An accepted login is done with its challenge; a repeat of the same
      // identify now arrives under the peer's key (see MSG_IDENTIFY above).
      if (LabSession* session = session_by_uid(service, copy.uid);
          session != nullptr && session->online && session->address == from) {
        forget_pending(service, from);
      }
      return;
    }
  }
  // Only the peers whose key has this SPI can have sent it.
  if (datagram.size() < 4) return;
  sync_indexes(service);
  std::vector<size_t> candidates;
  auto [first, last] = service.spi_index.equal_range(spi_key(datagram.first(4)));
  for (auto it = first; it != last; ++it) candidates.push_back(it->second);
  for (size_t i : candidates) {
    if (i < service.sessions.size() && handle_peer_datagram(service, i, at, from, datagram, out)) {
      return;
    }
  }
}

// One datagram tried under the key of sessions[i]; true when it was that
// peer's (and has been handled).
bool handle_peer_datagram(LabService& service, size_t i, const LabReached& at,
                          const LabAddress& from, std::span<const uint8_t> datagram,
                          std::vector<LabOutgoing>& out) {
  {
    LabSession& session = service.sessions[i];
    LabBytes plain;
    LabHeader header;
    if (!lab_spi_matches(datagram, session.block) || !lab_decipher(datagram, session.block, plain) ||
        !lab_header_read(plain, header) || header.channel != CHANNEL_SERVICE) {
      return false;
    }
    // Only a newer datagram moves the peer; an older one from elsewhere is
    // a replay (or too late to matter) and is dropped.
    uint32_t transaction = 0;
    const bool has_transaction = read_transaction(lab_body(plain), transaction);
    const bool newer = newer_than_last(session, header.sequence, has_transaction, transaction);
    if (!newer && !(session.address == from)) {
      service.counters.stale_dropped += 1;
      return true;
    }
    if (newer) {
      take_as_last(session, header.sequence, has_transaction, transaction);
      if (!(session.address == from)) {
        unindex_session(service, i);
        session.address = from;
        index_session(service, i);
      }
      session.reached = at;
    }
    session.last_seen = now_seconds();
    // The broker's messages never bring back a peer that said goodbye (its
    // requests are then refused as not logged in); the others mark it online.
    bool was_online = session.online;
    bool for_broker = header.type == MSG_CONNECT_REQUEST || header.type == MSG_RELAY ||
                      header.type == MSG_SESSION_UP || header.type == MSG_SESSION_DOWN;
    if (header.type != MSG_GOODBYE && !for_broker) session.online = true;
    handle_session_message(service, session, was_online, at, from, header, lab_body(plain),
                           out);
  }
  return true;
}

LabSession* online_session(LabService& service, const LabUid& uid) {
  LabSession* session = session_by_uid(service, uid);
  return session != nullptr && session->online ? session : nullptr;
}

}  // namespace

LabSession* lab_service_peer(LabService& service, const LabUid& uid) {
  return session_by_uid(service, uid);
}

void lab_service_send_enciphered(LabService& service, LabBytes message, const LabHash& block,
                                 const LabAddress& to, const LabReached& via,
                                 std::vector<LabOutgoing>& out) {
  lab_encipher(message, block, ++service.sequence);
  out.push_back(LabOutgoing{via.node, to, std::move(message), via.ip});
}

void lab_service_receive(LabService& service, LabSocket socket, const LabAddress& from,
                         uint32_t to_ip, std::span<const uint8_t> datagram,
                         std::vector<LabOutgoing>& out) {
  const LabReached at{socket, to_ip};
  if (datagram.size() == 1 && datagram[0] == 0x02) {
    // The cheap keep-alive: no header, no answer; it only shows the peer is
    // there. Being unproven, it moves no peer to another node or address.
    bool known = false;
    sync_indexes(service);
    auto [first, last] = service.address_index.equal_range(address_key(from));
    for (auto it = first; it != last; ++it) {
      if (it->second >= service.sessions.size()) continue;
      LabSession& session = service.sessions[it->second];
      if (session.online && session.address == from) {
        session.last_seen = now_seconds();
        known = true;
      }
    }

    if (known) lab_log_line("lab keepalive from %s\n", lab_address_text(from).c_str());
    return;
  }
  LabHeader header;
  if (!lab_header_read(datagram, header)) return;
  if (lab_spi_is_zero(datagram)) {
    if (header.channel != CHANNEL_SERVICE) return;
    if (header.type == MSG_PORT_PROBE) {
      if (!may_answer_unproven(service, from)) return;
      LabBytes reply = lab_message_start(MSG_PORT_PROBE_REPLY);
      lab_item_append(reply, ITEM_ADDRESS, lab_address_value(from));
      lab_items_end(reply);
      send_plain(std::move(reply), at, from, out);
      lab_log_line("lab probe from %s\n", lab_address_text(from).c_str());
      return;
    }
    if (header.type == MSG_AUTH_REQUEST) {
      handle_auth_request(service, at, from, lab_body(datagram), out);
    }
    return;
  }
  handle_enciphered(service, at, from, datagram, out);
}

int lab_service_send(LabService& service, const LabUid& uid, LabSendKind kind,
                     std::string_view body, std::vector<LabOutgoing>& out) {
  LabSession* session = online_session(service, uid);
  if (session == nullptr) return 404;
  LabBytes message;
  switch (kind) {
    case LabSendKind::command:
      if (body.empty() || body.size() > kLabItemValueMax) return 400;
      message = lab_message_start(MSG_COMMAND);
      lab_item_append(message, ITEM_COMMAND_TEXT,
                      std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
      break;
    case LabSendKind::secret: {
      LabDevice* device = lab_registry_device(service.registry, uid);
      if (device == nullptr || session->account) return 404;
      while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
      LabHash secret;
      if (body.empty()) {
        lab_random_bytes(secret);
      } else if (!lab_hex_parse(body, secret)) {
        return 400;
      }
      device->pending = secret;
      device->has_pending = true;
      lab_service_store_device(service, *device);
      message = lab_message_start(MSG_COMMAND);
      lab_item_append(message, ITEM_NEW_SECRET, secret);
      crypto_wipe(secret.data(), secret.size());
      break;
    }
    case LabSendKind::heartbeat:
      message = lab_message_start(MSG_KEEPALIVE);
      break;
    case LabSendKind::shutdown:
      message = lab_message_start(MSG_SHUTDOWN);
      break;
  }
  lab_items_end(message);
  send_enciphered(service, std::move(message), session->block, session->address,
                  session->reached, out);
  lab_log_line("lab sent %s %s\n", lab_send_kind_name(kind), lab_uid_text(uid).c_str());
  return 200;
}

std::string lab_service_devices_json(const LabService& service) {
  std::string json = "[";
  bool first = true;
  for (const LabDevice& device : service.registry.devices) {
    const LabSession* session = session_by_uid(service, device.uid);
    LabAddress address = session != nullptr ? session->address : LabAddress{};
    char entry[256];
    snprintf(entry, sizeof entry,
             "%s{\"uid\": \"%s\", \"online\": %s, \"address\": \"%s\", "
             "\"has_secret\": %s, \"last_seen\": %u, \"nat\": \"%s\"}",
             first ? "" : ", ", lab_uid_text(device.uid).c_str(),
             session != nullptr && session->online ? "true" : "false",
             lab_address_text(address).c_str(), device.has_secret ? "true" : "false",
             static_cast<unsigned>(session != nullptr ? session->last_seen : 0),
             session != nullptr ? session->nat : "-");
    json += entry;
    first = false;
  }
  json += "]";
  return json;
}

bool lab_service_store_device(const LabService& service, const LabDevice& device) {
  return service.config.store == nullptr || service.config.store->put_device(device);
}

bool lab_service_may_add_device(LabService& service, uint32_t now, uint32_t source_ip) {
  const uint32_t elapsed = now - service.allowance_at;
  service.allowance_at = now;
  service.new_device_allowance =
      std::min<double>(kLabNewDevicesBurst,
                       service.new_device_allowance + double(elapsed) * kLabNewDevicesPerSecond);
  if (service.new_device_allowance < 1) return false;
  size_t provisional = 0;
  size_t self_made = 0;
  for (const LabDevice& d : service.registry.devices) {
    if (d.provisional && !d.has_secret) ++provisional;
    if (d.self_made) ++self_made;
  }
  if (provisional >= kLabProvisionalMax || self_made >= kLabSelfMadeMax) return false;
  if (source_ip != 0 && !service.new_devices_per_source.take(source_ip, now)) return false;
  service.new_device_allowance -= 1;
  return true;
}

LabDevice& lab_service_add_provisional(LabService& service, const LabUid& uid) {
  LabDevice added;
  added.uid = uid;
  added.provisional = true;
  added.self_made = true;
  added.created = static_cast<int64_t>(time(nullptr));
  service.registry.devices.push_back(added);
  lab_service_store_device(service, service.registry.devices.back());
  return service.registry.devices.back();
}

size_t lab_service_sweep(LabService& service, uint32_t now) {
  if (now - service.swept_at < kLabSweepSeconds) return 0;
  service.swept_at = now;

  // Peers that went quiet long ago, and challenges nobody answered.
  const size_t peers = service.sessions.size();
  std::erase_if(service.sessions, [&](const LabSession& session) {
    return now - session.last_seen > kLabSessionIdleSeconds;
  });
  if (service.sessions.size() != peers) {
    service.counters.sessions_expired += peers - service.sessions.size();
    rebuild_indexes(service);  // they point into sessions
  }
  drop_expired_logins(service, now);

  const int64_t unix_now = static_cast<int64_t>(time(nullptr));
  std::vector<LabUid> expired;
  for (const LabDevice& device : service.registry.devices) {
    if (!device.provisional || device.has_secret ||
        unix_now - device.created < kLabProvisionalSeconds) {
      continue;
    }
    const LabSession* session = session_by_uid(service, device.uid);
    if (session != nullptr && session->online) continue;
    expired.push_back(device.uid);
  }
  if (expired.empty()) return 0;
  // One transaction for all of them: the store commits once.
  if (service.config.store != nullptr && !service.config.store->remove_devices(expired)) return 0;
  std::sort(expired.begin(), expired.end());
  service.registry.index = LabRegistry::DeviceIndex{};
  std::erase_if(service.registry.devices, [&](const LabDevice& device) {
    return std::binary_search(expired.begin(), expired.end(), device.uid);
  });
  lab_log_line("lab expired %zu unenrolled devices\n", expired.size());
  return expired.size();
}

void lab_service_add_pending(LabService& service, const LabPendingLogin& login) {
  remember_login(service, login);
}

bool lab_service_permit(LabService& service, const LabPermission& permission) {
  if (service.config.store != nullptr && !service.config.store->put_permission(permission)) {
    return false;
  }
  service.registry.permissions.insert(permission);
  return true;
}

bool lab_service_revoke(LabService& service, const LabPermission& permission) {
  if (service.config.store != nullptr && !service.config.store->remove_permission(permission)) {
    return false;
  }
  service.registry.permissions.erase(permission);
  return true;
}

std::string lab_service_permissions_json(const LabService& service) {
  std::string json = "[";
  for (const LabPermission& permission : service.registry.permissions) {
    if (json.size() > 1) json += ", ";
    json += permission.account ? "{\"kind\": \"account\", \"requester\": "
                               : "{\"kind\": \"device\", \"requester\": ";
    lab_json_string(json, permission.account ? permission.account_name
                                             : lab_uid_text(permission.requester));
    json += ", \"device\": \"" + lab_uid_text(permission.device) + "\"}";
  }
  json += "]";
  return json;
}

bool lab_service_permits(const LabService& service, const LabSession& requester,
                         const LabUid& device) {
  if (requester.enroll_only) return false;
  return lab_registry_permits(service.registry, requester.account, requester.account_name,
                              requester.uid, device);
}

void lab_service_apply_changes(LabService& service, const LabStoreChanges& changes,
                               LabRegistry* reloaded) {
  // A first form: the registry as a whole; devices, peers and removals to come.
  if (changes.registry && reloaded != nullptr) service.registry = std::move(*reloaded);
}

const char* lab_send_kind_name(LabSendKind kind) {
  switch (kind) {
    case LabSendKind::command:
      return "command";
    case LabSendKind::secret:
      return "secret";
    case LabSendKind::heartbeat:
      return "heartbeat";
    case LabSendKind::shutdown:
      return "shutdown";
  }
  return "command";
}

void lab_log_line(const char* format, ...) {
  va_list args;
  va_start(args, format);
  log_vprintf(format, args);
  va_end(args);
  log_flush();
}
