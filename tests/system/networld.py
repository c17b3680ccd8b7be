"""Worlds of several hosts for the remote-access tests.

A Net is a set of network namespaces (hosts) joined by veth pairs, optional
bridges, routers that forward and may masquerade, and optionally an
impairing router that passes every forwarded packet through a user-space
program (impair.py) which drops, duplicates and reorders them. Every
namespace and link is created here and deleted on close, and no namespace
has a link to the machine's own network, so nothing sent inside can leave.
Programs run through the same Program class as the one-host World.
"""
import os
import subprocess

import world as world_module

_counter = 0


def _ip(*args):
    subprocess.run(["ip", *args], check=True, capture_output=True)


def _sysctl(ns, key, value):
    subprocess.run(["ip", "netns", "exec", ns, "sysctl", "-qw", "%s=%s" % (key, value)],
                   check=True, capture_output=True)


class Host(world_module.InNamespace):
    """One namespace of a Net; starts and runs programs inside it."""

    def __init__(self, net, name):
        self.net = net
        self.ns = "%s_%s" % (net.prefix, name)
        self.name = name
        self.address = None  # the first address given to it
        self.namespace, self.program_list = self.ns, net.programs
        _ip("netns", "add", self.ns)
        _ip("-n", self.ns, "link", "set", "lo", "up")

    def sh(self, *argv):
        subprocess.run(["ip", "netns", "exec", self.ns, *argv], check=True, capture_output=True)


class Net:
    """Several hosts; use as a context manager."""

    def __init__(self):
        global _counter
        _counter += 1
        self.prefix = "tvn%d_%d" % (os.getpid(), _counter)
        self.hosts = {}
        self.programs = []
        self._links = 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def host(self, name):
        h = Host(self, name)
        self.hosts[name] = h
        return h

    def link(self, a, a_addr, b, b_addr, a_dev=None, b_dev=None):
        """A veth pair between hosts a and b with the given CIDR addresses
        (None leaves an end without an address)."""
        self._links += 1
        a_dev = a_dev or "v%d" % self._links
        b_dev = b_dev or "v%db" % self._links
        tmp_a, tmp_b = "%sx%d" % (self.prefix[-6:], self._links), "%sy%d" % (self.prefix[-6:], self._links)
        _ip("link", "add", tmp_a, "type", "veth", "peer", "name", tmp_b)
        _ip("link", "set", tmp_a, "netns", a.ns, "name", a_dev)
        _ip("link", "set", tmp_b, "netns", b.ns, "name", b_dev)
        for host, dev, addr in ((a, a_dev, a_addr), (b, b_dev, b_addr)):
            if addr:
                _ip("-n", host.ns, "addr", "add", addr, "dev", dev)
                if host.address is None:
                    host.address = addr.split("/")[0]
            _ip("-n", host.ns, "link", "set", dev, "up")
        return a_dev, b_dev

    def bridge(self, host, name, addr=None):
        _ip("-n", host.ns, "link", "add", name, "type", "bridge")
        if addr:
            _ip("-n", host.ns, "addr", "add", addr, "dev", name)
            if host.address is None:
                host.address = addr.split("/")[0]
        _ip("-n", host.ns, "link", "set", name, "up")

    def attach(self, host, dev, bridge):
        _ip("-n", host.ns, "link", "set", dev, "master", bridge)

    def default_route(self, host, via):
        _ip("-n", host.ns, "route", "add", "default", "via", via)

    def router(self, host, masquerade_out=None):
        """Turns on forwarding; with masquerade_out, source NAT on that
        interface, and, as a home router does, unsolicited packets to the
        router itself from that side are dropped. (Delivered locally, each
        would leave a connection-tracking entry behind that makes the NAT
        give the next outgoing mapping towards that sender another port.)"""
        _sysctl(host.ns, "net.ipv4.ip_forward", 1)
        if masquerade_out:
            host.sh("iptables", "-t", "nat", "-A", "POSTROUTING", "-o", masquerade_out,
                    "-j", "MASQUERADE")
            host.sh("iptables", "-A", "INPUT", "-i", masquerade_out, "-j", "DROP")

    def impair(self, host, script, ifaces, seed, loss, dup, reorder):
        """Sends every packet that host forwards between ifaces through a tun
        device served by the impairing program; returns that program."""
        _sysctl(host.ns, "net.ipv4.ip_forward", 1)
        _sysctl(host.ns, "net.ipv4.conf.all.rp_filter", 0)
        _sysctl(host.ns, "net.ipv4.conf.default.rp_filter", 0)
        _ip("-n", host.ns, "tuntap", "add", "dev", "imp", "mode", "tun")
        _ip("-n", host.ns, "link", "set", "imp", "up")
        _sysctl(host.ns, "net.ipv4.conf.imp.rp_filter", 0)
        _ip("-n", host.ns, "route", "add", "default", "dev", "imp", "table", "100")
        for dev in ifaces:
            _ip("-n", host.ns, "rule", "add", "iif", dev, "lookup", "100")
        program = host.start(["/usr/bin/python3", script, "imp", seed, loss, dup, reorder])
        program.wait_line(r"^impair ready", 10)
        return program

    def close(self):
        for program in self.programs:
            try:
                program.stop()
            except Exception:
                pass
        self.programs.clear()
        for host in self.hosts.values():
            subprocess.run(["ip", "netns", "del", host.ns], capture_output=True)
        self.hosts = {}
