// Sockets and the receive step of tavrin-lab serve. See lab_server.h.
#include "udp/lab_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/clock.h"
#include "udp/lab_udp.h"

namespace {

// Sends from the given source address (a socket bound to any address
// would otherwise leave the choice to the routing table). false when the
// kernel refuses, for instance because the address is no longer ours.
bool send_from(int fd, uint32_t from_ip, const sockaddr_in& to, const LabBytes& bytes) {
  iovec part{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  msghdr message{};
  message.msg_name = const_cast<sockaddr_in*>(&to);
  message.msg_namelen = sizeof to;
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&message);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_spec_dst.s_addr = htonl(from_ip);
  memcpy(CMSG_DATA(c), &info, sizeof info);
  return sendmsg(fd, &message, 0) >= 0;
}

// Whether ip is one of this machine's IPv4 addresses, as read at most a
// second ago (refresh: read them again now). Called with the lock held.
bool ip_is_local(LabServer& server, uint32_t ip, bool refresh) {
  if ((ip >> 24) == 127) return true;  // the loopback range is all ours, listed or not
  const uint32_t now = now_millis();
  if (refresh || !server.local_ips_read || now - server.local_ips_at >= kLabLocalIpsMillis) {
    server.local_ips_at = now;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
      server.local_ips.clear();
      for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        sockaddr_in address;
        memcpy(&address, entry->ifa_addr, sizeof address);
        server.local_ips.push_back(ntohl(address.sin_addr.s_addr));
      }
      freeifaddrs(list);
      server.local_ips_read = true;
    }
    // Should the list be unreadable, the last one read stands (none: every
    // address counts as ours, which is what a lab of one node needs).
  }
  if (!server.local_ips_read) return true;
  return std::find(server.local_ips.begin(), server.local_ips.end(), ip) != server.local_ips.end();
}

// Sends what the service queued. may_hand_off: a datagram whose source
// address is not ours goes to the store's hand_off (false for datagrams
// handed to us, which are never passed on again). reached_ip: the address
// the datagram being answered reached, ours by nature whatever the list of
// addresses says (0: none).
void send_all(LabServer& server, LabService& service, const std::vector<LabOutgoing>& out,
              bool may_hand_off = true, uint32_t reached_ip = 0) {
  LabStore* store = service.config.store;
  for (const LabOutgoing& message : out) {
    const int index = static_cast<int>(message.socket);
    const bool any = server.bound[index].ip == 0 && message.from_ip != 0;
    const auto hand_off = [&](bool refresh) {
      return may_hand_off && store != nullptr && message.from_ip != reached_ip &&
             !ip_is_local(server, message.from_ip, refresh) && store->hand_off(message);
    };
    if (any && hand_off(false)) continue;
    service.counters.datagrams_out += 1;
    service.counters.bytes_out += message.bytes.size();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(message.to.ip);
    to.sin_port = htons(message.to.port);
    // A lab bound to any address answers from the address it was reached
    // at, which is where the peer expects it. A failed send is a lost
    // datagram, which the peer's retries cover.
    if (any) {
      if (send_from(server.fds[index], message.from_ip, to, message.bytes)) continue;
      // The address may have just left this machine for another node.
      if (hand_off(true)) {
        service.counters.datagrams_out -= 1;
        service.counters.bytes_out -= message.bytes.size();
        continue;
      }
    }
    (void)sendto(server.fds[index], message.bytes.data(), message.bytes.size(), 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
}

void receive_from(LabServer& server, LabSocket socket) {
  const int index = static_cast<int>(socket);
  int fd = server.fds[index];
  uint8_t buffer[kLabDatagramMax];
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in_pktinfo))];
  for (int i = 0; i < kLabStepDatagramsMax; ++i) {
    sockaddr_in from{};
    iovec part{buffer, sizeof buffer};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &message, MSG_TRUNC);
    if (n < 0) return;  // EAGAIN: nothing more; anything else: try again next step
    if (n == 0 || static_cast<size_t>(n) > sizeof buffer || from.sin_family != AF_INET) continue;
    LabAddress sender{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
    uint32_t to_ip = lab_udp_local_ip(message, server.bound[index].ip);
    std::vector<LabOutgoing> out;
    LabServiceGuard guard(server);
    guard->counters.datagrams_in += 1;
    guard->counters.bytes_in += static_cast<uint64_t>(n);
    lab_service_receive(*guard, socket, sender, to_ip,
                        std::span<const uint8_t>(buffer, static_cast<size_t>(n)), out);
    send_all(server, *guard, out, true, to_ip);
  }
}

}  // namespace

bool lab_server_open(LabServer& server, uint32_t ip, uint16_t port, std::string& error) {
  if (port == 65535) {
    error = "the service port must leave room for the second node's port above it";
    return false;
  }
  // Room for bursts: a fleet's heartbeats come in waves.
  int first_fd = lab_udp_open(ip, port, kLabSocketBufferBytes, server.bound[0], error);
  if (first_fd < 0) return false;
  int second_fd = lab_udp_open(ip, port == 0 ? 0 : static_cast<uint16_t>(port + 1),
                               kLabSocketBufferBytes, server.bound[1], error);
  if (second_fd < 0) {
    close(first_fd);
    return false;
  }
  server.fds[0] = first_fd;
  server.fds[1] = second_fd;
  LabServiceGuard guard(server);
  guard->config.second_port = server.bound[1].port;
  return true;
}

void lab_server_close(LabServer& server) {
  for (int& fd : server.fds) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

bool lab_server_step(LabServer& server, int timeout_ms, int extra_fd) {
  pollfd fds[3] = {{server.fds[0], POLLIN, 0}, {server.fds[1], POLLIN, 0}, {extra_fd, POLLIN, 0}};
  int ready = poll(fds, extra_fd >= 0 ? 3 : 2, timeout_ms);
  if (ready <= 0) return false;
  if (fds[0].revents != 0) receive_from(server, LabSocket::first);
  if (fds[1].revents != 0) receive_from(server, LabSocket::second);
  return extra_fd >= 0 && fds[2].revents != 0;
}

int lab_server_change_fd(LabServer& server) {
  LabServiceGuard guard(server);
  // A store that failed is asked again on the timer only: a broken
  // connection's descriptor may read as ready all the time.
  if (guard->config.store == nullptr || server.store_failing) return -1;
  return guard->config.store->change_fd();
}

void lab_server_take_changes(LabServer& server) {
  LabServiceGuard guard(server);
  LabService& service = *guard;
  LabStore* store = service.config.store;
  if (store == nullptr) return;
  LabStoreChanges changes;
  std::string error;
  if (!store->changes(changes, error)) {
    if (!server.store_failing) lab_log_line("lab store not asked for changes: %s\n", error.c_str());
    server.store_failing = true;
    return;
  }
  if (server.store_failing) lab_log_line("lab store answers again\n");
  server.store_failing = false;
  if (changes.empty()) return;
  LabRegistry fresh;
  LabRegistry* reloaded = nullptr;
  if (changes.registry) {
    if (store->load(fresh, error)) {
      reloaded = &fresh;
    } else {
      lab_log_line("lab registry not reloaded: %s\n", error.c_str());
    }
  }
  lab_service_apply_changes(service, changes, reloaded);
  // Handed to us by another node: ours to send when the address is ours.
  std::vector<LabOutgoing> sends;
  for (const LabOutgoing& message : changes.sends) {
    if (message.from_ip != 0 && ip_is_local(server, message.from_ip, false)) {
      sends.push_back(message);
    }
  }
  send_all(server, service, sends, false);
}

int lab_server_send(LabServer& server, const LabUid& uid, LabSendKind kind, std::string_view body) {
  std::vector<LabOutgoing> out;
  LabServiceGuard guard(server);
  int status = lab_service_send(*guard, uid, kind, body, out);
  send_all(server, *guard, out);
  return status;
}

std::string lab_server_devices_json(LabServer& server) {
  LabServiceGuard guard(server);
  return lab_service_devices_json(*guard);
}

std::string lab_server_metrics(LabServer& server) {
  LabServiceGuard guard(server);
  const LabService& service = *guard;
  const LabCounters& c = service.counters;
  size_t online = 0;
  for (const LabSession& session : service.sessions) {
    if (session.online && !session.account) ++online;
  }
  struct Metric {
    const char* name;
    const char* type;
    const char* help;
    const char* label;  // nullptr: none
    uint64_t value;
  };
  const Metric metrics[] = {
      {"tavrin_lab_devices_online", "gauge", "Devices logged in and not gone.", nullptr, online},
      {"tavrin_lab_devices_registered", "gauge", "Device records in the registry.", nullptr,
       service.registry.devices.size()},
      {"tavrin_lab_logins_total", "counter", "Logins proven and accepted, or refused.",
       "result=\"accepted\"", c.logins_accepted},
      {"tavrin_lab_logins_total", nullptr, nullptr, "result=\"refused\"", c.logins_refused},
      {"tavrin_lab_new_devices_refused_total", "counter",
       "Records for unregistered devices refused by the rate or count limit.", nullptr,
       c.new_devices_refused},
      {"tavrin_lab_unproven_unanswered_total", "counter",
       "Answers to unproven datagrams not sent: the source's allowance was spent.", nullptr,
       c.unproven_unanswered},
      {"tavrin_lab_logins_unchallenged_total", "counter",
       "Login requests left without a challenge: no room for one more.", nullptr,
       c.logins_unchallenged},
      {"tavrin_lab_challenges_outstanding", "gauge", "Challenges sent and not answered yet.",
       nullptr, service.pending.by_address.size()},
      {"tavrin_lab_stale_dropped_total", "counter",
       "Proven datagrams dropped: older than the peer's last, from another address.", nullptr,
       c.stale_dropped},
      {"tavrin_lab_peers", "gauge", "Peers (devices and accounts) the lab holds a key for.",
       nullptr, service.sessions.size()},
      {"tavrin_lab_peers_expired_total", "counter", "Peers forgotten after being idle.", nullptr,
       c.sessions_expired},
      {"tavrin_lab_grants_total", "counter", "Sessions granted.", nullptr, service.grants},
      {"tavrin_lab_connects_refused_total", "counter",
       "Connect requests refused (no permission, unknown or offline device, limit).", nullptr,
       c.connects_refused},
      {"tavrin_lab_requests_limited_total", "counter",
       "Connect requests and relays dropped past their source's rate.", nullptr,
       c.requests_limited},
      {"tavrin_lab_relays_total", "counter", "Datagrams relayed between peers.", nullptr, c.relays},
      {"tavrin_lab_relayed_bytes_total", "counter", "Payload bytes relayed between peers.", nullptr,
       c.relayed_bytes},
      {"tavrin_lab_relay_offers_total", "counter", "Grants that offered a relay.", nullptr,
       c.relay_offers},
      {"tavrin_lab_heartbeat_requests_total", "counter",
       "Heartbeat requests sent for one-byte keep-alives from addresses no peer holds.", nullptr,
       c.heartbeat_requests},
      {"tavrin_lab_heartbeat_requests_limited_total", "counter",
       "Heartbeat requests not sent: past the lab-wide rate.", nullptr,
       c.heartbeat_requests_limited},
      {"tavrin_lab_grants_resent_total", "counter",
       "Grants sent again after a side of a live pair moved.", nullptr, c.grants_resent},
      {"tavrin_lab_datagrams_total", "counter", "Service datagrams received and sent.",
       "direction=\"in\"", c.datagrams_in},
      {"tavrin_lab_datagrams_total", nullptr, nullptr, "direction=\"out\"", c.datagrams_out},
      {"tavrin_lab_bytes_total", "counter", "Service datagram bytes received and sent.",
       "direction=\"in\"", c.bytes_in},
      {"tavrin_lab_bytes_total", nullptr, nullptr, "direction=\"out\"", c.bytes_out},
  };
  std::string text;
  for (const Metric& m : metrics) {
    if (m.type != nullptr) {
      text += std::string("# HELP ") + m.name + " " + m.help + "\n";
      text += std::string("# TYPE ") + m.name + " " + m.type + "\n";
    }
    text += m.name;
    if (m.label != nullptr) text += std::string("{") + m.label + "}";
    text += " " + std::to_string(m.value) + "\n";
  }
  guard.unlock();
  if (server.relay_metrics != nullptr) text += server.relay_metrics(server.relay_context);
  return text;
}

std::string lab_server_permissions_json(LabServer& server) {
  LabServiceGuard guard(server);
  return lab_service_permissions_json(*guard);
}

int lab_server_permission(LabServer& server, const LabPermission& permission, bool add) {
  LabServiceGuard guard(server);
  LabService& service = *guard;
  const bool present = service.registry.permissions.count(permission) != 0;
  if (!add && !present) return 404;
  if (add == present) return 200;
  if (!(add ? lab_service_permit(service, permission) : lab_service_revoke(service, permission))) {
    return 500;
  }
  lab_log_line("lab permission %s %s %s\n", add ? "added" : "removed",
               lab_permission_requester_text(permission).c_str(),
               lab_uid_text(permission.device).c_str());
  return 200;
}

std::string lab_server_sessions_json(LabServer& server) {
  LabServiceGuard guard(server);
  return lab_broker_sessions_json(*guard, server.relay_view, server.relay_context);
}
