// The lab's registry: the devices it knows (with their secrets), the
// accounts (salt and ready hash, never the password) and the projects of the
// web API (secret and the UIDs each may still hand out), as the service
// holds it in memory. It is kept in a database (lab_store.h); the text form
// below is what registry-import reads and registry-export writes (and what
// the lab kept in a file before it had the database).
//
// Text form, one record a line, fields separated by single spaces; blank
// lines and lines starting with "#" are skipped:
//   device <uid> <secret> <pending>
//   account <name> <salt> <ready hash>
//   project <id> <secret> <uids left>
// <uid> is eight lower-case hex pairs joined by colons; <secret> and <pending>
// are 40 hex digits or "-" for none (pending = a secret sent to the device
// and not yet acknowledged); <salt> is 32 and <ready hash> 40 hex digits;
// <name> is 1-125 printable characters without spaces. A project's <id> is
// 1-127 printable characters without spaces and without "/?#%", its
// <secret> the hex form of the secret text (1-79 printable characters
// without spaces), <uids left> a decimal count. Files written before
// projects existed load unchanged. A file that does not
// parse is refused as a whole, so a bad edit never costs the other records.
// Saving writes a temporary file of mode 0600 beside the path and renames it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "serve/lab_codec.h"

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

struct LabUidHash {
  size_t operator()(const LabUid& uid) const;
};

struct LabRegistry {
  std::vector<LabDevice> devices;
  std::vector<LabAccount> accounts;
  std::vector<LabProject> projects;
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
      : devices(other.devices), accounts(other.accounts), projects(other.projects) {}
  LabRegistry& operator=(const LabRegistry& other) {
    devices = other.devices;
    accounts = other.accounts;
    projects = other.projects;
    index = DeviceIndex{};
    return *this;
  }
  LabRegistry(LabRegistry&&) = default;
  LabRegistry& operator=(LabRegistry&& other) {
    devices = std::move(other.devices);
    accounts = std::move(other.accounts);
    projects = std::move(other.projects);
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

// Parses registry text; false with a reason naming the line on any fault.
bool lab_registry_parse(const std::string& text, LabRegistry& registry, std::string& error);
std::string lab_registry_text(const LabRegistry& registry);
// Loads the file; a missing file is an empty registry.
bool lab_registry_load(const std::string& path, LabRegistry& registry, std::string& error);
bool lab_registry_save(const std::string& path, const LabRegistry& registry, std::string& error);
