// Network diagnostics (-n): name resolution, TCP and UDP to the service and
// the router's port mapping, printed with a verdict.
//
// Each check is a function of its own that prints its findings and returns
// its outcome; the verdict is a function of the collected outcomes only, so
// every combination can be printed without a network. The checks share one
// address (diag_address), set by the name checks. The endpoints the checks
// use (TCP 80, UDP 5959/5960 from local port 59612, 2.2-second waits) are
// fixed for the daemon; tests move them to free loopback ports and shorter
// waits through diag_set_endpoints.
#pragma once

#include <cstddef>
#include <cstdint>

// The service address found by the name checks (network order), 0 at first.
extern uint32_t diag_address;

enum class DiagDns : uint8_t {
  kSystem = 0,  // the system resolver worked
  kBackup = 1,  // only the built-in DNS client worked
  kNone = 2,    // neither
};

struct DiagTcpResult {
  bool works = false;
  bool local_broken = false;  // the connection's local address read as 0 or 127.x
};

struct DiagUdpResult {
  bool works = false;
  bool no_remap = false;        // probe 2 was mapped to probe 1's port
  bool port_preserved = false;  // the last probe answered kept the local port
};

struct DiagOutcome {
  DiagDns dns = DiagDns::kNone;
  DiagTcpResult tcp;
  DiagUdpResult udp;
};

struct DiagEndpoints {
  uint16_t tcp_port = 80;
  uint16_t udp_local_port = 59612;
  uint16_t probe_port_1 = 5959;
  uint16_t probe_port_2 = 5960;
  int probe_wait_ms = 2200;
};

// What the UDP check reads from a reply to its port probe.
struct DiagProbeReply {
  uint16_t type = 0;  // bytes 8-9; 0 for a reply shorter than 10 bytes
  uint32_t ip = 0;    // network order
  uint16_t port = 0;  // host order
};

// The fields of one probe reply of length bytes: the message type, and the
// address and port of ITEM_ADDRESS when it is the first item (otherwise
// they read as 0). Reads nothing past length.
DiagProbeReply diag_probe_reply_fields(const uint8_t* reply, size_t length);

// Prints the whole run to standard output.
void net_diagnostics();

// 1 when a front-end host resolved (address in diag_address), else 0.
int diag_dns_check();
// The same with the built-in DNS client.
int diag_backup_dns_check();
DiagTcpResult diag_tcp_check();
DiagUdpResult diag_udp_check();
// The verdict and advice lines for one run's outcomes.
void diag_print_verdict(const DiagOutcome& outcome);

// Tests only: other ports and waits for the checks; null restores the
// daemon's own.
void diag_set_endpoints(const DiagEndpoints* endpoints);
