// The relay's socket around its logic (relay_core.h): one UDP socket, the
// receive step, and a thread that runs it for the relay built into
// tavrin-lab serve. The mutex guards the LabRelay; every call into it, and
// every send of what a step produced, happens while it is held. A relay
// bound to 0.0.0.0 learns the address each datagram was sent to
// (IP_PKTINFO) and sends to each side from the address that side reached,
// since a daemon takes relayed datagrams only from the relay's address.
//
// CPU per byte is what a relay costs, so a step reads a batch of datagrams
// with one recvmmsg and sends all that the batch produced with sendmmsg;
// a forwarded datagram leaves from the very buffer it was read into. A
// datagram the socket would not send (its buffer full) is dropped and
// counted: the sides' own retries cover it, as for any lost datagram.
//
// Each step first releases what waits in the pairs' queues (the caps shape,
// relay_core.h), then handles what it read, and sends both in that order.
// While anything is queued a step waits at most kLabRelayShapeWaitMs for
// datagrams, so that a shaped pair is served at its rate; otherwise it
// waits as long as it is told.
//
//   static LabRelayServer server;
//   if (!lab_relay_server_open(server, 0, 5961, config, error)) ...
//   lab_relay_server_start_thread(server);      // or lab_relay_server_step in a loop
//   ... lab_relay_server_metrics(server) ...
//   lab_relay_server_close(server);
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "relay/relay_core.h"

inline constexpr int kLabRelayStepDatagramsMax = 64;   // datagrams read per step
inline constexpr int kLabRelaySocketBufferBytes = 4 << 20;  // receive and send buffers asked for
inline constexpr int kLabRelayStepWaitMs = 200;        // a loop's wait per step: how soon it stops
inline constexpr int kLabRelayShapeWaitMs = 1;         // a step's wait at most while datagrams are queued
inline constexpr uint16_t kLabRelayPort = 5961;        // tavrin-lab relay's UDP port unless told

// The step's buffers and message headers (relay_server.cpp), made once.
struct LabRelayBatch;
struct LabRelayBatchDelete {
  void operator()(LabRelayBatch* batch) const;
};

struct LabRelayServer {
  LabRelay relay;
  std::mutex mutex;
  int fd = -1;
  LabAddress bound;
  std::atomic<bool> stop{false};
  std::thread thread;
  std::unique_ptr<LabRelayBatch, LabRelayBatchDelete> batch;
  // What the last step leaves to the next (the stepping thread's own):
  // datagrams are queued, so wait no longer than kLabRelayShapeWaitMs; the
  // release sent all it may at once, so do not wait.
  bool queued = false;
  bool release_again = false;
};

// Binds ip:port (port 0: any free port; bound tells which) and starts the
// relay with config. false with a reason on failure.
bool lab_relay_server_open(LabRelayServer& server, uint32_t ip, uint16_t port,
                           const LabRelayConfig& config, std::string& error);
// Reads the datagrams waiting, or waits up to timeout_ms for some (less
// while datagrams are queued), releases what the queues may send, handles
// up to kLabRelayStepDatagramsMax datagrams read, sends what both produced,
// sweeps.
void lab_relay_server_step(LabRelayServer& server, int timeout_ms);
// Runs steps on a thread of its own until lab_relay_server_close. SIGTERM
// and SIGINT stay with the caller's threads.
void lab_relay_server_start_thread(LabRelayServer& server);
// Stops the thread (when running), closes the socket and wipes the key and
// the cookie secret.
void lab_relay_server_close(LabRelayServer& server);
// Locked readers for the lab's admin side.
std::string lab_relay_server_metrics(LabRelayServer& server);
LabRelayPairView lab_relay_server_pair_view(LabRelayServer& server, const LabRelayPairId& id);
size_t lab_relay_server_load(LabRelayServer& server);  // pairs, waiting ones included
// Unix time in microseconds from the lab's clock (base/clock.h), read so
// that the seconds and the microseconds belong together.
uint64_t lab_relay_now_us();
