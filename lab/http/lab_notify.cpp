// Notification service of the lab. See lab_notify.h.
//
// Handed-out codes live in a small table shared by the two handlers (one
// code per device; a new request replaces the old code) and, like the
// registry, are touched only under the server's lock (LabServiceGuard), which also keeps the log
// lines in order with the service's own. A code is forgotten as soon as a
// send names it, whether or not the hash then checks out, so one code buys
// one guess. Hashes are compared in constant time; key material is wiped.
// Log lines show message and status decoded, with anything unprintable
// replaced by ".", and never a code, a key or a hash.
#include "http/lab_notify.h"

#include <array>
#include <cstdarg>
#include <cstring>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "base/clock.h"
#include "base/log.h"
#include "crypto/hmac.h"
#include "crypto/rc4.h"
#include "crypto/wipe.h"

namespace {

constexpr size_t kLogTextMax = 128;  // characters of a value shown in a log line

void xml_answer(httplib::Response& response, const std::string& status,
                const std::string& code = "") {
  std::string body = "<response><status>" + status + "</status>";
  if (!code.empty()) body += "<code>" + code + "</code>";
  body += "</response>";
  response.set_content(body, "text/xml");
}

std::string printable(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, kLogTextMax)) {
    const unsigned char u = static_cast<unsigned char>(c);
    out += (u >= 0x20 && u < 0x7F) ? c : '.';
  }
  return out;
}

int base64_digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

bool lab_note_base64(std::string_view text, std::string& out) {
  out.clear();
  if (text.size() % 4 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + static_cast<size_t>(k)];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return false;
      v[k] = base64_digit(c);
      if (v[k] < 0) return false;
    }
    const uint32_t bits = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                          (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out += static_cast<char>((bits >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((bits >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(bits & 0xFF);
  }
  return true;
}

void lab_note_read_sealed(std::string_view text, LabNoteFields& f) {
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('&', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view piece = text.substr(at, end - at);
    const size_t tilde = piece.find('~');
    if (tilde != std::string_view::npos) {
      const std::string_view name = piece.substr(0, tilde);
      const std::string value(piece.substr(tilde + 1));
      if (name == "uid") f.uid = value;
      else if (name == "device_type") f.device_type = value;
      else if (name == "event_type") f.event_type = value;
      else if (name == "timestamp") f.timestamp = value;
      else if (name == "message") f.message = value;
      else if (name == "status") f.status = value;
      else if (name == "transaction_hash") f.transaction_hash = value;
    }
    at = end + 1;
  }
}

namespace {

std::string decoded_or_raw(const std::string& text) {
  std::string out;
  return lab_note_base64(text, out) ? out : text;
}

bool codes_equal(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

// The RC4 form: "uid~..&device_type~..&..." under HMAC-MD5(secret, code).
void open_rc4_form(const std::string& rc4_value, const std::string& secret, LabNoteFields& f) {
  std::string sealed;
  if (!lab_note_base64(lab_note_url_decode(rc4_value), sealed) || sealed.empty()) return;
  uint8_t key[16];
  hmac_md5(reinterpret_cast<const uint8_t*>(secret.data()), secret.size(),
           reinterpret_cast<const uint8_t*>(f.transaction_code.data()), f.transaction_code.size(),
           key);
  Rc4State state;
  rc4_init(state, key, sizeof key);
  std::vector<uint8_t> plain(sealed.begin(), sealed.end());
  rc4_crypt(state, plain.data(), plain.data(), plain.size());
  crypto_wipe(&state, sizeof state);
  crypto_wipe(key, sizeof key);
  const std::string text(plain.begin(), plain.end());
  const std::string outer_uid = f.uid;
  f.uid.clear();
  lab_note_read_sealed(text, f);
  // The sealed values must speak for the UID that the code was given to.
  if (f.uid != outer_uid) f.transaction_hash.clear();
  f.uid = outer_uid;
}

bool hash_matches(const LabNoteFields& f, const std::string& secret) {
  std::string received;
  if (!lab_note_base64(f.transaction_hash, received) || received.size() != 20) return false;
  HmacSha1Context ctx;
  hmac_sha1_start(ctx, reinterpret_cast<const uint8_t*>(secret.data()), secret.size());
  for (const std::string* part : {&f.transaction_code, &f.uid, &f.device_type, &f.event_type,
                                  &f.timestamp, &f.message, &f.status}) {
    hmac_sha1_data(ctx, reinterpret_cast<const uint8_t*>(part->data()), part->size());
  }
  LabHash expected{};
  hmac_sha1_end(expected.data(), ctx);
  return lab_hash_equal(expected,
                        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(received.data()),
                                                 received.size()));
}

// The device's secret text, when the UID names a device that has one.
bool device_secret(LabService& service, const LabUid& uid, std::string& secret) {
  LabDevice* device = lab_registry_device(service.registry, uid);
  if (device == nullptr || !device->has_secret) return false;
  secret = lab_hex(device->secret);
  return true;
}

void request_code(LabServer& server, LabNoteCodes& codes, const httplib::Request& request,
                  httplib::Response& response) {
  std::string uid_text;
  LabUid uid{};
  const bool named = lab_note_param(request.target, "uid", uid_text) &&
                     lab_uid_parse(uid_text, uid);
  LabServiceGuard guard(server);
  std::string secret;
  if (!named || !device_secret(*guard, uid, secret)) {
    lab_log_line("lab note code refused %s: unknown device\n", printable(uid_text).c_str());
    xml_answer(response, "unknown device");
    return;
  }
  crypto_wipe(secret.data(), secret.size());
  std::array<uint8_t, kLabNoteCodeBytes> raw{};
  lab_random_bytes(raw);
  LabNoteCode& issued = codes.by_uid[uid];
  issued.code = lab_hex(raw);
  issued.issued = now_seconds();
  lab_log_line("lab note code %s\n", lab_uid_text(uid).c_str());
  xml_answer(response, "ok", issued.code);
}

void send_notification(LabServer& server, LabNoteCodes& codes, const httplib::Request& request,
                       httplib::Response& response) {
  LabNoteFields f;
  const std::string& target = request.target;
  lab_note_param(target, "transaction_code", f.transaction_code);
  lab_note_param(target, "uid", f.uid);
  std::string rc4_value;
  const bool rc4_form = lab_note_param(target, "rc4", rc4_value);
  if (!rc4_form) {
    lab_note_param(target, "device_type", f.device_type);
    lab_note_param(target, "event_type", f.event_type);
    lab_note_param(target, "timestamp", f.timestamp);
    lab_note_param(target, "message", f.message);
    lab_note_param(target, "status", f.status);
    lab_note_param(target, "transaction_hash", f.transaction_hash);
  }

  LabUid uid{};
  LabServiceGuard guard(server);
  std::string secret;
  if (!lab_uid_parse(f.uid, uid) || !device_secret(*guard, uid, secret)) {
    lab_log_line("lab note refused %s: unknown device\n", printable(f.uid).c_str());
    xml_answer(response, "unknown device");
    return;
  }
  const auto found = codes.by_uid.find(uid);
  const bool code_ok = found != codes.by_uid.end() &&
                       now_seconds() - found->second.issued <= kLabNoteCodeSeconds &&
                       codes_equal(found->second.code, f.transaction_code);
  if (!code_ok) {
    crypto_wipe(secret.data(), secret.size());
    lab_log_line("lab note refused %s: unknown code\n", lab_uid_text(uid).c_str());
    xml_answer(response, "unknown code");
    return;
  }
  codes.by_uid.erase(found);
  f.uid = lab_uid_text(uid);
  if (rc4_form) open_rc4_form(rc4_value, secret, f);
  const bool good = hash_matches(f, secret);
  crypto_wipe(secret.data(), secret.size());
  if (!good) {
    lab_log_line("lab note refused %s: bad hash\n", f.uid.c_str());
    xml_answer(response, "bad hash");
    return;
  }
  lab_log_line("lab note %s event %s message %s status %s\n", f.uid.c_str(),
           printable(f.event_type).c_str(), printable(decoded_or_raw(f.message)).c_str(),
           printable(decoded_or_raw(f.status)).c_str());
  xml_answer(response, "ok");
}

}  // namespace

bool lab_note_param(std::string_view target, std::string_view name, std::string& value) {
  const size_t question = target.find('?');
  if (question == std::string_view::npos) return false;
  std::string_view query = target.substr(question + 1);
  const size_t hash = query.find('#');
  if (hash != std::string_view::npos) query = query.substr(0, hash);
  size_t at = 0;
  while (at <= query.size()) {
    size_t end = query.find('&', at);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(at, end - at);
    const size_t eq = piece.find('=');
    const std::string_view key = piece.substr(0, eq);
    if (key == name) {
      value = eq == std::string_view::npos ? std::string() : std::string(piece.substr(eq + 1));
      return true;
    }
    at = end + 1;
  }
  return false;
}

std::string lab_note_url_decode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 &&
               hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

LabHttpRoutes lab_notify_route_table(LabServer& server, LabNoteCodes& codes) {
  return {
      {"GET", "/v2/request_code.php",
       [&server, &codes](const httplib::Request& request, httplib::Response& response) {
         request_code(server, codes, request, response);
       }},
      {"GET", "/v2/send_notification_auth.php",
       [&server, &codes](const httplib::Request& request, httplib::Response& response) {
         send_notification(server, codes, request, response);
       }},
  };
}

void lab_notify_routes(httplib::Server& http, LabServer& server) {
  auto codes = std::make_shared<LabNoteCodes>();
  LabHttpRoutes routes = lab_notify_route_table(server, *codes);
  for (LabHttpRoute& route : routes) {
    // Each handler keeps the code table alive for as long as the server.
    route.handler = [codes, handler = std::move(route.handler)](const httplib::Request& request,
                                                                 httplib::Response& response) {
      handler(request, response);
    };
  }
  lab_http_add_routes(http, routes);
}
