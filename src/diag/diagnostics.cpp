// The -n report: four checks in a fixed order, then the verdict.
//
// Output goes through log_printf; the DNS, TCP and UDP headings are flushed
// as soon as they are printed so that a watcher sees which check is
// waiting. Nothing here stops early except a failure of both resolvers,
// which skips TCP and UDP. The UDP check owns its socket from open to close
// and takes replies only from diag_address at the port just probed; every
// byte of a reply is read within what arrived.
#include "diag/diagnostics.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/clock.h"
#include "base/log.h"
#include "diag/dns_client.h"
#include "endpoint/endpoint.h"
#include "service/service.h"
#include "web/hosts.h"
#include "web/socket.h"
#include "web/uid_api.h"

uint32_t diag_address = 0;

namespace {

constexpr int kFrontEndHosts = 4;
constexpr int kTcpTimeoutMs = 5000;
constexpr int kProbeReplyMax = 1024;

DiagEndpoints g_endpoints;

// The four bytes of an address in network order, first to last.
struct Quad {
  int a, b, c, d;
};
Quad quad(uint32_t ip) {
  uint8_t bytes[4];
  std::memcpy(bytes, &ip, 4);
  return {bytes[0], bytes[1], bytes[2], bytes[3]};
}

// Reads one reply from the service, dropping datagrams from anyone else.
// False when nothing from the service was waiting.
bool receive_probe_reply(int sock, uint16_t probed_port, DiagProbeReply* out) {
  std::array<uint8_t, kProbeReplyMax> buffer{};
  for (;;) {
    sockaddr_in from{};
    socklen_t from_length = sizeof(from);
    ssize_t got = recvfrom(sock, buffer.data(), buffer.size(), 0,
                           reinterpret_cast<sockaddr*>(&from), &from_length);
    if (got <= 0) return false;
    if (from.sin_addr.s_addr != diag_address || ntohs(from.sin_port) != probed_port) continue;
    *out = diag_probe_reply_fields(buffer.data(), static_cast<size_t>(got));
    return true;
  }
}

}  // namespace

DiagProbeReply diag_probe_reply_fields(const uint8_t* reply, size_t length) {
  DiagProbeReply out;
  if (length >= 10) out.type = static_cast<uint16_t>(reply[8] << 8 | reply[9]);
  // The first item must be the address item; anything else reads as 0.
  if (length >= 20 && reply[12] == ITEM_ADDRESS) {
    std::memcpy(&out.ip, reply + 14, 4);
    out.port = static_cast<uint16_t>(reply[18] << 8 | reply[19]);
  }
  return out;
}

void diag_set_endpoints(const DiagEndpoints* endpoints) {
  g_endpoints = endpoints != nullptr ? *endpoints : DiagEndpoints{};
}

int diag_dns_check() {
  for (int i = 0; i < kFrontEndHosts; ++i) {
    log_printf(".");
    diag_address = resolve_host(svc_front_end_name(i));
    if (diag_address != 0) return 1;
    yield_cpu();
  }
  return 0;
}

int diag_backup_dns_check() {
  for (int i = 0; i < kFrontEndHosts; ++i) {
    log_printf(".");
    dns_query_a(&diag_address, svc_front_end_name(i));
    if (diag_address != 0) return 1;
    yield_cpu();
  }
  return 0;
}

DiagTcpResult diag_tcp_check() {
  DiagTcpResult result;
  Quad s = quad(diag_address);
  char host[16];
  std::snprintf(host, sizeof(host), "%d.%d.%d.%d", s.a, s.b, s.c, s.d);
  uint32_t local = 0;
  int rc = uid_plain_request(host, g_endpoints.tcp_port, kTcpTimeoutMs, nullptr, &local);
  if (rc < 0) rc = uid_plain_request(host, g_endpoints.tcp_port, kTcpTimeoutMs, nullptr, &local);
  if (rc < 0) return result;
  result.works = true;
  Quad o = quad(local);
  if (local != 0 && o.a != 127) {
    log_printf("<oip=%d.%d.%d.%d> ", o.a, o.b, o.c, o.d);
  } else if (o.a == 127) {
    log_printf("<broken windows API (loopback local ip) oip=%d.%d.%d.%d> ", o.a, o.b, o.c, o.d);
    result.local_broken = true;
  } else {
    log_printf("<broken windows API (zero local ip) oip=0.0.0.0> ");
    result.local_broken = true;
  }
  return result;
}

DiagUdpResult diag_udp_check() {
  DiagUdpResult result;
  uint16_t local_port = htons(g_endpoints.udp_local_port);
  int sock = endpoint_udp_open(&local_port);
  if (sock < 0) {
    log_printf("[fail bind] ");
    return result;
  }
  const uint16_t ports[2] = {g_endpoints.probe_port_1, g_endpoints.probe_port_2};
  bool resent = false;
  uint16_t first_mapped = 0;
  Quad d = quad(diag_address);
  for (int probe = 0; probe < 2; ++probe) {
    bool answered = false;
    for (;;) {
      log_printf("\nSend to %d.%d.%d.%d:%d [] ", d.a, d.b, d.c, d.d, ports[probe]);
      svc_send_port_probe(sock, diag_address, ports[probe]);
      timeval wait{g_endpoints.probe_wait_ms / 1000, (g_endpoints.probe_wait_ms % 1000) * 1000};
      int rc = socket_select(sock, true, false, &wait);
      if (rc > 0) {
        answered = true;
        break;
      }
      if (resent) {
        log_printf("[no response rc=%d] ", rc);
        break;
      }
      if (rc < 0) log_printf("error=%d\n", errno);
      resent = true;
    }
    if (!answered) break;
    DiagProbeReply reply;
    if (!receive_probe_reply(sock, ports[probe], &reply)) {
      log_printf("[no pkt] ");
      break;
    }
    if (reply.type != MSG_PORT_PROBE_REPLY) {
      log_printf("[unknown resp=%x]", reply.type);
      break;
    }
    Quad m = quad(reply.ip);
    log_printf("[mip=%d.%d.%d.%d] ", m.a, m.b, m.c, m.d);
    log_printf("[oport=%d mport=%d] ", local_port, reply.port);
    result = DiagUdpResult{};
    result.works = true;
    if (probe == 0) {
      first_mapped = reply.port;
    } else if (reply.port == first_mapped) {
      log_printf("[no remap] ");
      result.no_remap = true;
    }
    if (reply.port == local_port) {
      log_printf("[preserve port] ");
      result.port_preserved = true;
    }
  }
  close(sock);
  return result;
}

void diag_print_verdict(const DiagOutcome& outcome) {
  const char* domain = web_domain();
  if (outcome.dns == DiagDns::kNone) {
    log_printf("DNS resolver is not working, check that device has DNS server set correctly and "
               "that it can talk to the Internet.\n");
    log_printf("Possible remedies to this problem include :\n");
    log_printf("\t1) if this device is setup for DHCP then your router is not configured correctly. "
               "Call your network provider.\n");
    log_printf("\t2) if this device is manually setup, check your DNS server, gateway and netmask "
               "settings on this device.\n");
    log_printf("\t3) it is possible that your internet connection is temporarily down. Check to "
               "see if you can reach the internet with a computer on the same network\n");
    log_printf("\t4) it is possible that %s is temporarily down.  Check to see if you can reach %s "
               "on your web browser\n\n",
               domain, web_site_host());
  } else if (outcome.dns == DiagDns::kSystem && !outcome.tcp.works && !outcome.udp.works) {
    log_printf("Connections to the internet are not working.\n");
    log_printf("Possible remedies to this problem include :\n");
    log_printf("\t1) if this device is setup for DHCP then your router is not configured correctly. "
               "Call your network provider.\n");
    log_printf("\t2) if this device is manually setup, check your DNS server, gateway and netmask "
               "settings on this device.\n");
    log_printf("\t3) it is possible that your internet connection is temporarily down.\n\n");
  }
  if (outcome.dns == DiagDns::kBackup) {
    log_printf("DNS resolver is not working, internal backup DNS is working, there could be issues "
               "with your network configuration.\n");
    log_printf("    Please check your DNS server settings are correct or your ISP DNS servers are "
               "operational.\n");
    log_printf("\tThis software has compensated for the problem, and may work, but this is not "
               "normal operation.\n");
  }
  if (!outcome.udp.works) {
    log_printf("UDP connections to the internet are not working.\n");
    log_printf("Possible remedies to this problem include :\n");
    log_printf("\t1) UDP is blocked, Tavrin needs UDP connectivity to work. Call your network "
               "provider.\n");
    log_printf("\t2) UDP is firwealled, check your firewall configuration.\n");
    log_printf("\t3) It is possible that your location only allows TCP connections via a proxy, "
               "Tavrin will not currently work in these cases.\n\n");
  }
  if (outcome.tcp.local_broken) {
    log_printf("This device has corrupted getsockname API, This is usually caused by anti-virus "
               "software.\n");
    log_printf("\t1)Tavrin will try to compensate but local high speed connection support may be "
               "limited\n");
    log_printf("\t2)You may also have to add Tavrin software to your virus software exception list "
               "to function correctly.\n\n");
  }
  if (outcome.udp.port_preserved) log_printf("This router preserves ports, this is optimal.\n");
  if (outcome.udp.no_remap) {
    log_printf("This router doesn't remap new connections to new ports, this is optimal.\n");
  }
  if (!outcome.udp.port_preserved && !outcome.udp.no_remap) {
    log_printf("Your Router has sub-optimal NAT mapping, you may have reducded performance.\n");
  }
}

void net_diagnostics() {
  DiagOutcome outcome;
  diag_address = 0;
  log_printf("\n\nRunning Tavrin Network Diagnostics\n");
  log_printf("---------------------------------\n");
  log_printf("Checking if DNS works ... ");
  log_flush();
  if (diag_dns_check() != 0) {
    log_printf("[OK]\n");
    outcome.dns = DiagDns::kSystem;
  } else {
    log_printf("[FAIL]\n");
    log_printf("Checking if Backup Internal DNS Resolver works ... ");
    if (diag_backup_dns_check() == 0) {
      log_printf("[FAIL]\n\n");
      diag_print_verdict(outcome);
      return;
    }
    log_printf("[OK]\n");
    outcome.dns = DiagDns::kBackup;
  }
  log_printf("Checking TCP connectivity to %s...", web_domain());
  log_flush();
  outcome.tcp = diag_tcp_check();
  log_printf(outcome.tcp.works ? "[OK]\n" : "[FAIL]\n");
  log_printf("Checking UDP connectivity to %s...", web_domain());
  log_flush();
  outcome.udp = diag_udp_check();
  log_printf(outcome.udp.works ? "[OK]\n\n" : "[FAIL]\n\n");
  diag_print_verdict(outcome);
  log_flush();
}
