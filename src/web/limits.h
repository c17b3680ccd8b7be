// Limits and fixed values of the web client and the socket helpers.
//
// Every buffer size, time-out and retry count of src/web lives here with its
// unit, so that the readers and their tests agree on one number. Sizes that
// are part of the reply record's contract are checked with static_assert.
#pragma once

#include <cstddef>
#include <cstdint>

// Request text: at most 2,047 characters, built in a 2,048-byte buffer.
inline constexpr size_t kWebRequestBufferBytes = 2048;
inline constexpr size_t kWebRequestMaxChars = kWebRequestBufferBytes - 1;

// Header block of a reply: a 2,048-byte buffer, at most 2,047 bytes kept.
inline constexpr size_t kWebHeaderBufferBytes = 2048;
inline constexpr size_t kWebHeaderMaxBytes = kWebHeaderBufferBytes - 1;

// Bytes of a header block read past a full buffer (and dropped) while looking
// for its end, so the body starts where the server put it.
inline constexpr size_t kWebHeaderDiscardMaxBytes = 65536;

// Body of a reply: at most 8,196 bytes (a larger Content-Length is cut).
inline constexpr int32_t kWebBodyMaxBytes = 8196;

// Status line: read into 512 bytes (one more byte of the local buffer stays
// zero so the line is always terminated).
inline constexpr int kWebStatusLineBytes = 512;

// HTTP text sent with every request.
inline constexpr const char* kWebHttpVersion = "HTTP/1.0";
inline constexpr const char* kWebUserAgent = "Dovri Embedded Web/0.3";

// Waits of the readers, in microseconds, and the would-block budget of
// web_read_all (the seventh would-block ends the call: 6 x 200 ms = 1.2 s).
inline constexpr uint32_t kWebStatusRetrySleepMicros = 20000;
inline constexpr uint32_t kWebHardErrorSleepSeconds = 1;
inline constexpr uint32_t kWebHeaderErrorSleepMicros = 100000;
inline constexpr uint32_t kWebHeaderStallSleepMicros = 10000;
inline constexpr uint32_t kWebReadAllSleepMicros = 200000;
inline constexpr int kWebReadAllMaxWouldBlock = 7;

// Receive buffer asked for by tcp_connect_logged, in bytes.
inline constexpr int kWebTcpReceiveBufferBytes = 65535;

// Address whose route get_local_ip asks about (no datagram is sent), port 53.
inline constexpr const char* kWebRouteProbeDefault = "8.8.8.8";
inline constexpr uint16_t kWebRouteProbePort = 53;

// Most addresses of one host name that the TCP connects try.
inline constexpr int kWebMaxHostAddresses = 16;

static_assert(kWebRequestMaxChars == 2047);
static_assert(kWebHeaderMaxBytes == 2047);
