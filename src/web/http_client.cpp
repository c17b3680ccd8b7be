// HTTP client: request building, status line and header block, body.
//
// Sockets are read one byte at a time up to the end of the header block so
// that no body byte is consumed early; the body is read in bulk. All waits
// go through the clock module so tests can run them on the fake clock. The
// status line buffer has one spare zero byte, so a full 512-byte line is
// still terminated; every parse of it stays within its actual length.
#include "web/http_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/clock.h"
#include "base/log.h"
#include "base/strings.h"
#include "web/socket.h"

namespace {

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

bool seconds_passed(uint32_t start, int seconds) {
  return now_seconds() - start > static_cast<uint32_t>(seconds < 0 ? 0 : seconds);
}

// Decimal value of a Content-Length text: leading digits only, saturated at
// INT32_MAX; negative or missing numbers count as no length.
int32_t parse_length(const char* text) {
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t value = 0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + (*p - '0');
    if (value > INT32_MAX) value = INT32_MAX;
    ++p;
  }
  return negative ? 0 : static_cast<int32_t>(value);
}

char* new_text(const char* begin, size_t len) {
  char* text = static_cast<char*>(std::malloc(len + 1));
  if (text == nullptr) return nullptr;
  std::memcpy(text, begin, len);
  text[len] = '\0';
  return text;
}

void parse_status_line(const char* line, WebReply* reply) {
  size_t len = strnlen(line, kWebStatusLineBytes);
  reply->version = (len > 7 && std::isdigit(static_cast<unsigned char>(line[7]))) ? line[7] - '0' : 0;
  char code[4] = {};
  for (size_t i = 9; i < 12 && i < len; ++i) code[i - 9] = line[i];
  reply->status = std::atoi(code);
  reply->reason = len > 13 ? new_text(line + 13, len - 13) : new_text("", 0);
  trim_spaces(reply->reason);
}

}  // namespace

WebReply* web_get(const char* host, uint16_t port, const char* path, const char* extra, int ms) {
  if (host == nullptr || path == nullptr) return nullptr;
  char request[kWebRequestBufferBytes];
  int len = std::snprintf(request, sizeof(request),
                          "GET %s %s\r\nHost: %s\r\nUser-Agent: %s\r\nConnection: close\r\n%s\r\n",
                          path, kWebHttpVersion, host, kWebUserAgent, extra != nullptr ? extra : "");
  // A request that does not fit is refused before any connection is made.
  if (len < 0 || static_cast<size_t>(len) > kWebRequestMaxChars) return nullptr;

  int sock = -1;
  if (tcp_connect(host, port, ms, &sock) != 0) return nullptr;
  (void)send(sock, request, static_cast<size_t>(len), MSG_NOSIGNAL);

  WebReply* reply = web_read_head(sock, ms / 1000);
  if (reply == nullptr || reply->status < 0) {
    web_reply_free(reply);
    close(sock);
    return nullptr;
  }
  if (reply->length != 0) {
    if (reply->length > kWebBodyMaxBytes) reply->length = kWebBodyMaxBytes;
    reply->body = static_cast<char*>(std::malloc(static_cast<size_t>(reply->length) + 1));
    if (reply->body == nullptr) {
      web_reply_free(reply);
      close(sock);
      return nullptr;
    }
    int got = web_read_all(sock, reply->body, reply->length);
    reply->body[got > 0 ? got : 0] = '\0';
  }
  close(sock);
  return reply;
}

int web_reply_free(WebReply* reply) {
  if (reply == nullptr) return 0;
  std::free(reply->body);
  std::free(reply->headers);
  std::free(reply->reason);
  std::free(reply);
  return 1;
}

WebReply* web_read_head(int sock, int seconds) {
  uint32_t start = now_seconds();
  if (seconds < 0) seconds = 0;
  auto* reply = static_cast<WebReply*>(std::calloc(1, sizeof(WebReply)));
  if (reply == nullptr) return nullptr;
  reply->headers = static_cast<char*>(std::calloc(kWebHeaderBufferBytes, 1));
  if (reply->headers == nullptr) {
    std::free(reply);
    return nullptr;
  }

  set_nonblocking(sock);
  timeval tv{};
  tv.tv_sec = seconds;
  int ready = socket_select(sock, true, false, &tv);
  if (ready == 0) {
    reply->status = kWebStatusTimeout;
    return reply;
  }
  if (ready < 0) {
    reply->status = kWebStatusWaitFailed;
    return reply;
  }

  char line[kWebStatusLineBytes + 1];
  int n = 0;
  for (;;) {
    std::memset(line, 0, sizeof(line));
    n = web_read_line(sock, line, kWebStatusLineBytes);
    if (n != -2 || seconds_passed(start, seconds)) break;
    sleep_micros(kWebStatusRetrySleepMicros);
  }
  if (n < 0) {
    reply->status = kWebStatusReadFailed;
    return reply;
  }
  if (n == 0) {
    reply->status = kWebStatusClosed;
    return reply;
  }
  if (std::strncmp(line, "HTTP/1.", 7) != 0) {
    reply->status = kWebStatusWaitFailed;
    return reply;
  }
  parse_status_line(line, reply);

  uint32_t elapsed = now_seconds() - start;
  int left = elapsed >= static_cast<uint32_t>(seconds) ? 0 : seconds - static_cast<int>(elapsed);
  web_read_headers(sock, reply->headers, static_cast<int>(kWebHeaderBufferBytes), left);

  char* value = web_header_value(reply->headers, "CONTENT-LENGTH:");
  if (value != nullptr) {
    reply->length = parse_length(value);
    std::free(value);
  }
  return reply;
}

int web_read_line(int sock, char* buf, int size) {
  if (buf == nullptr || size <= 0) return 0;
  int count = 0;
  size_t dropped = 0;
  while (count < size) {
    char c = 0;
    ssize_t r = recv(sock, &c, 1, 0);
    if (r == 1) {
      if (c == '\r') {
        // A peer streaming nothing but CRs must not hold us forever.
        if (++dropped > kWebHeaderDiscardMaxBytes) return count;
        continue;
      }
      if (c == '\n') {
        buf[count] = '\0';
        return count;
      }
      buf[count++] = c;
      continue;
    }
    if (r == 0 || would_block(errno)) return count;
    sleep_seconds(kWebHardErrorSleepSeconds);
    return -2;
  }
  return size;
}

int web_read_headers(int sock, char* buf, int size, int seconds) {
  if (buf == nullptr) return -1;
  if (size <= 0) return 0;
  uint32_t start = now_seconds();
  int stored = 0;
  size_t dropped = 0;
  bool line_start = true;  // nothing but CRs since the last LF (or the start)
  buf[0] = '\0';
  for (;;) {
    bool full = stored >= size - 1;
    if (full && dropped >= kWebHeaderDiscardMaxBytes) break;
    char c = 0;
    ssize_t r = recv(sock, &c, 1, 0);
    if (r == 0) break;
    if (r < 0) {
      if (would_block(errno)) {
        if (line_start) break;
        // Inside a line: wait briefly for the rest, within the time given.
        if (seconds_passed(start, seconds)) break;
        sleep_micros(kWebHeaderStallSleepMicros);
        continue;
      }
      if (seconds_passed(start, seconds)) break;
      sleep_micros(kWebHeaderErrorSleepMicros);
      if (line_start) break;
      continue;
    }
    // Past a full buffer the block is read on to its end and dropped, so
    // that the body is not taken from the middle of the headers.
    if (full) {
      ++dropped;
    } else {
      buf[stored++] = c;
      buf[stored] = '\0';
    }
    if (c == '\n') {
      if (line_start) break;
      line_start = true;
    } else if (c != '\r') {
      line_start = false;
    }
  }
  return stored;
}

int web_read_all(int sock, char* buf, int n) {
  if (buf == nullptr || n <= 0) return 0;
  int got = 0;
  int would_blocks = 0;
  int last = 0;
  while (got < n) {
    ssize_t r = recv(sock, buf + got, static_cast<size_t>(n - got), 0);
    if (r > 0) {
      got += static_cast<int>(r);
      continue;
    }
    if (r == 0) {
      last = 0;
      break;
    }
    last = static_cast<int>(r);
    if (would_block(errno)) {
      if (++would_blocks >= kWebReadAllMaxWouldBlock) break;
      sleep_micros(kWebReadAllSleepMicros);
      continue;
    }
    // This one report goes to standard error, as a system error should.
    std::perror("readall\n");
    break;
  }
  return got > 0 ? got : last;
}

char* web_header_value(const char* headers, const char* name) {
  if (headers == nullptr || name == nullptr || name[0] == '\0') return nullptr;
  size_t name_len = std::strlen(name);
  for (const char* p = headers; *p != '\0'; ++p) {
    size_t i = 0;
    while (i < name_len && p[i] != '\0' &&
           std::tolower(static_cast<unsigned char>(p[i])) ==
               std::tolower(static_cast<unsigned char>(name[i]))) {
      ++i;
    }
    if (i != name_len) continue;
    const char* value = p + name_len;
    // Skip the blank after the colon, but never a value's first character.
    if (*value == ' ' || *value == '\t') ++value;
    const char* end = value;
    while (*end != '\0' && *end != '\r' && *end != '\n') ++end;
    char* text = new_text(value, static_cast<size_t>(end - value));
    trim_spaces(text);
    return text;
  }
  return nullptr;
}
