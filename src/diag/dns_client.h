// The built-in DNS client of the diagnostics: one A-record lookup over UDP,
// used when the system resolver fails.
//
// The query builder, dns_skip_name and the reply parser are plain functions
// over (bytes, length) with every read checked against the length, so that
// any reply, however short or lying, is rejected instead of overrun; no
// position ever moves backwards (compression pointers are not followed), so
// no reply can make them loop. The ID counter (byte 1 of each query) lives
// for the whole process and grows by one per lookup, not per attempt.
// Servers come from web_dns_server (hosts.h); the port is 53 except in
// tests, which put their fake servers on unprivileged loopback ports.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kDnsQueryMax = 512;       // bytes: room for any query we build
constexpr int kDnsReplyMax = 2048;      // bytes received per reply
constexpr int kDnsAttempts = 3;         // servers: primary, secondary, primary
constexpr int kDnsTimeoutSeconds = 4;   // receive time-out per attempt
constexpr uint16_t kDnsPort = 53;
constexpr uint16_t kDnsTypeA = 1;
constexpr uint16_t kDnsClassIn = 1;

// Writes the query for name into out: ID bytes 00 and id, flags 0x0100, one
// question, the name as labels, a zero byte, type A, class IN. A label ends
// at '.', ':' or any character below '.' other than '-'; where a label would
// start, ':' or any character up to '-' (the terminator included) ends the
// name, and after a '.' the next label starts. Returns the length, or -1 when
// the query does not fit or a label is longer than 63 characters.
//   dns_build_query(out, sizeof(out), 7, "fe1.tavrin.test")
//     -> 00 07 01 00 00 01 00 00 00 00 00 00 03 'fe1' 06 'tavrin' 04 'test' 00 00 01 00 01
int dns_build_query(uint8_t* out, size_t capacity, uint8_t id, const char* name);

// Position after the name that starts at pos, when it ends in a compression
// pointer (a byte of exactly 0xC0 and one more); 0 when it ends in a zero
// byte, or when a label or the pointer runs past length.
size_t dns_skip_name(const uint8_t* reply, size_t pos, size_t length);

// Result codes of dns_parse_reply.
constexpr int kDnsReplyOk = 0;
constexpr int kDnsReplyInvalid = -1;   // short, other ID, not an answer, error code
constexpr int kDnsReplyNoAddress = -2; // valid, but no A record found

// Checks a reply to the query with this id (byte 1, the QR bit, byte 3 equal
// to 0x80) and scans from query_length on for the first A record: step over
// a name; type A gives the four bytes 10 further on (network order in
// *address); any other type moves on by two bytes and tries again.
int dns_parse_reply(const uint8_t* reply, size_t length, uint8_t id, size_t query_length,
                    uint32_t* address);

// 0 and the IPv4 address (network order) of name in *address, or -1 (then
// *address is 0). Three attempts, each one query and one receive.
int dns_query_a(uint32_t* address, const char* name);

// The counter that the next query carries in byte 1.
uint8_t dns_query_counter();

// Tests only: the servers' UDP port (0 restores 53).
void dns_set_server_port(uint16_t port);
