// Built-in DNS client: query building, reply checking and the lookup itself.
//
// Wire reads all go through bounds checks against the received length; the
// receive buffer is never read past what arrived. Replies are accepted only
// from the server just asked (address and port), and only when byte 1
// carries our counter, the QR bit is set and byte 3 is exactly 0x80. The
// answer scan is deliberately simple: it expects the first answer to be the
// A record (a reply that starts with another record type ends the scan at
// that record's class field, which reads as a zero-terminated name).
#include "diag/dns_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "web/hosts.h"
#include "web/socket.h"

namespace {

uint8_t g_counter = 0;
uint16_t g_server_port = kDnsPort;

constexpr size_t kHeaderBytes = 12;
constexpr size_t kMaxLabel = 63;

// Bytes compare as unsigned, so that names with bytes above 0x7F split the
// same way on every target whatever the signedness of char.
bool ends_label(char c) {
  auto u = static_cast<unsigned char>(c);
  return u == '.' || u == ':' || (u < '.' && u != '-');
}
bool ends_name(char c) {
  auto u = static_cast<unsigned char>(c);
  return u == ':' || u <= '-';
}

}  // namespace

int dns_build_query(uint8_t* out, size_t capacity, uint8_t id, const char* name) {
  if (out == nullptr || name == nullptr || capacity < kHeaderBytes) return -1;
  const uint8_t header[kHeaderBytes] = {0x00, id, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  std::memcpy(out, header, kHeaderBytes);
  size_t pos = kHeaderBytes;
  const char* p = name;
  while (!ends_name(*p)) {
    size_t start = 0;
    while (!ends_label(p[start])) ++start;
    if (start > kMaxLabel || pos + 1 + start > capacity) return -1;
    out[pos++] = static_cast<uint8_t>(start);
    std::memcpy(out + pos, p, start);
    pos += start;
    p += start;
    if (*p != '.') break;
    ++p;
  }
  if (pos + 5 > capacity) return -1;
  out[pos++] = 0;
  out[pos++] = 0;
  out[pos++] = kDnsTypeA;
  out[pos++] = 0;
  out[pos++] = kDnsClassIn;
  return static_cast<int>(pos);
}

size_t dns_skip_name(const uint8_t* reply, size_t pos, size_t length) {
  if (reply == nullptr) return 0;
  while (pos < length && reply[pos] != 0) {
    if (reply[pos] == 0xC0) return pos + 2 <= length ? pos + 2 : 0;
    pos += 1 + static_cast<size_t>(reply[pos]);
    if (pos > length) return 0;
  }
  return 0;
}

int dns_parse_reply(const uint8_t* reply, size_t length, uint8_t id, size_t query_length,
                    uint32_t* address) {
  if (reply == nullptr || length < 4) return kDnsReplyInvalid;
  if (reply[1] != id || (reply[2] & 0x80) == 0 || reply[3] != 0x80) return kDnsReplyInvalid;
  size_t pos = query_length;
  for (;;) {
    pos = dns_skip_name(reply, pos, length);
    if (pos == 0 || pos + 2 > length) return kDnsReplyNoAddress;
    uint16_t type = static_cast<uint16_t>(reply[pos] << 8 | reply[pos + 1]);
    if (type == kDnsTypeA) {
      if (pos + 14 > length) return kDnsReplyNoAddress;
      if (address != nullptr) std::memcpy(address, reply + pos + 10, 4);
      return kDnsReplyOk;
    }
    pos += 2;
  }
}

uint8_t dns_query_counter() { return g_counter; }

void dns_set_server_port(uint16_t port) { g_server_port = port == 0 ? kDnsPort : port; }

int dns_query_a(uint32_t* address, const char* name) {
  if (address == nullptr) return -1;
  *address = 0;
  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  if (sock < 0) return -1;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(sock, reinterpret_cast<sockaddr*>(&any), sizeof(any)) != 0) {
    close(sock);
    return -1;
  }
  set_recv_timeout(sock, kDnsTimeoutSeconds);

  std::array<uint8_t, kDnsQueryMax> query{};
  std::array<uint8_t, kDnsReplyMax> reply{};
  int query_length = dns_build_query(query.data(), query.size(), g_counter, name);
  for (int attempt = 0; attempt < kDnsAttempts && query_length > 0; ++attempt) {
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(g_server_port);
    if (inet_pton(AF_INET, web_dns_server(attempt == 1 ? 1 : 0), &server.sin_addr) != 1) continue;
    if (sendto(sock, query.data(), static_cast<size_t>(query_length), 0,
               reinterpret_cast<const sockaddr*>(&server), sizeof(server)) < 0) {
      continue;
    }
    sockaddr_in from{};
    socklen_t from_length = sizeof(from);
    ssize_t got = recvfrom(sock, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                           &from_length);
    if (got <= 0) continue;
    if (from.sin_addr.s_addr != server.sin_addr.s_addr || from.sin_port != server.sin_port) continue;
    uint32_t found = 0;
    if (dns_parse_reply(reply.data(), static_cast<size_t>(got), g_counter,
                        static_cast<size_t>(query_length), &found) == kDnsReplyOk) {
      *address = found;
      ++g_counter;
      close(sock);
      return 0;
    }
  }
  ++g_counter;
  close(sock);
  return -1;
}
