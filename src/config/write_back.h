// Credential write-back: a UID or a new device secret made to survive a
// restart, either as key lines appended to the configuration file or
// through a configured command.
//
// Commands are built only from the configured command texts and the
// hexadecimal text of the credential, in 512-byte buffers. The file is only
// ever appended to; when it does not exist yet it is created with mode 0600,
// an existing file keeps its mode. Every step of an append is checked (open,
// write, sync, close, and the directory's sync for a file made here); a
// failure prints a line naming the file and the reason, and the result says
// why (an errno), so that a credential is never lost without a word. Log
// lines never carry a credential in the clear: a secret or an authorisation
// text is shown as its first four characters and "...".
#pragma once

#include <cstdint>

#include "base/daemon_state.h"

constexpr int kWriteBackCommandSize = 512;

// Bytes of the text of one append (the password or UID lines, 103 at most).
constexpr int kWriteBackAppendSize = 160;

// errno-style reason given when a step failed without setting errno.
constexpr int kWriteBackNoErrno = 5;  // EIO

// Stores the secret as upper-case hex in secret_text and persists it.
// 0 when it was kept (or handed to a command, whose status is not looked
// at); otherwise the errno of the failed append step, secret_text holds the
// secret it held before and the status text is left alone:
//   secret_write_back(config, bytes, 20) == EACCES  // file not writable
int secret_write_back(const ServiceConfig& config, const uint8_t* bytes, int count);

// Persists an 8-byte UID with uid_write_cmd (0, the command's status is not
// looked at) or as appended lines (0, or the errno of the failed step).
int uid_write_back(const ServiceConfig& config, const uint8_t* uid);

// Appends the comment and "password %s\n" lines to the configuration file
// and syncs it. 0, or the errno of the failed step (the line naming the file
// and the reason has then been printed, and sent to the system log).
int config_append_secret(const char* text);

// Whether the file at path could be appended to by this process, without
// writing or creating anything: the file is opened for appending and closed
// again; a missing file asks whether its directory lets one be created.
// 0, or the errno that the append would meet.
int config_append_check(const char* path);

// Logs a parameter write request of the service; nothing is written; 0.
// The authorisation text is shown as its first four characters and "...".
int parameter_write(int port, const char* auth, const char* text);

// How write-back commands are run: system() unless a test installs its own
// runner (null puts system() back). The result is never looked at.
using WriteBackRunner = int (*)(const char* command);
void write_back_set_runner(WriteBackRunner runner);

// How an appended file, and the directory of a file made by the append, are
// synced to storage: fsync() unless a test installs its own hook (null puts
// fsync() back). The hook returns 0, or -1 with errno set.
using WriteBackSync = int (*)(int fd);
void write_back_set_sync(WriteBackSync sync);
