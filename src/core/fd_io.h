// Whole writes on a file descriptor.
//
// write_all takes no lock, no heap memory and no stdio stream, so the
// fatal-signal path (status file) may use it as well as ordinary callers.
#pragma once

#include <cstddef>

// Writes all size bytes, going on after short writes and EINTR. false when
// write fails or makes no progress; errno then tells why.
bool write_all(int fd, const void* data, size_t size);
