// Fuzz target for the readers of what other nodes put in the PostgreSQL
// store's notices, which any role that may connect can send too: the
// hand-off record of a "send" notice (lab_pg_send_parse) and the peer key
// of a "peer" notice (lab_pg_peer_key_parse).
//
// For each input:
//   1. the bytes as a hand-off record: one that parses holds a datagram of
//      at most kLabPgSendBytesMax bytes, and writing it again
//      (lab_pg_send_record) gives exactly the input back;
//   2. a datagram made from the input (socket, addresses and port from its
//      first bytes, the rest as its bytes, cut to the limit) written as a
//      record must parse to the same datagram;
//   3. the bytes as a peer key: one that parses names a UID and, for an
//      account, a valid name, and the key written again (lab_pg_peer_key)
//      is the input with the UID in its written (lower) case, and reads back
//      to the same key. A text holding a NUL never parses.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "store/lab_registry.h"
#include "store/lab_store_pg.h"

namespace {

constexpr size_t kRecordHead = 14;  // version, socket, to (4 + 2), from (4), length (2)
constexpr size_t kUidChars = 23;    // "00:11:22:33:44:55:66:77"

[[noreturn]] void fail(const char* what, std::string_view detail = {}) {
  fprintf(stderr, "fuzz_lab_notices: %s: %.*s\n", what, static_cast<int>(detail.size()),
          detail.data());
  abort();
}

bool same(const LabOutgoing& a, const LabOutgoing& b) {
  return a.socket == b.socket && a.to.ip == b.to.ip && a.to.port == b.to.port &&
         a.from_ip == b.from_ip && a.bytes == b.bytes;
}

void check_record(std::span<const uint8_t> input) {
  LabOutgoing message;
  if (!lab_pg_send_parse(input, message)) return;
  if (message.bytes.size() > kLabPgSendBytesMax) fail("a hand-off holds more than a datagram may");
  if (message.bytes.size() + kRecordHead != input.size()) fail("a hand-off's length is not the rest");
  const LabBytes again = lab_pg_send_record(message);
  if (!std::equal(again.begin(), again.end(), input.begin(), input.end())) {
    fail("a parsed hand-off is written back otherwise");
  }
}

uint32_t be(std::span<const uint8_t> bytes, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | (at + i < bytes.size() ? bytes[at + i] : 0);
  return v;
}

void check_written(std::span<const uint8_t> input) {
  LabOutgoing message;
  message.socket = !input.empty() && (input[0] & 1) ? LabSocket::second : LabSocket::first;
  message.to.ip = be(input, 1, 4);
  message.to.port = static_cast<uint16_t>(be(input, 5, 2));
  message.from_ip = be(input, 7, 4);
  if (input.size() > 11) {
    const std::span<const uint8_t> rest = input.subspan(11);
    message.bytes.assign(rest.begin(), rest.begin() + static_cast<long>(std::min(rest.size(), kLabPgSendBytesMax)));
  }
  const LabBytes record = lab_pg_send_record(message);
  LabOutgoing read;
  if (!lab_pg_send_parse(record, read)) fail("a written hand-off does not parse");
  if (!same(read, message)) fail("a written hand-off reads back otherwise");
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void check_peer_key(std::string_view text) {
  LabSession peer;
  if (!lab_pg_peer_key_parse(text, peer)) return;
  if (text.find('\0') != std::string_view::npos) fail("a key with a NUL parses");
  // The UID follows the kind's word; an account's name follows the UID.
  const size_t uid_at = peer.account ? 8 : 7;
  if (text.size() < uid_at + kUidChars) fail("a key shorter than a UID parses", text);
  if (peer.account && !lab_account_name_valid(peer.account_name)) fail("an invalid name parses", text);
  if (!peer.account && !peer.account_name.empty()) fail("a device key carries a name", text);
  const std::string written = lab_pg_peer_key(peer);
  const std::string expected = std::string(text.substr(0, uid_at)) +
                               lower(text.substr(uid_at, kUidChars)) +
                               std::string(text.substr(uid_at + kUidChars));
  if (written != expected) fail("a parsed key is written back otherwise", text);
  LabSession again;
  if (!lab_pg_peer_key_parse(written, again) || again.account != peer.account ||
      again.uid != peer.uid || again.account_name != peer.account_name) {
    fail("a written key reads back otherwise", written);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  check_record(input);
  check_written(input);
  check_peer_key(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
