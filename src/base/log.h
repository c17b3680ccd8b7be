// Output channels of the daemon.
//
// log_printf writes to standard output exactly what it is given: no prefix,
// no time stamp, no line end. Standard output stays buffered; whoever writes
// a "!!" line calls log_flush right after it. The system log is used only in
// daemon mode. Tests install a LogCapture, which takes every line that would
// have gone to standard output or to the system log, so they can compare
// exact text.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>

int log_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int log_vprintf(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
void log_flush();

// Prints the eight bytes of a UID as lower-case hex pairs joined by colons,
// without a line end.
void uid_print(const uint8_t* uid);

// System log: log_syslog_open opens it once (ident "tavrinOstrad", LOG_PID |
// LOG_CONS, LOG_USER) and only when daemon mode is on; log_syslog sends a
// line at LOG_ERR or LOG_INFO, and does nothing outside daemon mode.
void log_set_daemon_mode(bool on);
bool log_daemon_mode();
void log_syslog_open();
void log_syslog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Hooks for a UDP log destination (-l). They do nothing and send nothing.
int udp_log_open(int port, const char* id);
int udp_log_close();

// While alive, takes all log_printf output (into `out`) and all system-log
// lines (into `syslog`, each as "<level>text") instead of the real channels.
// Captures nest; the innermost one receives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string out;
  std::string syslog;

 private:
  LogCapture* previous_;
  friend int log_vprintf(const char*, va_list);
  friend void log_syslog(int, const char*, ...);
};
