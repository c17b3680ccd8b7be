// Notifications: -note sends one signed notification to the notification
// web service and ends the process; -notecl only collects its values.
//
// One NoteRecord per run holds every text of the exchange in fixed fields:
// the request-code step fetches a single-use transaction code, the send step
// signs the notification (HMAC-SHA1 under the device secret text) and sends
// it in plain query parameters or RC4-enciphered under HMAC-MD5(secret,
// code). Texts are filled only through text_copy; the secret and the RC4 key
// are wiped when a run is done with the record.
#pragma once

#include <array>
#include <cstdint>

#include "base/daemon_state.h"

// What note_command asks the command line to do instead of an exit status.
inline constexpr int kNoteUsage = -1;

inline constexpr uint16_t kNotePort = 80;
inline constexpr int kNoteTimeoutMs = 4000;
// Attempts of the request-code step in all, with kNoteRetrySeconds between
// them, while the service answers without a usable code.
inline constexpr int kNoteCodeAttemptsMax = 5;
inline constexpr uint32_t kNoteRetrySeconds = 2;
// Longest request path sent, in characters.
inline constexpr size_t kNotePathMax = 1023;
inline constexpr size_t kNoteCodeMax = 126;  // characters of a transaction code

inline constexpr char kNoteDeviceType[] = "00:00:00:00:00:00:00:00:00";
inline constexpr char kNoteEventType[] = "status";
inline constexpr char kNoteDefaultRequestTemplate[] = "/v2/request_code.php?uid=<uid>";
inline constexpr char kNoteDefaultSendTemplate[] =
    "/v2/send_notification_auth.php?transaction_code=<transactioncode>&uid=<uid>"
    "&device_type=<devicetype>&event_type=<eventtype>&timestamp=<timestamp>"
    "&message=<message>&status=<status>&transaction_hash=<transactionhash>";

// Texts are NUL-terminated within their room.
struct NoteRecord {
  int32_t rc4;                                // non-zero: RC4 form of the send request
  std::array<char, 255> note_server;          // empty: web_note_host()
  std::array<char, 128> uid;                  // lower-case colon form
  std::array<char, 128> device_type;          // kNoteDeviceType
  std::array<char, 128> secret;               // the configuration's password text
  std::array<char, 128> transaction_code;     // from the request-code reply
  std::array<char, 255> message;              // base64 of the message
  std::array<char, 255> status;               // base64 of the status; after a failure its reason
  std::array<char, 255> event_type;           // kNoteEventType
  std::array<char, 255> timestamp;            // YYYYMMDDhhmmss, local time
  std::array<char, 255> request_template;     // empty: kNoteDefaultRequestTemplate
  std::array<char, 255> send_template;        // empty: kNoteDefaultSendTemplate
  std::array<char, 255> transaction_hash;     // base64 of the 20-byte HMAC-SHA1
  std::array<uint8_t, 16> rc4_key;            // HMAC-MD5(secret, transaction_code)
};

// -note at argv[position] with type, message and optional status after it:
// the exit status (0 sent, 1 failed), or kNoteUsage for a wrong count of
// values (the caller prints the usage text and ends with status 0).
int note_command(const char* config_path, ServiceConfig& config, int argc, char** argv,
                 int position);
// -notecl at argv[position]: 1, always (nothing is sent).
int notecl_command(int argc, char** argv, int position);

// 1 sent; 0 rejected (record.status holds the reason); -1 no UID or secret,
// or no transaction code.
int note_send(NoteRecord& record);
// 1 with record.transaction_code filled; -1 on failure.
int note_request_code(NoteRecord& record);
// 1; fills record.transaction_hash.
int note_hash(NoteRecord& record);
// Fills record.rc4_key; -1, which no caller uses.
int note_rc4_key(NoteRecord& record);

// Tests only: the port the requests go to (0: back to kNotePort).
void note_port_override(uint16_t port);
