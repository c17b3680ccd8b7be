"""Worlds for the network diagnostics (-n): a public host with the lab, a
name server and a web listener, and a device either on the same segment or
behind a masquerading router.

The name server is dnsmasq, run in the foreground inside the public host's
namespace: it reads no configuration, resolv.conf or hosts file, forwards
nothing, and answers every name under tavrin.test with the lab's address.
The device's system resolver is set through /etc/netns/<namespace>/
resolv.conf, which `ip netns exec` mounts over /etc/resolv.conf; the file
and its directory are removed when the world closes, whatever happened.
"""
import os
import shutil
import subprocess
import time

import networld
import service_world as sw

PUB = "198.18.0.1"          # lab, name server and web listener (the lab's own
                            # web side stays off: the listener counts connects)
DEAD = "198.18.0.99"        # on the public segment, but nobody has it
UNROUTED = "198.18.1.1"     # in the test range, but no route leads there
LAB_PORT = 5959             # the probes go to 5959 and 5960
DNSMASQ = "/usr/sbin/dnsmasq"
NETNS_ROOT = "/etc/netns"

WEB_LISTENER = r"""
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(8)
print("web ready", flush=True)
while True:
    c, peer = s.accept()
    print("web accepted %s:%d" % peer, flush=True)
    c.close()
"""


FIXED_PORT = 40000


class DiagWorld:
    """A Net with a public host and a device; use as a context manager.

    nat: None (device on the public segment), "masquerade", "random-fully"
    or "fixed-port" (device behind a router doing that source NAT; the last
    maps every UDP flow to the one port FIXED_PORT).
    route: whether the device has a default route."""

    def __init__(self, tmp_path, nat=None, route=True):
        self.tmp_path = tmp_path
        self.net = networld.Net()
        self.netns_dirs = []
        self.had_netns_root = os.path.isdir(NETNS_ROOT)
        try:
            self._build(nat, route)
        except Exception:
            self.close()
            raise

    def _build(self, nat, route):
        net = self.net
        self.pub = net.host("pub")
        self.dev = net.host("dev")
        if nat is None:
            net.link(self.pub, PUB + "/24", self.dev, "198.18.0.2/24", a_dev="eth0", b_dev="eth0")
            if route:
                net.default_route(self.dev, PUB)
            self.device_address = "198.18.0.2"
        else:
            router = net.host("r")
            net.link(self.pub, PUB + "/24", router, "198.18.0.2/24", a_dev="eth0", b_dev="wan")
            net.link(router, "10.1.0.1/24", self.dev, "10.1.0.2/24", a_dev="lan", b_dev="eth0")
            if nat == "masquerade":
                net.router(router, masquerade_out="wan")
            elif nat in ("random-fully", "fixed-port"):
                networld._sysctl(router.ns, "net.ipv4.ip_forward", 1)
                if nat == "fixed-port":
                    router.sh("iptables", "-t", "nat", "-A", "POSTROUTING", "-o", "wan",
                              "-p", "udp", "-j", "MASQUERADE", "--to-ports", str(FIXED_PORT))
                how = ["--random-fully"] if nat == "random-fully" else []
                router.sh("iptables", "-t", "nat", "-A", "POSTROUTING", "-o", "wan",
                          "-j", "MASQUERADE", *how)
                router.sh("iptables", "-A", "INPUT", "-i", "wan", "-j", "DROP")
            else:
                raise ValueError(nat)
            net.default_route(self.dev, "10.1.0.1")
            self.device_address = "10.1.0.2"

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        try:
            self.net.close()
        finally:
            for d in self.netns_dirs:
                shutil.rmtree(d, ignore_errors=True)
            if self.netns_dirs and not self.had_netns_root:
                try:
                    os.rmdir(NETNS_ROOT)  # only when empty: others may use it
                except OSError:
                    pass
            self.netns_dirs = []

    # ---- Services on the public host ------------------------------------

    def start_dns(self):
        """dnsmasq on PUB:53, answering tavrin.test names with PUB."""
        pid_file = self.tmp_path / "dnsmasq.pid"
        log_file = self.tmp_path / "dnsmasq.log"
        program = self.pub.start([DNSMASQ, "--no-daemon", "--conf-file=/dev/null", "--no-resolv",
                                  "--no-hosts", "--bind-interfaces", "--listen-address=" + PUB,
                                  "--port", "53", "--address=/tavrin.test/" + PUB,
                                  "--pid-file=%s" % pid_file, "--log-facility=%s" % log_file,
                                  "--log-queries", "--user=root"], line_buffered=False)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            # In the foreground it writes no pid file; the log says when the
            # socket is bound and the cache ready.
            if log_file.exists() and "cleared cache" in log_file.read_text():
                return program
            if program.proc.poll() is not None:
                break
            time.sleep(0.05)
        raise AssertionError("dnsmasq did not start: %s %s" % (
            program.output, log_file.read_text() if log_file.exists() else ""))

    def dns_queries(self):
        """The names dnsmasq was asked for, in order."""
        log_file = self.tmp_path / "dnsmasq.log"
        names = []
        if log_file.exists():
            for line in log_file.read_text().splitlines():
                parts = line.split()
                if "query[A]" in parts:
                    names.append(parts[parts.index("query[A]") + 1])
        return names

    def start_lab(self, lab):
        registry = self.tmp_path / "registry.txt"
        sw.lab_device_add(lab, registry)
        program = self.pub.start([lab, "serve", "--registry", registry, "--address", PUB,
                                  "--port", LAB_PORT, "--admin-port", sw.ADMIN_PORT,
                                  "--web-port", 0])
        program.wait_line(r"^lab listening", 15)
        return program

    def start_web(self):
        program = self.pub.python(WEB_LISTENER, PUB, 80, background=True)
        program.wait_line(r"^web ready", 10)
        return program

    # ---- The device -------------------------------------------------------

    def set_resolver(self, nameserver):
        """The device's system resolver: one name server, one try of one
        second."""
        d = os.path.join(NETNS_ROOT, self.dev.ns)
        os.makedirs(d, exist_ok=True)
        self.netns_dirs.append(d)
        with open(os.path.join(d, "resolv.conf"), "w") as f:
            f.write("nameserver %s\noptions timeout:1 attempts:1\n" % nameserver)

    def diagnostics(self, daemon, dns_servers, timeout=60):
        """Runs the daemon's -n inside the device with the built-in DNS
        client pointed at dns_servers; (exit status, output, seconds)."""
        assert dns_servers, "the built-in DNS client must never reach its public defaults"
        start = time.monotonic()
        r = self.dev.run(["env", "TAVRIN_DNS_SERVERS=" + dns_servers, daemon, "-n"], timeout=timeout)
        return r.returncode, r.stdout + r.stderr, time.monotonic() - start
