// The lab's secrets kept in files of their own: the admin token and the
// relay key. One reader for both, so both are held to the same rules.
//
// A secret is the first line of a regular file (never a link) of mode 0600
// that belongs to the user running the lab, and is 32 to 256 printable
// characters without blanks. When asked to, a missing file is made: 32
// random bytes as 64 hex digits, written with O_EXCL and synced.
//
//   std::string key, error;
//   lab_secret_file_load("reg.db.relay-key", "relay key", true, key, error);
#pragma once

#include <cstddef>
#include <string>

inline constexpr size_t kLabSecretMin = 32;   // characters
inline constexpr size_t kLabSecretMax = 256;  // characters

// Reads the secret at path into secret, or makes one there when the file
// is missing and make_if_missing is set. what names the secret in the
// reason ("the <what> <path> must be ..."). false with a reason when the
// file cannot be read or written, is readable by others, belongs to another
// user, or does not hold a usable secret.
bool lab_secret_file_load(const std::string& path, const char* what, bool make_if_missing,
                          std::string& secret, std::string& error);
