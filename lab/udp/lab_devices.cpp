// The lab's device records as the service keeps them: the records it makes
// by itself for devices nobody registered (bounded by rate and count), the
// sweep of expired ones and of idle peers, the permissions, and the
// devices listing. Every change goes to the store first when there is one.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <string>

#include "udp/lab_service.h"
#include "udp/lab_service_internal.h"

using namespace lab_internal;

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
    if (now - session.last_seen <= kLabSessionIdleSeconds) return false;
    // Its stored record goes too (should that fail, the next process
    // forgets it at its own first sweep).
    if (service.config.store != nullptr) service.config.store->remove_peer(session);
    service.peers_unsaved.erase(session.uid);
    return true;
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
