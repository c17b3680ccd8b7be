// The shared socket: open, adopt, send, receive in batches, the counters.
#include "endpoint/endpoint.h"

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/clock.h"
#include "base/fd_io.h"
#include "net/loop.h"
#include "pool/pool.h"
#include "wire/protocol.h"

namespace {

constexpr int kSocketBufferBytes = 65536;
constexpr int kTimeToLive = 127;

struct Endpoint {
  int sock = 0;
  uint32_t sequence = 0;
  uint32_t rx_bytes = 0;
  EndpointReceiver receiver = nullptr;
  void* context = nullptr;
};
Endpoint g_endpoint;

// Counts and hands on one received datagram; an empty one is dropped.
bool take(uint8_t* buf, ssize_t length, const sockaddr_in& from) {
  if (length <= 0) return false;
  g_endpoint.rx_bytes += static_cast<uint32_t>(length);
  if (g_endpoint.receiver == nullptr) return false;
  return g_endpoint.receiver(buf, static_cast<int>(length), from, g_endpoint.context);
}

void on_readable(int, int, void*) { endpoint_drain(); }

}  // namespace

int endpoint_udp_open(uint16_t* port) {
  if (port == nullptr) return -1;
  int sock = socket(AF_INET, SOCK_DGRAM, 0);
  // Descriptor 0 means "no socket" throughout the daemon. It is left open on
  // purpose: holding it keeps the next socket off descriptor 0.
  if (sock <= 0) return -1;
  int buffer = kSocketBufferBytes;
  setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
  setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof(buffer));
  int ttl = kTimeToLive;
  setsockopt(sock, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl));
  set_nonblocking(sock);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = *port;
  if (bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(sock);
    return -1;
  }
  socklen_t length = sizeof(addr);
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
    *port = ntohs(addr.sin_port);
  }
  return sock;
}

void endpoint_adopt(int sock) {
  if (sock == g_endpoint.sock) return;
  endpoint_close();
  if (sock <= 0) return;
  g_endpoint.sock = sock;
  net_watch(sock, NET_READ, on_readable, nullptr);
}

void endpoint_close() {
  if (g_endpoint.sock == 0) return;
  net_unwatch(g_endpoint.sock);
  close(g_endpoint.sock);
  g_endpoint.sock = 0;
}

int endpoint_socket() { return g_endpoint.sock; }

void endpoint_set_receiver(EndpointReceiver receiver, void* context) {
  g_endpoint.receiver = receiver;
  g_endpoint.context = context;
}

uint32_t endpoint_next_sequence() {
  g_endpoint.sequence += static_cast<uint32_t>(1 + random_upto(32768));
  return g_endpoint.sequence;
}

int endpoint_send_to(const uint8_t* data, int length, uint32_t ip, uint16_t port) {
  if (g_endpoint.sock == 0 || data == nullptr || length < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = ip;
  to.sin_port = htons(port);
  return static_cast<int>(sendto(g_endpoint.sock, data, static_cast<size_t>(length), 0,
                                 reinterpret_cast<const sockaddr*>(&to), sizeof(to)));
}

uint32_t endpoint_rx_bytes() { return g_endpoint.rx_bytes; }

int endpoint_receive_batch(int max) {
  if (g_endpoint.sock == 0 || max <= 0) return 0;
  const int n = max < kEndpointReceiveBatch ? max : kEndpointReceiveBatch;
  // One pool block holds the batch's 1600-byte buffers; without it the
  // datagrams are taken one at a time.
  auto* block = static_cast<uint8_t*>(pool_alloc(kEndpointPoolTag, __LINE__, n * kDatagramSize));
  if (block == nullptr) return endpoint_receive() > 0 ? 1 : 0;
  mmsghdr messages[kEndpointReceiveBatch];
  iovec vectors[kEndpointReceiveBatch];
  sockaddr_in senders[kEndpointReceiveBatch];
  std::memset(messages, 0, sizeof messages);
  std::memset(senders, 0, sizeof senders);
  for (int i = 0; i < n; ++i) {
    vectors[i].iov_base = block + i * kDatagramSize;
    vectors[i].iov_len = kDatagramSize;
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_name = &senders[i];
    messages[i].msg_hdr.msg_namelen = sizeof senders[i];
  }
  const int got = recvmmsg(g_endpoint.sock, messages, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  for (int i = 0; i < got; ++i) {
    take(block + i * kDatagramSize, static_cast<ssize_t>(messages[i].msg_len), senders[i]);
  }
  pool_free(block);
  return got > 0 ? got : 0;
}

int endpoint_receive() {
  if (g_endpoint.sock == 0) return 0;
  auto* buf = static_cast<uint8_t*>(pool_alloc(kEndpointPoolTag, __LINE__, kDatagramSize));
  if (buf == nullptr) return -1;
  sockaddr_in from{};
  socklen_t from_length = sizeof(from);
  ssize_t got = recvfrom(g_endpoint.sock, buf, kDatagramSize, 0, reinterpret_cast<sockaddr*>(&from),
                         &from_length);
  const int result = take(buf, got, from) ? 1 : 0;
  pool_free(buf);
  return result;
}

int endpoint_drain() {
  // Batches until the socket has no more or 41 were taken; a batch that
  // comes back short has emptied it.
  int taken = 0;
  while (taken < kEndpointMaxDatagramsPerPass) {
    const int left = kEndpointMaxDatagramsPerPass - taken;
    const int wanted = left < kEndpointReceiveBatch ? left : kEndpointReceiveBatch;
    const int got = endpoint_receive_batch(wanted);
    taken += got;
    if (got < wanted) break;
  }
  return taken;
}

void endpoint_reset_for_tests() {
  endpoint_close();
  g_endpoint = Endpoint{};
}
