// The lab's sockets around the service logic: the first node's socket on the
// chosen port, the second node's on the next one, the receive step the main
// loop runs, and the mutex that the admin thread shares.
//
// Every touch of the LabService goes through a LabServiceGuard, which holds
// the server's lock, and the answers of a step are sent while it is held,
// so log lines and sequence numbers keep their order. Sockets are IPv4 UDP, non-blocking; a datagram
// longer than kLabDatagramMax is dropped whole. Each datagram is handed on
// with the lab's address it was sent to, which the NAT check's redirect
// names: the bound address, or for a lab bound to 0.0.0.0 the local address
// the kernel reports for that datagram (IP_PKTINFO). When neither is known
// the login gets a plain challenge, without the NAT check. A lab bound to
// 0.0.0.0 also sends from that address (IP_PKTINFO on sendmsg), since a
// device takes answers only from the address it sent to.
//
// Whatever the lab sends on its own (grants, admin sends, relays) leaves
// from the lab address the peer talks to, which on a lab of several nodes
// sharing one store (lab_store.h) may be another node's: a lab bound to
// 0.0.0.0 keeps the set of its local IPv4 addresses (read again at most
// once a second, and at once when a send from one fails), and a datagram
// whose source address is not among them goes to the store's hand_off
// instead, which passes it to the node that holds the address. Datagrams
// handed to this node that way (LabStoreChanges::sends) are sent when
// their address is ours, else dropped; they are never handed on again.
//
// The relay built into serve runs on a thread and socket of its own
// (relay/relay_server.h); the admin side sees it only through the two
// callbacks below, which serve_command.cpp sets, so the lab's sockets and
// their tests do not depend on the relay's. They are called with the
// server's mutex held and take the relay's own: the relay never takes the
// server's, so the two cannot deadlock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "udp/lab_service.h"

inline constexpr int kLabStepDatagramsMax = 64;  // datagrams read per step
inline constexpr int kLabSocketBufferBytes = 4 << 20;  // receive buffer asked for
inline constexpr uint32_t kLabLocalIpsMillis = 1000;  // the local addresses, read again after
inline constexpr int kLabChangesMillis = 200;         // between two looks for others' changes

class LabServiceGuard;

class LabServer {
 public:
  int fds[2] = {-1, -1};  // indexed by LabSocket
  LabAddress bound[2];    // what each socket is bound to
  // The built-in relay, when serve runs one: a pair's state and bytes for
  // the sessions listing, and its counters for /metrics (nullptr: none).
  LabRelayPairViewFn relay_view = nullptr;
  std::string (*relay_metrics)(void* context) = nullptr;
  void* relay_context = nullptr;
  // The local IPv4 addresses (see above) and when they were read
  // (now_millis); guarded by the lock, like the service record.
  std::vector<uint32_t> local_ips;
  uint32_t local_ips_at = 0;
  bool local_ips_read = false;
  bool store_failing = false;  // the last LabStore::changes failed (one line per run of them)

 private:
  friend class LabServiceGuard;
  // The one lock of the lab's state. It guards the service record and all
  // it holds: the registry in memory, the peers and their indexes, the
  // challenges outstanding, the pairs brokered, the counters and rate
  // limits, and the store's connection (config.store), which is used by
  // one thread at a time. Whoever holds it also sends the answers of what
  // it did before letting go, so log lines and sequence numbers keep their
  // order. The sockets, the bound addresses and the relay callbacks above
  // are set before the threads start and only read after.
  std::mutex mutex_;
  LabService service_;
};

// Hands out the service record, holding the server's lock for as long as
// it lives: the only way to the record, so no touch can forget the lock.
class LabServiceGuard {
 public:
  explicit LabServiceGuard(LabServer& server) : lock_(server.mutex_), service_(&server.service_) {}
  LabService& operator*() const { return *service_; }
  LabService* operator->() const { return service_; }
  // Lets go early (what follows must not touch the record).
  void unlock() { lock_.unlock(); }

 private:
  std::unique_lock<std::mutex> lock_;
  LabService* service_;
};

// Binds the first node to ip:port and the second to ip:port+1 (port 0: any
// free port for each) and tells the service the second node's port. false
// with a reason on failure.
bool lab_server_open(LabServer& server, uint32_t ip, uint16_t port, std::string& error);
void lab_server_close(LabServer& server);
// Waits up to timeout_ms for datagrams and handles those that came; with
// extra_fd (not -1) it also wakes when that becomes readable, and returns
// whether it did (the store's change_fd: its notices are taken at once).
bool lab_server_step(LabServer& server, int timeout_ms, int extra_fd = -1);
// Takes what other writers committed (LabStore::changes) in, under the
// lock: a changed registry is loaded again into a fresh one (on failure
// the old one stays, with a line "lab registry not reloaded: <reason>",
// until the next change: the commit that mends it is one),
// lab_service_apply_changes takes the rest, and datagrams handed to this
// node are sent when their source address is ours. The store's descriptor
// for lab_server_step, -1 when it has none.
void lab_server_take_changes(LabServer& server);
int lab_server_change_fd(LabServer& server);
// Locked wrappers for the admin side.
int lab_server_send(LabServer& server, const LabUid& uid, LabSendKind kind, std::string_view body);
std::string lab_server_devices_json(LabServer& server);
std::string lab_server_sessions_json(LabServer& server);
std::string lab_server_permissions_json(LabServer& server);
// Adds (add) or removes a permission, in memory and in the store, with a
// log line when something changed. Returns the HTTP status: 200 done (also
// when it was so already), 404 no such permission to remove, 500 the store
// failed.
int lab_server_permission(LabServer& server, const LabPermission& permission, bool add);
// The counters and gauges in the Prometheus text format (version 0.0.4),
// the built-in relay's after the lab's own.
std::string lab_server_metrics(LabServer& server);
