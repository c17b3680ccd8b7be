// The admin interface's edits of the registry and the JSON bodies that ask
// for them; the bodies are read with the JSON library's event parser and
// its syntax errors told in the body's terms. See lab_admin_edits.h.
#include "http/lab_admin_edits.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <iterator>
#include <string_view>

#include <nlohmann/json.hpp>

#include "crypto/wipe.h"
#include "udp/lab_codec.h"
#include "udp/lab_service.h"

namespace {

const LabAdminJsonMember* member(const std::vector<LabAdminJsonMember>& members,
                                 std::string_view name) {
  for (const LabAdminJsonMember& m : members) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

void wipe_members(std::vector<LabAdminJsonMember>& members) {
  for (LabAdminJsonMember& m : members) crypto_wipe(m.text.data(), m.text.size());
}

// ---- The bodies' JSON, read by the JSON library's event (SAX) parser:
// each name is seen as it comes, so a name given twice is refused (a
// parsed document would keep only one of them), and nothing is built but
// the flat members themselves.

using Json = nlohmann::json;

constexpr std::string_view kNotAnObject = "the body must be a JSON object";

// The library's own words for what is wrong inside a string, and ours.
struct StringFault {
  std::string_view library;
  const char* ours;
};
constexpr StringFault kStringFaults[] = {
    {"missing closing quote", "a string has no closing quote"},
    {"must be followed by 4 hex digits", "a string holds a bad escape"},
    {"surrogate U+", "a string holds a lone surrogate escape"},
    {"control character", "a string holds a control character (escape it)"},
    {"ill-formed UTF-8", "a string is not UTF-8"},
};

// The library's words for a syntax error without the text it quotes of
// the body (which may be a password, and may read like any message).
std::string_view library_words(const Json::exception& library) {
  std::string_view said = library.what();
  said = said.substr(0, said.find("; last read: "));
  if (library.id == 406) said = said.substr(0, said.find('\''));  // number overflow parsing '<text>'
  return said;
}

// What is wrong with the string the library could not read, or null when
// what it could not read is no string. said is the library's own words
// (library_words; never shown) and token what it read of the
// string, from its opening quote.
const char* string_fault(std::string_view token, std::string_view said) {
  if (said.find("invalid string") == std::string_view::npos) return nullptr;
  if (said.find("forbidden character after backslash") != std::string_view::npos) {
    return token.ends_with('\\') ? "a string ends in a lone backslash" : "a string holds a bad escape";
  }
  for (const StringFault& fault : kStringFaults) {
    if (said.find(fault.library) != std::string_view::npos) return fault.ours;
  }
  return "a string is not valid JSON";
}

// Whether what the library could not read is a number: one it could not
// scan, or one too large for a double.
bool is_number_fault(const Json::exception& library, std::string_view said) {
  return library.id == 406 || said.find("invalid number") != std::string_view::npos;
}

// What keeps a number's text from being a whole number from 0 up: null
// for a negative one (no number a body takes), else the fault.
const char* number_fault(std::string_view text) {
  if (text.starts_with('-')) return nullptr;
  if (text.find_first_of(".eE") != std::string_view::npos) return "a number is not a whole number";
  return "a number is too large";
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Takes the events of one body into members: an object whose values are
// strings, booleans or whole numbers, and refuses at the first event that
// is anything else. Where the reader is (place) gives the library's
// syntax errors their meaning in the body's terms.
class FlatObjectReader final : public Json::json_sax_t {
 public:
  FlatObjectReader(std::span<const uint8_t> body, std::vector<LabAdminJsonMember>& members)
      : body_(body), members_(members) {}
  const std::string& error() const { return error_; }

  bool null() override { return refuse_value(); }
  bool boolean(bool flag) override {
    if (place_ == Place::before) return refuse_value();
    LabAdminJsonMember& m = add(LabAdminJsonMember::Kind::boolean);
    m.flag = flag;
    return true;
  }
  bool number_integer(number_integer_t) override {
    return refuse_value();  // the library reads every number with a minus sign as one
  }
  bool number_unsigned(number_unsigned_t number) override {
    if (place_ == Place::before) return refuse_value();
    if (number > kLabAdminJsonNumberMax) return refuse("a number is too large");
    LabAdminJsonMember& m = add(LabAdminJsonMember::Kind::number);
    m.number = number;
    zero_ = number == 0;
    return true;
  }
  bool number_float(number_float_t, const string_t& text) override {
    const char* fault = number_fault(text);
    if (place_ == Place::before || fault == nullptr) return refuse_value();
    return refuse(fault);
  }
  bool string(string_t& text) override {
    // The library's buffer is wiped here: the text may be a password.
    const bool nul = text.find('\0') != string_t::npos;
    bool ok = false;
    if (place_ == Place::before) {
      ok = refuse_value();
    } else if (nul) {
      ok = refuse("a string may not hold U+0000");
    } else {
      add(LabAdminJsonMember::Kind::string).text = text;
      ok = true;
    }
    crypto_wipe(text.data(), text.size());
    return ok;
  }
  bool binary(binary_t&) override { return refuse(kNotAnObject); }  // never in JSON text
  bool start_object(std::size_t) override {
    if (place_ != Place::before) return refuse_value();
    place_ = Place::name;
    return true;
  }
  bool key(string_t& name) override {
    if (name.find('\0') != string_t::npos) return refuse("a string may not hold U+0000");
    if (member(members_, name) != nullptr) return refuse("member " + quoted(name) + " is given twice");
    if (members_.size() == kLabAdminJsonMembersMax) return refuse("too many members");
    name_ = name;
    place_ = Place::value;
    return true;
  }
  bool end_object() override {
    place_ = Place::after;  // only the outer object gets this far
    return true;
  }
  bool start_array(std::size_t) override { return refuse_value(); }
  bool end_array() override { return refuse_value(); }  // never: no array is opened

  bool parse_error(std::size_t position, const std::string& token,
                   const Json::exception& library) override {
    return refuse(syntax_fault(position, token, library));
  }

 private:
  enum class Place : uint8_t {
    before,  // nothing read yet
    name,    // after "{": a name or the end
    value,   // after a name: its colon and its value
    next,    // after a value: a comma (and a name) or the end
    after,   // the object is closed
  };

  static std::string quoted(std::string_view text) {
    std::string out;
    lab_json_string(out, text);
    return out;
  }
  bool refuse(std::string_view error) {
    error_ = error;
    return false;
  }
  // A value of a kind no body takes (or a body that is not an object).
  bool refuse_value() {
    if (place_ == Place::before) return refuse(kNotAnObject);
    return refuse("member " + quoted(name_) + " must be a string, true, false or a whole number");
  }
  LabAdminJsonMember& add(LabAdminJsonMember::Kind kind) {
    LabAdminJsonMember& m = members_.emplace_back();
    m.name = std::move(name_);
    m.kind = kind;
    zero_ = false;
    place_ = Place::next;
    return m;
  }

  // What a syntax error means where the reader is. token is what the
  // library read up to position: of a string or a number, the token
  // itself; else it may start at an earlier token.
  std::string syntax_fault(std::size_t position, std::string_view token,
                           const Json::exception& library) const {
    const std::string_view said = library_words(library);
    const bool at_name = said.find("while parsing object key") != std::string_view::npos;
    switch (place_) {
      case Place::before:
        return std::string(kNotAnObject);
      case Place::after:
        return "nothing may follow the object";
      case Place::next:
        if (!at_name) {
          if (zero_ && follows_digit(position, token)) return "a number has a leading zero";
          return "members must be separated by commas";
        }
        [[fallthrough]];
      case Place::name:
        if (const char* fault = string_fault(token, said)) return fault;
        return "a member's name must be a string";
      case Place::value:
        if (said.find("while parsing object separator") != std::string_view::npos) {
          return "a member's name must be followed by a colon";
        }
        if (const char* fault = string_fault(token, said)) return fault;
        if (is_number_fault(library, said)) {
          if (const char* fault = number_fault(token)) return fault;
        }
        return "member " + quoted(name_) + " must be a string, true, false or a whole number";
    }
    return std::string(kNotAnObject);
  }

  // Whether the token the library stopped at is a number right after a
  // digit: a 0 with a digit after it, which the library ends at the 0
  // (finding another number where a comma should be). What the library
  // read may hold earlier tokens too, so it must be the body's bytes that
  // end at position.
  bool follows_digit(std::size_t position, std::string_view token) const {
    if (token.empty() || !is_digit(token[0]) || position > body_.size() || token.size() >= position) {
      return false;
    }
    const size_t start = position - token.size();
    const std::span<const uint8_t> read = body_.subspan(start, token.size());
    return std::equal(read.begin(), read.end(), token.begin(), token.end(),
                      [](uint8_t b, char c) { return b == static_cast<uint8_t>(c); }) &&
           is_digit(static_cast<char>(body_[start - 1]));
  }

  std::span<const uint8_t> body_;
  std::vector<LabAdminJsonMember>& members_;
  std::string error_;
  std::string name_;   // the name whose value comes next
  bool zero_ = false;  // the last value was the number 0
  Place place_ = Place::before;
};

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
  // The library would skip a byte order mark; a body has none (RFC 8259).
  static constexpr uint8_t kByteOrderMark[] = {0xEF, 0xBB, 0xBF};
  if (body.size() >= sizeof kByteOrderMark &&
      std::equal(std::begin(kByteOrderMark), std::end(kByteOrderMark), body.begin())) {
    error = kNotAnObject;
    return false;
  }
  FlatObjectReader reader(body, members);
  const uint8_t* const begin = body.data();
  if (Json::sax_parse(begin, begin + body.size(), &reader)) {
    // The library ends its input at a NUL byte outside a string (in one it
    // is a control character), so a body it took whole has none, or one
    // after the object.
    if (std::find(body.begin(), body.end(), uint8_t{0}) == body.end()) return true;
    error = "nothing may follow the object";
  } else {
    error = reader.error();
  }
  wipe_members(members);
  members.clear();
  return false;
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
