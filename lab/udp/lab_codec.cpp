// The lab's datagram codec: header and item readers bounded by the span they
// are given, message writers over std::vector, the login key block and the
// service key encipherment. See lab_codec.h for the contracts.
#include "udp/lab_codec.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/check.h"
#include "crypto/sha1.h"
#include "crypto/wipe.h"
#include "crypto/xxtea.h"

bool lab_header_read(std::span<const uint8_t> datagram, LabHeader& header) {
  if (datagram.size() < kLabHeaderSize) return false;
  for (size_t i = 0; i < 4; ++i) header.spi[i] = datagram[i];
  header.sequence = static_cast<uint32_t>(datagram[4]) | static_cast<uint32_t>(datagram[5]) << 8 |
                    static_cast<uint32_t>(datagram[6]) << 16 |
                    static_cast<uint32_t>(datagram[7]) << 24;
  header.type = static_cast<uint16_t>(datagram[8] << 8 | datagram[9]);
  header.channel = static_cast<uint16_t>(datagram[10] << 8 | datagram[11]);
  return true;
}

bool lab_spi_is_zero(std::span<const uint8_t> datagram) {
  if (datagram.size() < 4) return false;
  return (datagram[0] | datagram[1] | datagram[2] | datagram[3]) == 0;
}

LabBytes lab_message_start(uint16_t type, uint16_t channel) {
  LabBytes message(kLabHeaderSize, 0);
  message[8] = static_cast<uint8_t>(type >> 8);
  message[9] = static_cast<uint8_t>(type);
  message[10] = static_cast<uint8_t>(channel >> 8);
  message[11] = static_cast<uint8_t>(channel);
  return message;
}

bool lab_item_append(LabBytes& message, uint8_t tag, std::span<const uint8_t> value) {
  if (value.size() > kLabItemValueMax) return false;
  message.push_back(tag);
  message.push_back(static_cast<uint8_t>(value.size()));
  message.insert(message.end(), value.begin(), value.end());
  return true;
}

void lab_items_end(LabBytes& message) {
  message.push_back(ITEM_END);
  message.push_back(0);
}

int lab_item_find(std::span<const uint8_t> body, uint8_t tag, std::span<const uint8_t>& value) {
  size_t pos = 0;
  while (pos < body.size()) {
    uint8_t item_tag = body[pos];
    if (item_tag == ITEM_END) return -1;
    if (pos + 2 > body.size()) return -1;
    size_t length = body[pos + 1];
    if (pos + 2 + length > body.size()) return -1;
    if (item_tag == tag) {
      value = body.subspan(pos + 2, length);
      return static_cast<int>(length);
    }
    pos += 2 + length;
  }
  return -1;
}

std::span<const uint8_t> lab_body(std::span<const uint8_t> datagram) {
  if (datagram.size() <= kLabHeaderSize) return {};
  return datagram.subspan(kLabHeaderSize);
}

std::array<uint8_t, 6> lab_address_value(const LabAddress& address) {
  return {static_cast<uint8_t>(address.ip >> 24), static_cast<uint8_t>(address.ip >> 16),
          static_cast<uint8_t>(address.ip >> 8),  static_cast<uint8_t>(address.ip),
          static_cast<uint8_t>(address.port >> 8), static_cast<uint8_t>(address.port)};
}

bool lab_address_read(std::span<const uint8_t> value, LabAddress& address) {
  if (value.size() != 6) return false;
  address.ip = static_cast<uint32_t>(value[0]) << 24 | static_cast<uint32_t>(value[1]) << 16 |
               static_cast<uint32_t>(value[2]) << 8 | value[3];
  address.port = static_cast<uint16_t>(value[4] << 8 | value[5]);
  return true;
}

std::string lab_address_text(const LabAddress& address) {
  char text[32];
  snprintf(text, sizeof text, "%u.%u.%u.%u:%u", static_cast<unsigned>(address.ip >> 24),
           static_cast<unsigned>((address.ip >> 16) & 0xFF),
           static_cast<unsigned>((address.ip >> 8) & 0xFF), static_cast<unsigned>(address.ip & 0xFF),
           static_cast<unsigned>(address.port));
  return text;
}

namespace {

// Reads a decimal number of 1 to 5 digits at text, at most max; advances text.
bool read_decimal(const char*& text, unsigned max, unsigned& value) {
  value = 0;
  int digits = 0;
  while (*text >= '0' && *text <= '9') {
    if (++digits > 5) return false;
    value = value * 10 + static_cast<unsigned>(*text - '0');
    ++text;
  }
  return digits > 0 && value <= max;
}

}  // namespace

bool lab_address_parse(const char* text, LabAddress& address) {
  if (text == nullptr) return false;
  uint32_t ip = 0;
  for (int i = 0; i < 4; ++i) {
    unsigned part = 0;
    if (!read_decimal(text, 255, part)) return false;
    ip = ip << 8 | part;
    if (*text++ != (i < 3 ? '.' : ':')) return false;
  }
  unsigned port = 0;
  if (!read_decimal(text, 65535, port) || *text != '\0' || port == 0) return false;
  address.ip = ip;
  address.port = static_cast<uint16_t>(port);
  return true;
}

std::array<uint8_t, 4> lab_status_value(uint16_t code, uint16_t detail) {
  return {static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code),
          static_cast<uint8_t>(detail), static_cast<uint8_t>(detail >> 8)};
}

bool lab_status_read(std::span<const uint8_t> value, uint16_t& code, uint16_t& detail) {
  if (value.size() != 4) return false;
  code = static_cast<uint16_t>(value[0] << 8 | value[1]);
  detail = static_cast<uint16_t>(value[2] << 8 | value[3]);
  return true;
}

LabHash lab_key_block(const LabHash& hash, std::span<const uint8_t> challenge) {
  Sha1Context ctx;
  sha1_init(ctx);
  sha1_update(ctx, hash.data(), hash.size());
  sha1_update(ctx, challenge.data(), challenge.size());
  LabHash block;
  sha1_final(block.data(), ctx);
  return block;
}

LabHash lab_uid_hash(const LabUid& uid) {
  LabHash hash{};
  memcpy(hash.data(), uid.data(), 8);
  memcpy(hash.data() + 8, uid.data(), 8);
  return hash;
}

LabHash lab_account_hash(const LabSalt& salt, const std::string& password) {
  Sha1Context ctx;
  sha1_init(ctx);
  sha1_update(ctx, salt.data(), salt.size());
  for (char c : password) {
    const uint8_t unit[2] = {static_cast<uint8_t>(c), 0};
    sha1_update(ctx, unit, sizeof unit);
  }
  LabHash hash;
  sha1_final(hash.data(), ctx);
  return hash;
}

bool lab_spi_matches(std::span<const uint8_t> datagram, const LabHash& block) {
  if (datagram.size() < 4) return false;
  return memcmp(datagram.data(), block.data() + 16, 4) == 0;
}

bool lab_encipher(LabBytes& message, const LabHash& block, uint32_t sequence) {
  if (message.size() < kLabHeaderSize) return false;
  int length = static_cast<int>(message.size() - 4);
  TAVRIN_CHECK(length <= kXxteaMaxLength, "tavrin_lab", "lab_encipher");
  int rounded = length < 8 ? 8 : (length + 3) / 4 * 4;
  message.resize(4 + static_cast<size_t>(rounded), 0);
  memcpy(message.data(), block.data() + 16, 4);
  for (int i = 0; i < 4; ++i) message[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(sequence >> (8 * i));
  int enciphered = xxtea_encrypt(message.data() + 4, length, block.data());
  TAVRIN_CHECK(enciphered == rounded, "tavrin_lab", "lab_encipher");
  return true;
}

bool lab_decipher(std::span<const uint8_t> datagram, const LabHash& block, LabBytes& plain) {
  if (datagram.size() < kLabHeaderSize || (datagram.size() - 4) % 4 != 0 ||
      datagram.size() - 4 > static_cast<size_t>(kXxteaMaxLength)) {
    return false;
  }
  plain.assign(datagram.begin(), datagram.end());
  return xxtea_decrypt(plain.data() + 4, static_cast<int>(plain.size() - 4), block.data()) != 0;
}

bool lab_hash_equal(const LabHash& a, std::span<const uint8_t> b) {
  if (b.size() != a.size()) return false;
  uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

bool lab_same_text(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string lab_uid_text(const LabUid& uid) {
  char text[24];
  snprintf(text, sizeof text, "%.2x:%.2x:%.2x:%.2x:%.2x:%.2x:%.2x:%.2x", uid[0], uid[1], uid[2],
           uid[3], uid[4], uid[5], uid[6], uid[7]);
  return text;
}

namespace {

int hex_nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool lab_uid_parse(const char* text, LabUid& uid) {
  return text != nullptr && lab_uid_parse(std::string_view(text), uid);
}

bool lab_uid_parse(std::string_view text, LabUid& uid) {
  if (text.size() != 23) return false;
  LabUid parsed{};
  for (size_t i = 0; i < 8; ++i) {
    const std::string_view pair = text.substr(3 * i);
    int high = hex_nibble(pair[0]);
    int low = hex_nibble(pair[1]);
    if (high < 0 || low < 0) return false;
    if (i < 7 && pair[2] != ':') return false;
    parsed[i] = static_cast<uint8_t>(high << 4 | low);
  }
  uid = parsed;
  return true;
}

std::string lab_hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  return text;
}

bool lab_hex_parse(const char* text, std::span<uint8_t> out) {
  return text != nullptr && lab_hex_parse(std::string_view(text), out);
}

bool lab_hex_parse(std::string_view text, std::span<uint8_t> out) {
  if (text.size() != out.size() * 2) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    int high = hex_nibble(text[2 * i]);
    int low = hex_nibble(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

void lab_random_bytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0 && errno == EINTR) continue;
    TAVRIN_CHECK(n > 0, "tavrin_lab", "lab_random_bytes");
    done += static_cast<size_t>(n);
  }
}

void lab_json_string(std::string& json, std::string_view text) {
  json += '"';
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      json += '\\';
      json += c;
    } else if (byte < 0x20 || byte >= 0x7F) {
      char escaped[8];
      snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(byte));
      json += escaped;
    } else {
      json += c;
    }
  }
  json += '"';
}
