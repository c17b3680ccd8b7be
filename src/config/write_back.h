// Credential write-back: a UID or a new device secret made to survive a
// restart, either as key lines appended to the configuration file or
// through a configured command.
//
// Commands are built only from the configured command texts and the
// hexadecimal text of the credential, in 512-byte buffers. The file is only
// ever appended to; when it does not exist yet it is created with mode 0600,
// an existing file keeps its mode. Failures are passed over silently: the
// running daemon keeps the credential it holds in memory. Log lines never
// carry a credential in the clear: a secret or an authorisation text is
// shown as its first four characters and "...".
#pragma once

#include <cstdint>

#include "base/daemon_state.h"

constexpr int kWriteBackCommandSize = 512;

// Stores the secret as upper-case hex in secret_text and persists it; 0.
int secret_write_back(const ServiceConfig& config, const uint8_t* bytes, int count);

// Persists an 8-byte UID with uid_write_cmd or as appended lines.
void uid_write_back(const ServiceConfig& config, const uint8_t* uid);

// Appends the comment and "password %s\n" lines to the configuration file.
void config_append_secret(const char* text);

// Logs a parameter write request of the service; nothing is written; 0.
// The authorisation text is shown as its first four characters and "...".
int parameter_write(int port, const char* auth, const char* text);

// How write-back commands are run: system() unless a test installs its own
// runner (null puts system() back). The result is never looked at.
using WriteBackRunner = int (*)(const char* command);
void write_back_set_runner(WriteBackRunner runner);
