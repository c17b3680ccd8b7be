// Status file writer.
//
// The six lines are assembled in a fixed stack buffer with small hand-written
// appenders (no snprintf, no locale, no heap) and written with one open/
// write/close sequence, retried on EINTR and short writes, so the fatal-
// signal handler can call it; errno is restored on return. Text fields are
// read up to their terminator but never past their 128 bytes, so a damaged
// record cannot make the writer run off its end. The file is opened with
// O_TRUNC and mode 0666 under the umask, as fopen "w" would, and closed
// before returning. A symbolic link at the path is not followed (a link
// planted there cannot redirect the write), and the peer text, which can
// carry a name from the network, is escaped for the JavaScript string it
// lands in.
#include "base/status_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "base/fd_io.h"

namespace {

constexpr int32_t kLoggedInState = 5;  // server connection state "logged in"

// Six lines: fixed parts under 200 bytes, a 127-character text that escaping
// may grow fourfold, another 127-character text, small numbers.
constexpr size_t kStatusBufferSize = 1024;

struct Out {
  char buf[kStatusBufferSize];
  size_t len = 0;

  void text(const char* s) {
    while (*s != '\0' && len < sizeof buf) buf[len++] = *s++;
  }
  void field(const std::array<char, 128>& f) {
    for (size_t i = 0; i < f.size() && f[i] != '\0' && len < sizeof buf; ++i) buf[len++] = f[i];
  }
  // Inside a double-quoted script string: control and non-ASCII bytes, the
  // quotes, the backslash and the characters that could close the script
  // element or start markup become \xHH, so no text can end the string.
  void js_field(const std::array<char, 128>& f) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < f.size() && f[i] != '\0'; ++i) {
      const auto c = static_cast<unsigned char>(f[i]);
      const bool plain = c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '\'' && c != '<' &&
                         c != '>' && c != '&';
      if (plain) {
        if (len >= sizeof buf) return;
        buf[len++] = static_cast<char>(c);
      } else {
        if (len + 4 > sizeof buf) return;
        buf[len++] = '\\';
        buf[len++] = 'x';
        buf[len++] = kHex[c >> 4];
        buf[len++] = kHex[c & 0x0F];
      }
    }
  }
  void number(int32_t v) {
    char digits[12];
    size_t n = 0;
    // Work in the negative range so INT32_MIN needs no special case.
    int64_t x = v;
    bool negative = x < 0;
    if (!negative) x = -x;
    do {
      digits[n++] = static_cast<char>('0' - (x % 10));
      x /= 10;
    } while (x != 0);
    if (negative && len < sizeof buf) buf[len++] = '-';
    while (n > 0 && len < sizeof buf) buf[len++] = digits[--n];
  }
};

}  // namespace

int status_file_write(const char* path, const StatusRecord& record, const char* peer_path) {
  if (path == nullptr || path[0] == '\0') return -1;
  const int saved_errno = errno;

  Out out;
  out.text("tavrin_server_status = 1;");
  out.text("tavrin_peer_status = \"");
  out.js_field(record.peer_text);
  out.text("\";\n");
  out.text("tavrin_state = ");
  out.number(record.server_state);
  out.text(";\n");
  out.text("tavrin_initialized = ");
  out.number(record.initialized);
  out.text(";\n");
  out.text("tavrin_last_error=");
  out.field(record.error_text);
  out.text("\n");
  if (record.server_state == kLoggedInState) {
    if (record.initialized != 0) {
      out.text("tavrin_current_state=\"Registered and Connected to Tavrin Service.\"\n");
    } else {
      out.text("tavrin_current_state=\"Not Registered but Connected to Tavrin Service.\"\n");
    }
  } else {
    out.text("ostrad_current_state=\"Not Connected to Tavrin Servcie (code ");
    out.number(record.server_state);
    out.text(").\"\n");
  }
  if (peer_path != nullptr && peer_path[0] != '\0') {
    out.text("tavrin_peer_path = \"");
    out.text(peer_path);
    out.text("\";\n");
  }

  const int fd = open_for_rewrite(path);
  if (fd < 0) {
    errno = saved_errno;
    return -1;
  }
  bool ok = write_all(fd, out.buf, out.len);
  if (close(fd) != 0 && errno != EINTR) ok = false;
  errno = saved_errno;
  return ok ? 0 : -1;
}
