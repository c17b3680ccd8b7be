// Side channel: one local program on 127.0.0.1 and the side-channel messages
// (channel 0xFFFD) that other devices relay to us through the service.
//
// The local program speaks short texts without a terminator: "PING" is
// answered with "PONG <registered port>", "REGISTER" makes the sender the
// registered program and is answered with "REGISTERED <port>". Relayed type-96
// messages go to the registered program as "R <UID> <transaction> " followed
// by at most 128 data bytes; type-5 pings are answered with a 30-byte status
// through the relay. The router hands us channel-0xFFFD datagrams only when
// they came from the service itself, which vouches for the sender's UID. The
// registered port changes with every REGISTER and is never cleared; data that
// arrives while nobody has registered is lost.
#include "service/side_channel.h"
#include "endpoint/endpoint.h"
#include "net/loop.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/hex.h"
#include "base/uid.h"
#include "pool/pool.h"
#include "service/link_state.h"
#include "service/service.h"
#include "web/socket.h"
#include "wire/span.h"
#include "wire/items.h"

namespace {

void on_readable(int, int, void*) { side_channel_read(); }

constexpr uint16_t MSG_SIDE_DATA = 96;
constexpr int kRLineTextMax = 64;  // "R " + 23 UID characters + " " + "-2147483648" + " "

struct SideChannel {
  int sock = 0;
  uint16_t registered_port = 0;  // host order
};
SideChannel g_side;

bool starts_with(const uint8_t* data, int length, const char* word) {
  size_t n = std::strlen(word);
  return length >= static_cast<int>(n) && std::memcmp(data, word, n) == 0;
}

// Sends "<word> <port>" without a terminator.
void answer_text(uint16_t port_network, const char* word, uint16_t value) {
  char text[32];
  int n = snprintf(text, sizeof(text), "%s %d", word, static_cast<int>(value));
  if (n <= 0 || n >= static_cast<int>(sizeof(text))) return;
  side_channel_send(port_network, reinterpret_cast<const uint8_t*>(text), n);
}

void answer_remote_ping(const ServiceConfig* config, const uint8_t* sender_uid) {
  if (config == nullptr || config->uid == nullptr) return;
  uint8_t answer[kSideStatusAnswerSize] = {};
  WireWriter w(answer, sizeof(answer), kHeaderSize);
  w.be16_at(kTypeOffset, MSG_STATUS);
  w.be16_at(kChannelOffset, CHANNEL_SIDE);
  w.item(ITEM_UID, config->uid, kUidSize);
  uint8_t status[4];
  WireWriter v(status, sizeof(status));
  v.be16(5);
  v.be16(0);
  w.item(ITEM_STATUS, status, 4);
  w.end_items();
  static_assert(kHeaderSize + 2 + kUidSize + 2 + 4 + 2 == kSideStatusAnswerSize);
  svc_send_relay(sender_uid, answer, (w.ok() ? w.length() : 0));
}

void forward_side_data(const uint8_t* sender_uid, uint32_t transaction, const uint8_t* body,
                       int body_length) {
  if (g_side.registered_port == 0) return;
  uint8_t line[kRLineTextMax + kSideDataMax];
  char uid_text[3 * kUidSize];
  bytes_to_hex_colon(sender_uid, uid_text, kUidSize);
  int text = snprintf(reinterpret_cast<char*>(line), kRLineTextMax, "R %s %d ", uid_text,
                      static_cast<int32_t>(transaction));
  if (text <= 0 || text >= kRLineTextMax) return;
  // The item may hold up to 255 bytes: read it whole, then keep the first
  // 128. A message without data still reaches the program as a bare line.
  uint8_t data[kSvcMaxItemValue];
  int data_length = wire_item_find(body, body_length, ITEM_SIDE_DATA, data, sizeof(data));
  if (data_length < 0) data_length = 0;
  if (data_length > kSideDataMax) data_length = kSideDataMax;
  if (data_length > 0) std::memcpy(line + text, data, static_cast<size_t>(data_length));
  side_channel_send(0, line, text + data_length);
}

}  // namespace

int side_channel_start(uint16_t port) {
  if (g_side.sock != 0) return 1;  // already on for this run
  if (port == 0) return -1;
  uint16_t probe_port = htons(port);
  int probe = endpoint_udp_open(&probe_port);
  if (probe <= 0) return -1;
  close(probe);

  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  // Descriptor 0 means "no socket"; it stays open so that it is not handed out again.
  if (sock <= 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(sock);
    return -1;
  }
  set_nonblocking(sock);
  g_side.sock = sock;
  net_watch(sock, NET_READ, on_readable, nullptr);
  g_side.registered_port = 0;
  return 1;
}

int side_channel_socket() { return g_side.sock; }

uint16_t side_channel_registered_port() { return g_side.registered_port; }

int side_channel_read() {
  if (g_side.sock == 0) return 0;
  auto* buf = static_cast<uint8_t*>(pool_alloc(kSvcPoolTag, __LINE__, kDatagramSize));
  if (buf == nullptr) return 0;
  sockaddr_in from{};
  socklen_t from_length = sizeof(from);
  ssize_t got = recvfrom(g_side.sock, buf, kDatagramSize, 0, reinterpret_cast<sockaddr*>(&from),
                         &from_length);
  if (got > 0) side_channel_take(buf, static_cast<int>(got), from);
  pool_free(buf);
  return 0;
}

void side_channel_take(const uint8_t* data, int length, const sockaddr_in& from) {
  if (g_side.sock == 0 || data == nullptr || length < 4) return;
  if (starts_with(data, length, "PING")) {
    answer_text(from.sin_port, "PONG", g_side.registered_port);
  } else if (starts_with(data, length, "REGISTER")) {
    g_side.registered_port = ntohs(from.sin_port);
    answer_text(0, "REGISTERED", g_side.registered_port);
  }
}

int side_channel_send(uint16_t port, const uint8_t* data, int length) {
  if (port == 0) {
    if (g_side.registered_port == 0) return -2;
    port = htons(g_side.registered_port);
  }
  if (g_side.sock == 0 || length < 0 || (data == nullptr && length > 0)) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = port;
  return static_cast<int>(sendto(g_side.sock, data, static_cast<size_t>(length), 0,
                                 reinterpret_cast<const sockaddr*>(&to), sizeof(to)));
}

int side_channel_relay(ServiceConfig* config, uint8_t* datagram, int length) {
  WireReader r = WireReader::over(datagram, length);
  const uint16_t type = r.be16_at(kTypeOffset);
  // A header alone carries nothing to relay.
  if (!r.seek(kHeaderSize) || r.remaining() == 0) return -1;
  const uint8_t* body = r.here();
  int body_length = static_cast<int>(r.remaining());
  uint8_t sender_uid[kUidSize];
  if (wire_item_find(body, body_length, ITEM_UID, sender_uid, kUidSize) != kUidSize) return -1;
  uint8_t value[4];
  uint32_t transaction = 0;
  if (wire_item_find(body, body_length, ITEM_TRANSACTION, value, sizeof(value)) == 4) {
    WireReader v(value, sizeof(value));
    transaction = v.be32();
  }
  switch (type) {
    case MSG_KEEPALIVE: answer_remote_ping(config, sender_uid); break;
    case MSG_SIDE_DATA: forward_side_data(sender_uid, transaction, body, body_length); break;
    default: break;
  }
  return -1;
}

void side_channel_reset_for_tests() {
  if (g_side.sock != 0) {
    fdset_remove(g_side.sock);
    close(g_side.sock);
  }
  g_side = SideChannel{};
}
