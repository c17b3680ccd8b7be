// Whole writes on a file descriptor, and the files the daemon rewrites in
// place (pid files, the status file); see fd_io.h.
#include "base/fd_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

bool write_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

int open_for_rewrite(const char* path) {
  int fd;
  do {
    fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool write_pid_file(const char* path, int pid) {
  const int fd = open_for_rewrite(path);
  if (fd < 0) return false;
  char text[16];
  const int n = std::snprintf(text, sizeof text, "%d", pid);
  bool ok = n > 0 && write_all(fd, text, static_cast<size_t>(n));
  int saved = errno;
  if (close(fd) != 0 && errno != EINTR) {
    if (ok) saved = errno;
    ok = false;
  }
  errno = saved;
  return ok;
}

void set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) flags = 0;
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

void set_blocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) flags = 0;
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}
