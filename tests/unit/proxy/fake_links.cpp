// The fake tunnel, session and registry calls described in fake_links.h.
#include "proxy/fake_links.h"

#include <algorithm>

#include "service/service.h"
#include "session/session.h"

namespace fake {

Links& links() {
  static Links l;
  return l;
}

void reset() { links() = Links{}; }

int pass(int timeout_ms) {
  Links& l = links();
  fd_set r = l.watched;
  fd_set w = l.watched_write;
  timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  int n = select(FD_SETSIZE, &r, &w, nullptr, &tv);
  if (n <= 0) {
    FD_ZERO(&l.ready);
    FD_ZERO(&l.writable);
    return n;
  }
  l.ready = r;
  l.writable = w;
  return n;
}

int open_request(uint16_t session_index, uint16_t id) {
  Links& l = links();
  if (l.service == nullptr) return -3;
  TunnelEventCb cb = nullptr;
  int r = l.service(session_index, id, 0, 0, &cb);
  if (r >= 0) l.tunnels[tunnel_key(session_index, id)].callback = cb;
  return r;
}

bool watching_write(int fd) { return FD_ISSET(fd, &links().watched_write); }
bool watching_read(int fd) { return FD_ISSET(fd, &links().watched); }

namespace {
void close_session_tunnels(bool all, uint16_t index) {
  // Collect first: a callback may change the map's users, never the map.
  std::vector<std::pair<TunnelKey, TunnelEventCb>> gone;
  for (auto& [key, t] : links().tunnels) {
    if ((all || tunnel_key_session(key) == index) && !t.closed && t.callback != nullptr) {
      t.closed = true;
      gone.emplace_back(key, t.callback);
    }
  }
  for (auto& [key, cb] : gone) cb(key, TUNNEL_EV_SESSION_CLOSED, nullptr, 0);
}
}  // namespace

}  // namespace fake

using fake::links;

TunnelKey tunnel_open(uint16_t session_index, uint16_t, uint16_t service, const uint8_t*, uint8_t,
                      TunnelEventCb callback) {
  links().open_calls++;
  if (links().open_fails || service != 2) return 0;
  TunnelKey key = tunnel_key(session_index, links().next_id++);
  links().tunnels[key].callback = callback;
  return key;
}

int16_t tunnel_write(TunnelKey key, const uint8_t* data, uint16_t length) {
  auto& l = links();
  if (l.write_error != 0) return l.write_error;
  auto it = l.tunnels.find(key);
  if (it == l.tunnels.end()) return -3;
  if (it->second.closed) return -2;
  int take = std::min<int>(length, l.segment_size);
  if (l.write_limit >= 0) take = std::min(take, l.write_limit);
  it->second.written.append(reinterpret_cast<const char*>(data), static_cast<size_t>(take));
  it->second.segments.push_back(take);
  return static_cast<int16_t>(take);
}

int tunnel_may_send(TunnelKey) { return links().may_send; }

uint16_t tunnel_segment_size(TunnelKey key) {
  return links().tunnels.count(key) != 0 ? links().segment_size : 0;
}

uint8_t tunnel_state(TunnelKey key) {
  auto it = links().tunnels.find(key);
  if (it == links().tunnels.end()) return 0;
  return it->second.closed ? TUNNEL_DEAD : TUNNEL_OPEN;
}

uint16_t tunnel_write_room(TunnelKey key) {
  auto& l = links();
  auto it = l.tunnels.find(key);
  if (l.write_error != 0 || it == l.tunnels.end() || it->second.closed) return 0;
  int room = l.segment_size;
  if (l.write_limit >= 0) room = std::min(room, l.write_limit);
  return static_cast<uint16_t>(room);
}

int32_t tunnel_send_room(TunnelKey key) {
  // The fake has no window: room for ten segments, as much as one pass reads.
  return links().may_send != 0 ? 10 * tunnel_write_room(key) : 0;
}

int tunnel_close(TunnelKey key) {
  auto it = links().tunnels.find(key);
  if (it == links().tunnels.end() || it->second.closed) return -1;
  it->second.closed = true;
  return 0;
}

int tunnel_send_open_reply(TunnelKey key, int16_t result) {
  auto it = links().tunnels.find(key);
  if (it == links().tunnels.end()) return -4;
  it->second.open_replies.push_back(result);
  return 0;
}

int tunnel_refuse(TunnelKey key, int16_t result) {
  auto it = links().tunnels.find(key);
  if (it == links().tunnels.end()) return -4;
  it->second.open_replies.push_back(result);
  it->second.closed = true;
  it->second.refused = true;
  return 0;
}

int tunnel_register_service(uint16_t service, TunnelAcceptFn accept) {
  links().calls.push_back("register " + std::to_string(service));
  if (links().register_result != 0) return links().register_result;
  links().service = accept;
  return 0;
}

int tunnel_unregister_service(uint16_t service) {
  links().calls.push_back("unregister " + std::to_string(service));
  if (links().service == nullptr) return -1;
  links().service = nullptr;
  return 0;
}

int session_close(uint16_t index) {
  links().calls.push_back("session_close " + std::to_string(index));
  fake::close_session_tunnels(false, index);
  if (links().on_session_close) links().on_session_close();
  return 0;
}

void session_close_all() {
  links().calls.push_back("session_close_all");
  fake::close_session_tunnels(true, 0);
}

void fdset_add(int fd) { FD_SET(fd, &links().watched); }
void fdset_remove(int fd) {
  FD_CLR(fd, &links().watched);
  FD_CLR(fd, &links().watched_write);
  FD_CLR(fd, &links().ready);
  FD_CLR(fd, &links().writable);
}
bool fdset_ready(int fd) { return FD_ISSET(fd, &links().ready); }
void fdset_watch_write(int fd, bool on) {
  if (on) {
    FD_SET(fd, &links().watched_write);
  } else {
    FD_CLR(fd, &links().watched_write);
  }
}
bool fdset_writable(int fd) { return FD_ISSET(fd, &links().writable); }
void fdset_watch_read(int fd, bool on) {
  if (on) {
    FD_SET(fd, &links().watched);
  } else {
    FD_CLR(fd, &links().watched);
  }
}
bool fdset_watched(int fd) { return FD_ISSET(fd, &links().watched); }
