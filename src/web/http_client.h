// Minimal HTTP/1.0 GET client for the web API and the notification service.
//
// One request per connection, no reuse, no TLS. web_get connects with
// tcp_connect, sends the whole request in one send, reads the status line and
// the header block with web_read_head and, only when a Content-Length is
// given, at most kWebBodyMaxBytes of body. The reply record, its reason,
// header buffer and body come from the system heap; web_reply_free releases
// them all. The readers are bounded by their buffers: a request longer than
// kWebRequestMaxChars is refused unsent, and a header block longer than
// kWebHeaderMaxBytes is cut there while the rest of it is read and dropped.
#pragma once

#include <cstdint>

#include "web/limits.h"

struct WebReply {
  int32_t status;   // HTTP status; negative: error of web_read_head (below)
  int32_t version;  // digit after "HTTP/1."
  int32_t length;   // Content-Length (0 when none), cut to kWebBodyMaxBytes by web_get
  char* reason;     // status line from position 13, trimmed
  char* headers;    // kWebHeaderBufferBytes bytes, NUL-terminated header block
  char* body;       // NUL-terminated body, null when length is 0
};

// Status values set by web_read_head.
inline constexpr int32_t kWebStatusWaitFailed = -1;  // select failed, or not an HTTP/1 line
inline constexpr int32_t kWebStatusTimeout = -6;     // nothing within the time-out
inline constexpr int32_t kWebStatusReadFailed = -9;  // status line read failed or timed out
inline constexpr int32_t kWebStatusClosed = -10;     // peer closed before a status line

// A reply with a status of 0 or more, or null (no connection, refused
// request, no memory, or a negative status).
WebReply* web_get(const char* host, uint16_t port, const char* path, const char* extra, int ms);

// Releases body, headers, reason and the record: 1, or 0 for null.
int web_reply_free(WebReply* reply);

// Reads the status line and the header block from a connected socket (made
// non-blocking here). A reply without body, status possibly negative; null
// when no memory. A status line shorter than 12 characters yields what its
// characters give: missing version or status digits count as absent (0), a
// missing reason is an empty text.
WebReply* web_read_head(int sock, int seconds);

// One line, CR dropped, LF replaced by NUL: its length; size when size bytes
// were stored (no NUL); the count so far on close or would-block (no NUL);
// -2 after another receive error (having slept one second).
int web_read_line(int sock, char* buf, int size);

// The header block up to and including its empty line, NUL-terminated, at
// most size - 1 bytes stored: the number stored, or -1 for a null buffer.
int web_read_headers(int sock, char* buf, int size, int seconds);

// Up to n bytes: the number read, or the receive error when none was read
// (0 when the peer closed at once).
int web_read_all(int sock, char* buf, int n);

// Value of the header whose name (with its colon) occurs in the block,
// matched without regard to case: a new trimmed text, or null.
char* web_header_value(const char* headers, const char* name);
