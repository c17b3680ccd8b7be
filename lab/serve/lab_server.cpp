// Sockets and the receive step of tavrin-lab serve. See lab_server.h.
#include "serve/lab_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

int open_udp(uint32_t ip, uint16_t port, LabAddress& bound, std::string& error) {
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
  return fd;
}

void send_all(LabServer& server, const std::vector<LabOutgoing>& out) {
  for (const LabOutgoing& message : out) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(message.to.ip);
    to.sin_port = htons(message.to.port);
    // A failed send is a lost datagram, which the peer's retries cover.
    (void)sendto(server.fds[static_cast<int>(message.socket)], message.bytes.data(),
                 message.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
}

void receive_from(LabServer& server, LabSocket socket) {
  int fd = server.fds[static_cast<int>(socket)];
  uint8_t buffer[kLabDatagramMax];
  for (int i = 0; i < kLabStepDatagramsMax; ++i) {
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    ssize_t n = recvfrom(fd, buffer, sizeof buffer, MSG_TRUNC,
                         reinterpret_cast<sockaddr*>(&from), &from_length);
    if (n < 0) return;  // EAGAIN: nothing more; anything else: try again next step
    if (n == 0 || static_cast<size_t>(n) > sizeof buffer || from.sin_family != AF_INET) continue;
    LabAddress sender{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
    std::vector<LabOutgoing> out;
    std::lock_guard<std::mutex> lock(server.mutex);
    lab_service_receive(server.service, socket, sender,
                        std::span<const uint8_t>(buffer, static_cast<size_t>(n)), out);
    send_all(server, out);
  }
}

}  // namespace

bool lab_server_open(LabServer& server, uint32_t ip, uint16_t port, std::string& error) {
  if (port == 65535) {
    error = "the service port must leave room for the probe port above it";
    return false;
  }
  int service_fd = open_udp(ip, port, server.bound[0], error);
  if (service_fd < 0) return false;
  int probe_fd = open_udp(ip, port == 0 ? 0 : static_cast<uint16_t>(port + 1), server.bound[1], error);
  if (probe_fd < 0) {
    close(service_fd);
    return false;
  }
  server.fds[0] = service_fd;
  server.fds[1] = probe_fd;
  return true;
}

void lab_server_close(LabServer& server) {
  for (int& fd : server.fds) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

void lab_server_step(LabServer& server, int timeout_ms) {
  pollfd fds[2] = {{server.fds[0], POLLIN, 0}, {server.fds[1], POLLIN, 0}};
  int ready = poll(fds, 2, timeout_ms);
  if (ready <= 0) return;
  if (fds[0].revents != 0) receive_from(server, LabSocket::service);
  if (fds[1].revents != 0) receive_from(server, LabSocket::probe);
}

int lab_server_send(LabServer& server, const LabUid& uid, LabSendKind kind, std::string_view body) {
  std::vector<LabOutgoing> out;
  std::lock_guard<std::mutex> lock(server.mutex);
  int status = lab_service_send(server.service, uid, kind, body, out);
  send_all(server, out);
  return status;
}

std::string lab_server_devices_json(LabServer& server) {
  std::lock_guard<std::mutex> lock(server.mutex);
  return lab_service_devices_json(server.service);
}

std::string lab_server_sessions_json(LabServer& server) {
  std::lock_guard<std::mutex> lock(server.mutex);
  return lab_broker_sessions_json(server.service);
}
