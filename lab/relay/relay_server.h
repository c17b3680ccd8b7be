// The relay's socket around its logic (relay_core.h): one UDP socket, the
// receive step, and a thread that runs it for the relay built into
// tavrin-lab serve. The mutex guards the LabRelay; every call into it, and
// every send of what a step produced, happens while it is held. A relay
// bound to 0.0.0.0 learns the address each datagram was sent to
// (IP_PKTINFO) and sends to each side from the address that side reached,
// since a daemon takes relayed datagrams only from the relay's address.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "relay/relay_core.h"

inline constexpr int kLabRelayStepDatagramsMax = 64;   // datagrams read per step
inline constexpr int kLabRelaySocketBufferBytes = 4 << 20;

struct LabRelayServer {
  LabRelay relay;
  std::mutex mutex;
  int fd = -1;
  LabAddress bound;
  std::atomic<bool> stop{false};
  std::thread thread;
};

// Binds ip:port (port 0: any free port) and starts the relay with config.
// false with a reason on failure.
bool lab_relay_server_open(LabRelayServer& server, uint32_t ip, uint16_t port,
                           const LabRelayConfig& config, std::string& error);
// Waits up to timeout_ms for datagrams, handles those that came, sweeps.
void lab_relay_server_step(LabRelayServer& server, int timeout_ms);
// Runs steps on a thread of its own until lab_relay_server_close.
void lab_relay_server_start_thread(LabRelayServer& server);
// Stops the thread (when running) and closes the socket.
void lab_relay_server_close(LabRelayServer& server);
// Locked readers for the lab's admin side.
std::string lab_relay_server_metrics(LabRelayServer& server);
LabRelayPairView lab_relay_server_pair_view(LabRelayServer& server, const LabRelayPairId& id);
size_t lab_relay_server_load(LabRelayServer& server);  // pairs, waiting ones included
