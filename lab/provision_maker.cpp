// Provisioning file maker: head, sealed body, trailing plain lines.
//
// K = HMAC-SHA1(signing constant, identifier || salt bytes); the deciphered
// body is the key lines, "#end\n", the base64 of HMAC-SHA1(K, key lines ||
// "#end\n") and a LF, enciphered with plain RC4 under K. The salt bytes are
// those the daemon's lenient base64 reader yields, so a salt text whose last
// group holds two characters ("xx==") counts one byte more than it encodes;
// K must follow the reader, not the encoder. Inputs are checked before
// anything is built; K, the cipher state and the deciphered body are wiped.
#include "provision_maker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/signing.h"
#include "crypto/hmac.h"
#include "crypto/rc4.h"
#include "crypto/wipe.h"
#include "web/encoding.h"

namespace {

bool is_base64_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// base64_encode's heap text as a std::string; false when memory ran out.
bool encode_base64(const uint8_t* bytes, size_t count, std::string& out) {
  char* text = base64_encode(bytes, count);
  if (text == nullptr) return false;
  out.assign(text);
  free(text);
  return true;
}

// Letters of the alphabet first, then at most two "=" at the very end: the
// reader stops at the first "=" and skips unknown characters, so anything
// else would be read differently from how it looks.
bool check_salt_text(const std::string& salt, std::string& error) {
  if (salt.empty()) {
    error = "salt is empty";
    return false;
  }
  if (salt.size() > kProvisionMakerSaltTextMax) {
    error = "salt longer than 131 characters";
    return false;
  }
  size_t letters = 0;
  while (letters < salt.size() && is_base64_letter(salt[letters])) ++letters;
  size_t pads = salt.size() - letters;
  if (pads > 2 || salt.find_first_not_of('=', letters) != std::string::npos) {
    error = "salt is not base64 text";
    return false;
  }
  if (letters == 0) {
    error = "salt decodes to no bytes";
    return false;
  }
  return true;
}

bool random_salt(std::string& salt, std::string& error) {
  std::array<uint8_t, kProvisionMakerRandomSaltBytes> bytes{};
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  size_t got = 0;
  if (fd >= 0) {
    while (got < bytes.size()) {
      ssize_t n = read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    close(fd);
  }
  if (got != bytes.size()) {
    error = "cannot read /dev/urandom";
    return false;
  }
  bool ok = encode_base64(bytes.data(), bytes.size(), salt);
  if (!ok) error = "out of memory";
  return ok;
}

// The head line form: no line end inside, no NUL.
bool is_one_line(const std::string& text) {
  return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// Splits text into LF-ended lines and checks each: no NUL, a CR only just
// before the LF, at most max_line characters before the line end.
bool check_lines(const std::string& text, size_t max_line, const char* what, std::string& error) {
  if (text.find('\0') != std::string::npos) {
    error = std::string(what) + " holds a NUL byte";
    return false;
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    if (lf == std::string::npos) {
      error = std::string(what) + " does not end in a line end";
      return false;
    }
    size_t end = lf;
    if (end > start && text[end - 1] == '\r') --end;
    if (text.find('\r', start) < end) {
      error = std::string(what) + " holds a CR inside a line";
      return false;
    }
    if (end - start > max_line) {
      error = std::string(what) + " line longer than " + std::to_string(max_line) + " characters";
      return false;
    }
    start = lf + 1;
  }
  return true;
}

void append_wrapped(std::string& out, const std::string& text) {
  for (size_t at = 0; at < text.size(); at += kProvisionMakerWrap) {
    out.append(text, at, kProvisionMakerWrap);
    out.push_back('\n');
  }
}

}  // namespace

int provision_body_key(const std::string& project_id, const std::string& salt_text,
                       ProvisionKey& key, std::string& error) {
  key.fill(0);
  if (!check_salt_text(salt_text, error)) return -1;
  // The reader's buffer rule: three quarters of the text plus two bytes.
  std::vector<uint8_t> salt(salt_text.size() * 3 / 4 + 2);
  int salt_len = base64_decode(salt.data(), salt_text.c_str());
  if (salt_len <= 0) {
    error = "salt decodes to no bytes";
    return -1;
  }
  HmacSha1Context ctx;
  hmac_sha1_start(ctx, reinterpret_cast<const uint8_t*>(kProvisionSigningKey),
                  kProvisionSigningKeySize);
  hmac_sha1_data(ctx, reinterpret_cast<const uint8_t*>(project_id.data()), project_id.size());
  hmac_sha1_data(ctx, salt.data(), static_cast<size_t>(salt_len));
  hmac_sha1_end(key.data(), ctx);
  return 0;
}

int provision_make(const ProvisionRequest& request, std::string& out, std::string& error) {
  out.clear();
  error.clear();

  // Head.
  const std::string& id = request.project_id;
  if (id.size() != kProvisionMakerIdLength) {
    error = "project identifier must be exactly 36 characters, not " + std::to_string(id.size());
    return -1;
  }
  if (!is_one_line(id) || id[0] == '#') {
    error = "project identifier holds a line end or NUL, or starts with #";
    return -1;
  }
  if (!request.comment.empty() &&
      (request.comment[0] != '#' || !is_one_line(request.comment) ||
       request.comment.size() > kProvisionMakerPlainLineMax)) {
    error = "comment must be one line starting with #";
    return -1;
  }
  std::string salt_text;
  if (request.salt.has_value()) {
    salt_text = *request.salt;
  } else if (!random_salt(salt_text, error)) {
    return -1;
  }

  // Body and trailer lines.
  if (!check_lines(request.body, kProvisionMakerBodyLineMax, "body", error)) return -1;
  if (request.body.find(kProvisionEndLine) != std::string::npos) {
    error = "body holds \"#end\" at the end of a line, which would end it early";
    return -1;
  }
  if (!check_lines(request.trailer, kProvisionMakerPlainLineMax, "trailer", error)) return -1;
  const size_t plain_len = request.body.size() + strlen(kProvisionEndLine) +
                           kProvisionMakerTagTextSize + 1;
  if (4 * ((plain_len + 2) / 3) > kProvisionMakerBodyTextMax) {
    error = "body too long: its base64 text would exceed 4095 characters";
    return -1;
  }

  ProvisionKey key;
  if (provision_body_key(id, salt_text, key, error) != 0) return -1;

  // Deciphered body: key lines, end line, tag text, LF.
  std::vector<uint8_t> body(plain_len);
  memcpy(body.data(), request.body.data(), request.body.size());
  size_t at = request.body.size();
  memcpy(body.data() + at, kProvisionEndLine, strlen(kProvisionEndLine));
  at += strlen(kProvisionEndLine);

  std::array<uint8_t, 20> tag{};
  HmacSha1Context ctx;
  hmac_sha1_start(ctx, key.data(), key.size());
  hmac_sha1_data(ctx, body.data(), at);
  hmac_sha1_end(tag.data(), ctx);
  std::string tag_text;
  bool ok = encode_base64(tag.data(), tag.size(), tag_text) &&
            tag_text.size() == kProvisionMakerTagTextSize;
  if (ok) {
    memcpy(body.data() + at, tag_text.data(), kProvisionMakerTagTextSize);
    at += kProvisionMakerTagTextSize;
    body[at] = '\n';

    Rc4State rc4;
    rc4_init(rc4, key.data(), key.size());
    rc4_crypt(rc4, body.data(), body.data(), body.size());
    crypto_wipe(&rc4, sizeof(rc4));
  }
  crypto_wipe(key.data(), key.size());
  std::string body_text;
  ok = ok && encode_base64(body.data(), body.size(), body_text);
  crypto_wipe(body.data(), body.size());
  if (!ok) {
    error = "out of memory";
    return -1;
  }

  out.reserve(256 + body_text.size() * 65 / 64 + request.trailer.size());
  out += id;
  out += '\n';
  out += std::to_string(request.version);
  out += '\n';
  out += salt_text;
  out += '\n';
  if (!request.comment.empty()) {
    out += request.comment;
    out += '\n';
  }
  out += kProvisionBeginMarker;
  out += '\n';
  append_wrapped(out, body_text);
  out += kProvisionEndMarker;
  out += '\n';
  out += request.trailer;
  return 0;
}
