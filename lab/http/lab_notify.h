// The lab's notification web service: the request-code step and the send
// step (plain query parameters or RC4 form), each send checked against the
// device secret in the registry. Served on the lab's web side (port 80 of
// its address) next to the web API and the plain UID service.
//
//   GET /v2/request_code.php?uid=<uid>
//       registered device with a secret: a fresh single-use code (16 hex
//       digits, kept kLabNoteCodeSeconds) in
//       <response><status>ok</status><code>CODE</code></response>;
//       otherwise <response><status>unknown device</status></response>
//   GET /v2/send_notification_auth.php?transaction_code=..&uid=..&device_type=..
//       &event_type=..&timestamp=..&message=..&status=..&transaction_hash=..
//   GET /v2/send_notification_auth.php?transaction_code=..&uid=..&rc4=..
//       <response><status>ok</status></response>, or the status "unknown
//       device", "unknown code" or "bad hash"
//
// The secret text that keys both HMACs is the registry's secret as the
// registry's text form shows it: 40 upper-case hex digits. Values of the plain form
// are taken from the raw query unchanged (base64 keeps its "+", "/", "=");
// only the rc4 value is URL-decoded.
#pragma once

#include <httplib.h>

#include <map>
#include <string>
#include <string_view>

#include "http/lab_http.h"
#include "udp/lab_server.h"

inline constexpr uint32_t kLabNoteCodeSeconds = 300;  // life of a handed-out code
inline constexpr size_t kLabNoteCodeBytes = 8;         // random bytes of a code

// A code handed out to a device, and the table of them that the two
// handlers share (one code per device); touched only under the server's lock (LabServiceGuard).
struct LabNoteCode {
  std::string code;
  uint32_t issued = 0;  // now_seconds
};
struct LabNoteCodes {
  std::map<LabUid, LabNoteCode> by_uid;
};

// The values of a send request, raw as they came.
struct LabNoteFields {
  std::string transaction_code, uid, device_type, event_type, timestamp, message, status,
      transaction_hash;
};

// The notification routes over codes, which must outlive them. Handlers
// reach the registry only under the server's lock (LabServiceGuard).
LabHttpRoutes lab_notify_route_table(LabServer& server, LabNoteCodes& codes);
// Adds the notification routes, with a code table of their own, to the web
// side's server; the handlers run on the web side's thread.
void lab_notify_routes(httplib::Server& http, LabServer& server);

// The deciphered RC4 form, "name~value" pairs joined by "&": sets the field
// of each known name (a later pair wins), leaves the others alone and skips
// pieces without "~".
void lab_note_read_sealed(std::string_view text, LabNoteFields& fields);
// Strict RFC 4648 base64 (padding required); false on anything else.
bool lab_note_base64(std::string_view text, std::string& out);

// The raw value of the first parameter called name in the query part of a
// request target (the text after the first "?"), without any decoding:
// true when the parameter is there.
bool lab_note_param(std::string_view target, std::string_view name, std::string& value);
// Percent-decoding with "+" as a blank; a "%" without two hex digits stays.
std::string lab_note_url_decode(std::string_view text);
