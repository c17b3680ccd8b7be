// Value readers of the configuration key tables: word splitting, numbers,
// dotted addresses, pool copies and the keys shared by several key sets.
//
// Nothing here trusts a length it did not measure: the key line is copied
// into a fixed buffer first (longer input is cut there), and every text
// setting is length-checked before its old value is touched. Numbers wrap
// to 32 bits instead of overflowing, so any input reads the same on the
// 32-bit board and on a 64-bit host.
#include "config/values.h"

#include <cstring>

#include "base/hex.h"
#include "base/strings.h"
#include "crypto/wipe.h"
#include "pool/pool.h"

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_delim(char c, const char* delims) { return c != '\0' && std::strchr(delims, c) != nullptr; }

}  // namespace

bool key_line_split(KeyLine& kl, const char* line) {
  text_copy(kl.text, sizeof kl.text, line != nullptr ? line : "");
  kl.next = kl.text;
  kl.key = key_line_word(kl, " ");
  return kl.key != nullptr;
}

char* key_line_word(KeyLine& kl, const char* delims) {
  char* p = kl.next;
  while (is_delim(*p, delims)) ++p;
  if (*p == '\0') {
    kl.next = p;
    return nullptr;
  }
  char* start = p;
  while (*p != '\0' && !is_delim(*p, delims)) ++p;
  if (*p != '\0') {
    *p = '\0';
    kl.next = p + 1;
  } else {
    kl.next = p;
  }
  return start;
}

char* key_line_rest(KeyLine& kl) {
  char* p = kl.next;
  if (*p == '\0') return nullptr;
  kl.next = p + std::strlen(p);
  return p;
}

uint32_t config_hex_number(const char* text) {
  if (text == nullptr) return 0;
  const char* p = text;
  while (is_blank(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && hex_value(p[2]) != 255) p += 2;
  uint32_t value = 0;
  for (; *p != '\0' && hex_value(*p) != 255; ++p) value = value * 16u + hex_value(*p);
  if (negative) value = 0u - value;
  return value;
}

void config_free_text(char*& field) {
  if (field != nullptr) pool_free(field);
  field = nullptr;
}

void config_store_text(char*& field, const char* value, size_t length, size_t block_size) {
  config_free_text(field);
  if (block_size < length + 1) block_size = length + 1;
  auto* copy = static_cast<char*>(
      pool_alloc(kConfigSourceTag, __LINE__, static_cast<int32_t>(block_size)));
  if (copy == nullptr) return;
  std::memset(copy, 0, block_size);
  std::memcpy(copy, value, length);
  field = copy;
}

void config_store_text(char*& field, const char* value) {
  size_t length = std::strlen(value);
  config_store_text(field, value, length, length + 1);
}

void config_key_api_server(ServiceConfig& config, KeyLine& kl) {
  const char* value = key_line_word(kl);
  if (value != nullptr) config_store_text(config.api_server, value);
}

void config_key_api_version(ServiceConfig& config, KeyLine& kl) {
  const char* value = key_line_word(kl);
  if (value == nullptr || std::strlen(value) > kApiVersionMax) return;
  config_store_text(config.api_version, value);
}

void config_key_side_channel_port(ServiceConfig& config, KeyLine& kl) {
  const char* value = key_line_word(kl);
  // A port from the command line or an earlier line stays.
  if (value == nullptr || config.side_channel_port != 0) return;
  config.side_channel_port = static_cast<uint16_t>(decimal_value(value));
}

void config_key_fe_server_list(ServiceConfig& config, KeyLine& kl) {
  for (auto& slot : config.fe_server_list) {
    const char* word = key_line_word(kl);
    if (word == nullptr) break;
    size_t length = std::strlen(word);
    if (length == 0 || length > kFrontEndWordMax) break;
    text_copy(slot.data(), slot.size(), word);
    trim_spaces(slot.data());
    config.fe_list_set = 1;
  }
}

void config_key_u16(uint16_t& setting, KeyLine& kl) {
  const char* value = key_line_word(kl);
  if (value != nullptr) setting = static_cast<uint16_t>(decimal_value(value));
}

void config_key_application_type(ServiceConfig& c, KeyLine& kl) {
  config_key_u16(c.application_type, kl);
}
void config_key_application_version(ServiceConfig& c, KeyLine& kl) {
  config_key_u16(c.application_version, kl);
}
void config_key_application_subversion(ServiceConfig& c, KeyLine& kl) {
  config_key_u16(c.application_subversion, kl);
}
void config_key_platform_version(ServiceConfig& c, KeyLine& kl) {
  config_key_u16(c.platform_version, kl);
}
void config_key_manufacture_id(ServiceConfig& c, KeyLine& kl) {
  config_key_u16(c.manufacture_id, kl);
}
void config_key_proxy_local_port(ServiceConfig&, KeyLine& kl) {
  config_key_u16(daemon_state().proxy_local_port, kl);
}
void config_key_proxy_dest_port(ServiceConfig&, KeyLine& kl) {
  config_key_u16(daemon_state().proxy_dest_port, kl);
}

void config_store_bounded(char*& field, const char* value, size_t max) {
  if (value == nullptr) return;
  const size_t length = std::strlen(value);
  if (length == 0 || length > max) return;
  config_store_text(field, value, length, length + 1);
}

int config_apply_key(const ConfigKey* table, size_t count, ServiceConfig& config,
                     const char* line) {
  KeyLine kl;
  int known = 1;
  if (key_line_split(kl, line)) {
    known = 0;
    for (size_t i = 0; i < count && known == 0; ++i) {
      if (std::strcmp(kl.key, table[i].name) == 0) {
        table[i].apply(config, kl);
        known = 1;
      }
    }
  }
  // The copy may hold a password or a project secret.
  crypto_wipe(&kl, sizeof kl);
  return known;
}
