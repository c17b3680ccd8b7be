// UID services of the web side: fetching a UID for a provisioned device (the
// two-step web API exchange signed with the project secret) or for a plain
// one (a single request to the UID service host), and the verify check of
// the -v mode, which asks an external script whether a UID is active.
//
// Everything blocks the caller for at most its time-outs and keeps no state
// between calls except the test seams below. Hosts come from hosts.h (or
// api_server), never from anywhere else.
#pragma once

#include <cstdint>

#include "base/daemon_state.h"

// Fixed values of the UID exchanges, with their units.
inline constexpr uint16_t kUidWebPort = 80;           // web API and UID service
inline constexpr int kUidApiTimeoutMs = 4000;         // each web API request
inline constexpr int kUidApiAttempts = 2;             // per uid_api_request
inline constexpr size_t kUidApiPathBytes = 512;       // path buffers, terminator included
inline constexpr uint32_t kUidApiRetrySleepSeconds = 2;
inline constexpr int kUidPlainAttempts = 3;           // per uid_fetch_plain
inline constexpr int kUidPlainTimeoutMs = 3000;       // connect time-out
inline constexpr int kUidPlainBufferBytes = 4096;     // request and reply buffer
inline constexpr int kUidPlainReceiveSeconds = 5;     // receive time-out
inline constexpr int kUidVerifyWaitSeconds = 5;       // wait for the script's line

// 200 when a UID was stored, -2 when the project has no UIDs left, -1 failure.
int uid_fetch_provisioned(ServiceConfig* config, uint8_t* uid);
// 0 when uid is already non-zero (nothing sent), 1 when an attempt
// succeeded, -1 after three failed attempts.
int uid_fetch_plain(uint8_t* uid);
// 1 when the script reports the device active, 0 when it reports anything
// else, -1 when it gave no line.
int uid_verify(const uint8_t* uid);

// The two-step web API exchange without messages: 200, -2 or -1.
int uid_api_request(ServiceConfig* config, uint8_t* uid);
// One plain UID request to host:port (connect-only without a UID buffer):
// 0 success, 1 reply without a blank line, -3 no reply, -1 no memory, or the
// negative connect result. *local receives the connection's own IPv4
// address (network order), 0 when unknown.
int uid_plain_request(const char* host, uint16_t port, int ms, uint8_t* uid, uint32_t* local);

// The verify command for a UID, line end included, in dst (size bytes):
// its length, or -1 when it does not fit.
int uid_verify_command(const uint8_t* uid, char* dst, size_t size);

// Test seams. uid_api_set_port replaces port 80 of the web API and of
// uid_fetch_plain (0 restores it); uid_set_command_runner replaces
// run_command_line for the verify check (null restores it).
void uid_api_set_port(uint16_t port);
using UidCommandRunner = char* (*)(const char* command, int* wait);
void uid_set_command_runner(UidCommandRunner runner);
