// Relay credentials: what the lab mints the relay takes, and nothing else.
#include <gtest/gtest.h>

#include <string>

#include "relay/relay_wire.h"
#include "udp/lab_codec.h"

namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";

LabRelayCredential sample() {
  LabRelayCredential c;
  c.pair = {1, 2, 3, 4, 5, 6, 7, 8};
  c.side = kRelaySideRequester;
  c.spi = {0xde, 0xad, 0xbe, 0xef};
  c.expiry = 2000000000u;
  return c;
}

TEST(LabRelayCredentialTest, MintedCredentialChecksAndReadsBack) {
  const auto bytes = lab_relay_credential_mint(kKey, sample());
  // The fields stand in the clear in front of the tag.
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[9], kRelaySideRequester);
  EXPECT_EQ(bytes[14], 0x77);  // 2000000000 = 0x77359400, big-endian
  EXPECT_EQ(bytes[17], 0x00);
  LabRelayCredential back;
  ASSERT_EQ(lab_relay_credential_check(kKey, bytes, 1999999999u, back), LabRelayCheck::kValid);
  EXPECT_EQ(back.pair, sample().pair);
  EXPECT_EQ(back.side, kRelaySideRequester);
  EXPECT_EQ(back.spi, sample().spi);
  EXPECT_EQ(back.expiry, 2000000000u);
}

// The tag is HMAC-SHA1 of the label and the 18 field bytes; the value was
// computed apart from this code, with Python's hmac module, from the layout
// alone.
TEST(LabRelayCredentialTest, TagIsHmacSha1OverLabelAndFields) {
  const auto bytes = lab_relay_credential_mint(kKey, sample());
  EXPECT_EQ(lab_hex(std::span<const uint8_t>(bytes.data() + 18, 20)),
            "B5423FC6E1B98105DE050A2D20C2CA3EB3B44781");
}

TEST(LabRelayCredentialTest, EveryAlteredByteIsRefused) {
  const auto good = lab_relay_credential_mint(kKey, sample());
  LabRelayCredential out;
  for (size_t i = 0; i < good.size(); ++i) {
    auto bad = good;
    bad[i] ^= 0x01;
    const LabRelayCheck check = lab_relay_credential_check(kKey, bad, 0, out);
    // The version is read before the tag; side 1 altered is side 0, a
    // side, but not the one tagged.
    EXPECT_EQ(check, i == 0 ? LabRelayCheck::kMalformed : LabRelayCheck::kForged) << i;
  }
}

TEST(LabRelayCredentialTest, RefusalsByKind) {
  const auto good = lab_relay_credential_mint(kKey, sample());
  LabRelayCredential out;
  struct Case {
    const char* what;
    std::string key;
    size_t length;
    uint32_t now;
    LabRelayCheck want;
  } cases[] = {
      {"another key", std::string(kKey).replace(0, 1, "1"), good.size(), 0, LabRelayCheck::kForged},
      {"one byte short", kKey, good.size() - 1, 0, LabRelayCheck::kMalformed},
      {"empty", kKey, 0, 0, LabRelayCheck::kMalformed},
      {"at its expiry", kKey, good.size(), 2000000000u, LabRelayCheck::kExpired},
      {"after its expiry", kKey, good.size(), 2000000001u, LabRelayCheck::kExpired},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lab_relay_credential_check(c.key, std::span(good.data(), c.length), c.now, out),
              c.want)
        << c.what;
  }
  auto side = sample();
  side.side = 2;
  EXPECT_EQ(lab_relay_credential_check(kKey, lab_relay_credential_mint(kKey, side), 0, out),
            LabRelayCheck::kMalformed);
}

}  // namespace
