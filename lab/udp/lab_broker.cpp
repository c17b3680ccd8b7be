// The lab's session broker: grants, relays, session notices and the
// grants sent again when a side of a live pair moves. See lab_broker.h for
// the contracts.
//
// A request is read whole before anything changes: a wrong item length is a
// bad request and gets no grant. Relays carry only peer datagrams (plain,
// with a non-zero channel): a plain service message relayed from our own
// address would otherwise reach a device as if we had sent it. A device
// cannot tell who relayed a side-channel message and believes the UID named
// inside, so that UID must be the relaying peer's own. A relay offer is
// the grant's last item, so a daemon that skips it reads the same grant.
#include "udp/lab_broker.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <unordered_map>

#include "base/clock.h"
#include "base/log.h"
#include "crypto/wipe.h"
#include "udp/lab_service.h"

namespace {

// Reads an item that must be exactly value.size() bytes when present.
// Returns 1 found, 0 absent, -1 present with another length.
int read_fixed(std::span<const uint8_t> body, uint8_t tag, std::span<uint8_t> value) {
  std::span<const uint8_t> found;
  if (lab_item_find(body, tag, found) < 0) return 0;
  if (found.size() != value.size()) return -1;
  std::copy(found.begin(), found.end(), value.begin());
  return 1;
}

std::array<uint8_t, 2> u16_value(uint16_t n) {
  return {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
}

uint16_t u16_of(const std::array<uint8_t, 2>& value) {
  return static_cast<uint16_t>(value[0] << 8 | value[1]);
}

// The grant that tells `to` about its peer `peer`; offer, when not empty,
// is the ITEM_RELAY value for `to`.
LabBytes grant_message(const LabService& service, const std::array<uint8_t, kLabTokenSize>& token,
                       const LabSession& peer, uint16_t cipher, uint16_t predicted_port,
                       const std::string& account_name, std::span<const uint8_t> offer) {
  LabBytes message = lab_message_start(MSG_SESSION_GRANT);
  lab_item_append(message, ITEM_SESSION_TOKEN, token);
  lab_item_append(message, ITEM_PEER_UID, peer.uid);
  lab_item_append(message, ITEM_LOCAL_ADDRESS,
                  lab_address_value(peer.has_local ? peer.local : peer.address));
  lab_item_append(message, ITEM_ADDRESS, lab_address_value(peer.address));
  lab_item_append(message, ITEM_CIPHER, u16_value(cipher));
  if (predicted_port != 0) lab_item_append(message, ITEM_PREDICTED_PORT, u16_value(predicted_port));
  if (service.config.max_life != 0) {
    lab_item_append(message, ITEM_MAX_LIFE, u16_value(service.config.max_life));
  }
  if (!account_name.empty()) {
    lab_item_append(message, ITEM_ACCOUNT,
                    std::span(reinterpret_cast<const uint8_t*>(account_name.data()),
                              account_name.size()));
  }
  if (!offer.empty()) lab_item_append(message, ITEM_RELAY, offer);
  lab_items_end(message);
  return message;
}

// The two sides' ITEM_RELAY values of one grant, by kRelaySide...; empty
// when no relay is offered.
struct RelayOffer {
  int relay = -1;
  std::array<LabAddress, 2> at{};
  LabRelayPairId pair{};
  std::array<std::array<uint8_t, kRelayOfferSize>, 2> values{};

  ~RelayOffer() {
    for (auto& value : values) crypto_wipe(value.data(), value.size());
  }
};

// Where a side reaches relay: its own address, or for one listed without
// an address, the lab address that side reached (0 when unknown).
LabAddress relay_address_for(const LabRelayTarget& relay, const LabSession& side) {
  LabAddress at = relay.address;
  if (at.ip == 0) at.ip = side.reached.ip;
  return at;
}

// Fills offer for a grant of token to device and requester at now; false
// (offer left empty) when the lab knows no relay, has no key to mint
// under, or cannot say where one side would reach the relay.
bool make_relay_offer(const LabService& service, const std::array<uint8_t, kLabTokenSize>& token,
                      const LabSession& device, const LabSession& requester, uint32_t now,
                      RelayOffer& offer) {
  const int index = lab_broker_pick_relay(service, now);
  if (index < 0 || service.config.relay_key.empty()) return false;
  const LabRelayTarget& relay = service.config.relays[static_cast<size_t>(index)];
  const LabSession* sides[2] = {&device, &requester};
  for (uint8_t side : {kRelaySideDevice, kRelaySideRequester}) {
    offer.at[side] = relay_address_for(relay, *sides[side]);
    if (offer.at[side].ip == 0) return false;
  }
  offer.relay = index;
  lab_random_bytes(offer.pair);
  LabRelayCredential credential;
  credential.pair = offer.pair;
  std::copy(token.begin() + 16, token.end(), credential.spi.begin());
  credential.expiry = now + service.config.relay_life;
  for (uint8_t side : {kRelaySideDevice, kRelaySideRequester}) {
    credential.side = side;
    auto minted = lab_relay_credential_mint(service.config.relay_key, credential);
    const auto address = lab_address_value(offer.at[side]);
    auto& value = offer.values[side];
    std::copy(address.begin(), address.end(), value.begin());
    std::copy(minted.begin(), minted.end(), value.begin() + address.size());
    crypto_wipe(minted.data(), minted.size());
  }
  return true;
}

size_t sessions_up(const LabService& service, const LabUid& device) {
  return static_cast<size_t>(std::count_if(
      service.pairings.begin(), service.pairings.end(), [&](const LabPairing& pairing) {
        return pairing.device == device && lab_pairing_state(pairing) == LabSideState::up;
      }));
}

// Records the grant and returns its pair id. A record it replaces or
// pushes out takes what was kept for it along.
uint32_t record_grant(LabService& service, const LabSession& device, const LabSession& requester,
                      uint16_t cipher, const RelayOffer& offer) {
  std::erase_if(service.pairings, [&](const LabPairing& pairing) {
    const bool same = pairing.device == device.uid && pairing.requester == requester.uid;
    if (same) service.grant_keeps.erase(pairing.id);
    return same;
  });
  if (service.pairings.size() >= kLabPairingsMax) {
    auto ended = std::find_if(service.pairings.begin(), service.pairings.end(),
                              [](const LabPairing& pairing) {
                                return lab_pairing_state(pairing) == LabSideState::down;
                              });
    auto gone = ended != service.pairings.end() ? ended : service.pairings.begin();
    service.grant_keeps.erase(gone->id);
    service.pairings.erase(gone);
  }
  LabPairing pairing;
  pairing.id = ++service.grants;
  pairing.device = device.uid;
  pairing.requester = requester.uid;
  pairing.requester_name = requester.account ? requester.account_name : "";
  pairing.cipher = cipher;
  pairing.granted_at = now_seconds();
  pairing.changed_at = pairing.granted_at;
  if (offer.relay >= 0) {
    pairing.relay = offer.relay;
    pairing.relay_address = offer.at[kRelaySideDevice];
    pairing.relay_pair = offer.pair;
  }
  if (service.config.store != nullptr) service.config.store->put_pairing(pairing);
  service.pairings.push_back(std::move(pairing));
  return service.grants;
}

// Sends one side (kRelaySide...) of a pair its grant again from what was
// kept, with both sides' current records; false when either has no record
// or the receiver is not online.
bool resend_grant(LabService& service, const LabPairing& pairing, const LabGrantKeep& keep,
                  uint8_t side, std::vector<LabOutgoing>& out) {
  const LabSession* device = lab_service_peer(service, pairing.device);
  const LabSession* requester = lab_service_peer(service, pairing.requester);
  if (device == nullptr || requester == nullptr) return false;
  const LabSession& to = side == kRelaySideDevice ? *device : *requester;
  if (!to.online) return false;
  const std::span<const uint8_t> offer =
      keep.offered ? std::span<const uint8_t>(keep.offers[side]) : std::span<const uint8_t>();
  LabBytes message =
      side == kRelaySideDevice
          ? grant_message(service, keep.token, *requester, pairing.cipher, keep.predicted_port,
                          pairing.requester_name, offer)
          : grant_message(service, keep.token, *device, pairing.cipher, 0, "", offer);
  lab_service_send_enciphered(service, std::move(message), to.block, to.address, to.reached, out);
  return true;
}

bool keep_belongs(const LabGrantKeep& keep, const LabPairing& pairing) {
  return keep.device == pairing.device && keep.requester == pairing.requester;
}

// The token's last four bytes become the session's SPI at both peers. A
// zero SPI would read as plaintext there and one equal to a service SPI
// would be taken for a service message, so such a draw is made again.
void draw_token(std::array<uint8_t, kLabTokenSize>& token, const LabSession& device,
                const LabSession& requester) {
  auto spi_clashes = [&] {
    const std::span<const uint8_t> spi(token.data() + 16, 4);
    return std::all_of(spi.begin(), spi.end(), [](uint8_t b) { return b == 0; }) ||
           std::equal(spi.begin(), spi.end(), device.block.begin() + 16) ||
           std::equal(spi.begin(), spi.end(), requester.block.begin() + 16);
  };
  do {
    lab_random_bytes(token);
  } while (spi_clashes());
}

// The answer to a refused connect request: why, and for which device.
LabBytes refusal_message(LabConnectRefusal refusal, const LabUid& target) {
  LabBytes message = lab_message_start(MSG_STATUS);
  lab_item_append(message, ITEM_STATUS,
                  lab_status_value(kLabConnectRefusedCode, static_cast<uint16_t>(refusal)));
  lab_item_append(message, ITEM_PEER_UID, target);
  lab_items_end(message);
  return message;
}

// True when the datagram's ITEM_UID is exactly the 8 bytes of uid.
bool names_sender(std::span<const uint8_t> datagram, const LabUid& uid) {
  std::span<const uint8_t> named;
  return lab_item_find(lab_body(datagram), ITEM_UID, named) == static_cast<int>(uid.size()) &&
         std::equal(named.begin(), named.end(), uid.begin());
}

}  // namespace

void lab_broker_connect(LabService& service, const LabSession& requester, bool logged_in,
                        std::span<const uint8_t> body, std::vector<LabOutgoing>& out) {
  if (!service.connect_requests.take(requester.address.ip, now_seconds())) {
    service.counters.requests_limited += 1;
    return;
  }
  const std::string requester_text = lab_uid_text(requester.uid);
  LabUid target{};
  std::array<uint8_t, 2> cipher_value{};
  std::array<uint8_t, 2> port_value{};
  if (read_fixed(body, ITEM_PEER_UID, target) != 1 || read_fixed(body, ITEM_CIPHER, cipher_value) < 0 ||
      read_fixed(body, ITEM_PREDICTED_PORT, port_value) < 0) {
    lab_log_line("lab connect refused %s: bad request\n", requester_text.c_str());
    return;
  }
  const std::string target_text = lab_uid_text(target);
  LabConnectRefusal refusal = LabConnectRefusal::none;
  LabSession* device = lab_service_peer(service, target);
  if (!logged_in) {
    refusal = LabConnectRefusal::not_logged_in;
  } else if (target == requester.uid) {
    refusal = LabConnectRefusal::self;
  } else if (!lab_service_permits(service, requester, target)) {
    refusal = LabConnectRefusal::not_permitted;
  } else if (lab_registry_device(service.registry, target) == nullptr ||
             (device != nullptr && device->account)) {
    refusal = LabConnectRefusal::unknown;
  } else if (device == nullptr || !device->online || device->enroll_only) {
    refusal = LabConnectRefusal::offline;
  } else if (service.config.max_sessions != 0 &&
             sessions_up(service, target) >= service.config.max_sessions) {
    refusal = LabConnectRefusal::session_limit;
  }
  if (refusal != LabConnectRefusal::none) {
    service.counters.connects_refused += 1;
    lab_log_line("lab connect refused %s for %s: %s\n", requester_text.c_str(), target_text.c_str(),
                 lab_connect_refusal_name(refusal));
    // The requester hears why, under its own key (which just deciphered
    // the request), unless the answer would be longer than the request.
    LabBytes answer = refusal_message(refusal, target);
    if (answer.size() <= kLabHeaderSize + body.size()) {
      lab_service_send_enciphered(service, std::move(answer), requester.block, requester.address,
                                  requester.reached, out);
    }
    return;
  }

  const uint16_t cipher = service.config.cipher_forced ? service.config.cipher : u16_of(cipher_value);
  std::array<uint8_t, kLabTokenSize> token;
  draw_token(token, *device, requester);
  RelayOffer offer;
  const bool offered = make_relay_offer(service, token, *device, requester, now_seconds(), offer);
  const auto offer_to = [&](uint8_t side) {
    return offered ? std::span<const uint8_t>(offer.values[side]) : std::span<const uint8_t>();
  };
  // The device hears first, with the requester's predicted port and name.
  lab_service_send_enciphered(
      service,
      grant_message(service, token, requester, cipher, u16_of(port_value),
                    requester.account ? requester.account_name : "", offer_to(kRelaySideDevice)),
      device->block, device->address, device->reached, out);
  lab_service_send_enciphered(
      service, grant_message(service, token, *device, cipher, 0, "", offer_to(kRelaySideRequester)),
      requester.block, requester.address, requester.reached, out);
  const uint32_t id = record_grant(service, *device, requester, cipher, offer);
  // Kept while the pair is live, so that a side that moves can be sent
  // its grant again (lab_broker_peer_moved).
  LabGrantKeep& keep = service.grant_keeps[id];
  keep = LabGrantKeep{};
  keep.device = device->uid;
  keep.requester = requester.uid;
  keep.token = token;
  keep.predicted_port = u16_of(port_value);
  keep.offered = offered;
  if (offered) keep.offers = offer.values;
  crypto_wipe(token.data(), token.size());
  lab_log_line("lab grant %s to %s mode %u\n", target_text.c_str(), requester_text.c_str(),
           static_cast<unsigned>(cipher));
  if (offered) {
    service.counters.relay_offers += 1;
    lab_log_line("lab relay offered %s and %s via %s\n", target_text.c_str(), requester_text.c_str(),
                 lab_address_text(offer.at[kRelaySideDevice]).c_str());
  }
}

void lab_broker_relay(LabService& service, const LabSession& sender, bool logged_in,
                      std::span<const uint8_t> body, std::vector<LabOutgoing>& out) {
  const uint32_t now = now_seconds();
  if (!service.relays.take(sender.address.ip, now)) {
    service.counters.requests_limited += 1;
    return;
  }
  const std::string sender_text = lab_uid_text(sender.uid);
  LabUid target{};
  std::span<const uint8_t> payload;
  if (read_fixed(body, ITEM_PEER_UID, target) != 1 || lab_item_find(body, ITEM_PAYLOAD, payload) <= 0) {
    lab_log_line("lab relay dropped %s: bad request\n", sender_text.c_str());
    return;
  }
  const std::string target_text = lab_uid_text(target);
  LabHeader inner;
  const LabSession* peer = lab_service_peer(service, target);
  const char* reason = nullptr;
  if (!logged_in) {
    reason = "not logged in";
  } else if (!lab_header_read(payload, inner) || !lab_spi_is_zero(payload) ||
             inner.channel == CHANNEL_SERVICE) {
    reason = "not a peer datagram";
  } else if (inner.channel == CHANNEL_SIDE && !names_sender(payload, sender.uid)) {
    reason = "sender mismatch";
  } else if (sender.enroll_only ||
             !(lab_broker_live_grant(service, sender.uid, target, now) ||
               lab_service_permits(service, sender, target) ||
               (peer != nullptr && lab_service_permits(service, *peer, sender.uid)))) {
    reason = "not permitted";
  } else if (peer == nullptr) {
    reason = "unknown";
  } else if (!peer->online || peer->enroll_only) {
    reason = "offline";
  }
  if (reason != nullptr) {
    lab_log_line("lab relay dropped %s to %s: %s\n", sender_text.c_str(), target_text.c_str(), reason);
    return;
  }
  out.push_back(LabOutgoing{peer->reached.node, peer->address,
                            LabBytes(payload.begin(), payload.end()), peer->reached.ip});
  service.counters.relays += 1;
  service.counters.relayed_bytes += payload.size();
  // The bytes count for the newest grant between the two, if any.
  for (auto it = service.pairings.rbegin(); it != service.pairings.rend(); ++it) {
    if ((it->device == sender.uid && it->requester == target) ||
        (it->requester == sender.uid && it->device == target)) {
      it->relayed_bytes += payload.size();
      break;
    }
  }
  lab_log_line("lab relay %s to %s %zu bytes\n", sender_text.c_str(), target_text.c_str(), payload.size());
}

void lab_broker_notice(LabService& service, const LabSession& reporter, bool up,
                       std::span<const uint8_t> body) {
  const std::string reporter_text = lab_uid_text(reporter.uid);
  const char* word = up ? "up" : "down";
  LabUid peer{};
  if (read_fixed(body, ITEM_PEER_UID, peer) != 1) {
    lab_log_line("lab session %s %s: bad notice\n", word, reporter_text.c_str());
    return;
  }
  const std::string peer_text = lab_uid_text(peer);
  // The newest grant between the two, whichever side is the device.
  for (auto it = service.pairings.rbegin(); it != service.pairings.rend(); ++it) {
    LabSideState* side = nullptr;
    if (it->device == reporter.uid && it->requester == peer) side = &it->device_state;
    if (it->requester == reporter.uid && it->device == peer) side = &it->requester_state;
    if (side == nullptr) continue;
    LabSideState state = up ? LabSideState::up : LabSideState::down;
    if (*side == state) return;  // the daemon sends each notice twice
    *side = state;
    it->changed_at = now_seconds();
    // An ended session is never sent its grant again.
    if (lab_pairing_state(*it) == LabSideState::down) service.grant_keeps.erase(it->id);
    if (service.config.store != nullptr) service.config.store->put_pairing(*it);
    lab_log_line("lab session %s %s peer %s\n", word, reporter_text.c_str(), peer_text.c_str());
    return;
  }
  lab_log_line("lab session %s %s peer %s: no grant\n", word, reporter_text.c_str(), peer_text.c_str());
}

void LabGrantKeep::wipe() {
  crypto_wipe(token.data(), token.size());
  for (auto& value : offers) crypto_wipe(value.data(), value.size());
  predicted_port = 0;
  offered = false;
}

void lab_broker_peer_moved(LabService& service, const LabSession& moved,
                           std::vector<LabOutgoing>& out) {
  if (service.grant_keeps.empty()) return;
  const uint32_t now = now_seconds();
  const uint32_t now_ms = now_millis();
  for (const LabPairing& pairing : service.pairings) {
    const bool is_device = pairing.device == moved.uid;
    if (!is_device && pairing.requester != moved.uid) continue;
    auto found = service.grant_keeps.find(pairing.id);
    if (found == service.grant_keeps.end() || !keep_belongs(found->second, pairing)) continue;
    LabGrantKeep& keep = found->second;
    const uint8_t moved_side = is_device ? kRelaySideDevice : kRelaySideRequester;
    const LabSideState state = lab_pairing_state(pairing);
    uint8_t to_side;
    if (state == LabSideState::granted && now - pairing.granted_at <= kLabGrantLiveSeconds) {
      to_side = moved_side;  // its grant went to the old address
    } else if (state == LabSideState::up) {
      to_side = is_device ? kRelaySideRequester : kRelaySideDevice;  // tell the other side
    } else {
      continue;
    }
    if (keep.resent && now_ms - keep.resent_millis < kLabGrantResendMillis) continue;
    if (!resend_grant(service, pairing, keep, to_side, out)) continue;
    keep.resent = true;
    keep.resent_millis = now_ms;
    service.counters.grants_resent += 1;
    lab_log_line("lab grant %s to %s again\n", lab_uid_text(pairing.device).c_str(),
                 lab_uid_text(pairing.requester).c_str());
  }
}

void lab_broker_expire(LabService& service, uint32_t now) {
  if (service.grant_keeps.empty()) return;
  std::unordered_map<uint32_t, const LabPairing*> by_id;
  for (const LabPairing& pairing : service.pairings) by_id.emplace(pairing.id, &pairing);
  const auto online = [&](const LabUid& uid) {
    const LabSession* peer = lab_service_peer(service, uid);
    return peer != nullptr && peer->online;
  };
  std::erase_if(service.grant_keeps, [&](const auto& entry) {
    auto found = by_id.find(entry.first);
    if (found == by_id.end() || !keep_belongs(entry.second, *found->second)) return true;
    const LabPairing& pairing = *found->second;
    const LabSideState state = lab_pairing_state(pairing);
    if (state == LabSideState::down) return true;
    if (state == LabSideState::granted && now - pairing.granted_at > kLabGrantLiveSeconds) {
      return true;
    }
    return !online(pairing.device) && !online(pairing.requester);
  });
}

bool lab_broker_live_grant(const LabService& service, const LabUid& a, const LabUid& b,
                           uint32_t now) {
  for (const LabPairing& pairing : service.pairings) {
    if (!((pairing.device == a && pairing.requester == b) ||
          (pairing.device == b && pairing.requester == a))) {
      continue;
    }
    const LabSideState state = lab_pairing_state(pairing);
    if (state == LabSideState::up ||
        (state == LabSideState::granted && now - pairing.granted_at <= kLabGrantLiveSeconds)) {
      return true;
    }
  }
  return false;
}

LabSideState lab_pairing_state(const LabPairing& pairing) {
  if (pairing.device_state == LabSideState::down || pairing.requester_state == LabSideState::down) {
    return LabSideState::down;
  }
  if (pairing.device_state == LabSideState::up || pairing.requester_state == LabSideState::up) {
    return LabSideState::up;
  }
  return LabSideState::granted;
}

const char* lab_connect_refusal_name(LabConnectRefusal refusal) {
  switch (refusal) {
    case LabConnectRefusal::none:
      return "none";
    case LabConnectRefusal::not_permitted:
      return "not permitted";
    case LabConnectRefusal::unknown:
      return "unknown";
    case LabConnectRefusal::offline:
      return "offline";
    case LabConnectRefusal::session_limit:
      return "session limit";
    case LabConnectRefusal::not_logged_in:
      return "not logged in";
    case LabConnectRefusal::self:
      return "self";
  }
  return "none";
}

const char* lab_side_state_name(LabSideState state) {
  switch (state) {
    case LabSideState::granted:
      return "granted";
    case LabSideState::up:
      return "up";
    case LabSideState::down:
      return "down";
  }
  return "granted";
}

int lab_broker_pick_relay(const LabService& service, uint32_t now) {
  const std::vector<LabRelayTarget>& relays = service.config.relays;
  if (relays.empty()) return -1;
  std::vector<size_t> live(relays.size(), 0);
  for (const LabPairing& pairing : service.pairings) {
    if (pairing.relay < 0 || static_cast<size_t>(pairing.relay) >= relays.size()) continue;
    if (lab_pairing_state(pairing) == LabSideState::down ||
        now - pairing.granted_at >= service.config.relay_life) {
      continue;
    }
    live[static_cast<size_t>(pairing.relay)] += 1;
  }
  return static_cast<int>(std::min_element(live.begin(), live.end()) - live.begin());
}

const char* lab_relay_pair_state_name(LabRelayPairState state) {
  switch (state) {
    case LabRelayPairState::kUnknown:
      return "unknown";
    case LabRelayPairState::kWaiting:
      return "waiting";
    case LabRelayPairState::kPaired:
      return "paired";
    case LabRelayPairState::kEnded:
      return "ended";
  }
  return "unknown";
}

std::string lab_broker_sessions_json(const LabService& service, LabRelayPairViewFn view,
                                     void* context) {
  std::string json = "[";
  bool first = true;
  for (const LabPairing& pairing : service.pairings) {
    char head[160];
    snprintf(head, sizeof head, "%s{\"id\": %u, \"device\": \"%s\", \"requester\": \"%s\", ",
             first ? "" : ", ", static_cast<unsigned>(pairing.id),
             lab_uid_text(pairing.device).c_str(), lab_uid_text(pairing.requester).c_str());
    json += head;
    json += "\"requester_name\": ";
    lab_json_string(json, pairing.requester_name);
    char tail[224];
    snprintf(tail, sizeof tail,
             ", \"cipher\": %u, \"state\": \"%s\", \"device_state\": \"%s\", "
             "\"requester_state\": \"%s\", \"granted_at\": %u, \"changed_at\": %u, "
             "\"relayed_bytes\": %llu, ",
             static_cast<unsigned>(pairing.cipher), lab_side_state_name(lab_pairing_state(pairing)),
             lab_side_state_name(pairing.device_state), lab_side_state_name(pairing.requester_state),
             static_cast<unsigned>(pairing.granted_at), static_cast<unsigned>(pairing.changed_at),
             static_cast<unsigned long long>(pairing.relayed_bytes));
    json += tail;
    const bool relayed =
        pairing.relay >= 0 && static_cast<size_t>(pairing.relay) < service.config.relays.size();
    if (!relayed) {
      json += "\"relay\": null, \"relay_state\": null, \"relay_bytes\": null}";
    } else if (!service.config.relays[static_cast<size_t>(pairing.relay)].built_in) {
      // A separate relay's traffic is its own: the lab cannot see it.
      json += "\"relay\": \"" + lab_address_text(pairing.relay_address) +
              "\", \"relay_state\": null, \"relay_bytes\": null}";
    } else {
      const LabRelayPairView seen =
          view != nullptr ? view(context, pairing.relay_pair) : LabRelayPairView{};
      json += "\"relay\": \"" + lab_address_text(pairing.relay_address) + "\", \"relay_state\": \"" +
              lab_relay_pair_state_name(seen.state) +
              "\", \"relay_bytes\": " + std::to_string(seen.bytes) + "}";
    }
    first = false;
  }
  json += "]";
  return json;
}
