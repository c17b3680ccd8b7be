// Opening the lab's UDP sockets and reading where a datagram was sent. See
// lab_udp.h.
#include "udp/lab_udp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int lab_udp_open(uint32_t ip, uint16_t port, int buffer_bytes, LabAddress& bound,
                 std::string& error) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("cannot open a UDP socket: ") + strerror(errno);
    return -1;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(ip);
  address.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = "cannot bind " + lab_address_text(LabAddress{ip, port}) + ": " + strerror(errno);
    close(fd);
    return -1;
  }
  socklen_t length = sizeof address;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    error = std::string("cannot read the bound port: ") + strerror(errno);
    close(fd);
    return -1;
  }
  bound.ip = ntohl(address.sin_addr.s_addr);
  bound.port = ntohs(address.sin_port);
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_bytes, sizeof buffer_bytes);
  // Should this fail, the datagrams of a socket bound to any address read
  // as sent to an unknown address.
  const int on = 1;
  (void)setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  return fd;
}

uint32_t lab_udp_local_ip(const msghdr& message, uint32_t bound_ip) {
  if (bound_ip != 0) return bound_ip;
  if ((message.msg_flags & MSG_CTRUNC) != 0) return 0;
  for (const cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_PKTINFO ||
        c->cmsg_len < CMSG_LEN(sizeof(in_pktinfo))) {
      continue;
    }
    in_pktinfo info;
    memcpy(&info, CMSG_DATA(c), sizeof info);
    return ntohl(info.ipi_spec_dst.s_addr);
  }
  return 0;
}
