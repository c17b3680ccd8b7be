// The lab's maker of provisioning files: the tool a device maker runs to seal
// the settings of a product line for the daemon.
//
// provision_make turns a ProvisionRequest into the whole file text: head
// (identifier, version, salt, optional comment), the RC4-enciphered and
// HMAC-SHA1-signed body in base64 lines of 64 characters between the markers,
// then the plain trailing lines. It refuses any input the daemon would read
// differently from what was meant (a wrong identifier length, a salt that is
// not plain base64, a body line that ends the body early or would be split),
// so that every file it writes is read back exactly. Key bytes are wiped.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

constexpr size_t kProvisionMakerIdLength = 36;
constexpr size_t kProvisionMakerSaltTextMax = 131;      // base64 characters of the salt
constexpr size_t kProvisionMakerRandomSaltBytes = 16;   // drawn when no salt is given
constexpr size_t kProvisionMakerBodyTextMax = 4095;     // base64 characters of the body
constexpr size_t kProvisionMakerBodyLineMax = 1023;     // characters of a body key line
constexpr size_t kProvisionMakerPlainLineMax = 1019;    // characters of a head or trailing line
constexpr size_t kProvisionMakerWrap = 64;              // base64 characters per body line
constexpr size_t kProvisionMakerTagTextSize = 28;       // base64 of the 20-byte tag

constexpr char kProvisionBeginMarker[] = "-----BEGIN CONFIG-----";
constexpr char kProvisionEndMarker[] = "-----END CONFIG-----";
constexpr char kProvisionEndLine[] = "#end\n";

using ProvisionKey = std::array<uint8_t, 20>;

struct ProvisionRequest {
  std::string project_id;           // exactly 36 characters
  int version = 1;                  // the daemon accepts only 1
  std::optional<std::string> salt;  // base64 text; none: 16 random bytes
  std::string body;                 // key lines, each ending in LF
  std::string trailer;              // plain key lines after the body
  std::string comment;              // empty, or one line starting with "#"
};

// Fills out with the file text and yields 0, or yields -1 with a one-line
// reason in error (out is then left empty).
int provision_make(const ProvisionRequest& request, std::string& out, std::string& error);

// The body key K: HMAC-SHA1 under the signing constant over the identifier
// and the salt bytes as the daemon decodes salt_text. 0, or -1 with a reason
// when the salt text is refused (then key is zeroed).
int provision_body_key(const std::string& project_id, const std::string& salt_text,
                       ProvisionKey& key, std::string& error);
