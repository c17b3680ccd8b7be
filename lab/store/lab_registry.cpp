// Registry records, their text form and the file they live in. The file
// format is described in lab_registry.h. Reading is bounded per line and
// refuses the whole file on the first bad line; writing goes through a
// temporary file that is renamed over the old one only once it is complete.
#include "store/lab_registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/fd_io.h"

namespace {

constexpr size_t kRegistryFileMax = 16u << 20;  // bytes

std::vector<std::string> split_fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t pos = 0;
  while (pos <= line.size()) {
    size_t space = line.find(' ', pos);
    if (space == std::string::npos) space = line.size();
    fields.push_back(line.substr(pos, space - pos));
    pos = space + 1;
  }
  return fields;
}

bool parse_optional_hash(const std::string& field, bool& present, LabHash& hash) {
  if (field == "-") {
    present = false;
    hash.fill(0);
    return true;
  }
  present = true;
  return lab_hex_parse(field, hash);
}

bool printable_word(std::string_view text, size_t max) {
  if (text.empty() || text.size() > max) return false;
  for (char c : text) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

// Hex text of any even length back to bytes; false on any other character.
bool parse_hex_text(const std::string& field, std::string& out) {
  if (field.empty() || field.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < field.size(); i += 2) {
    uint8_t byte = 0;
    if (!lab_hex_parse(std::string_view(field).substr(i, 2), std::span<uint8_t>(&byte, 1))) return false;
    out += static_cast<char>(byte);
  }
  return true;
}

bool parse_count(const std::string& field, uint32_t max, uint32_t& value) {
  if (field.empty() || field.size() > 10) return false;
  uint64_t v = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

LabProject* lab_registry_project(LabRegistry& registry, std::string_view id) {
  for (LabProject& project : registry.projects) {
    if (project.id == id) return &project;
  }
  return nullptr;
}

bool lab_project_id_valid(std::string_view id) {
  return printable_word(id, kLabProjectIdMax) && id.find_first_of("/?#%") == std::string_view::npos;
}

bool lab_project_secret_valid(std::string_view secret) {
  return printable_word(secret, kLabProjectSecretMax);
}

size_t LabUidHash::operator()(const LabUid& uid) const {
  uint64_t v = 0;
  for (uint8_t b : uid) v = (v << 8) | b;
  return std::hash<uint64_t>{}(v);
}

std::string lab_permission_requester_text(const LabPermission& permission) {
  return permission.account ? "account " + permission.account_name
                            : "device " + lab_uid_text(permission.requester);
}

bool lab_registry_permits(const LabRegistry& registry, bool account, std::string_view account_name,
                          const LabUid& requester_uid, const LabUid& device) {
  LabPermission key;
  key.account = account;
  if (account) {
    key.account_name.assign(account_name);
  } else {
    key.requester = requester_uid;
  }
  key.device = device;
  return registry.permissions.count(key) != 0;
}

LabDevice* lab_registry_device(LabRegistry& registry, const LabUid& uid) {
  LabRegistry::DeviceIndex& index = registry.index;
  std::vector<LabDevice>& devices = registry.devices;
  for (int pass = 0; pass < 2; ++pass) {
    if (index.data != devices.data() || index.size > devices.size() || pass == 1) {
      index.at.clear();
      index.size = 0;
    }
    for (size_t i = index.size; i < devices.size(); ++i) index.at[devices[i].uid] = i;
    index.data = devices.data();
    index.size = devices.size();
    auto found = index.at.find(uid);
    if (found == index.at.end()) return nullptr;
    if (found->second < devices.size() && devices[found->second].uid == uid) {
      return &devices[found->second];
    }
    // A record moved (an erase shifted the rest): rebuild once.
  }
  return nullptr;
}

const LabAccount* lab_registry_account(const LabRegistry& registry, std::string_view name) {
  for (const LabAccount& account : registry.accounts) {
    if (account.name == name) return &account;
  }
  return nullptr;
}

bool lab_account_name_valid(std::string_view name) {
  if (name.empty() || name.size() > kLabAccountNameMax) return false;
  for (char c : name) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

bool lab_registry_parse(const std::string& text, LabRegistry& registry, std::string& error) {
  LabRegistry parsed;
  size_t pos = 0;
  int number = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string where = "registry line " + std::to_string(number);
    if (line.size() > kLabRegistryLineMax) {
      error = where + " is too long";
      return false;
    }
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields = split_fields(line);
    if (fields[0] == "device" && fields.size() == 4) {
      LabDevice device;
      if (!lab_uid_parse(fields[1], device.uid) ||
          !parse_optional_hash(fields[2], device.has_secret, device.secret) ||
          !parse_optional_hash(fields[3], device.has_pending, device.pending)) {
        error = where + ": bad device record";
        return false;
      }
      if (lab_registry_device(parsed, device.uid) != nullptr) {
        error = where + ": device listed twice";
        return false;
      }
      parsed.devices.push_back(device);
    } else if (fields[0] == "account" && fields.size() == 4) {
      LabAccount account;
      account.name = fields[1];
      if (!lab_account_name_valid(account.name) ||
          !lab_hex_parse(fields[2], account.salt) ||
          !lab_hex_parse(fields[3], account.ready_hash)) {
        error = where + ": bad account record";
        return false;
      }
      if (lab_registry_account(parsed, account.name) != nullptr) {
        error = where + ": account listed twice";
        return false;
      }
      parsed.accounts.push_back(account);
    } else if (fields[0] == "project" && fields.size() == 4) {
      LabProject project;
      project.id = fields[1];
      if (!lab_project_id_valid(project.id) || !parse_hex_text(fields[2], project.secret) ||
          !lab_project_secret_valid(project.secret) ||
          !parse_count(fields[3], kLabProjectUidsMax, project.uids_left)) {
        error = where + ": bad project record";
        return false;
      }
      if (lab_registry_project(parsed, project.id) != nullptr) {
        error = where + ": project listed twice";
        return false;
      }
      parsed.projects.push_back(project);
    } else if (fields[0] == "permission" && fields.size() == 4) {
      LabPermission permission;
      permission.account = fields[1] == "account";
      bool ok = lab_uid_parse(fields[3], permission.device);
      if (permission.account) {
        permission.account_name = fields[2];
        ok = ok && lab_account_name_valid(permission.account_name);
      } else {
        ok = ok && fields[1] == "device" && lab_uid_parse(fields[2], permission.requester);
      }
      if (!ok) {
        error = where + ": bad permission record";
        return false;
      }
      if (!parsed.permissions.insert(permission).second) {
        error = where + ": permission listed twice";
        return false;
      }
    } else {
      error = where + ": unknown record";
      return false;
    }
  }
  registry = std::move(parsed);
  return true;
}

std::string lab_registry_text(const LabRegistry& registry) {
  std::string text =
      "# tavrin-lab registry\n"
      "# device <uid> <secret|-> <pending secret|->\n"
      "# account <name> <salt> <ready hash>\n"
      "# project <id> <secret text as hex> <uids left>\n";
  // Registries without permissions read as they did before there were any.
  if (!registry.permissions.empty()) {
    text +=
        "# permission account <name> <device uid>\n"
        "# permission device <requester uid> <device uid>\n";
  }
  for (const LabDevice& device : registry.devices) {
    text += "device " + lab_uid_text(device.uid) + " ";
    text += device.has_secret ? lab_hex(device.secret) : "-";
    text += " ";
    text += device.has_pending ? lab_hex(device.pending) : "-";
    text += "\n";
  }
  for (const LabAccount& account : registry.accounts) {
    text += "account " + account.name + " " + lab_hex(account.salt) + " " +
            lab_hex(account.ready_hash) + "\n";
  }
  for (const LabProject& project : registry.projects) {
    text += "project " + project.id + " ";
    text += lab_hex(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(project.secret.data()),
                                             project.secret.size()));
    text += " " + std::to_string(project.uids_left) + "\n";
  }
  for (const LabPermission& permission : registry.permissions) {
    text += "permission " + lab_permission_requester_text(permission) + " " +
            lab_uid_text(permission.device) + "\n";
  }
  return text;
}

bool lab_registry_load(const std::string& path, LabRegistry& registry, std::string& error) {
  FILE* file = fopen(path.c_str(), "rb");
  if (file == nullptr) {
    if (errno == ENOENT) {
      registry = LabRegistry{};
      return true;
    }
    error = "cannot read registry " + path + ": " + strerror(errno);
    return false;
  }
  std::string text;
  char chunk[4096];
  bool ok = true;
  for (;;) {
    size_t n = fread(chunk, 1, sizeof chunk, file);
    text.append(chunk, n);
    if (text.size() > kRegistryFileMax) {
      error = "registry " + path + " is too large";
      ok = false;
      break;
    }
    if (n < sizeof chunk) {
      if (ferror(file)) {
        error = "cannot read registry " + path;
        ok = false;
      }
      break;
    }
  }
  fclose(file);
  if (!ok) return false;
  if (!lab_registry_parse(text, registry, error)) {
    error = path + ": " + error;
    return false;
  }
  return true;
}

bool lab_registry_save(const std::string& path, const LabRegistry& registry, std::string& error) {
  std::string text = lab_registry_text(registry);
  std::string temp = path + ".XXXXXX";
  int fd = mkstemp(temp.data());  // created with mode 0600
  if (fd < 0) {
    error = "cannot write registry " + path + ": " + strerror(errno);
    return false;
  }
  bool ok = fchmod(fd, S_IRUSR | S_IWUSR) == 0 && write_all(fd, text.data(), text.size()) &&
            fsync(fd) == 0;
  int saved = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    saved = errno;
  }
  if (!ok) {
    unlink(temp.c_str());
    error = "cannot write registry " + path + ": " + strerror(saved);
  }
  return ok;
}
