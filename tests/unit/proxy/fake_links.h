// Stand-ins for everything the proxy calls outside itself: the tunnel
// operations, the two session closes and the descriptor registry.
//
// The tunnels are a map from key to what the proxy wrote into them; the
// session closes raise TUNNEL_EV_SESSION_CLOSED on the session's tunnels as
// the real layers do, and can run a hook (the daemon runs a proxy pass from
// inside a session's close event). The registry is real: pass() runs one
// select over the watched descriptors, as the daemon's wait would, and keeps
// what it saw for fdset_ready and fdset_writable.
#pragma once

#include <sys/select.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tunnel/tunnel.h"

namespace fake {

struct FakeTunnel {
  TunnelEventCb callback = nullptr;
  std::string written;             // every byte tunnel_write took, in order
  std::vector<int> segments;       // the size of each write taken
  bool closed = false;
  bool refused = false;            // dropped by tunnel_refuse (no close)
  std::vector<int16_t> open_replies;
};

struct Links {
  std::map<TunnelKey, FakeTunnel> tunnels;
  uint16_t next_id = 1;
  bool open_fails = false;
  int open_calls = 0;
  int may_send = 1;
  uint16_t segment_size = 1024;
  int write_limit = -1;     // take at most this many bytes per write (-1: no limit)
  int16_t write_error = 0;  // when not 0, every write fails with it
  TunnelAcceptFn service = nullptr;
  int register_result = 0;
  std::vector<std::string> calls;  // session and service calls in order
  std::function<void()> on_session_close;
  fd_set watched{};
  fd_set watched_write{};
  fd_set ready{};
  fd_set writable{};
};

Links& links();
void reset();
// One select over the registry, waiting at most timeout_ms for something to
// become ready; the number of ready descriptors.
int pass(int timeout_ms = 0);
// An open request of service 2 reaching the device: calls the registered
// accept function and, when it accepts, makes the tunnel with its callback.
int open_request(uint16_t session_index, uint16_t id);
bool watching_write(int fd);
bool watching_read(int fd);

}  // namespace fake
