// The one UDP socket shared by the service link and the peer sessions.
//
// The service link opens the socket (endpoint_udp_open) and hands it over
// (endpoint_adopt); from then on the endpoint owns it: it is watched by the
// event loop, and when it turns readable the endpoint takes up to 41
// datagrams in batches of 8 with one system call each and hands every one,
// with its sender, to the receiver the daemon installed. Everything sent on
// it goes through endpoint_send_to. The sequence counter of every datagram
// (service and sessions alike) lives here for the whole process, as does the
// total of bytes received. Descriptor 0 means "no socket".
#pragma once

#include <netinet/in.h>

#include <cstdint>

constexpr int kEndpointMaxDatagramsPerPass = 41;  // datagrams taken in one wake-up
constexpr int kEndpointReceiveBatch = 8;           // datagrams taken with one system call
constexpr const char* kEndpointPoolTag = "dovri_service";

// receiver(datagram, length, sender, context): true when the datagram was
// taken, false when dropped. The buffer is writable (deciphered in place) and
// is given back when the receiver returns.
using EndpointReceiver = bool (*)(uint8_t* datagram, int length, const sockaddr_in& from, void* context);

// Opens a non-blocking IPv4 UDP socket with the daemon's buffer sizes and
// TTL. *port: on entry the port to bind in network byte order (0 = any); on
// success the bound port in host order. Returns the descriptor, or -1.
int endpoint_udp_open(uint16_t* port);

// The shared socket: adopting one closes any previous one; close forgets it.
void endpoint_adopt(int sock);
void endpoint_close();
int endpoint_socket();

void endpoint_set_receiver(EndpointReceiver receiver, void* context);

// The next sequence number: the last one plus 1 to 32768 at random.
uint32_t endpoint_next_sequence();

// Sends length bytes to ip (network order):port (host order). The result of
// sendto, or -1 when there is no socket or no data.
int endpoint_send_to(const uint8_t* data, int length, uint32_t ip, uint16_t port);

// Bytes of every non-empty datagram received on the socket so far.
uint32_t endpoint_rx_bytes();

// One datagram: 1 taken by the receiver, 0 nothing read or dropped, -1 no
// pool buffer.
int endpoint_receive();
// Up to max datagrams (at most one batch) with one system call, without
// waiting: the number taken from the socket, dropped ones included; 0 when
// none was waiting.
int endpoint_receive_batch(int max);
// What a readable socket gets: batches until the socket is empty or 41 were
// taken. The number taken.
int endpoint_drain();

// For tests: closes the socket and clears the counters and the receiver.
void endpoint_reset_for_tests();
