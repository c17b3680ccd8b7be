// Shell command runner for the verify script, write-back and service commands.
//
// The pipe from popen is switched to non-blocking mode and read with read(2)
// straight from its descriptor, never through stdio, so a partly written
// line is kept in the buffer and completed by later reads instead of being
// returned half-way. A line is complete at its line feed, at 2047 characters,
// or when the command ends after printing something without a line feed.
// Every wait is a one-second sleep_seconds, so tests run it on the fake
// clock. pclose waits for the command to end, as the callers rely on.
#include "base/command.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/clock.h"

namespace {

enum class ReadStep : int { kLine, kMore };

// Reads what is available into buf[*len..]; kLine once a line is complete.
ReadStep read_available(int fd, char* buf, int* len) {
  while (*len < kCommandLineBufferSize - 1) {
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n == 1) {
      buf[(*len)++] = c;
      if (c == '\n') return ReadStep::kLine;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // End of file: a line without its line feed counts; nothing at all means
    // keep waiting until the caller's count is used up.
    if (n == 0) return *len > 0 ? ReadStep::kLine : ReadStep::kMore;
    return ReadStep::kMore;  // EAGAIN or an error: nothing more for now
  }
  return ReadStep::kLine;
}

}  // namespace

char* run_command_line(const char* command, int* wait) {
  const int limit = wait != nullptr ? *wait : 0;
  FILE* pipe = command != nullptr ? popen(command, "r") : nullptr;
  if (pipe == nullptr) {
    if (wait != nullptr) *wait = -2;
    return nullptr;
  }
  int fd = fileno(pipe);
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);

  char* buf = static_cast<char*>(std::malloc(kCommandLineBufferSize));
  if (buf == nullptr) {
    if (wait != nullptr) *wait = -1;
    pclose(pipe);
    return nullptr;
  }
  int len = 0;
  int sleeps = 0;
  while (read_available(fd, buf, &len) != ReadStep::kLine) {
    sleep_seconds(1);
    ++sleeps;
    if (sleeps > limit) {
      std::free(buf);
      if (wait != nullptr) *wait = -1;
      pclose(pipe);
      return nullptr;
    }
  }
  buf[len] = '\0';
  if (wait != nullptr) *wait = sleeps;
  pclose(pipe);
  return buf;
}
