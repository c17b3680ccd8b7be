// The relay's socket, its batched receive step and its thread. See
// relay_server.h.
//
// One step: recvmmsg takes up to kLabRelayStepDatagramsMax datagrams into
// the batch's buffers without waiting (poll waits only when none was
// there), the core releases what its queues may send and handles each
// datagram read under the mutex, and sendmmsg sends every record the step
// produced, kOut at a time: a forward of a datagram read points at the
// buffer it was read into, a released one and an answer at the core's
// bytes. Each buffer holds one byte
// more than the largest datagram, so that a longer one reaches the core
// too long (and is refused there) instead of cut to a size that fits.
#include "relay/relay_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/clock.h"
#include "crypto/wipe.h"
#include "udp/lab_thread.h"
#include "udp/lab_udp.h"

namespace {

constexpr int kIn = kLabRelayStepDatagramsMax;
constexpr int kOut = 2 * kLabRelayStepDatagramsMax;  // records sent per sendmmsg: a batch's at most
constexpr size_t kBufferBytes = kLabRelaySessionMax + 1;
constexpr size_t kControlBytes = CMSG_SPACE(sizeof(in_pktinfo));

}  // namespace

struct LabRelayBatch {
  uint8_t buffers[kIn][kBufferBytes];
  alignas(cmsghdr) uint8_t in_controls[kIn][kControlBytes];
  sockaddr_in from[kIn];
  iovec in_parts[kIn];
  mmsghdr in[kIn];
  alignas(cmsghdr) uint8_t out_controls[kOut][kControlBytes];
  sockaddr_in to[kOut];
  iovec out_parts[kOut];
  mmsghdr out[kOut];
  std::vector<LabRelayOut> records;
  std::vector<int> origin;  // the datagram each record came from; -1: released
};

void LabRelayBatchDelete::operator()(LabRelayBatch* batch) const { delete batch; }

namespace {

// Takes what is waiting, up to a batch, without blocking; the count read.
int receive_batch(int fd, LabRelayBatch& b) {
  for (int i = 0; i < kIn; ++i) {
    b.in_parts[i] = iovec{b.buffers[i], kBufferBytes};
    msghdr& m = b.in[i].msg_hdr;
    m = msghdr{};
    m.msg_name = &b.from[i];
    m.msg_namelen = sizeof b.from[i];
    m.msg_iov = &b.in_parts[i];
    m.msg_iovlen = 1;
    m.msg_control = b.in_controls[i];
    m.msg_controllen = kControlBytes;
    b.in[i].msg_len = 0;
  }
  int n;
  do {
    n = recvmmsg(fd, b.in, kIn, MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? 0 : n;  // EAGAIN: nothing; anything else: try again next step
}

void handle_batch(LabRelayServer& server, LabRelayBatch& b, int count, uint64_t now_us) {
  for (int i = 0; i < count; ++i) {
    const msghdr& m = b.in[i].msg_hdr;
    if (b.from[i].sin_family != AF_INET || m.msg_namelen < sizeof(sockaddr_in)) continue;
    const LabAddress sender{ntohl(b.from[i].sin_addr.s_addr), ntohs(b.from[i].sin_port)};
    const uint32_t to_ip = lab_udp_local_ip(m, server.bound.ip);
    const size_t length = std::min<size_t>(b.in[i].msg_len, kBufferBytes);
    lab_relay_receive(server.relay, sender, to_ip, std::span<const uint8_t>(b.buffers[i], length),
                      now_us, b.records);
    b.origin.resize(b.records.size(), i);
  }
}

// A failed send of one record: for one sent from a chosen address (which
// may no longer be ours), once more from the kernel's choice.
bool send_plain(int fd, const mmsghdr& record) {
  if (record.msg_hdr.msg_controllen == 0) return false;
  return sendto(fd, record.msg_hdr.msg_iov[0].iov_base, record.msg_hdr.msg_iov[0].iov_len, 0,
                static_cast<const sockaddr*>(record.msg_hdr.msg_name), sizeof(sockaddr_in)) >= 0;
}

// Fills the message headers of records [first, first + count) into slots
// 0 to count - 1.
void fill_out(LabRelayServer& server, LabRelayBatch& b, size_t first, int count) {
  for (int k = 0; k < count; ++k) {
    const LabRelayOut& record = b.records[first + k];
    sockaddr_in& to = b.to[k];
    to = sockaddr_in{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(record.to.ip);
    to.sin_port = htons(record.to.port);
    const int i = b.origin[first + k];
    if (record.forward && record.bytes.empty() && i >= 0) {
      b.out_parts[k] = iovec{b.buffers[i], std::min<size_t>(b.in[i].msg_len, kBufferBytes)};
    } else {
      b.out_parts[k] = iovec{const_cast<uint8_t*>(record.bytes.data()), record.bytes.size()};
    }
    msghdr& m = b.out[k].msg_hdr;
    m = msghdr{};
    m.msg_name = &to;
    m.msg_namelen = sizeof to;
    m.msg_iov = &b.out_parts[k];
    m.msg_iovlen = 1;
    b.out[k].msg_len = 0;
    // A relay bound to any address answers from the address each side
    // reached, which is where that side expects it.
    if (server.bound.ip == 0 && record.from_ip != 0) {
      memset(b.out_controls[k], 0, kControlBytes);
      m.msg_control = b.out_controls[k];
      m.msg_controllen = kControlBytes;
      cmsghdr* c = CMSG_FIRSTHDR(&m);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      info.ipi_spec_dst.s_addr = htonl(record.from_ip);
      memcpy(CMSG_DATA(c), &info, sizeof info);
    }
  }
}

void send_batch(LabRelayServer& server, LabRelayBatch& b) {
  const size_t total = b.records.size();
  for (size_t first = 0; first < total; first += kOut) {
    const int count = static_cast<int>(std::min<size_t>(total - first, kOut));
    fill_out(server, b, first, count);
    int sent = 0;
    while (sent < count) {
      const int n = sendmmsg(server.fd, b.out + sent, static_cast<unsigned>(count - sent), 0);
      if (n > 0) {
        sent += n;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
        // The socket's buffer is full: the rest is lost, as on a busy link.
        server.relay.counters.send_failed += total - first - static_cast<size_t>(sent);
        return;
      }
      // This one record failed (its address, its source): the others go on.
      if (!send_plain(server.fd, b.out[sent])) server.relay.counters.send_failed += 1;
      sent += 1;
    }
  }
}

}  // namespace

uint64_t lab_relay_now_us() {
  uint32_t seconds = now_seconds();
  uint32_t micros = now_micros();
  for (int i = 0; i < 3; ++i) {
    const uint32_t again = now_seconds();
    if (again == seconds) break;
    seconds = again;
    micros = now_micros();
  }
  return static_cast<uint64_t>(seconds) * 1000000u + micros;
}

bool lab_relay_server_open(LabRelayServer& server, uint32_t ip, uint16_t port,
                           const LabRelayConfig& config, std::string& error) {
  std::unique_ptr<LabRelayBatch, LabRelayBatchDelete> batch(new LabRelayBatch());
  batch->records.reserve(kOut + kLabRelayReleaseDatagramsMax);
  batch->origin.reserve(kOut + kLabRelayReleaseDatagramsMax);
  LabAddress bound;
  const int fd = lab_udp_open(ip, port, kLabRelaySocketBufferBytes, bound, error);
  if (fd < 0) return false;
  std::lock_guard<std::mutex> lock(server.mutex);
  lab_relay_init(server.relay, config, lab_relay_now_us());
  server.fd = fd;
  server.bound = bound;
  server.batch = std::move(batch);
  server.stop = false;
  server.queued = false;
  server.release_again = false;
  return true;
}

void lab_relay_server_step(LabRelayServer& server, int timeout_ms) {
  if (server.fd < 0 || !server.batch) return;
  LabRelayBatch& b = *server.batch;
  int count = receive_batch(server.fd, b);
  if (count == 0 && !server.release_again) {
    int wait = timeout_ms;
    if (server.queued && (wait < 0 || wait > kLabRelayShapeWaitMs)) wait = kLabRelayShapeWaitMs;
    pollfd waiting{server.fd, POLLIN, 0};
    if (poll(&waiting, 1, wait) > 0) count = receive_batch(server.fd, b);
  }
  std::lock_guard<std::mutex> lock(server.mutex);
  const uint64_t now = lab_relay_now_us();
  // What waited goes first, with the tokens that came back since.
  b.records.clear();
  b.origin.clear();
  const size_t released = lab_relay_release(server.relay, now, b.records);
  b.origin.resize(b.records.size(), -1);
  if (count > 0) handle_batch(server, b, count, now);
  send_batch(server, b);
  lab_relay_sweep(server.relay, now);
  server.queued = lab_relay_queued_datagrams(server.relay) > 0;
  server.release_again = released == kLabRelayReleaseDatagramsMax;
}

void lab_relay_server_start_thread(LabRelayServer& server) {
  // The main loop keeps SIGTERM and SIGINT and closes the relay on its way
  // out.
  server.stop = false;
  server.thread = lab_thread_without_stop_signals([&server] {
    while (!server.stop.load()) lab_relay_server_step(server, kLabRelayStepWaitMs);
  });
}

void lab_relay_server_close(LabRelayServer& server) {
  server.stop = true;
  if (server.thread.joinable()) server.thread.join();
  std::lock_guard<std::mutex> lock(server.mutex);
  if (server.fd >= 0) close(server.fd);
  server.fd = -1;
  server.batch.reset();
  lab_relay_close(server.relay);
}

std::string lab_relay_server_metrics(LabRelayServer& server) {
  std::lock_guard<std::mutex> lock(server.mutex);
  return lab_relay_metrics(server.relay);
}

LabRelayPairView lab_relay_server_pair_view(LabRelayServer& server, const LabRelayPairId& id) {
  std::lock_guard<std::mutex> lock(server.mutex);
  return lab_relay_pair_view(server.relay, id);
}

size_t lab_relay_server_load(LabRelayServer& server) {
  std::lock_guard<std::mutex> lock(server.mutex);
  return server.relay.pairs.size();
}
