// Limits of the configuration readers, all in one place.
//
// Lengths are in characters of a value (the terminator not counted) unless
// the name says bytes. A value outside its "1 to N" range is ignored whole;
// a value over a "cut" limit is shortened to it. The work buffer holds one
// key line as the readers see it: a plain-file line is at most 1,019
// characters, a provisioning body line at most 1,023.
#pragma once

#include <cstddef>

// Bytes of the copy of one key line that the key tables split into words.
inline constexpr size_t kKeyLineWorkSize = 1024;

// Table 1 of the plain file.
inline constexpr size_t kApiVersionMax = 127;        // 1 to 127, else ignored
inline constexpr size_t kSecretTextMax = 40;         // password: cut
inline constexpr size_t kPasswordCopyBytes = 44;     // pool block of the password copy
inline constexpr size_t kIfaceMax = 31;              // cut
inline constexpr size_t kServerNameMax = 63;         // cut
inline constexpr size_t kInfoFileMax = 127;          // cut
inline constexpr size_t kWriteKeyMax = 79;           // 1 to 79, else ignored
inline constexpr size_t kWriteCommandMax = 127;      // program and commands: 1 to 127
inline constexpr size_t kFrontEndWordMax = 62;       // each fe_server_list word: 1 to 62

// Table 2 of the plain file.
inline constexpr size_t kUserNameMax = 124;          // Dovri_id: cut (and by the field size)
inline constexpr size_t kAccountPasswordMax = 31;    // Dovri_pass: cut
inline constexpr size_t kLogFileMax = 127;           // cut

// The provisioning body.
inline constexpr size_t kProjectKeyMax = 79;         // project_key, project_secret: 1 to 79
inline constexpr size_t kProjectIdCopyBytes = 37;    // pool block of line 1

// Salt of the provisioning head: any line that config_read_line can give
// decodes whole into this many bytes (3 per 4 characters, plus slack).
inline constexpr size_t kSaltBytes = 1020 * 3 / 4 + 4;

// Pool tag of the text settings the readers copy.
constexpr const char* kConfigSourceTag = "file_config";
