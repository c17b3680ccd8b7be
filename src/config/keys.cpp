// The two key tables of the plain configuration lines: each key line is
// offered to the main table first and to the second table only when the
// main one does not know the key. Every handler reads its value, checks it
// and only then changes the setting, so a rejected value leaves both the
// setting and any earlier pool copy as they were. Bad lines print nothing.
// Both readers use them: the plain file for every line, the provisioning
// file for the plain lines after its sealed body.
#include "config/keys.h"

#include <cstring>
#include <iterator>

#include "base/hex.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/uid.h"
#include "config/values.h"
#include "web/socket.h"

namespace {

DaemonState& st() { return daemon_state(); }

// Copies a word into a fixed text field, cut to max characters (and to the
// field's own size).
template <size_t N>
void cut_copy(std::array<char, N>& field, const char* value, size_t max) {
  text_copy(field.data(), max + 1 < N ? max + 1 : N, value);
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// ---- table 1 ----

void key_password(ServiceConfig& c, KeyLine& kl) {
  const char* value = key_line_word(kl);
  if (value == nullptr) return;
  size_t length = std::strlen(value);
  if (length > kSecretTextMax) length = kSecretTextMax;
  cut_copy(st().secret_text, value, kSecretTextMax);
  config_store_text(c.password, value, length, kPasswordCopyBytes);
}

void key_iface(ServiceConfig&, KeyLine& kl) {
  if (const char* value = key_line_word(kl)) cut_copy(st().iface, value, kIfaceMax);
}

void key_server_ip(ServiceConfig&, KeyLine& kl) {
  if (const char* value = key_line_word(kl)) cut_copy(st().server_name, value, kServerNameMax);
}

void key_server_port(ServiceConfig&, KeyLine& kl) {
  if (const char* value = key_line_word(kl)) {
    st().server_port = static_cast<uint16_t>(decimal_value(value));
  }
}

void key_proxy_dest_ip(ServiceConfig&, KeyLine& kl) {
  const char* value = key_line_word(kl);
  if (value == nullptr) return;
  if (is_letter(value[0])) {
    st().proxy_target = resolve_host(value);  // 0 when the name does not resolve
  } else {
    ipv4_from_dotted(st().proxy_target, value);
  }
}

void key_proxy_bind_address(ServiceConfig&, KeyLine& kl) {
  if (const char* value = key_line_word(kl)) ipv4_from_dotted(st().bind_address, value);
}

void key_enabled(ServiceConfig&, KeyLine& kl) {
  if (const char* value = key_line_word(kl)) st().run_state = decimal_value(value);
}

// The first UID wins; a secret read before it belonged to another identity.
void key_uid(ServiceConfig&, KeyLine& kl) {
  DaemonState& s = st();
  if (s.uid_given) return;
  const char* value = key_line_word(kl);
  if (value == nullptr) return;
  hex_pairs_to_bytes(s.uid.data(), kUidSize, value);
  s.uid_given = true;
  s.secret_text[0] = '\0';
}

void key_serial(ServiceConfig&, KeyLine& kl) {
  DaemonState& s = st();
  if (s.serial_given) return;
  const char* value = key_line_word(kl);
  if (value == nullptr) return;
  UID_Extract(s.serial.data(), value);
  s.serial_given = true;
}

void key_info_file(ServiceConfig&, KeyLine& kl) {
  if (const char* value = key_line_word(kl)) cut_copy(st().info_file, value, kInfoFileMax);
}

void key_remote_address(ServiceConfig&, KeyLine& kl) {
  if (const char* value = key_line_word(kl)) UID_Extract(st().peer_uid.data(), value);
}

void key_write_shell(ServiceConfig& c, KeyLine& kl) {
  if (const char* value = key_line_rest(kl)) {
    c.dovri_pass_write_shell = static_cast<uint8_t>(decimal_value(value));
  }
}

void key_write_key(ServiceConfig& c, KeyLine& kl) {
  config_store_bounded(c.dovri_pass_write_key, key_line_word(kl, " \r\n"), kWriteKeyMax);
}

void key_write_program(ServiceConfig& c, KeyLine& kl) {
  config_store_bounded(c.dovri_pass_write_program, key_line_rest(kl), kWriteCommandMax);
}

void key_uid_write_cmd(ServiceConfig& c, KeyLine& kl) {
  config_store_bounded(c.uid_write_cmd, key_line_rest(kl), kWriteCommandMax);
}

void key_secret_write_cmd(ServiceConfig& c, KeyLine& kl) {
  config_store_bounded(c.secret_write_cmd, key_line_rest(kl), kWriteCommandMax);
}

constexpr ConfigKey kMainKeys[] = {
    {"api_server", config_key_api_server},
    {"api_version", config_key_api_version},
    {"application_type", config_key_application_type},
    {"password", key_password},
    {"iface", key_iface},
    {"dovri_server1_ip", key_server_ip},
    {"dovri_server1_port", key_server_port},
    {"proxy_dest_ip", key_proxy_dest_ip},
    {"proxy_dest_port", config_key_proxy_dest_port},
    {"proxy_bind_address", key_proxy_bind_address},
    {"enabled", key_enabled},
    {"UID", key_uid},
    {"SERIAL_NUM", key_serial},
    {"info_file", key_info_file},
    {"remote_address", key_remote_address},
    {"dovri_pass_write_shell", key_write_shell},
    {"dovri_pass_write_key", key_write_key},
    {"dovri_pass_write_program", key_write_program},
    {"uid_write_cmd", key_uid_write_cmd},
    {"secret_write_cmd", key_secret_write_cmd},
    {"side_channel_port", config_key_side_channel_port},
    {"fe_server_list", config_key_fe_server_list},
};

// ---- table 2 ----

void key_user_id(ServiceConfig&, KeyLine& kl) {
  if (const char* value = key_line_word(kl)) cut_copy(st().user_name, value, kUserNameMax);
}

void key_user_pass(ServiceConfig&, KeyLine& kl) {
  if (const char* value = key_line_word(kl)) {
    cut_copy(st().account_password, value, kAccountPasswordMax);
  }
}

void key_max_depth(ServiceConfig& c, KeyLine& kl) { config_key_u16(c.max_depth, kl); }
void key_id_index(ServiceConfig& c, KeyLine& kl) { config_key_u16(c.id_index, kl); }

void key_uid_init(ServiceConfig&, KeyLine& kl) {
  if (const char* value = key_line_word(kl)) {
    st().uid_init = static_cast<uint8_t>(decimal_value(value));
  }
}

void key_logfile(ServiceConfig&, KeyLine& kl) {
  if (const char* value = key_line_word(kl)) cut_copy(st().logfile, value, kLogFileMax);
}

void key_log_mask(ServiceConfig&, KeyLine& kl) {
  if (const char* value = key_line_word(kl)) st().log_mask = config_hex_number(value);
}

// The keys that also stand in the main table keep its handlers, so a line
// handed here directly reads the same.
constexpr ConfigKey kMoreKeys[] = {
    {"Dovri_id", key_user_id},
    {"Dovri_pass", key_user_pass},
    {"proxy_local_port", config_key_proxy_local_port},
    {"application_type", config_key_application_type},
    {"application_version", config_key_application_version},
    {"application_subversion", config_key_application_subversion},
    {"platform_version", config_key_platform_version},
    {"manufacture_id", config_key_manufacture_id},
    {"max_depth", key_max_depth},
    {"id_index", key_id_index},
    {"uid_init", key_uid_init},
    {"logfile", key_logfile},
    {"log_mask", key_log_mask},
    {"side_channel_port", config_key_side_channel_port},
    {"fe_server_list", config_key_fe_server_list},
};

}  // namespace

int config_parse_line(ServiceConfig& config, const char* line) {
  return config_apply_key(kMainKeys, std::size(kMainKeys), config, line);
}

int config_parse_more(ServiceConfig& config, const char* line) {
  return config_apply_key(kMoreKeys, std::size(kMoreKeys), config, line);
}

