// Minting and checking relay credentials. See relay_wire.h.
//
// The tag is HMAC-SHA1 (vector-tested in src/crypto) over a label and the
// 18 field bytes; the label keeps a tag made for this purpose from ever
// passing for one made under the same key for another. Nothing is read
// before the length is known to be exact, and the tag is compared with
// every byte looked at, so the time taken says nothing of where a forgery
// first went wrong.
#include "relay/relay_wire.h"

#include <algorithm>

#include "crypto/hmac.h"
#include "crypto/wipe.h"

namespace {

constexpr size_t kFieldsSize = kRelayCredentialSize - kRelayTagSize;

std::array<uint8_t, kFieldsSize> fields_of(const LabRelayCredential& c) {
  std::array<uint8_t, kFieldsSize> out{};
  out[0] = c.version;
  std::copy(c.pair.begin(), c.pair.end(), out.begin() + 1);
  out[9] = c.side;
  std::copy(c.spi.begin(), c.spi.end(), out.begin() + 10);
  out[14] = static_cast<uint8_t>(c.expiry >> 24);
  out[15] = static_cast<uint8_t>(c.expiry >> 16);
  out[16] = static_cast<uint8_t>(c.expiry >> 8);
  out[17] = static_cast<uint8_t>(c.expiry);
  return out;
}

std::array<uint8_t, kRelayTagSize> tag_of(std::string_view key, std::span<const uint8_t> fields) {
  HmacSha1Context ctx{};
  hmac_sha1_start(ctx, reinterpret_cast<const uint8_t*>(key.data()), key.size());
  hmac_sha1_data(ctx, reinterpret_cast<const uint8_t*>(kRelayCredentialLabel.data()),
                 kRelayCredentialLabel.size());
  hmac_sha1_data(ctx, fields.data(), fields.size());
  std::array<uint8_t, kRelayTagSize> tag{};
  hmac_sha1_end(tag.data(), ctx);
  return tag;
}

}  // namespace

LabRelayCredentialBytes lab_relay_credential_mint(std::string_view key,
                                                  const LabRelayCredential& credential) {
  LabRelayCredentialBytes out{};
  const auto fields = fields_of(credential);
  auto tag = tag_of(key, fields);
  std::copy(fields.begin(), fields.end(), out.begin());
  std::copy(tag.begin(), tag.end(), out.begin() + kFieldsSize);
  crypto_wipe(tag.data(), tag.size());
  return out;
}

LabRelayCheck lab_relay_credential_check(std::string_view key, std::span<const uint8_t> bytes,
                                         uint32_t now, LabRelayCredential& out) {
  if (bytes.size() != kRelayCredentialSize) return LabRelayCheck::kMalformed;
  if (bytes[0] != kRelayCredentialVersion) return LabRelayCheck::kMalformed;
  if (bytes[9] != kRelaySideDevice && bytes[9] != kRelaySideRequester) {
    return LabRelayCheck::kMalformed;
  }
  auto expected = tag_of(key, bytes.first(kFieldsSize));
  uint8_t diff = 0;
  for (size_t i = 0; i < kRelayTagSize; ++i) {
    diff |= static_cast<uint8_t>(expected[i] ^ bytes[kFieldsSize + i]);
  }
  crypto_wipe(expected.data(), expected.size());
  if (diff != 0) return LabRelayCheck::kForged;
  out.version = bytes[0];
  std::copy(bytes.begin() + 1, bytes.begin() + 9, out.pair.begin());
  out.side = bytes[9];
  std::copy(bytes.begin() + 10, bytes.begin() + 14, out.spi.begin());
  out.expiry = static_cast<uint32_t>(bytes[14]) << 24 | static_cast<uint32_t>(bytes[15]) << 16 |
               static_cast<uint32_t>(bytes[16]) << 8 | static_cast<uint32_t>(bytes[17]);
  return now >= out.expiry ? LabRelayCheck::kExpired : LabRelayCheck::kValid;
}

const char* lab_relay_check_name(LabRelayCheck check) {
  switch (check) {
    case LabRelayCheck::kValid:
      return "valid";
    case LabRelayCheck::kMalformed:
      return "malformed";
    case LabRelayCheck::kForged:
      return "forged";
    case LabRelayCheck::kExpired:
      return "expired";
  }
  return "malformed";
}
