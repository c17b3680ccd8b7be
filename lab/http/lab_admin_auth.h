// Who may drive the lab's admin interface: the operator, who holds the admin
// token, from a page or a program that names the admin address.
//
// The token is a bearer token kept in a file of mode 0600: read when the
// file exists (it must then belong to the lab's user, be private to it and
// hold 32 to 256 printable characters without blanks on its first line),
// else drawn at random (32 bytes, 64 hex digits) and written there with
// O_EXCL. Requests are checked in this order, each failure ending the check:
//   Host        must be 127.0.0.1:<port> or localhost:<port>   else 403
//               (a name that merely resolves to us is a rebinding page)
//   Origin      when present, must be http:// and one of those   else 403
//   Sec-Fetch-Site  when present, "cross-site" is refused        else 403
//   Authorization   "Bearer <token>", compared in constant time  else 401
// The admin page itself (no data in it) needs only the first three.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr size_t kLabAdminTokenMin = 32;   // characters
inline constexpr size_t kLabAdminTokenMax = 256;  // characters

// Reads the token from path, or makes one there when the file does not
// exist. false with a reason when the file cannot be read or written, is
// readable by others, belongs to another user, or does not hold a usable
// token.
bool lab_admin_token_load(const std::string& path, std::string& token, std::string& error);

// What a request brings that the check looks at; absent headers are empty.
struct LabAdminRequest {
  std::string_view host;
  std::string_view origin;
  std::string_view fetch_site;
  std::string_view authorization;
};

// 0 when the request may go on; else the HTTP status to refuse it with.
// need_token false checks only where the request comes from.
int lab_admin_check(const LabAdminRequest& request, uint16_t port, std::string_view token,
                    bool need_token);
