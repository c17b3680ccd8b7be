// Test-only maker of provisioning files, built from the crypto primitives
// directly: body key = HMAC-SHA1(signing constant, id + salt), body =
// RC4 under that key of the key lines, "#end\n" and the base64 text of
// HMAC-SHA1(body key, key lines + "#end\n"). Every part can be spoiled on
// purpose to reach each rejection. The salt is fed to the key as the
// daemon's base64 decoder returns it.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/signing.h"
#include "crypto/hmac.h"
#include "crypto/rc4.h"
#include "web/encoding.h"

namespace config_test {

struct ProvisionParts {
  std::string head_comment;                                   // lines before line 1
  std::string project_id = "0123456789abcdef0123456789abcdef0123";  // 36 characters
  std::string head_project_id;             // line 1 when it should differ from project_id
  std::string version = "1";
  std::string salt = "salt-of-the-line";   // raw bytes
  bool salt_text_given = false;            // use salt_text instead of encoding salt
  std::string salt_text;
  std::string head_extra;                  // lines between the salt and the marker
  std::string body;                        // key lines before "#end\n"
  bool with_end_line = true;
  bool spoil_tag = false;
  std::string after_signature;             // text after the 28 tag characters
  std::string body_pad;                    // appended to the last body text line
  bool with_end_marker = true;
  std::string trailing;                    // plain lines after the end marker
  size_t line_width = 64;
  std::string signing_key = kProvisionSigningKey;
};

inline std::string hmac_sha1(const std::string& key, const std::string& data) {
  HmacSha1Context ctx;
  hmac_sha1_begin(ctx);
  hmac_sha1_key(ctx, reinterpret_cast<const uint8_t*>(key.data()), key.size());
  hmac_sha1_end_key(ctx);
  hmac_sha1_start_data(ctx);
  hmac_sha1_data(ctx, reinterpret_cast<const uint8_t*>(data.data()), data.size());
  uint8_t out[20];
  hmac_sha1_end(out, ctx);
  return std::string(reinterpret_cast<char*>(out), sizeof out);
}

inline std::string base64(const std::string& bytes) {
  if (bytes.empty()) return "";
  char* text = base64_encode(bytes.data(), bytes.size());
  std::string out = text != nullptr ? text : "";
  std::free(text);
  return out;
}

// The bytes the daemon's decoder gives for a base64 text. It turns a final
// group of two characters into two bytes (YQ== gives 0x61 0x00), so a salt
// whose length is not a multiple of three keys the body with one more byte.
inline std::string decoded(const std::string& text) {
  std::vector<char> out(text.size() * 3 / 4 + 4);
  int n = base64_decode(out.data(), text.c_str());
  return std::string(out.data(), static_cast<size_t>(n));
}

inline std::string provision_file(const ProvisionParts& parts) {
  const std::string salt_text = parts.salt_text_given ? parts.salt_text : base64(parts.salt);
  const std::string key = hmac_sha1(parts.signing_key, parts.project_id + decoded(salt_text));
  std::string plain = parts.body;
  if (parts.with_end_line) {
    std::string tag = base64(hmac_sha1(key, parts.body + "#end\n"));
    if (parts.spoil_tag) tag[3] = tag[3] == 'A' ? 'B' : 'A';
    plain += "#end\n" + tag;
  }
  plain += parts.after_signature;

  std::string cipher(plain.size(), '\0');
  Rc4State rc4;
  rc4_init(rc4, reinterpret_cast<const uint8_t*>(key.data()), key.size());
  rc4_crypt(rc4, reinterpret_cast<const uint8_t*>(plain.data()),
            reinterpret_cast<uint8_t*>(cipher.data()), plain.size());
  const std::string body_text = base64(cipher);

  const std::string& head_id = parts.head_project_id.empty() ? parts.project_id
                                                              : parts.head_project_id;
  std::string file = parts.head_comment + head_id + "\n" + parts.version + "\n" +
                     salt_text + "\n" +
                     parts.head_extra + "-----BEGIN CONFIG-----\n";
  for (size_t at = 0; at < body_text.size(); at += parts.line_width) {
    file += body_text.substr(at, parts.line_width);
    if (at + parts.line_width >= body_text.size()) file += parts.body_pad;
    file += "\n";
  }
  if (parts.with_end_marker) file += "-----END CONFIG-----\n";
  return file + parts.trailing;
}

}  // namespace config_test
