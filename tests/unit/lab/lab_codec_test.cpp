// The lab's codec against byte strings written out by hand from the wire
// format, and against the second implementation in lab_test_device.h.
#include "udp/lab_codec.h"

#include <gtest/gtest.h>

#include "lab/lab_test_device.h"

namespace {

using labtest::Bytes;

Bytes to_bytes(std::span<const uint8_t> span) { return Bytes(span.begin(), span.end()); }

TEST(LabCodec, MessageBytesFollowHeaderAndItemLayout) {
  LabBytes message = lab_message_start(MSG_AUTH_CHALLENGE);
  const uint8_t challenge[3] = {0xC1, 0xC2, 0xC3};
  ASSERT_TRUE(lab_item_append(message, ITEM_ADDRESS, lab_address_value({0x7F000001u, 5959})));
  ASSERT_TRUE(lab_item_append(message, ITEM_CHALLENGE, challenge));
  lab_items_end(message);
  const Bytes expected = {0, 0, 0, 0, 0, 0, 0, 0,  // plain: SPI and sequence zero
                          0x00, 0x02, 0x00, 0x00,  // type 2, channel 0, big-endian
                          0x07, 0x06, 0x7F, 0x00, 0x00, 0x01, 0x17, 0x47,  // 127.0.0.1:5959
                          0x02, 0x03, 0xC1, 0xC2, 0xC3, 0x00, 0x00};
  EXPECT_EQ(message, expected);

  Bytes too_long(256, 0xAA);
  EXPECT_FALSE(lab_item_append(message, ITEM_COMMAND_TEXT, too_long));
  EXPECT_EQ(message, expected);
}

TEST(LabCodec, HeaderReadsSequenceLittleEndianAndTypeBigEndian) {
  const Bytes datagram = {0xAA, 0xBB, 0xCC, 0xDD, 0x01, 0x02, 0x03, 0x04, 0x00, 0x51, 0xFF, 0xFD};
  LabHeader header;
  ASSERT_TRUE(lab_header_read(datagram, header));
  EXPECT_EQ(header.spi, (std::array<uint8_t, 4>{0xAA, 0xBB, 0xCC, 0xDD}));
  EXPECT_EQ(header.sequence, 0x04030201u);
  EXPECT_EQ(header.type, MSG_PORT_PROBE);
  EXPECT_EQ(header.channel, 0xFFFDu);
  EXPECT_FALSE(lab_header_read(std::span(datagram).first(11), header));
  EXPECT_FALSE(lab_spi_is_zero(datagram));
  EXPECT_FALSE(lab_spi_is_zero(std::span(datagram).first(3)));
}

TEST(LabCodec, ItemFindIsBoundedByTheBody) {
  struct Case {
    const char* name;
    Bytes body;
    uint8_t tag;
    int result;
    Bytes value;
  };
  const Case cases[] = {
      {"first byte is the end item", {0x00, 0x00, 0x01, 0x01, 0x55}, 1, -1, {}},
      {"empty body", {}, 1, -1, {}},
      {"zero-length item", {0x41, 0x00, 0x00, 0x00}, 0x41, 0, {}},
      {"second item", {0x01, 0x01, 0x10, 0x02, 0x02, 0x20, 0x21, 0x00, 0x00}, 2, 2, {0x20, 0x21}},
      {"first of two with the tag", {0x02, 0x01, 0x01, 0x02, 0x01, 0x02}, 2, 1, {0x01}},
      {"item after the end item", {0x01, 0x01, 0x10, 0x00, 0x00, 0x02, 0x01, 0x30}, 2, -1, {}},
      {"length runs past the end", {0x02, 0x05, 0x01, 0x02}, 2, -1, {}},
      {"tag without length byte", {0x01, 0x01, 0x10, 0x02}, 2, -1, {}},
      {"no end item, body ends", {0x01, 0x01, 0x10}, 1, 1, {0x10}},
  };
  for (const Case& c : cases) {
    std::span<const uint8_t> value;
    EXPECT_EQ(lab_item_find(c.body, c.tag, value), c.result) << c.name;
    if (c.result >= 0) {
      EXPECT_EQ(to_bytes(value), c.value) << c.name;
    }
  }
}

TEST(LabCodec, StatusDetailIsWrittenLeastSignificantByteFirstAndReadBigEndian) {
  EXPECT_EQ(to_bytes(lab_status_value(3, 1)), (Bytes{0x00, 0x03, 0x01, 0x00}));
  EXPECT_EQ(to_bytes(lab_status_value(0x0105, 0x1234)), (Bytes{0x01, 0x05, 0x34, 0x12}));
  uint16_t code = 0;
  uint16_t detail = 0;
  const Bytes from_device = {0x00, 0x09, 0x12, 0x34};
  ASSERT_TRUE(lab_status_read(from_device, code, detail));
  EXPECT_EQ(code, 9);
  EXPECT_EQ(detail, 0x1234);
  EXPECT_FALSE(lab_status_read(std::span(from_device).first(3), code, detail));
}

TEST(LabCodec, AddressValuesAndTexts) {
  LabAddress address{0xC6120001u, 0xABCD};  // 198.18.0.1:43981
  EXPECT_EQ(to_bytes(lab_address_value(address)), (Bytes{0xC6, 0x12, 0x00, 0x01, 0xAB, 0xCD}));
  EXPECT_EQ(lab_address_text(address), "198.18.0.1:43981");
  LabAddress read;
  ASSERT_TRUE(lab_address_read(lab_address_value(address), read));
  EXPECT_EQ(read, address);
  EXPECT_FALSE(lab_address_read(Bytes{1, 2, 3, 4, 5}, read));

  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {{"127.0.0.1:5959", true}, {"255.255.255.255:65535", true},
                        {"127.0.0.1", false},     {"127.0.0.1:0", false},
                        {"127.0.0.1:65536", false}, {"256.0.0.1:1", false},
                        {"1.2.3:4", false},       {"1.2.3.4:5x", false},
                        {"", false},              {"1.2.3.4:000001", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(lab_address_parse(c.text, read), c.ok) << c.text;
  }
  ASSERT_TRUE(lab_address_parse("10.1.2.3:7000", read));
  EXPECT_EQ(read, (LabAddress{0x0A010203u, 7000}));
}

TEST(LabCodec, UidAndHexTexts) {
  LabUid uid;
  ASSERT_TRUE(lab_uid_parse("00:1A:2b:3c:4d:5e:6f:70", uid));
  EXPECT_EQ(lab_uid_text(uid), "00:1a:2b:3c:4d:5e:6f:70");
  for (const char* bad : {"00:1a:2b:3c:4d:5e:6f", "00:1a:2b:3c:4d:5e:6f:70:", "00-1a-2b-3c-4d-5e-6f-70",
                          "0g:1a:2b:3c:4d:5e:6f:70", ""}) {
    EXPECT_FALSE(lab_uid_parse(bad, uid)) << bad;
  }
  std::array<uint8_t, 2> two{};
  EXPECT_TRUE(lab_hex_parse("aB01", two));
  EXPECT_EQ(lab_hex(two), "AB01");
  EXPECT_FALSE(lab_hex_parse("AB0", two));
  EXPECT_FALSE(lab_hex_parse("AB0Z", two));
  EXPECT_FALSE(lab_uid_parse(static_cast<const char*>(nullptr), uid));
  EXPECT_FALSE(lab_hex_parse(static_cast<const char*>(nullptr), two));

  // A text is all of its bytes: one with a NUL inside (from the network,
  // the registry text or the database) is refused, not read up to the NUL.
  using namespace std::string_literals;
  for (const std::string& bad : {"00:1a:2b:3c:4d:5e:6f:70\0"s, "00:1a:2b:3c:4d:5e:6f:70\0x"s,
                                 "00:1a:2b:3c\0:4d:5e:6f:70"s}) {
    EXPECT_FALSE(lab_uid_parse(bad, uid)) << bad.size();
  }
  EXPECT_TRUE(lab_uid_parse("00:1a:2b:3c:4d:5e:6f:71"s, uid));
  EXPECT_EQ(lab_uid_text(uid), "00:1a:2b:3c:4d:5e:6f:71");
  for (const std::string& bad : {"AB01\0"s, "AB\0\0"s, "\0B01"s}) {
    EXPECT_FALSE(lab_hex_parse(bad, two)) << bad.size();
  }
  EXPECT_TRUE(lab_hex_parse("cd02"s, two));
  EXPECT_EQ(lab_hex(two), "CD02");
}

// Enciphered lengths: 4 + the XXTEA length of length - 4, at least 12.
TEST(LabCodec, EncipherMatchesASecondXxteaAndGrowsToWholeWords) {
  Bytes block(20);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(0x30 + 7 * i);
  LabHash key_block;
  std::copy(block.begin(), block.end(), key_block.begin());

  struct Case {
    const char* name;
    Bytes extra;  // item bytes after the header, before the end item
    size_t sent;
  };
  const Case cases[] = {
      {"goodbye: 14 bytes leave as 16", {}, 16},
      {"status: 20 bytes stay 20", {0x09, 0x04, 0, 3, 0, 0}, 20},
      {"16 bytes stay 16", {0x41, 0x00}, 16},
      {"17 bytes grow to 20", {0x41, 0x01, 0x78}, 20},
      {"19 bytes grow to 20", {0x41, 0x03, 0x78, 0x79, 0x7A}, 20},
  };
  for (const Case& c : cases) {
    LabBytes message = lab_message_start(MSG_GOODBYE);
    message.insert(message.end(), c.extra.begin(), c.extra.end());
    lab_items_end(message);
    Bytes plain = message;
    ASSERT_TRUE(lab_encipher(message, key_block, 0x01020304u));
    ASSERT_EQ(message.size(), c.sent) << c.name;
    EXPECT_EQ(Bytes(message.begin(), message.begin() + 4), Bytes(block.begin() + 16, block.end()))
        << c.name;

    Bytes expected = plain;
    std::copy(block.begin() + 16, block.end(), expected.begin());
    expected[4] = 0x04;
    expected[5] = 0x03;
    expected[6] = 0x02;
    expected[7] = 0x01;
    expected.resize(c.sent, 0);
    labtest::xxtea_bytes(expected, 4, block.data(), true);
    EXPECT_EQ(message, expected) << c.name;

    LabBytes deciphered;
    ASSERT_TRUE(lab_decipher(message, key_block, deciphered));
    EXPECT_EQ(Bytes(deciphered.begin() + 8, deciphered.begin() + static_cast<long>(plain.size())),
              Bytes(plain.begin() + 8, plain.end()))
        << c.name;
    EXPECT_TRUE(lab_spi_matches(message, key_block));
  }
  LabBytes plain;
  EXPECT_FALSE(lab_decipher(Bytes(11, 1), key_block, plain));  // shorter than a header
  EXPECT_FALSE(lab_decipher(Bytes(14, 1), key_block, plain));  // not whole words after the SPI
}

TEST(LabCodec, KeyBlockAndHashesMatchASecondSha1) {
  // The second SHA-1 first proves itself on the published "abc" value.
  EXPECT_EQ(lab_hex(labtest::sha1({'a', 'b', 'c'})), "A9993E364706816ABA3E25717850C26C9CD0D89D");

  LabUid uid = {0x00, 0x00, 0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F};
  Bytes uid_bytes(uid.begin(), uid.end());
  LabHash uid_hash = lab_uid_hash(uid);
  EXPECT_EQ(Bytes(uid_hash.begin(), uid_hash.end()),
            (Bytes{0, 0, 0, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0, 0, 0, 0x1B, 0x2C, 0x3D, 0x4E, 0x5F, 0, 0,
                   0, 0}));

  Bytes challenge(20);
  for (size_t i = 0; i < challenge.size(); ++i) challenge[i] = static_cast<uint8_t>(0xF0 - i);
  LabHash block = lab_key_block(uid_hash, challenge);
  EXPECT_EQ(Bytes(block.begin(), block.end()),
            labtest::sha1(labtest::concat(labtest::uid_hash(uid_bytes), challenge)));

  LabSalt salt;
  for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(i);
  LabHash ready = lab_account_hash(salt, "Secret-9");
  Bytes salted(salt.begin(), salt.end());
  Bytes expected = labtest::sha1(labtest::concat(
      salted, {'S', 0, 'e', 0, 'c', 0, 'r', 0, 'e', 0, 't', 0, '-', 0, '9', 0}));
  EXPECT_EQ(Bytes(ready.begin(), ready.end()), expected);
  EXPECT_TRUE(lab_hash_equal(ready, expected));
  expected[19] ^= 1;
  EXPECT_FALSE(lab_hash_equal(ready, expected));
  EXPECT_FALSE(lab_hash_equal(ready, std::span(expected).first(19)));
}

}  // namespace
