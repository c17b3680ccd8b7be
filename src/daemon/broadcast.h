// File broadcast: a server command sends a local file to the LAN as UDP
// datagrams of at most 1024 bytes (255.255.255.255, port 6969).
#pragma once

#include <cstdint>

constexpr int kBroadcastPiece = 1024;
constexpr uint16_t kBroadcastPort = 6969;

// Sends the file in 1024-byte pieces; a file whose size is a multiple of
// 1024 ends without an empty datagram. Stops at the first failing send.
// The last send result, or 0 when the file cannot be opened or no socket
// can be had.
int file_broadcast(const char* path);

// Where the pieces go (ip in network order, port in host order). Tests point
// it at a loopback listener; file_broadcast_reset_destination restores
// 255.255.255.255:6969.
void file_broadcast_set_destination(uint32_t ip, uint16_t port);
void file_broadcast_reset_destination();
