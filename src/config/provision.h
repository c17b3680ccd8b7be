// The provisioning file: a signed, enciphered body of settings for a whole
// product line, followed by optional plain key lines.
//
// The body key is HMAC-SHA1 under the signing constant over the project
// identifier and the decoded salt; the body is RC4 under that key and ends
// in "#end\n" and the base64 text of its HMAC-SHA1 tag. Nothing of the body
// is applied before the tag matches. All buffers are on the stack.
#pragma once

#include "base/daemon_state.h"

inline constexpr const char* kConfigBeginMarker = "-----BEGIN CONFIG-----";
inline constexpr const char* kConfigEndMarker = "-----END CONFIG-----";

constexpr int kProvisionIdLength = 36;
constexpr int kProvisionBodyTextMax = 4095;  // base64 characters of the body
constexpr int kProvisionBufferSize = 4096;
constexpr int kProvisionLineSize = 1024;

// 0 when the file is accepted and applied; -1 open failure or bad first
// line, -2 no end line or body too long, -3 empty salt or no "#end\n",
// -4 version not 1, -5 signature mismatch.
int provision_read_file(const char* path, ServiceConfig& config);

// The body key set: 1 if the key is one of its keys (or the line has no key),
// else 0.
int provision_parse_line(ServiceConfig& config, const char* line);

// Steps through a NUL-terminated text: copies the next line that does not
// begin with "#" (without its line end, at most size - 1 characters) into
// out and returns the position of the line after it, or null when the text
// has no further line. A null position yields null and an empty out.
const char* buffer_read_line(const char* position, char* out, int size);
