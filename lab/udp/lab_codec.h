// The lab's own codec for the service datagrams: header, item list, the key
// block derived at login and the service key encipherment.
//
// It is written apart from the daemon's codec on purpose, so that a mistake
// on one side cannot hide behind the same mistake on the other; only the
// XXTEA and SHA-1 primitives are shared. Every reader is a plain function
// over a byte span and is bounded by the span's length: a short or
// malformed datagram reads as "nothing there", never past its end. Writers
// append to a std::vector and refuse values longer than 255 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

using LabBytes = std::vector<uint8_t>;
using LabUid = std::array<uint8_t, 8>;
using LabHash = std::array<uint8_t, 20>;   // a secret, a ready hash or a key block
using LabSalt = std::array<uint8_t, 16>;

inline constexpr size_t kLabHeaderSize = 12;       // bytes: SPI, sequence, type, channel
inline constexpr size_t kLabDatagramMax = 1600;    // bytes read per datagram
inline constexpr size_t kLabChallengeSize = 20;    // bytes sent in ITEM_CHALLENGE
inline constexpr size_t kLabItemValueMax = 255;    // bytes in one item value

// Message types (bytes 8-9, big-endian).
inline constexpr uint16_t MSG_AUTH_REQUEST = 1;
inline constexpr uint16_t MSG_AUTH_CHALLENGE = 2;
inline constexpr uint16_t MSG_IDENTIFY = 3;
inline constexpr uint16_t MSG_STATUS = 4;
inline constexpr uint16_t MSG_KEEPALIVE = 5;
inline constexpr uint16_t MSG_COMMAND = 9;
inline constexpr uint16_t MSG_GOODBYE = 11;
inline constexpr uint16_t MSG_SHUTDOWN = 12;
inline constexpr uint16_t MSG_PORT_PROBE = 81;
inline constexpr uint16_t MSG_PORT_PROBE_REPLY = 82;

inline constexpr uint16_t CHANNEL_SERVICE = 0;

// Item tags.
inline constexpr uint8_t ITEM_END = 0;
inline constexpr uint8_t ITEM_UID = 1;
inline constexpr uint8_t ITEM_CHALLENGE = 2;
inline constexpr uint8_t ITEM_KEY_PROOF = 3;
inline constexpr uint8_t ITEM_REDIRECT = 4;
inline constexpr uint8_t ITEM_ADDRESS = 7;
inline constexpr uint8_t ITEM_LOCAL_ADDRESS = 8;
inline constexpr uint8_t ITEM_STATUS = 9;
inline constexpr uint8_t ITEM_TRANSACTION = 18;
inline constexpr uint8_t ITEM_ACCOUNT = 32;
inline constexpr uint8_t ITEM_SALT = 33;
inline constexpr uint8_t ITEM_NEW_SECRET = 64;
inline constexpr uint8_t ITEM_COMMAND_TEXT = 65;
inline constexpr uint8_t ITEM_MAX_SESSIONS = 114;

// An IPv4 address and port in host order; ip's most significant byte is the
// first byte of the dotted form.
struct LabAddress {
  uint32_t ip = 0;
  uint16_t port = 0;
  bool operator==(const LabAddress&) const = default;
};

struct LabHeader {
  std::array<uint8_t, 4> spi{};
  uint32_t sequence = 0;  // little-endian on the wire
  uint16_t type = 0;
  uint16_t channel = 0;
};

// Reads the 12-byte header; false when the datagram is shorter.
bool lab_header_read(std::span<const uint8_t> datagram, LabHeader& header);
bool lab_spi_is_zero(std::span<const uint8_t> datagram);  // false when shorter than 4

// A new plain message: bytes 0-7 zero, type and channel big-endian.
LabBytes lab_message_start(uint16_t type, uint16_t channel = CHANNEL_SERVICE);
// Appends tag, length and value; false (nothing appended) above 255 bytes.
bool lab_item_append(LabBytes& message, uint8_t tag, std::span<const uint8_t> value);
void lab_items_end(LabBytes& message);  // tag 0 and length 0

// Finds the first item with the tag in body (the bytes after the header).
// The walk stops at tag 0, at the end of the body and at an item whose
// length runs past the end. Returns the value length with value set to the
// value's bytes, or -1 when there is no such item.
int lab_item_find(std::span<const uint8_t> body, uint8_t tag, std::span<const uint8_t>& value);
// The body of a datagram (bytes 12 onward; empty when shorter).
std::span<const uint8_t> lab_body(std::span<const uint8_t> datagram);

// Address values: 4 address bytes, then the port big-endian.
std::array<uint8_t, 6> lab_address_value(const LabAddress& address);
bool lab_address_read(std::span<const uint8_t> value, LabAddress& address);  // exactly 6 bytes
std::string lab_address_text(const LabAddress& address);  // "a.b.c.d:port"
// Parses "a.b.c.d:port" (port 1-65535); false on anything else.
bool lab_address_parse(const char* text, LabAddress& address);

// ITEM_STATUS value from the service: code big-endian, then the detail least
// significant byte first, the way the device reads it.
std::array<uint8_t, 4> lab_status_value(uint16_t code, uint16_t detail);
// ITEM_STATUS from a device: code and detail both big-endian. Exactly 4 bytes.
bool lab_status_read(std::span<const uint8_t> value, uint16_t& code, uint16_t& detail);

// Key block = SHA-1(hash || challenge). Bytes 0-15 are the XXTEA key and
// bytes 16-19 the SPI.
LabHash lab_key_block(const LabHash& hash, std::span<const uint8_t> challenge);
// The hash of a device without a secret: the UID twice and four zero bytes.
LabHash lab_uid_hash(const LabUid& uid);
// The ready hash of an account: SHA-1(salt || password as UTF-16LE), each
// character of the text followed by a zero byte.
LabHash lab_account_hash(const LabSalt& salt, const std::string& password);
// True when the datagram's bytes 0-3 equal the block's SPI.
bool lab_spi_matches(std::span<const uint8_t> datagram, const LabHash& block);

// Writes the block's SPI and the sequence (little-endian) into bytes 0-7 and
// enciphers bytes 4 onward with the block's key. The message grows to
// 4 + the XXTEA length of its length - 4 bytes (padding bytes are zero).
// false (message unchanged) when the message is shorter than the header.
bool lab_encipher(LabBytes& message, const LabHash& block, uint32_t sequence);
// Deciphers a copy of the datagram into plain; false when its length does
// not fit XXTEA (below 12 or length - 4 not a multiple of 4). The plaintext
// keeps the padding; readers stop at the end item.
bool lab_decipher(std::span<const uint8_t> datagram, const LabHash& block, LabBytes& plain);

// Constant-time comparison of two 20-byte values.
bool lab_hash_equal(const LabHash& a, std::span<const uint8_t> b);
// Texts compared in time that depends on their lengths only, never on
// where they first differ (tokens, signatures).
bool lab_same_text(std::string_view a, std::string_view b);

// UID text: eight lower-case hex pairs joined by colons.
std::string lab_uid_text(const LabUid& uid);
// Parses exactly eight two-digit hex pairs joined by colons (either case).
// The text is all of text: a NUL in it is a fault, not its end (values
// from the network, the registry text or the database may hold one). The
// const char* form reads up to the NUL; nullptr is no UID.
bool lab_uid_parse(std::string_view text, LabUid& uid);
bool lab_uid_parse(const char* text, LabUid& uid);
// Upper-case hex text of bytes, and its strict reader (exactly 2n digits,
// either case; the two forms as for lab_uid_parse).
std::string lab_hex(std::span<const uint8_t> bytes);
bool lab_hex_parse(std::string_view text, std::span<uint8_t> out);
bool lab_hex_parse(const char* text, std::span<uint8_t> out);

// Appends text to json as a JSON string: quotes, with quote and backslash
// escaped and every byte outside printable ASCII as \u00XX.
void lab_json_string(std::string& json, std::string_view text);

// Fills out with bytes from the kernel's random generator. Challenges, salts
// and secrets come from here, never from the daemon's seeded generator.
void lab_random_bytes(std::span<uint8_t> out);
