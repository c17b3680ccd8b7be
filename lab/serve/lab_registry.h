// The lab's registry: the devices it knows (with their secrets) and the
// accounts (salt and ready hash, never the password), kept in a text file.
//
// File format, one record a line, fields separated by single spaces; blank
// lines and lines starting with "#" are skipped:
//   device <uid> <secret> <pending>
//   account <name> <salt> <ready hash>
// <uid> is eight lower-case hex pairs joined by colons; <secret> and <pending>
// are 40 hex digits or "-" for none (pending = a secret sent to the device
// and not yet acknowledged); <salt> is 32 and <ready hash> 40 hex digits;
// <name> is 1-125 printable characters without spaces. A file that does not
// parse is refused as a whole, so a bad edit never costs the other records.
// Saving writes a temporary file of mode 0600 beside the path and renames it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "serve/lab_codec.h"

inline constexpr size_t kLabAccountNameMax = 125;  // characters
inline constexpr size_t kLabRegistryLineMax = 512; // characters per line

struct LabDevice {
  LabUid uid{};
  bool has_secret = false;
  LabHash secret{};
  bool has_pending = false;
  LabHash pending{};
};

struct LabAccount {
  std::string name;
  LabSalt salt{};
  LabHash ready_hash{};
};

struct LabRegistry {
  std::vector<LabDevice> devices;
  std::vector<LabAccount> accounts;
};

LabDevice* lab_registry_device(LabRegistry& registry, const LabUid& uid);
const LabAccount* lab_registry_account(const LabRegistry& registry, std::string_view name);
bool lab_account_name_valid(std::string_view name);

// Parses registry text; false with a reason naming the line on any fault.
bool lab_registry_parse(const std::string& text, LabRegistry& registry, std::string& error);
std::string lab_registry_text(const LabRegistry& registry);
// Loads the file; a missing file is an empty registry.
bool lab_registry_load(const std::string& path, LabRegistry& registry, std::string& error);
bool lab_registry_save(const std::string& path, const LabRegistry& registry, std::string& error);
