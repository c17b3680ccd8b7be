// The status record and the status file that a local web page includes.
//
// StatusRecord is a plain 400-byte record held in the daemon state and
// cleared at start-up. status_file_write turns it into six fixed lines
// (a seventh names the connected peer session's path),
// replacing the file, and is safe to call from the fatal-signal handler:
// it takes no heap memory, no stdio stream and no lock.
#pragma once

#include <array>
#include <cstdint>

// Status codes the daemon records in status_code.
constexpr int32_t kStatusNoSecret = 0;
constexpr int32_t kStatusNewSecret = 2;
constexpr int32_t kStatusSecretProvided = 3;
constexpr int32_t kStatusDisabledByUser = 6;
constexpr int32_t kStatusTerminatedBySignal = 7;
constexpr int32_t kStatusServerTimedOut = 8;
constexpr int32_t kStatusBadAuthentication = 9;

struct StatusRecord {
  int32_t initialized;   // 1 when the device has a secret
  int32_t server_state;  // last server connection state (0..5), 0 at shutdown
  int32_t dirty;         // non-zero: rewrite the file on the next pass
  int32_t status_code;   // last status change (kStatus...), record only
  std::array<char, 128> status_text;  // terminated; record only
  std::array<char, 128> peer_text;    // terminated
  std::array<char, 128> error_text;   // terminated
};
static_assert(sizeof(StatusRecord) == 400, "the status record is 400 bytes");

// Writes the status file at path. 0 when written; -1 when path is null or
// empty, the file cannot be opened for writing, or the write fails. Prints
// nothing. While a peer session is connected, peer_path names its path
// ("local", "public" or "relay"; a static text) and a seventh line says it:
// tavrin_peer_path = "relay";
int status_file_write(const char* path, const StatusRecord& record,
                      const char* peer_path = nullptr);
