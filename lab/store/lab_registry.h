// The lab's registry: the devices it knows (with their secrets), the
// accounts (salt and ready hash, never the password), the projects of the
// web API (secret and the UIDs each may still hand out) and the permissions
// that say who may reach which device, as the service holds it in memory. It is kept in a database (lab_store.h); the text form
// below is what registry-import reads and registry-export writes (and what
// the lab kept in a file before it had the database).
//
// Text form, one record a line, fields separated by single spaces; blank
// lines and lines starting with "#" are skipped:
//   device <uid> <secret> <pending>
//   account <name> <salt> <ready hash>
//   project <id> <secret> <uids left>
//   permission account <name> <device uid>
//   permission device <requester uid> <device uid>
// <uid> is eight lower-case hex pairs joined by colons; <secret> and <pending>
// are 40 hex digits or "-" for none (pending = a secret sent to the device
// and not yet acknowledged); <salt> is 32 and <ready hash> 40 hex digits;
// <name> is 1-125 printable characters without spaces. A project's <id> is
// 1-127 printable characters without spaces and without "/?#%", its
// <secret> the hex form of the secret text (1-79 printable characters
// without spaces), <uids left> a decimal count. A permission lets the
// account <name>, or the device <requester uid>, ask for a session with the
// device <device uid>; nothing else may (the lab denies by default). Files
// written before projects or permissions existed load unchanged. A file
// that does not
// parse is refused as a whole, so a bad edit never costs the other records.
// Saving writes a temporary file of mode 0600 beside the path and renames it.
#pragma once

#include <compare>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "udp/lab_codec.h"

inline constexpr size_t kLabAccountNameMax = 125;  // characters
inline constexpr size_t kLabRegistryLineMax = 512; // characters per line
inline constexpr size_t kLabProjectIdMax = 127;     // characters
inline constexpr size_t kLabProjectSecretMax = 79;  // characters, as the device keeps it
inline constexpr uint32_t kLabProjectUidsMax = 1000000000;

struct LabDevice {
  LabUid uid{};
  bool has_secret = false;
  LabHash secret{};
  bool has_pending = false;
  LabHash pending{};
  // Made by the lab itself for a device nobody registered (a login under
  // an unknown UID, the plain UID service) and not enrolled yet: such a
  // record expires (lab_service.h). Not part of the text format.
  bool provisional = false;
  // Made by the lab itself, enrolled or not: such records count against a
  // cap of their own (lab_service.h). Not part of the text format.
  bool self_made = false;
  int64_t created = 0;  // Unix seconds; 0: not known
};

struct LabAccount {
  std::string name;
  LabSalt salt{};
  LabHash ready_hash{};
};

struct LabProject {
  std::string id;
  std::string secret;  // the text both sides key HMAC-SHA1 with
  uint32_t uids_left = 0;
};

// Who may ask for a session with a device: an account by its name, or
// another device by its UID.
struct LabPermission {
  bool account = false;      // the requester is an account, named by account_name
  std::string account_name;  // accounts only
  LabUid requester{};        // devices only
  LabUid device{};
  auto operator<=>(const LabPermission&) const = default;
  bool operator==(const LabPermission&) const = default;
};

// The permission's requester as the text form and the listings name it:
// "account <name>" or "device <uid>".
std::string lab_permission_requester_text(const LabPermission& permission);

struct LabUidHash {
  size_t operator()(const LabUid& uid) const;
};

struct LabRegistry {
  std::vector<LabDevice> devices;
  std::vector<LabAccount> accounts;
  std::vector<LabProject> projects;
  std::set<LabPermission> permissions;  // ordered: devices first, then accounts
  // Where each UID sits in devices, kept by lab_registry_device itself: it
  // is brought up to date whenever devices moved or changed size (new
  // records at the end are added, anything else rebuilds it), so callers
  // may change the vector freely as long as they do not put another UID in
  // place of one.
  struct DeviceIndex {
    std::unordered_map<LabUid, size_t, LabUidHash> at;
    const LabDevice* data = nullptr;
    size_t size = 0;
  };
  DeviceIndex index;
  LabRegistry() = default;
  LabRegistry(const LabRegistry& other)
      : devices(other.devices),
        accounts(other.accounts),
        projects(other.projects),
        permissions(other.permissions) {}
  LabRegistry& operator=(const LabRegistry& other) {
    devices = other.devices;
    accounts = other.accounts;
    projects = other.projects;
    permissions = other.permissions;
    index = DeviceIndex{};
    return *this;
  }
  LabRegistry(LabRegistry&&) = default;
  LabRegistry& operator=(LabRegistry&& other) {
    devices = std::move(other.devices);
    accounts = std::move(other.accounts);
    projects = std::move(other.projects);
    permissions = std::move(other.permissions);
    index = DeviceIndex{};
    return *this;
  }
};

LabDevice* lab_registry_device(LabRegistry& registry, const LabUid& uid);
const LabAccount* lab_registry_account(const LabRegistry& registry, std::string_view name);
bool lab_account_name_valid(std::string_view name);
LabProject* lab_registry_project(LabRegistry& registry, std::string_view id);
bool lab_project_id_valid(std::string_view id);
bool lab_project_secret_valid(std::string_view secret);
// Whether the registry lets requester (an account by name when account,
// else the device requester_uid) ask for a session with device.
bool lab_registry_permits(const LabRegistry& registry, bool account, std::string_view account_name,
                          const LabUid& requester_uid, const LabUid& device);

// Parses registry text; false with a reason naming the line on any fault.
bool lab_registry_parse(const std::string& text, LabRegistry& registry, std::string& error);
std::string lab_registry_text(const LabRegistry& registry);
// Loads the file; a missing file is an empty registry.
bool lab_registry_load(const std::string& path, LabRegistry& registry, std::string& error);
bool lab_registry_save(const std::string& path, const LabRegistry& registry, std::string& error);
