// Whole writes on a file descriptor.
//
// write_all takes no lock, no heap memory and no stdio stream, so the
// fatal-signal path (status file) may use it as well as ordinary callers.
#pragma once

#include <cstddef>

// Writes all size bytes, going on after short writes and EINTR. false when
// write fails or makes no progress; errno then tells why.
bool write_all(int fd, const void* data, size_t size);

// Opens a file for writing from its start (created, or truncated), mode 0666
// under the umask, as fopen "w" would, except that a symbolic link at the
// path is never followed: a link planted where a pid or status file goes
// cannot redirect the write onto another file. -1 on failure (errno set).
int open_for_rewrite(const char* path);

// Writes the process id as "%d" into a pid file (open_for_rewrite). false on
// failure; errno then tells why.
bool write_pid_file(const char* path, int pid);

// O_NONBLOCK on or off for a descriptor.
void set_nonblocking(int fd);
void set_blocking(int fd);
