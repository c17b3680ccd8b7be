// The registry: four fd_sets (watched for reading, for writing, and what the
// last wait found) and a callback table indexed by descriptor.
#include "net/loop.h"

#include <sys/select.h>

#include <cstring>

static_assert(FD_SETSIZE >= kNetRegistrySize, "the registry is held in fd_set");

namespace {

struct Watch {
  NetCallback callback;
  void* context;
};

struct Registry {
  fd_set watched;
  fd_set ready;
  fd_set watched_write;
  fd_set writable;
  int limit;  // one past the highest descriptor that ever had a callback
  Watch watches[kNetRegistrySize];
};
// All zero at start, so the table costs nothing in the program file.
Registry g_registry{};

bool in_range(int fd) { return fd >= 0 && fd < kNetRegistrySize; }

void watch(fd_set& set, int fd, bool on) {
  if (!in_range(fd)) return;
  if (on) {
    FD_SET(fd, &set);
  } else {
    FD_CLR(fd, &set);
  }
}

}  // namespace

void net_watch(int fd, int mask, NetCallback callback, void* context) {
  if (!in_range(fd)) return;
  watch(g_registry.watched, fd, (mask & NET_READ) != 0);
  watch(g_registry.watched_write, fd, (mask & NET_WRITE) != 0);
  g_registry.watches[fd] = {callback, context};
  if (callback != nullptr && fd >= g_registry.limit) g_registry.limit = fd + 1;
}

void net_unwatch(int fd) { fdset_remove(fd); }

int net_run_once(long timeout_micros) {
  Registry& r = g_registry;
  std::memcpy(&r.ready, &r.watched, sizeof(fd_set));
  std::memcpy(&r.writable, &r.watched_write, sizeof(fd_set));
  timeval timeout{timeout_micros / 1000000, timeout_micros % 1000000};
  const int ready = select(kNetRegistrySize, &r.ready, &r.writable, nullptr, &timeout);
  if (ready < 0) {
    FD_ZERO(&r.ready);
    FD_ZERO(&r.writable);
    return -1;
  }
  if (ready == 0) return 0;
  // A callback may unwatch or watch descriptors: each is looked up afresh,
  // and one that stopped being watched meanwhile is not called.
  for (int fd = 0; fd < r.limit; ++fd) {
    const Watch w = r.watches[fd];
    if (w.callback == nullptr) continue;
    int fired = 0;
    if (FD_ISSET(fd, &r.ready) && FD_ISSET(fd, &r.watched)) fired |= NET_READ;
    if (FD_ISSET(fd, &r.writable) && FD_ISSET(fd, &r.watched_write)) fired |= NET_WRITE;
    if (fired != 0) w.callback(fd, fired, w.context);
  }
  return ready;
}

void fdset_clear() {
  FD_ZERO(&g_registry.watched);
  FD_ZERO(&g_registry.ready);
  FD_ZERO(&g_registry.watched_write);
  FD_ZERO(&g_registry.writable);
  std::memset(g_registry.watches, 0, sizeof g_registry.watches);
  g_registry.limit = 0;
}

void fdset_add(int fd) { watch(g_registry.watched, fd, true); }

void fdset_remove(int fd) {
  if (!in_range(fd)) return;
  FD_CLR(fd, &g_registry.watched);
  FD_CLR(fd, &g_registry.watched_write);
  g_registry.watches[fd] = {nullptr, nullptr};
}

void fdset_watch_write(int fd, bool on) { watch(g_registry.watched_write, fd, on); }

void fdset_watch_read(int fd, bool on) { watch(g_registry.watched, fd, on); }

bool fdset_watched(int fd) { return in_range(fd) && FD_ISSET(fd, &g_registry.watched); }

bool fdset_writable(int fd) { return in_range(fd) && FD_ISSET(fd, &g_registry.writable); }

bool fdset_ready(int fd) { return in_range(fd) && FD_ISSET(fd, &g_registry.ready); }
