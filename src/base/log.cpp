// Output channels: standard output, the system log, the -l hooks, and the
// capture used by tests. Write errors are ignored on every channel.
#include "base/log.h"

#include <syslog.h>

#include <cstdio>
#include <vector>

namespace {
LogCapture* g_capture = nullptr;
bool g_daemon_mode = false;
bool g_syslog_open = false;

__attribute__((format(printf, 2, 0))) void append_formatted(std::string& dst, const char* format,
                                                            va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    dst.append(small, static_cast<size_t>(n));
    return;
  }
  std::vector<char> big(static_cast<size_t>(n) + 1);
  std::vsnprintf(big.data(), big.size(), format, args);
  dst.append(big.data(), static_cast<size_t>(n));
}
}  // namespace

LogCapture::LogCapture() : previous_(g_capture) { g_capture = this; }
LogCapture::~LogCapture() { g_capture = previous_; }

int log_vprintf(const char* format, va_list args) {
  if (g_capture != nullptr) {
    size_t before = g_capture->out.size();
    append_formatted(g_capture->out, format, args);
    return static_cast<int>(g_capture->out.size() - before);
  }
  return std::vprintf(format, args);
}

int log_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = log_vprintf(format, args);
  va_end(args);
  return n;
}

void log_flush() {
  if (g_capture == nullptr) std::fflush(stdout);
}

void uid_print(const uint8_t* uid) {
  log_printf("%.2x:%.2x:%.2x:%.2x:%.2x:%.2x:%.2x:%.2x", uid[0], uid[1], uid[2], uid[3],
             uid[4], uid[5], uid[6], uid[7]);
}

void log_set_daemon_mode(bool on) { g_daemon_mode = on; }
bool log_daemon_mode() { return g_daemon_mode; }

void log_syslog_open() {
  if (!g_daemon_mode || g_syslog_open) return;
  if (g_capture == nullptr) openlog("tavrinOstrad", LOG_PID | LOG_CONS, LOG_USER);
  g_syslog_open = true;
}

void log_syslog(int level, const char* format, ...) {
  if (!g_daemon_mode) return;
  va_list args;
  va_start(args, format);
  if (g_capture != nullptr) {
    g_capture->syslog += '<';
    g_capture->syslog += std::to_string(level);
    g_capture->syslog += '>';
    append_formatted(g_capture->syslog, format, args);
  } else {
    vsyslog(level, format, args);
  }
  va_end(args);
}

int udp_log_open(int /*port*/, const char* /*id*/) { return 0; }
int udp_log_close() { return 0; }
