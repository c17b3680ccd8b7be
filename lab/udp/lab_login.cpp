// The lab's logins: the NAT check redirect and the challenges outstanding
// (bounded per source address and in all), the proof check of identify
// messages, acceptance and refusal, and the enrollment of devices without
// a secret (the new secret sent, and taken when the device acknowledges
// it or logs in with it).
//
// An identify message changes state only when a candidate key block
// deciphers it and its key proof equals that block. Who is enrolled
// follows the configured policy (any, known, none); a refused login tells
// the peer why in its detail, and the lab's line names the cause in words
// (and the account, quoted), since the operator reading it may need more
// than the wire says.
#include <algorithm>
#include <string>

#include "base/clock.h"
#include "crypto/wipe.h"
#include "udp/lab_service.h"
#include "udp/lab_service_internal.h"

namespace lab_internal {
namespace {

bool login_expired(const LabPendingLogin& login, uint32_t now) {
  return now - login.created > kLabPendingLoginSeconds;
}

void forget_login(LabPendingLogins& pending,
                  std::unordered_map<uint64_t, LabPendingLogin>::iterator it) {
  auto count = pending.per_ip.find(it->second.from.ip);
  if (count != pending.per_ip.end() && --count->second == 0) pending.per_ip.erase(count);
  pending.by_address.erase(it);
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


// The refusal of a proven login whose peer record the store could not
// keep: under the proven key, with the detail that says "not now".
void refuse_unstored(LabService& service, const LabPendingLogin& login, const LabHash& block,
                     std::vector<LabOutgoing>& out) {
  LabBytes answer = status_message(3, kLabRefusedNoRoom);
  lab_items_end(answer);
  send_enciphered(service, std::move(answer), block, login.from, login.reached, out);
  service.counters.logins_refused += 1;
  const std::string uid_text = lab_uid_text(login.uid);
  lab_log_line("lab refused %s detail %u\n", uid_text.c_str(),
               static_cast<unsigned>(kLabRefusedNoRoom));
  const char* reason = "the store could not keep its session (it may try again)";
  if (login.account) {
    std::string name;
    lab_json_string(name, login.account_name);
    lab_log_line("lab refused account %s: %s\n", name.c_str(), reason);
  } else {
    lab_log_line("lab refused %s: %s\n", uid_text.c_str(), reason);
  }
}

}  // namespace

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
  const bool added = session == nullptr;
  LabSession before;  // what a login the store cannot keep leaves in place
  if (added) {
    service.sessions.push_back(LabSession{});
    session = &service.sessions.back();
  } else {
    before = *session;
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
  // The peer record goes to the store before the acceptance goes out, so
  // that another process on the store can answer the peer: a login that
  // cannot be stored is refused (the peer tries again), never accepted
  // unstored.
  const bool stored = lab_service_store_peer(service, *session);
  if (!stored) {
    if (added) {
      service.sessions.pop_back();
    } else {
      *session = before;
    }
    rebuild_indexes(service);
  }
  // The same UID under another account name is another key in the store:
  // the record it replaces goes.
  if (stored && !added && service.config.store != nullptr &&
      (before.account != session->account || before.account_name != session->account_name)) {
    service.config.store->remove_peer(before);
  }
  crypto_wipe(before.block.data(), before.block.size());
  if (!stored) {
    refuse_unstored(service, login, block, out);
    return;
  }
  service.counters.logins_accepted += 1;
  // Logged in, the device sends one cheap keep-alive, then a heartbeat.
  session->heard_millis = now_millis();
  session->told = login.from;
  expect_keepalives(service, *session, session->heard_millis + kLabKeepaliveFirstMillis,
                    kLabKeepalivesAfterChange);
  // A device that logs in again from elsewhere (a new lease, a new public
  // address) keeps its sessions: its live pairs follow it.
  const bool moved = !added && (!(before.address == session->address) ||
                                before.has_local != session->has_local ||
                                (session->has_local && !(before.local == session->local)));

  LabBytes message = status_message(3, 0);
  const uint8_t limit[2] = {static_cast<uint8_t>(service.config.max_sessions >> 8),
                            static_cast<uint8_t>(service.config.max_sessions)};
  lab_item_append(message, ITEM_MAX_SESSIONS, limit);
  lab_items_end(message);
  send_enciphered(service, std::move(message), block, login.from, login.reached, out);
  lab_log_line("lab accepted %s from %s\n", uid_text.c_str(), lab_address_text(login.from).c_str());
  if (moved) lab_broker_peer_moved(service, *session, out);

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

}  // namespace lab_internal

void lab_service_add_pending(LabService& service, const LabPendingLogin& login) {
  lab_internal::remember_login(service, login);
}
