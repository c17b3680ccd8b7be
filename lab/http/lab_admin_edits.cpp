// The admin interface's edits of the registry and the JSON bodies that ask
// for them. See lab_admin_edits.h.
#include "http/lab_admin_edits.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string_view>

#include "crypto/wipe.h"
#include "udp/lab_codec.h"
#include "udp/lab_service.h"

namespace {

// A cursor over the body: every read is checked against its end.
class JsonReader {
 public:
  explicit JsonReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  bool at_end() const { return at_ >= bytes_.size(); }
  uint8_t peek() const { return at_end() ? 0 : bytes_[at_]; }
  bool take(uint8_t c) {
    if (at_end() || bytes_[at_] != c) return false;
    ++at_;
    return true;
  }
  void skip_space() {
    while (!at_end() && (bytes_[at_] == ' ' || bytes_[at_] == '\t' || bytes_[at_] == '\n' ||
                         bytes_[at_] == '\r')) {
      ++at_;
    }
  }
  bool word(std::string_view text) {
    if (bytes_.size() - at_ < text.size()) return false;
    for (size_t i = 0; i < text.size(); ++i) {
      if (bytes_[at_ + i] != static_cast<uint8_t>(text[i])) return false;
    }
    at_ += text.size();
    return true;
  }
  // Four hex digits of a \u escape.
  bool hex4(uint32_t& value) {
    if (bytes_.size() - at_ < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) {
      const uint8_t c = bytes_[at_++];
      uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
      } else {
        return false;
      }
      value = value * 16 + digit;
    }
    return true;
  }
  uint8_t next() { return bytes_[at_++]; }  // only after !at_end()

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
};

void append_utf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// A string, its opening quote already taken.
bool read_string(JsonReader& in, std::string& out, std::string& error) {
  out.clear();
  for (;;) {
    if (in.at_end()) {
      error = "a string has no closing quote";
      return false;
    }
    const uint8_t c = in.next();
    if (c == '"') return true;
    if (c < 0x20) {
      error = "a string holds a control character (escape it)";
      return false;
    }
    if (c != '\\') {
      out += static_cast<char>(c);
      continue;
    }
    if (in.at_end()) {
      error = "a string ends in a lone backslash";
      return false;
    }
    const uint8_t e = in.next();
    static constexpr std::string_view kFrom = "\"\\/bfnrt";
    static constexpr std::string_view kTo = "\"\\/\b\f\n\r\t";
    const size_t simple = kFrom.find(static_cast<char>(e));
    if (simple != std::string_view::npos) {
      out += kTo[simple];
      continue;
    }
    uint32_t code = 0;
    if (e != 'u' || !in.hex4(code)) {
      error = "a string holds a bad escape";
      return false;
    }
    if (code >= 0xDC00 && code <= 0xDFFF) {
      error = "a string holds a lone surrogate escape";
      return false;
    }
    if (code >= 0xD800 && code <= 0xDBFF) {
      uint32_t low = 0;
      if (!in.take('\\') || !in.take('u') || !in.hex4(low) || low < 0xDC00 || low > 0xDFFF) {
        error = "a string holds a lone surrogate escape";
        return false;
      }
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    if (code == 0) {
      error = "a string may not hold U+0000";
      return false;
    }
    append_utf8(out, code);
  }
}

bool read_number(JsonReader& in, uint64_t& value, std::string& error) {
  value = 0;
  const bool zero = in.peek() == '0';
  size_t digits = 0;
  while (in.peek() >= '0' && in.peek() <= '9') {
    value = value * 10 + (in.next() - '0');
    ++digits;
    if (value > kLabAdminJsonNumberMax) {
      error = "a number is too large";
      return false;
    }
  }
  if (zero && digits > 1) {
    error = "a number has a leading zero";
    return false;
  }
  if (in.peek() == '.' || in.peek() == 'e' || in.peek() == 'E') {
    error = "a number is not a whole number";
    return false;
  }
  return true;
}

const LabAdminJsonMember* member(const std::vector<LabAdminJsonMember>& members,
                                 std::string_view name) {
  for (const LabAdminJsonMember& m : members) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// The members of a body that only names the ones allowed, each of its kind.
struct Allowed {
  const char* name;
  LabAdminJsonMember::Kind kind;
};

const char* kind_name(LabAdminJsonMember::Kind kind) {
  switch (kind) {
    case LabAdminJsonMember::Kind::string:
      return "a string";
    case LabAdminJsonMember::Kind::boolean:
      return "true or false";
    case LabAdminJsonMember::Kind::number:
      return "a whole number";
  }
  return "a string";
}

bool read_members(std::span<const uint8_t> body, std::span<const Allowed> allowed,
                  std::vector<LabAdminJsonMember>& members, std::string& error) {
  if (!lab_admin_json_object(body, members, error)) return false;
  for (const LabAdminJsonMember& m : members) {
    const auto known = std::find_if(allowed.begin(), allowed.end(),
                                    [&](const Allowed& a) { return m.name == a.name; });
    std::string name;
    lab_json_string(name, m.name);
    if (known == allowed.end()) {
      error = "unknown member " + name;
      return false;
    }
    if (m.kind != known->kind) {
      error = "member " + name + " must be " + kind_name(known->kind);
      return false;
    }
  }
  return true;
}

bool flag_of(const std::vector<LabAdminJsonMember>& members, std::string_view name) {
  const LabAdminJsonMember* m = member(members, name);
  return m != nullptr && m->flag;
}

void wipe_members(std::vector<LabAdminJsonMember>& members) {
  for (LabAdminJsonMember& m : members) crypto_wipe(m.text.data(), m.text.size());
}

// ---- The registry in memory, for a lab without a store: the store's
// semantics (lab_store.h), record for record.

LabEditResult memory_add_device(LabRegistry& registry, const LabAdminDeviceEdit& edit) {
  LabDevice* found = lab_registry_device(registry, edit.device.uid);
  if (found == nullptr) {
    registry.devices.push_back(edit.device);
    return LabEditResult::added;
  }
  if (!edit.replace) return LabEditResult::exists;
  LabDevice written = edit.device;
  if (!edit.device.has_secret && !edit.unenroll) {
    written.has_secret = found->has_secret;
    written.secret = found->secret;
    written.has_pending = found->has_pending;
    written.pending = found->pending;
  }
  *found = written;
  crypto_wipe(written.secret.data(), written.secret.size());
  crypto_wipe(written.pending.data(), written.pending.size());
  return LabEditResult::replaced;
}

LabEditResult memory_add_account(LabRegistry& registry, const LabAdminAccountEdit& edit) {
  for (LabAccount& account : registry.accounts) {
    if (account.name != edit.account.name) continue;
    if (!edit.replace) return LabEditResult::exists;
    account = edit.account;
    return LabEditResult::replaced;
  }
  registry.accounts.push_back(edit.account);
  return LabEditResult::added;
}

LabEditResult memory_add_project(LabRegistry& registry, const LabAdminProjectEdit& edit) {
  LabProject* found = lab_registry_project(registry, edit.project.id);
  if (found == nullptr) {
    if (edit.keep_secret) return LabEditResult::absent;
    registry.projects.push_back(edit.project);
    return LabEditResult::added;
  }
  if (!edit.replace) return LabEditResult::exists;
  if (!edit.keep_secret) found->secret = edit.project.secret;
  found->uids_left = edit.project.uids_left;
  return LabEditResult::replaced;
}

LabEditResult memory_delete_device(LabRegistry& registry, const LabUid& uid) {
  const auto at = std::find_if(registry.devices.begin(), registry.devices.end(),
                               [&](const LabDevice& d) { return d.uid == uid; });
  if (at == registry.devices.end()) return LabEditResult::absent;
  crypto_wipe(at->secret.data(), at->secret.size());
  crypto_wipe(at->pending.data(), at->pending.size());
  registry.devices.erase(at);
  std::erase_if(registry.permissions, [&](const LabPermission& p) {
    return p.device == uid || (!p.account && p.requester == uid);
  });
  return LabEditResult::replaced;
}

LabEditResult memory_delete_account(LabRegistry& registry, const std::string& name) {
  const auto at = std::find_if(registry.accounts.begin(), registry.accounts.end(),
                               [&](const LabAccount& a) { return a.name == name; });
  if (at == registry.accounts.end()) return LabEditResult::absent;
  registry.accounts.erase(at);
  std::erase_if(registry.permissions,
                [&](const LabPermission& p) { return p.account && p.account_name == name; });
  return LabEditResult::replaced;
}

LabEditResult memory_delete_project(LabRegistry& registry, const std::string& id) {
  const auto at = std::find_if(registry.projects.begin(), registry.projects.end(),
                               [&](const LabProject& p) { return p.id == id; });
  if (at == registry.projects.end()) return LabEditResult::absent;
  crypto_wipe(at->secret.data(), at->secret.size());
  registry.projects.erase(at);
  return LabEditResult::replaced;
}

void wipe_registry(LabRegistry& registry) {
  for (LabDevice& device : registry.devices) {
    crypto_wipe(device.secret.data(), device.secret.size());
    crypto_wipe(device.pending.data(), device.pending.size());
  }
  for (LabProject& project : registry.projects) {
    crypto_wipe(project.secret.data(), project.secret.size());
  }
}

bool changed(LabEditResult result) {
  return result == LabEditResult::added || result == LabEditResult::replaced;
}

// What an edit is, for its line: "device" and the UID, "account" and the
// name, "project" and the ID; removed for a removal.
struct EditName {
  const char* kind;
  std::string key;
  bool removed;
};

// One edit under the server's lock: through the store when there is one
// (then the registry as the store now holds it goes to the service), else
// on a copy of the registry in memory. A removal that removed something
// reports added or replaced (the store's interface names no result of its
// own for it). The line of an edit that changed something is printed
// before the service takes the registry in (whose own lines, such as a
// peer forgotten, follow it) and before the lock is let go.
LabEditResult run_edit(LabServer& server, const EditName& name,
                       const std::function<LabEditResult(LabStore&)>& stored,
                       const std::function<LabEditResult(LabRegistry&)>& in_memory) {
  LabServiceGuard guard(server);
  LabService& service = *guard;
  LabRegistry fresh;
  LabEditResult result;
  if (service.config.store != nullptr) {
    result = stored(*service.config.store);
    if (!changed(result)) return result;
    std::string error;
    if (!service.config.store->load(fresh, error)) {
      // Committed, but not read back: the same edit on the registry in
      // memory keeps the service in step with what was stored.
      fprintf(stderr, "tavrin-lab: the registry could not be read again after an edit: %s\n",
              error.c_str());
      fresh = service.registry;
      (void)in_memory(fresh);
    }
  } else {
    fresh = service.registry;
    result = in_memory(fresh);
    if (!changed(result)) {
      wipe_registry(fresh);
      return result;
    }
  }
  const char* verb = name.removed                     ? "removed"
                     : result == LabEditResult::added ? "added"
                                                      : "replaced";
  lab_log_line("lab %s %s %s\n", name.kind, verb, name.key.c_str());
  LabStoreChanges changes;
  changes.registry = true;
  lab_service_apply_changes(service, changes, &fresh);
  wipe_registry(fresh);  // whatever the service did not take
  return result;
}


}  // namespace

bool lab_admin_json_object(std::span<const uint8_t> body, std::vector<LabAdminJsonMember>& members,
                           std::string& error) {
  members.clear();
  JsonReader in(body);
  in.skip_space();
  if (!in.take('{')) {
    error = "the body must be a JSON object";
    return false;
  }
  in.skip_space();
  if (!in.take('}')) {
    for (;;) {
      in.skip_space();
      if (!in.take('"')) {
        error = "a member's name must be a string";
        return false;
      }
      LabAdminJsonMember m;
      if (!read_string(in, m.name, error)) return false;
      if (member(members, m.name) != nullptr) {
        std::string name;
        lab_json_string(name, m.name);
        error = "member " + name + " is given twice";
        return false;
      }
      if (members.size() == kLabAdminJsonMembersMax) {
        error = "too many members";
        return false;
      }
      in.skip_space();
      if (!in.take(':')) {
        error = "a member's name must be followed by a colon";
        return false;
      }
      in.skip_space();
      if (in.take('"')) {
        m.kind = LabAdminJsonMember::Kind::string;
        if (!read_string(in, m.text, error)) {
          crypto_wipe(m.text.data(), m.text.size());
          return false;
        }
      } else if (in.word("true")) {
        m.kind = LabAdminJsonMember::Kind::boolean;
        m.flag = true;
      } else if (in.word("false")) {
        m.kind = LabAdminJsonMember::Kind::boolean;
        m.flag = false;
      } else if (in.peek() >= '0' && in.peek() <= '9') {
        m.kind = LabAdminJsonMember::Kind::number;
        if (!read_number(in, m.number, error)) return false;
      } else {
        std::string name;
        lab_json_string(name, m.name);
        error = "member " + name + " must be a string, true, false or a whole number";
        return false;
      }
      members.push_back(std::move(m));
      in.skip_space();
      if (in.take('}')) break;
      if (!in.take(',')) {
        error = "members must be separated by commas";
        return false;
      }
    }
  }
  in.skip_space();
  if (!in.at_end()) {
    error = "nothing may follow the object";
    return false;
  }
  return true;
}

bool lab_admin_device_edit_parse(std::span<const uint8_t> body, LabAdminDeviceEdit& edit,
                                 std::string& error) {
  static constexpr Allowed kAllowed[] = {{"secret", LabAdminJsonMember::Kind::string},
                                         {"replace", LabAdminJsonMember::Kind::boolean},
                                         {"unenroll", LabAdminJsonMember::Kind::boolean}};
  std::vector<LabAdminJsonMember> members;
  bool ok = read_members(body, kAllowed, members, error);
  const LabAdminJsonMember* secret = ok ? member(members, "secret") : nullptr;
  if (ok) {
    edit.replace = flag_of(members, "replace");
    edit.unenroll = flag_of(members, "unenroll");
    edit.device.has_secret = secret != nullptr;
  }
  if (ok && secret != nullptr && !lab_hex_parse(secret->text, edit.device.secret)) {
    error = "member \"secret\" must be 40 hex digits";
    ok = false;
  }
  if (ok && edit.unenroll && (!edit.replace || secret != nullptr)) {
    error = "\"unenroll\" goes with \"replace\" and without \"secret\"";
    ok = false;
  }
  wipe_members(members);
  return ok;
}

bool lab_admin_account_edit_parse(std::span<const uint8_t> body, LabAdminAccountEdit& edit,
                                  std::string& error) {
  static constexpr Allowed kAllowed[] = {{"password", LabAdminJsonMember::Kind::string},
                                         {"salt", LabAdminJsonMember::Kind::string},
                                         {"replace", LabAdminJsonMember::Kind::boolean}};
  std::vector<LabAdminJsonMember> members;
  bool ok = read_members(body, kAllowed, members, error);
  const LabAdminJsonMember* password = ok ? member(members, "password") : nullptr;
  const LabAdminJsonMember* salt = ok ? member(members, "salt") : nullptr;
  if (ok && password == nullptr) {
    error = "member \"password\" is required";
    ok = false;
  }
  if (ok && salt != nullptr && !lab_hex_parse(salt->text, edit.account.salt)) {
    error = "member \"salt\" must be 32 hex digits";
    ok = false;
  }
  if (ok) {
    if (salt == nullptr) lab_random_bytes(edit.account.salt);
    edit.account.ready_hash = lab_account_hash(edit.account.salt, password->text);
    edit.replace = flag_of(members, "replace");
  }
  wipe_members(members);
  return ok;
}

bool lab_admin_project_edit_parse(std::span<const uint8_t> body, LabAdminProjectEdit& edit,
                                  std::string& error) {
  static constexpr Allowed kAllowed[] = {{"secret", LabAdminJsonMember::Kind::string},
                                         {"uids", LabAdminJsonMember::Kind::number},
                                         {"replace", LabAdminJsonMember::Kind::boolean}};
  std::vector<LabAdminJsonMember> members;
  bool ok = read_members(body, kAllowed, members, error);
  const LabAdminJsonMember* secret = ok ? member(members, "secret") : nullptr;
  const LabAdminJsonMember* uids = ok ? member(members, "uids") : nullptr;
  if (ok) edit.replace = flag_of(members, "replace");
  if (ok && secret == nullptr && !edit.replace) {
    error = "member \"secret\" is required (only \"replace\" keeps a project's secret)";
    ok = false;
  }
  if (ok && secret != nullptr && !lab_project_secret_valid(secret->text)) {
    error = "member \"secret\" must be 1 to 79 printable characters without spaces";
    ok = false;
  }
  if (ok && (uids == nullptr || uids->number > kLabProjectUidsMax)) {
    error = "member \"uids\" must be 0 to " + std::to_string(kLabProjectUidsMax);
    ok = false;
  }
  if (ok) {
    edit.keep_secret = secret == nullptr;
    if (secret != nullptr) edit.project.secret = secret->text;
    edit.project.uids_left = static_cast<uint32_t>(uids->number);
  }
  wipe_members(members);
  return ok;
}

LabEditResult lab_admin_put_device(LabServer& server, const LabAdminDeviceEdit& edit) {
  LabAdminDeviceEdit dated = edit;
  dated.device.created = static_cast<int64_t>(time(nullptr));
  const LabEditResult result = run_edit(
      server, EditName{"device", lab_uid_text(edit.device.uid), false},
      [&](LabStore& store) {
        return store.add_device(dated.device, dated.replace, dated.unenroll);
      },
      [&](LabRegistry& registry) { return memory_add_device(registry, dated); });
  crypto_wipe(dated.device.secret.data(), dated.device.secret.size());
  return result;
}

LabEditResult lab_admin_put_account(LabServer& server, const LabAdminAccountEdit& edit) {
  return run_edit(
      server, EditName{"account", edit.account.name, false},
      [&](LabStore& store) { return store.add_account(edit.account, edit.replace); },
      [&](LabRegistry& registry) { return memory_add_account(registry, edit); });
}

LabEditResult lab_admin_put_project(LabServer& server, const LabAdminProjectEdit& edit) {
  return run_edit(
      server, EditName{"project", edit.project.id, false},
      [&](LabStore& store) {
        return store.add_project(edit.project, edit.replace, edit.keep_secret);
      },
      [&](LabRegistry& registry) { return memory_add_project(registry, edit); });
}

LabEditResult lab_admin_delete_device(LabServer& server, const LabUid& uid) {
  return run_edit(
      server, EditName{"device", lab_uid_text(uid), true},
      [&](LabStore& store) { return store.delete_device(uid); },
      [&](LabRegistry& registry) { return memory_delete_device(registry, uid); });
}

LabEditResult lab_admin_delete_account(LabServer& server, const std::string& name) {
  return run_edit(
      server, EditName{"account", name, true},
      [&](LabStore& store) { return store.delete_account(name); },
      [&](LabRegistry& registry) { return memory_delete_account(registry, name); });
}

LabEditResult lab_admin_delete_project(LabServer& server, const std::string& id) {
  return run_edit(
      server, EditName{"project", id, true},
      [&](LabStore& store) { return store.delete_project(id); },
      [&](LabRegistry& registry) { return memory_delete_project(registry, id); });
}

std::string lab_admin_accounts_json(LabServer& server) {
  LabServiceGuard guard(server);
  std::string json = "[";
  for (const LabAccount& account : guard->registry.accounts) {
    json += json.size() > 1 ? ", {\"name\": " : "{\"name\": ";
    lab_json_string(json, account.name);
    json += "}";
  }
  return json + "]";
}

std::string lab_admin_projects_json(LabServer& server) {
  LabServiceGuard guard(server);
  std::string json = "[";
  for (const LabProject& project : guard->registry.projects) {
    json += json.size() > 1 ? ", {\"id\": " : "{\"id\": ";
    lab_json_string(json, project.id);
    json += ", \"uids_left\": " + std::to_string(project.uids_left) + "}";
  }
  return json + "]";
}
