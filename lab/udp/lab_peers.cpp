// The lab's logged-in peers, found again: by UID, by public address (the
// cheap keep-alive) and by the SPI of their key block (enciphered
// datagrams). The indexes point into service.sessions and are kept by the
// service as it adds sessions and changes their address or key; lookups
// check what they find against the record and fall back to a scan. Peers
// are also found by when their next cheap keep-alive is due, in buckets of
// 1024 ms by UID, so that a keep-alive from an unknown address looks at a
// few buckets and never at every peer; a bucket entry is checked against
// the record, and buckets gone by are dropped once a second.
#include <algorithm>
#include <string>

#include "base/clock.h"

#include "udp/lab_service.h"
#include "udp/lab_service_internal.h"

namespace lab_internal {
namespace {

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

}  // namespace

uint64_t address_key(const LabAddress& address) {
  return (static_cast<uint64_t>(address.ip) << 16) | address.port;
}

uint32_t spi_key(std::span<const uint8_t> four) {
  return static_cast<uint32_t>(four[0]) << 24 | static_cast<uint32_t>(four[1]) << 16 |
         static_cast<uint32_t>(four[2]) << 8 | four[3];
}

uint32_t block_spi(const LabHash& block) { return spi_key(std::span(block).subspan(16, 4)); }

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

LabSession* session_by_uid(LabService& service, const LabUid& uid) {
  return const_cast<LabSession*>(find_session(service, uid));
}

const LabSession* session_by_uid(const LabService& service, const LabUid& uid) {
  return find_session(service, uid);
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

namespace {

constexpr uint32_t kDueBucketMask = 0x3FFFFF;  // keys: now_millis() / 1024, wrapping with it
uint32_t due_bucket(uint32_t millis) { return (millis >> 10) & kDueBucketMask; }

// Drops the buckets more than a few behind now_ms (their peers are overdue
// or gone), at most once a second.
void drop_past_buckets(LabService& service, uint32_t now_ms) {
  const uint32_t now = now_seconds();
  if (service.keepalives_swept_at == now) return;
  service.keepalives_swept_at = now;
  const uint32_t current = due_bucket(now_ms);
  std::erase_if(service.keepalives_due, [&](const auto& entry) {
    const uint32_t behind = (current - entry.first) & kDueBucketMask;
    return behind > 4 && behind < (kDueBucketMask >> 1);
  });
}

}  // namespace

void expect_keepalives(LabService& service, LabSession& session, uint32_t due, uint8_t left) {
  if (session.due_indexed) {
    auto bucket = service.keepalives_due.find(due_bucket(session.keepalive_due));
    if (bucket != service.keepalives_due.end()) {
      bucket->second.erase(session.uid);
      if (bucket->second.empty()) service.keepalives_due.erase(bucket);
    }
  }
  session.keepalive_due = due;
  session.keepalives_left = left;
  session.due_indexed = left > 0;
  if (left > 0) service.keepalives_due[due_bucket(due)].insert(session.uid);
  drop_past_buckets(service, now_millis());
}

void keepalive_heard(LabService& service, LabSession& session, uint32_t now_ms) {
  if (session.keepalives_left == 0) return;  // not expected: the next is a full heartbeat
  const uint8_t left = static_cast<uint8_t>(session.keepalives_left - 1);
  expect_keepalives(service, session,
                    now_ms + (left > 0 ? kLabKeepaliveEveryMillis : kLabHeartbeatAfterMillis),
                    left);
}

std::vector<size_t> keepalive_candidates(LabService& service, uint32_t now_ms) {
  sync_indexes(service);
  drop_past_buckets(service, now_ms);
  struct Due {
    uint32_t off;  // |now - due|
    size_t index;
  };
  std::vector<Due> found;
  const uint32_t current = due_bucket(now_ms);
  // |due - now| <= 2000 ms puts due within two buckets of now's.
  static_assert(kLabKeepaliveSlackMillis < 2048);
  for (uint32_t step = 0; step < 5; ++step) {
    auto bucket = service.keepalives_due.find((current + step - 2) & kDueBucketMask);
    if (bucket == service.keepalives_due.end()) continue;
    for (const LabUid& uid : bucket->second) {
      auto at = service.uid_index.find(uid);
      if (at == service.uid_index.end() || at->second >= service.sessions.size()) continue;
      const LabSession& session = service.sessions[at->second];
      if (!(session.uid == uid) || !session.online || !session.due_indexed ||
          session.keepalives_left == 0 || due_bucket(session.keepalive_due) != bucket->first) {
        continue;
      }
      const int32_t early = static_cast<int32_t>(session.keepalive_due - now_ms);
      const uint32_t off = early < 0 ? static_cast<uint32_t>(-static_cast<int64_t>(early))
                                     : static_cast<uint32_t>(early);
      if (off > kLabKeepaliveSlackMillis) continue;
      if (now_ms - session.heard_millis < kLabKeepaliveQuietMillis) continue;
      if (session.asked && now_ms - session.asked_millis < kLabHeartbeatRequestPeerMillis) continue;
      found.push_back({off, at->second});
    }
  }
  std::sort(found.begin(), found.end(), [](const Due& a, const Due& b) {
    return a.off != b.off ? a.off < b.off : a.index < b.index;
  });
  if (found.size() > kLabHeartbeatRequestsPerKeepalive) found.resize(kLabHeartbeatRequestsPerKeepalive);
  std::vector<size_t> indexes;
  for (const Due& due : found) indexes.push_back(due.index);
  return indexes;
}

LabSession* online_session(LabService& service, const LabUid& uid) {
  LabSession* session = session_by_uid(service, uid);
  return session != nullptr && session->online ? session : nullptr;
}

}  // namespace lab_internal

LabSession* lab_service_peer(LabService& service, const LabUid& uid) {
  return lab_internal::session_by_uid(service, uid);
}

bool lab_service_store_peer(LabService& service, const LabSession& peer) {
  if (service.config.store == nullptr) return true;
  if (!service.config.store->put_peer(peer)) {
    service.peers_unsaved.insert(peer.uid);
    return false;
  }
  service.peers_unsaved.erase(peer.uid);
  return true;
}

void lab_service_save_peers(LabService& service, uint32_t now) {
  if (service.peers_unsaved.empty() || now - service.peers_saved_at < kLabPeerMarksSeconds) return;
  service.peers_saved_at = now;
  if (service.config.store == nullptr) {
    service.peers_unsaved.clear();
    return;
  }
  // One transaction for the pass; when it fails, they all wait for the next.
  std::vector<const LabSession*> batch;
  std::vector<LabUid> taken;
  for (auto it = service.peers_unsaved.begin();
       it != service.peers_unsaved.end() && taken.size() < kLabPeerMarksPerPass; ++it) {
    taken.push_back(*it);
    const LabSession* peer = lab_internal::session_by_uid(service, *it);
    if (peer != nullptr) batch.push_back(peer);
  }
  if (!service.config.store->put_peers(batch)) return;
  for (const LabUid& uid : taken) service.peers_unsaved.erase(uid);
}
