// The lab's service logic: the dispatch of received datagrams (the cheap
// keep-alive, port probes, login requests, enciphered messages from a
// login under way or a logged-in peer), heartbeat answers and the admin
// senders. Logins are in lab_login.cpp, device records in lab_devices.cpp
// and the peer indexes in lab_peers.cpp. Connect requests, relays and
// session notices are handed to the broker once proven. Both nodes run all
// of it; only the login request is answered by node (lab_login.cpp).
//
// Nothing changes before a datagram is proven: an enciphered message from
// a logged-in peer changes state only when it deciphers under that peer's
// block into a service-channel header, and its address only when it is
// also newer than what the peer sent before. Answers to what proves
// nothing are paid from the sender's allowance (lab_limits.h); when that
// is spent they are not sent.
#include "udp/lab_service.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "base/clock.h"
#include "base/log.h"
#include "crypto/wipe.h"
#include "udp/lab_service_internal.h"

using namespace lab_internal;

namespace lab_internal {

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

// Pays for an answer to something unproven from `from`; false (and
// counted) when its allowance is spent.
bool may_answer_unproven(LabService& service, const LabAddress& from) {
  if (service.unproven_answers.take(from.ip, now_seconds())) return true;
  service.counters.unproven_unanswered += 1;
  return false;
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

}  // namespace lab_internal

namespace {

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
      // What the device sends next: after reporting a new local address it
      // logs in again; after an answer that told it a new public address,
      // one cheap keep-alive; else nine.
      std::span<const uint8_t> reported;
      uint8_t left = kLabKeepalivesPerAnswer;
      if (lab_item_find(body, ITEM_LOCAL_ADDRESS, reported) >= 0) {
        left = 0;
      } else if (!(session.told == from)) {
        left = kLabKeepalivesAfterChange;
      }
      session.told = from;
      expect_keepalives(service, session, now_millis() + kLabKeepaliveFirstMillis, left);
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

// A cheap keep-alive from an address no online peer holds: the peers it
// may have come from (lab_service.h) are each sent a heartbeat request
// there, under their own key, from where it reached the lab. The one it
// was answers under its key, which moves it (handle_peer_datagram).
void request_heartbeats(LabService& service, const LabReached& at, const LabAddress& from,
                        uint32_t now_ms, std::vector<LabOutgoing>& out) {
  const std::vector<size_t> candidates = keepalive_candidates(service, now_ms);
  if (candidates.empty() || !may_answer_unproven(service, from)) return;
  for (size_t i : candidates) {
    if (!service.heartbeat_requests.take(kLabHeartbeatRequests, now_seconds())) {
      service.counters.heartbeat_requests_limited += 1;
      return;
    }
    LabSession& session = service.sessions[i];
    session.asked = true;
    session.asked_millis = now_ms;
    LabBytes message = lab_message_start(MSG_KEEPALIVE);
    lab_items_end(message);
    send_enciphered(service, std::move(message), session.block, from, at, out);
    service.counters.heartbeat_requests += 1;
    lab_log_line("lab heartbeat request %s to %s\n", lab_uid_text(session.uid).c_str(),
                 lab_address_text(from).c_str());
  }
}

// What of a peer's record is written to the store at once when it moves
// (the rest waits for the next batch, lab_service_save_peers).
struct Moved {
  explicit Moved(const LabSession& session)
      : address(session.address),
        reached(session.reached),
        local(session.local),
        has_local(session.has_local),
        online(session.online) {}
  bool moved(const LabSession& session) const {
    return !(session.address == address) || !(session.reached == reached) ||
           session.has_local != has_local || (has_local && !(session.local == local)) ||
           session.online != online;
  }
  // Whether what its peers are told of it moved: its public or local address.
  bool address_moved(const LabSession& session) const {
    return !(session.address == address) || session.has_local != has_local ||
           (has_local && !(session.local == local));
  }
  LabAddress address;
  LabReached reached;
  LabAddress local;
  bool has_local;
  bool online;
};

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
    const Moved moved_before(session);
    const LabAddress address_before = session.address;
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
        lab_log_line("lab moved %s from %s to %s\n", lab_uid_text(session.uid).c_str(),
                     lab_address_text(address_before).c_str(), lab_address_text(from).c_str());
      }
      session.reached = at;
    }
    session.last_seen = now_seconds();
    session.heard_millis = now_millis();
    // The broker's messages never bring back a peer that said goodbye (its
    // requests are then refused as not logged in); the others mark it online.
    bool was_online = session.online;
    bool for_broker = header.type == MSG_CONNECT_REQUEST || header.type == MSG_RELAY ||
                      header.type == MSG_SESSION_UP || header.type == MSG_SESSION_DOWN;
    if (header.type != MSG_GOODBYE && !for_broker) session.online = true;
    const LabUid uid = session.uid;
    handle_session_message(service, session, was_online, at, from, header, lab_body(plain),
                           out);
    LabSession* after = session_by_uid(service, uid);
    if (after == nullptr) return true;
    // Its live pairs follow it (a login from elsewhere does this itself).
    if (moved_before.address_moved(*after)) lab_broker_peer_moved(service, *after, out);
    // A repeated identify stored its record itself.
    if (header.type == MSG_IDENTIFY) return true;
    if (moved_before.moved(*after)) {
      lab_service_store_peer(service, *after);
    } else if (newer) {
      service.peers_unsaved.insert(uid);
    }
  }
  return true;
}

}  // namespace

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
  if (const uint32_t now = now_seconds(); service.grant_keeps_swept_at != now) {
    service.grant_keeps_swept_at = now;
    lab_broker_expire(service, now);
  }
  if (datagram.size() == 1 && datagram[0] == 0x02) {
    // The cheap keep-alive: no header, no answer; it only shows the peer is
    // there. Being unproven, it moves no peer to another node or address;
    // from an address nobody holds it draws heartbeat requests instead,
    // whose answers prove where the peer went.
    bool known = false;
    sync_indexes(service);
    const uint32_t now_ms = now_millis();
    auto [first, last] = service.address_index.equal_range(address_key(from));
    for (auto it = first; it != last; ++it) {
      if (it->second >= service.sessions.size()) continue;
      LabSession& session = service.sessions[it->second];
      if (session.online && session.address == from) {
        session.last_seen = now_seconds();
        session.heard_millis = now_ms;
        keepalive_heard(service, session, now_ms);
        known = true;
      }
    }

    if (known) {
      lab_log_line("lab keepalive from %s\n", lab_address_text(from).c_str());
    } else {
      request_heartbeats(service, at, from, now_ms, out);
    }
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

void lab_service_apply_changes(LabService& service, const LabStoreChanges& changes,
                               LabRegistry* reloaded) {
  LabRegistry& registry = service.registry;
  if (changes.registry && reloaded != nullptr) {
    registry = std::move(*reloaded);
    lab_log_line("lab registry reloaded: %zu devices, %zu accounts, %zu projects\n",
                 registry.devices.size(), registry.accounts.size(), registry.projects.size());
  }
  for (const LabDevice& device : changes.devices) {
    if (LabDevice* held = lab_registry_device(registry, device.uid)) {
      *held = device;
    } else {
      registry.devices.push_back(device);
    }
  }
  if (!changes.devices_gone.empty()) {
    const auto gone = [&](const LabUid& uid) {
      return std::find(changes.devices_gone.begin(), changes.devices_gone.end(), uid) !=
             changes.devices_gone.end();
    };
    std::erase_if(registry.devices, [&](const LabDevice& device) { return gone(device.uid); });
    registry.index = LabRegistry::DeviceIndex{};
    // Its permissions went with it in the store, either way round.
    std::erase_if(registry.permissions, [&](const LabPermission& permission) {
      return gone(permission.device) || (!permission.account && gone(permission.requester));
    });
  }

  bool changed = false;
  for (const LabSession& peer : changes.peers_gone) {
    std::erase_if(service.sessions, [&](const LabSession& session) {
      const bool same = session.uid == peer.uid && session.account == peer.account &&
                        session.account_name == peer.account_name;
      changed = changed || same;
      return same;
    });
  }
  if (changed) rebuild_indexes(service);
  // A peer is held only while its device or account has a record.
  const auto has_record = [&](const LabSession& peer) {
    return peer.account ? lab_registry_account(registry, peer.account_name) != nullptr
                        : lab_registry_device(registry, peer.uid) != nullptr;
  };
  for (const LabSession& peer : changes.peers) {
    if (!has_record(peer)) continue;
    if (LabSession* held = session_by_uid(service, peer.uid)) {
      const size_t i = static_cast<size_t>(held - service.sessions.data());
      unindex_session(service, i);
      *held = peer;
      index_session(service, i);
    } else {
      service.sessions.push_back(peer);
      index_session(service, service.sessions.size() - 1);
    }
    service.peers_unsaved.erase(peer.uid);
  }
  changed = false;
  std::erase_if(service.sessions, [&](const LabSession& session) {
    if (has_record(session)) return false;
    if (session.account) {
      std::string name;
      lab_json_string(name, session.account_name);
      lab_log_line("lab forgot account %s: its record is gone\n", name.c_str());
    } else {
      lab_log_line("lab forgot %s: its record is gone\n", lab_uid_text(session.uid).c_str());
    }
    service.peers_unsaved.erase(session.uid);
    changed = true;
    return true;
  });
  if (changed) rebuild_indexes(service);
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

