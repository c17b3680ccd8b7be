// File broadcast on a service command.
//
// The socket comes from the service link's UDP opener (any free port) with
// SO_BROADCAST switched on, and is closed before returning, as is the file.
// The destination is a setting only so that tests never broadcast on the
// host's network. Reads are at most one piece; a short read ends the file.
#include "daemon/broadcast.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "endpoint/endpoint.h"
#include "service/service.h"

namespace {
uint32_t g_destination_ip = htonl(INADDR_BROADCAST);
uint16_t g_destination_port = kBroadcastPort;
}  // namespace

void file_broadcast_set_destination(uint32_t ip, uint16_t port) {
  g_destination_ip = ip;
  g_destination_port = port;
}

void file_broadcast_reset_destination() {
  g_destination_ip = htonl(INADDR_BROADCAST);
  g_destination_port = kBroadcastPort;
}

int file_broadcast(const char* path) {
  if (path == nullptr) return 0;
  FILE* file = std::fopen(path, "rb");
  if (file == nullptr) return 0;

  int result = 0;
  uint16_t port = 0;
  const int sock = endpoint_udp_open(&port);
  if (sock > 0) {
    const int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = g_destination_ip;
    to.sin_port = htons(g_destination_port);
    char piece[kBroadcastPiece];
    for (;;) {
      const size_t n = std::fread(piece, 1, sizeof piece, file);
      if (n > 0) {
        result = static_cast<int>(
            sendto(sock, piece, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to));
        if (result < 0) break;
      }
      if (n < sizeof piece) break;
    }
    close(sock);
  }
  std::fclose(file);
  return result;
}
