// Value readers shared by the configuration key tables.
//
// A KeyLine is a private copy of one key line that is split into words the
// way the tables want them: the key first (blanks before it allowed), then
// word values (runs of separators skipped), or the rest of the line, which
// starts right after the single space that ended the key. Splitting writes
// terminators into the copy only; the caller's line is never touched.
// Text settings are pool copies tagged "file_config": storing a new one
// gives the earlier copy back first, and an exhausted pool leaves the
// setting null.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/daemon_state.h"
#include "base/numbers.h"
#include "config/config_limits.h"

struct KeyLine {
  char text[kKeyLineWorkSize];
  char* next;        // where the next word or the rest of the line starts
  const char* key;   // null when the line has no key
};

// Copies line (at most kKeyLineWorkSize - 1 characters) and splits off the
// key; false when the line holds no key (empty or blanks only).
bool key_line_split(KeyLine& kl, const char* line);
// The next word ended by any character of delims (runs of them are skipped
// first), or null at the end of the line.
char* key_line_word(KeyLine& kl, const char* delims = " ");
// Everything after the key's single space to the end of the line, or null
// when that is empty.
char* key_line_rest(KeyLine& kl);

// Hexadecimal number (blanks, optional sign, optional 0x), low 32 bits.
uint32_t config_hex_number(const char* text);

// Replaces a pool text: gives back *field, then takes a block of
// block_size bytes (at least length + 1) and copies length characters of
// value into it, terminated. *field is null when the pool is exhausted.
void config_store_text(char*& field, const char* value, size_t length, size_t block_size);
// The same with a block of exactly length + 1 bytes.
void config_store_text(char*& field, const char* value);
// Gives back a pool text and clears the reference.
void config_free_text(char*& field);

// Handlers of the keys that several key sets share; each reads its value
// from kl after the key.
void config_key_api_server(ServiceConfig& config, KeyLine& kl);
void config_key_api_version(ServiceConfig& config, KeyLine& kl);
void config_key_side_channel_port(ServiceConfig& config, KeyLine& kl);
void config_key_fe_server_list(ServiceConfig& config, KeyLine& kl);
// A 16-bit number setting; unchanged when the line has no value.
void config_key_u16(uint16_t& setting, KeyLine& kl);
// The number keys that the plain file and the provisioning body share.
void config_key_application_type(ServiceConfig& config, KeyLine& kl);
void config_key_application_version(ServiceConfig& config, KeyLine& kl);
void config_key_application_subversion(ServiceConfig& config, KeyLine& kl);
void config_key_platform_version(ServiceConfig& config, KeyLine& kl);
void config_key_manufacture_id(ServiceConfig& config, KeyLine& kl);
void config_key_proxy_local_port(ServiceConfig& config, KeyLine& kl);
void config_key_proxy_dest_port(ServiceConfig& config, KeyLine& kl);

// A text of 1 to max characters as a pool copy; a null, empty or longer
// value leaves the setting and its copy untouched.
void config_store_bounded(char*& field, const char* value, size_t max);

// One entry of a key table.
struct ConfigKey {
  const char* name;
  void (*apply)(ServiceConfig& config, KeyLine& kl);
};

// Splits line, looks its key up in the table (case-sensitive, whole key)
// and applies it: 1 when the key is in the table or the line has no key,
// else 0.
int config_apply_key(const ConfigKey* table, size_t count, ServiceConfig& config,
                     const char* line);
