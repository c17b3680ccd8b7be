// Socket helpers and TCP connects.
//
// Host names are looked up with gethostbyname_r into a heap buffer and the
// addresses copied into a small local array right away, so nothing here
// depends on the resolver's static storage. A connect that fails at once
// (connect() returning an error other than "in progress") counts as failed:
// its pending error has already been consumed, and select() would otherwise
// report the dead socket ready with a clean error slot.
#include "web/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/strings.h"
#include "web/limits.h"

namespace {

char g_route_probe[64] = "8.8.8.8";

// Up to max IPv4 addresses (network order) of host; the count, 0 when none.
int resolve_all(const char* host, uint32_t* addrs, int max) {
  if (host == nullptr || host[0] == '\0' || max <= 0) return 0;
  size_t len = 1024;
  char* buf = nullptr;
  hostent he{};
  hostent* result = nullptr;
  int herr = 0;
  for (;;) {
    char* bigger = static_cast<char*>(std::realloc(buf, len));
    if (bigger == nullptr) {
      std::free(buf);
      return 0;
    }
    buf = bigger;
    int rc = gethostbyname_r(host, &he, buf, len, &result, &herr);
    if (rc == ERANGE && len < 65536) {
      len *= 2;
      continue;
    }
    if (rc != 0) result = nullptr;
    break;
  }
  int count = 0;
  if (result != nullptr && result->h_addrtype == AF_INET && result->h_length == 4 &&
      result->h_addr_list != nullptr) {
    for (char** p = result->h_addr_list; *p != nullptr && count < max; ++p) {
      std::memcpy(&addrs[count], *p, 4);
      ++count;
    }
  }
  std::free(buf);
  return count;
}

int pending_error(int fd) {
  int err = 0;
  socklen_t len = sizeof(err);
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

sockaddr_in ipv4_address(uint32_t addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = addr;
  return sa;
}

timeval millis_to_timeval(int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return tv;
}

}  // namespace

int set_send_timeout(int sock, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  return setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

int set_recv_timeout(int sock, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  return setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

int last_error() { return errno; }

int socket_select(int fd, bool want_read, bool want_write, timeval* tv) {
  if (fd < 0 || fd >= FD_SETSIZE) {
    errno = EBADF;
    return -1;
  }
  fd_set rd;
  fd_set wr;
  FD_ZERO(&rd);
  FD_ZERO(&wr);
  if (want_read) FD_SET(fd, &rd);
  if (want_write) FD_SET(fd, &wr);
  return select(fd + 1, want_read ? &rd : nullptr, want_write ? &wr : nullptr, nullptr, tv);
}

uint32_t resolve_host(const char* host) {
  if (host == nullptr) return 0;
  in_addr dotted{};
  if (inet_aton(host, &dotted) != 0) return dotted.s_addr;
  uint32_t addr = 0;
  log_flush();
  int n = resolve_all(host, &addr, 1);
  log_flush();
  return n > 0 ? addr : 0;
}

void web_set_route_probe(const char* addr) {
  text_copy(g_route_probe, sizeof(g_route_probe), addr != nullptr ? addr : kWebRouteProbeDefault);
}

const char* web_route_probe() { return g_route_probe; }

uint32_t get_local_ip() {
  in_addr probe{};
  if (inet_aton(g_route_probe, &probe) == 0) return 0;
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return 0;
  sockaddr_in to = ipv4_address(probe.s_addr, kWebRouteProbePort);
  uint32_t local = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) {
    sockaddr_in me{};
    socklen_t len = sizeof(me);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) == 0) local = me.sin_addr.s_addr;
  }
  close(fd);
  return local;
}

int udp_port_probe(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  sockaddr_in sa = ipv4_address(htonl(INADDR_ANY), port);
  int result = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
    sockaddr_in bound{};
    socklen_t len = sizeof(bound);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0) {
      result = ntohs(bound.sin_port);
    }
  }
  close(fd);
  return result;
}

int udp_bind_loopback(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return -1;
  sockaddr_in sa = ipv4_address(htonl(INADDR_LOOPBACK), port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    close(fd);
    return -2;
  }
  return fd;
}

int tcp_connect_start(uint32_t ip, uint16_t port, int* sock) {
  if (sock == nullptr) return -1;
  *sock = -1;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  set_nonblocking(fd);
  sockaddr_in sa = ipv4_address(ip, port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) {
    *sock = fd;
    return 0;
  }
  if (errno == EINPROGRESS || errno == EINTR) {
    *sock = fd;
    return 1;
  }
  close(fd);
  return -1;
}

int tcp_connect_result(int sock) { return pending_error(sock); }

int tcp_connect(const char* host, uint16_t port, int ms, int* sock) {
  if (sock != nullptr) *sock = -1;
  if (host == nullptr || sock == nullptr || ms <= 0) return -1;
  uint32_t addrs[kWebMaxHostAddresses];
  int count = resolve_all(host, addrs, kWebMaxHostAddresses);
  if (count <= 0) return -1;
  // One budget for all addresses: select() leaves the unused time in tv.
  timeval tv = millis_to_timeval(ms);
  for (int i = 0; i < count; ++i) {
    int fd = -1;
    if (tcp_connect_start(addrs[i], port, &fd) < 0) continue;
    if (socket_select(fd, true, true, &tv) > 0 && tcp_connect_result(fd) == 0) {
      *sock = fd;
      return 0;
    }
    close(fd);
  }
  return -1;
}

int tcp_connect_logged(const char* host, uint16_t port, int ms, int* sock) {
  if (sock != nullptr) *sock = -1;
  if (host == nullptr || sock == nullptr || ms <= 0) {
    log_printf("DOVRI_CONFIG:NetOstraD:Illegal parameters while call NetConnect!\n");
    return -5;
  }
  uint32_t addrs[kWebMaxHostAddresses];
  int count = resolve_all(host, addrs, kWebMaxHostAddresses);
  if (count <= 0) {
    log_printf("DOVRI_CONFIG:NetOstraD:Failed to resolve host!\n");
    return -2;
  }
  timeval tv = millis_to_timeval(ms);
  for (int i = 0; i < count; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
      log_printf("DOVRI_CONFIG:NetOstraD:Can not create socket!\n");
      return -3;
    }
    int rcvbuf = kWebTcpReceiveBufferBytes;
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf)) != 0) {
      log_printf("failed to upallocate TCP buffer\n");
    }
    // Blocking connect: the system's own connect time-out applies; ms only
    // bounds the readiness check afterwards.
    sockaddr_in sa = ipv4_address(addrs[i], port);
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    if (rc == 0 && socket_select(fd, true, true, &tv) > 0 && pending_error(fd) == 0) {
      *sock = fd;
      return 0;
    }
    log_printf("WEBIOConnect:NetConnect:Can not connect %s in %d millsecond.\n", host, ms);
    close(fd);
  }
  return -1;
}
