// The provisioning file: head check, body key derivation, deciphering,
// signature check, then the body's key lines and the trailing plain lines.
//
// Nothing of the body is applied before its tag has been compared (in
// constant time); only project_id may already hold line 1. The body key,
// the decoded salt and body, the deciphered text and the cipher state live
// in one scratch record on the stack that is wiped however the function
// leaves. An over-long salt line decodes whole (its buffer is sized from the
// line buffer); an over-long body line comes out of buffer_read_line in
// pieces of at most size - 1 characters, each piece a line of its own, so
// the walk always moves on.
#include "config/provision.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "base/log.h"
#include "config/keys.h"
#include "config/lines.h"
#include "config/signing.h"
#include "config/values.h"
#include "crypto/hmac.h"
#include "crypto/rc4.h"
#include "crypto/wipe.h"
#include "web/encoding.h"

namespace {

constexpr const char* kBodyEnd = "#end\n";
constexpr size_t kBodyEndLength = 5;
constexpr size_t kTagBytes = 20;
constexpr size_t kTagTextLength = 28;  // base64 of the 20-byte tag
constexpr size_t kBodyLineMin = 3;     // shorter body lines are skipped

DaemonState& st() { return daemon_state(); }

// Everything derived from the body key, wiped on every way out.
struct ProvisionScratch {
  uint8_t key[kTagBytes]{};
  uint8_t salt[kSaltBytes]{};
  uint8_t decoded[kProvisionBufferSize]{};
  char plain[kProvisionBufferSize]{};
  char line[kProvisionLineSize]{};
  Rc4State rc4{};
  HmacSha1Context hmac{};

  ProvisionScratch() = default;
  ~ProvisionScratch() { crypto_wipe(this, sizeof *this); }
  ProvisionScratch(const ProvisionScratch&) = delete;
  ProvisionScratch& operator=(const ProvisionScratch&) = delete;
};

int reject(int code, int shown) {
  log_printf("Provisioning File Signature Failure/Corrupt (%d).\n", shown);
  return code;
}

bool same_text(const char* a, const char* b, size_t n) {
  unsigned diff = 0;
  for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned>(static_cast<unsigned char>(a[i]) ^
                                                               static_cast<unsigned char>(b[i]));
  return diff == 0;
}

// The head, the body and its check; on success the body's lines have been
// applied. The file stays open for the trailing lines.
int check_and_apply(FILE* file, ServiceConfig& config, ProvisionScratch& s) {
  char line[kConfigLineSize];
  char project[kProvisionIdLength + 1];
  char salt_text[kConfigLineSize];
  char body[kProvisionBufferSize];

  config_read_line(file, line, sizeof line);
  if (std::strlen(line) != kProvisionIdLength) return reject(-1, 0);
  std::memcpy(project, line, sizeof project);
  config_store_text(config.project_id, project, kProvisionIdLength, kProjectIdCopyBytes);

  config_read_line(file, line, sizeof line);
  const int32_t version = decimal_value(line);
  config_read_line(file, salt_text, sizeof salt_text);

  while (config_read_line(file, line, sizeof line) == 1) {
    if (std::strcmp(line, kConfigBeginMarker) == 0) break;
  }

  size_t body_length = 0;
  bool ended = false;
  while (config_read_line(file, line, sizeof line) == 1) {
    if (std::strcmp(line, kConfigEndMarker) == 0) {
      ended = true;
      break;
    }
    size_t n = std::strlen(line);
    if (body_length + n > static_cast<size_t>(kProvisionBodyTextMax)) return reject(-2, 0);
    std::memcpy(body + body_length, line, n);
    body_length += n;
  }
  if (!ended) return reject(-2, 0);
  body[body_length] = '\0';

  hmac_sha1_start(s.hmac, reinterpret_cast<const uint8_t*>(kProvisionSigningKey),
                  kProvisionSigningKeySize);
  hmac_sha1_data(s.hmac, reinterpret_cast<const uint8_t*>(project), kProvisionIdLength);
  const int salt_length = base64_decode_bounded(s.salt, sizeof s.salt, salt_text);
  if (salt_length <= 0) return reject(-3, 0);
  hmac_sha1_data(s.hmac, s.salt, static_cast<size_t>(salt_length));
  hmac_sha1_end(s.key, s.hmac);

  if (version != 1) return reject(-4, 0);

  int decoded_length = base64_decode_bounded(s.decoded, sizeof s.decoded, body);
  if (decoded_length < 0) decoded_length = 0;
  rc4_init(s.rc4, s.key, sizeof s.key);
  rc4_crypt(s.rc4, s.decoded, reinterpret_cast<uint8_t*>(s.plain),
            static_cast<size_t>(decoded_length));
  s.plain[decoded_length] = '\0';

  const char* end = std::strstr(s.plain, kBodyEnd);
  if (end == nullptr) return reject(-3, -3);

  uint8_t tag[kTagBytes];
  hmac_sha1_start(s.hmac, s.key, sizeof s.key);
  hmac_sha1_data(s.hmac, reinterpret_cast<const uint8_t*>(s.plain),
                 static_cast<size_t>(end - s.plain) + kBodyEndLength);
  hmac_sha1_end(tag, s.hmac);
  char* tag_text = base64_encode(tag, sizeof tag);
  crypto_wipe(tag, sizeof tag);
  const char* given = end + kBodyEndLength;
  bool match = tag_text != nullptr && std::strlen(tag_text) == kTagTextLength &&
               strnlen(given, kTagTextLength) == kTagTextLength &&
               same_text(tag_text, given, kTagTextLength);
  std::free(tag_text);
  if (!match) return reject(-5, 0);

  config.provisioned = static_cast<uint16_t>(version);
  const char* position = s.plain;
  do {
    position = buffer_read_line(position, s.line, sizeof s.line);
    if (std::strlen(s.line) >= kBodyLineMin) provision_parse_line(config, s.line);
  } while (position != nullptr);
  return 0;
}

// ---- the body's key table ----

// Rest of the line up to its first comma; unchanged when that is empty.
void store_up_to_comma(char*& field, KeyLine& kl) {
  char* value = key_line_rest(kl);
  if (value == nullptr) return;
  value[std::strcspn(value, ",")] = '\0';
  if (value[0] == '\0') return;
  config_store_text(field, value);
}

void key_project_key(ServiceConfig& c, KeyLine& kl) {
  config_store_bounded(c.project_key, key_line_word(kl, " \r\n"), kProjectKeyMax);
}
void key_project_secret(ServiceConfig& c, KeyLine& kl) {
  config_store_bounded(c.project_secret, key_line_word(kl), kProjectKeyMax);
}
void key_max_depth(ServiceConfig&, KeyLine& kl) {
  key_line_word(kl);
  key_line_word(kl);
}

void key_uid(ServiceConfig&, KeyLine& kl) {
  const char* value = key_line_word(kl);
  if (value != nullptr && std::strcmp(value, "0") == 0) st().uid_init = 1;
}

void key_note_server(ServiceConfig& c, KeyLine& kl) { store_up_to_comma(c.note_server, kl); }
void key_note_req(ServiceConfig& c, KeyLine& kl) { store_up_to_comma(c.note_req_template, kl); }
void key_note_send(ServiceConfig& c, KeyLine& kl) { store_up_to_comma(c.note_send_template, kl); }

constexpr ConfigKey kBodyKeys[] = {
    {"project_key", key_project_key},
    {"project_secret", key_project_secret},
    {"proxy_local_port", config_key_proxy_local_port},
    {"proxy_dest_port", config_key_proxy_dest_port},
    {"application_type", config_key_application_type},
    {"application_version", config_key_application_version},
    {"application_subversion", config_key_application_subversion},
    {"platform_version", config_key_platform_version},
    {"manufacture_id", config_key_manufacture_id},
    {"max_depth", key_max_depth},
    {"uid", key_uid},
    {"note_server", key_note_server},
    {"note_req_template", key_note_req},
    {"note_send_template", key_note_send},
    {"fe_server_list", config_key_fe_server_list},
    {"side_channel_port", config_key_side_channel_port},
    {"api_server", config_key_api_server},
    {"api_version", config_key_api_version},
};

bool is_line_end(char c) { return c == '\r' || c == '\n'; }

}  // namespace

int provision_parse_line(ServiceConfig& config, const char* line) {
  return config_apply_key(kBodyKeys, std::size(kBodyKeys), config, line);
}

const char* buffer_read_line(const char* position, char* out, int size) {
  if (out != nullptr && size > 0) out[0] = '\0';
  if (position == nullptr) return nullptr;
  // Without room for one character the walk could not move on.
  if (out == nullptr || size < 2) return nullptr;
  const char* p = position;
  while (*p == '#') {
    while (*p != '\0' && !is_line_end(*p)) ++p;
    while (is_line_end(*p)) ++p;
  }
  if (*p == '\0') return nullptr;
  int n = 0;
  while (*p != '\0' && !is_line_end(*p) && n < size - 1) out[n++] = *p++;
  out[n] = '\0';
  while (is_line_end(*p)) ++p;
  return *p == '\0' ? nullptr : p;
}

int provision_read_file(const char* path, ServiceConfig& config) {
  FILE* file = path != nullptr ? std::fopen(path, "r") : nullptr;
  if (file == nullptr) {
    log_printf("cannot open %s provisioning file.\n", path != nullptr ? path : "");
    return -1;
  }
  int result;
  {
    ProvisionScratch scratch;
    result = check_and_apply(file, config, scratch);
  }
  if (result == 0) {
    char line[kConfigLineSize];
    while (config_read_line(file, line, sizeof line) == 1) {
      if (line[0] != '\0') config_parse_line(config, line);
    }
  }
  std::fclose(file);
  return result;
}
