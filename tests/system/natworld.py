"""Worlds of homes behind every kind of NAT router, for the NAT tests.

A NatWorld is a networld.Net with a public host "pub" whose bridge holds
198.18.0.1/24 (where the lab runs); site() adds a home: a router whose WAN
takes the next free public address and whose LAN bridge holds 10.<k>.0.1/24,
with the named hosts at 10.<k>.0.2, .3, ... and a default route through it.

The router's kind comes from the profile name (PROFILES):
- "open": no router; the hosts sit on the public segment themselves;
- "masquerade": Linux iptables MASQUERADE, as networld.Net.router does;
- "cgnat": two routers in a chain, a port-restricted cone home router behind
  a "cgn" carrier router, with 100.64.<k>.0/24 between them;
- any name of natemu.PROFILES: natemu.py on a tun device in the router.
  Every IPv4 packet arriving on the LAN or WAN interface is policy-routed
  into the tun device. The routing rule matches a firewall mark set on those
  packets, not the incoming interface: the kernel answers an ARP request
  only when a route lookup of the target address, made as for a packet from
  that interface, finds a local route, and ARP never passes the firewall, so
  it keeps finding the local table. Two more kernel rules stand in the way
  and are changed: the rule that looks up the local table comes first, so
  packets to the router's own WAN address (the NAT's public address) would
  be delivered locally; it is moved after ours. And packets written back
  with the router's own address as source would be martians; accept_local
  allows them. Anything to the router itself from the WAN is dropped, as a
  home router does.

A site built with the "cgn" profile has its LAN on 100.64.<k>.0/24, and other
sites may join that LAN instead of the public segment (upstream=), so that
several homes sit behind one carrier NAT. Sites can roam: renumber() gives a
host a new LAN address, change_public_ip() gives the router a new WAN
address and restarts its emulator, which forgets its mappings as a router
that reconnects does. Everything is deleted on close.
"""
import os

import natemu
import networld

HERE = os.path.dirname(os.path.abspath(__file__))
NATEMU = os.path.join(HERE, "natemu.py")
PUBLIC_PREFIX = "198.18.0"
LAB_ADDRESS = PUBLIC_PREFIX + ".1"
PREFIX_LENGTH = 24
TUN_DEVICE = "nat"
TUN_TABLE = 100
TUN_MARK = "0x4e"  # on IPv4 packets that arrive on lan or wan
TUN_RULE_PREFERENCE = 100
LOCAL_RULE_PREFERENCE = 1000
HOME_BEHIND_CARRIER = "port-restricted-cone"

# The matrix order: from no NAT at all to the hardest ones.
PROFILES = ("open", "full-cone", "restricted-cone", "port-restricted-cone", "masquerade",
            "symmetric-seq1", "symmetric-seq2", "symmetric-random", "cgnat")
BUILT_WITHOUT_EMULATOR = {
    "open": "no NAT: the host sits on the public segment",
    "masquerade": "Linux iptables MASQUERADE",
    "cgnat": "a %s home router behind a cgn carrier router" % HOME_BEHIND_CARRIER,
}


def describe(profile):
    """One line saying what a profile name stands for."""
    if profile in BUILT_WITHOUT_EMULATOR:
        return BUILT_WITHOUT_EMULATOR[profile]
    return natemu.PROFILES[profile].describe()


class Segment:
    """One broadcast segment: a bridge in its owner's namespace and the
    addresses of a /24 handed out in order. gateway is the default route of
    hosts on it (None on the public segment, where everything is on-link)."""

    def __init__(self, net, owner, bridge, prefix, gateway):
        self.net = net
        self.owner = owner
        self.bridge = bridge
        self.prefix = prefix  # the first three octets
        self.gateway = gateway
        self.cidr = "%s.0/%d" % (prefix, PREFIX_LENGTH)
        self.used = {prefix + ".1"}
        self._ports = 0

    def take(self, address=None):
        """Reserves address (with or without "/24"), or the next free one;
        returns it without the prefix length."""
        if address is not None:
            address = self._inside(address)
        if address is None:
            for n in range(2, 255):
                candidate = "%s.%d" % (self.prefix, n)
                if candidate not in self.used:
                    address = candidate
                    break
            else:
                raise RuntimeError("segment %s is full" % self.cidr)
        if address in self.used:
            raise ValueError("%s is already in use" % address)
        self.used.add(address)
        return address

    def _inside(self, address):
        address, _, length = address.partition("/")
        if length not in ("", str(PREFIX_LENGTH)) or address.rsplit(".", 1)[0] != self.prefix:
            raise ValueError("%s is not an address of %s" % (address, self.cidr))
        return address

    def release(self, address):
        self.used.discard(address)

    def plug(self, host, dev, address=None):
        """Joins host to the segment through its interface dev; returns the
        host's address there."""
        address = self.take(address)
        self._ports += 1
        port = "p%d" % self._ports
        self.net.link(self.owner, None, host, "%s/%d" % (address, PREFIX_LENGTH),
                      a_dev=port, b_dev=dev)
        self.net.attach(self.owner, port, self.bridge)
        if self.gateway:
            self.net.default_route(host, self.gateway)
        return address

    def readdress(self, host, dev, old, new=None):
        """Moves host's address on dev from old to new (or the next free
        one), with the default route again; returns the new address."""
        new = self.take(new)
        host.sh("ip", "addr", "del", "%s/%d" % (old, PREFIX_LENGTH), "dev", dev)
        self.release(old)
        host.sh("ip", "addr", "add", "%s/%d" % (new, PREFIX_LENGTH), "dev", dev)
        if self.gateway:
            host.sh("ip", "route", "replace", "default", "via", self.gateway)
        if host.address == old:
            host.address = new
        return new


class Router:
    """One NAT box: its namespace, WAN side and LAN segment, and for an
    emulated profile the natemu program serving it."""

    def __init__(self, world, name, profile, wan, lan_prefix, options):
        self.world = world
        self.profile = profile
        self.options = options
        self.host = world.net.host(name)
        self.wan = wan
        self.wan_ip = wan.plug(self.host, "wan")
        world.net.bridge(self.host, "lan", "%s.1/%d" % (lan_prefix, PREFIX_LENGTH))
        self.lan = Segment(world.net, self.host, "lan", lan_prefix, lan_prefix + ".1")
        self.program = None
        self.retired = []  # emulators stopped by change_wan_ip, oldest first
        if profile == "masquerade":
            world.net.router(self.host, masquerade_out="wan")
        else:
            route_through_tun(self.host)
            self.program = self._start_emulator()

    def _start_emulator(self):
        argv = ["/usr/bin/python3", "-u", NATEMU, TUN_DEVICE, self.lan.cidr, self.wan_ip,
                "--profile", self.profile, "--seed", self.world.next_seed()]
        argv += emulator_options(self.options)
        program = self.host.start(argv)
        program.wait_line(r"^natemu ready", 10)
        return program

    def change_wan_ip(self, new_ip=None):
        """The router reconnects with another WAN address; an emulator is
        restarted and so forgets its mappings. (Linux drops the masquerading
        connections of an address that goes.) Returns the new address."""
        self.wan_ip = self.wan.readdress(self.host, "wan", self.wan_ip, new_ip)
        if self.program is not None:
            self.program.stop()
            self.retired.append(self.program)
            self.program = self._start_emulator()
        return self.wan_ip


def emulator_options(options):
    """natemu.py options for profile overrides given as keyword arguments
    (mapping, allocation, filtering, timeout, hairpin, port_base,
    report_every)."""
    argv = []
    for name, value in sorted(options.items()):
        if name == "hairpin":
            value = "on" if value else "off"
        elif name not in ("mapping", "allocation", "filtering", "timeout", "port_base",
                          "report_every"):
            raise ValueError("no emulator option %r" % name)
        argv += ["--" + name.replace("_", "-"), str(value)]
    return argv


def route_through_tun(host):
    """Sends every IPv4 packet arriving on the router's lan and wan
    interfaces through the tun device natemu serves."""
    ns = host.ns
    networld._sysctl(ns, "net.ipv4.ip_forward", 1)
    networld._ip("-n", ns, "tuntap", "add", "dev", TUN_DEVICE, "mode", "tun")
    # Else the router's own IPv6 router solicitations go into the NAT too.
    networld._sysctl(ns, "net.ipv6.conf.%s.disable_ipv6" % TUN_DEVICE, 1)
    networld._ip("-n", ns, "link", "set", TUN_DEVICE, "up")
    for dev in ("all", "default", "lan", "wan", TUN_DEVICE):
        networld._sysctl(ns, "net.ipv4.conf.%s.rp_filter" % dev, 0)
    # The NAT writes back packets whose source is the router's own WAN address.
    for dev in ("all", TUN_DEVICE):
        networld._sysctl(ns, "net.ipv4.conf.%s.accept_local" % dev, 1)
    networld._ip("-n", ns, "route", "add", "default", "dev", TUN_DEVICE, "table", str(TUN_TABLE))
    for dev in ("lan", "wan"):
        host.sh("iptables", "-t", "mangle", "-A", "PREROUTING", "-i", dev,
                "-j", "MARK", "--set-mark", TUN_MARK)
    networld._ip("-n", ns, "rule", "add", "pref", str(TUN_RULE_PREFERENCE), "fwmark", TUN_MARK,
                 "lookup", str(TUN_TABLE))
    # Packets to the public address must reach the NAT, not the local stack.
    networld._ip("-n", ns, "rule", "add", "pref", str(LOCAL_RULE_PREFERENCE), "lookup", "local")
    networld._ip("-n", ns, "rule", "del", "pref", "0")
    host.sh("iptables", "-A", "INPUT", "-i", "wan", "-j", "DROP")


class Site:
    """One home: its routers (innermost first), hosts and public address."""

    def __init__(self, world, name, profile, index, upstream):
        self.world = world
        self.name = name
        self.profile = profile
        self.index = index
        self.upstream = upstream
        self.hosts = {}
        self._boxes = []
        self._host_segment = None

    @property
    def public_ip(self):
        """The outermost public address (None for an open site on the public
        segment)."""
        if self._boxes and self._boxes[-1].wan is self.world.public:
            return self._boxes[-1].wan_ip
        return self.upstream.public_ip if self.upstream is not None else None

    @property
    def routers(self):
        """The router Hosts, innermost first."""
        return [box.host for box in self._boxes]

    @property
    def emulators(self):
        """The natemu Programs serving now, innermost first."""
        return [box.program for box in self._boxes if box.program is not None]

    @property
    def retired_emulators(self):
        """Emulators stopped by change_public_ip, oldest first."""
        return [p for box in self._boxes for p in box.retired]

    @property
    def lan_octet(self):
        """k of the site's LAN 10.k.0.0/24 (100.64.k.0/24 for a cgn site)."""
        return self.index

    @property
    def lan(self):
        """The segment the hosts sit on (the public one for "open")."""
        return self._host_segment

    @property
    def gateway(self):
        return self._host_segment.gateway

    def renumber(self, host_name, new_address=None):
        """A new lease for the host: its old address goes, new_address (or
        the next free one) comes, with the default route again. Returns the
        new address."""
        host = self.hosts[host_name]
        return self._host_segment.readdress(host, "eth0", host.address, new_address)

    def change_public_ip(self, new_ip=None):
        """The outermost router's WAN address changes to new_ip (or the next
        free address of its WAN segment); an emulating router forgets its
        mappings. Returns the new address."""
        if not self._boxes:
            raise ValueError("an open site has no router")
        return self._boxes[-1].change_wan_ip(new_ip)


class NatWorld:
    """The public host and the sites; use as a context manager."""

    def __init__(self, seed=1):
        self.seed = seed
        self.sites = {}
        self._emulator_starts = 0
        self.net = networld.Net()
        try:
            self.pub = self.net.host("pub")
            self.net.bridge(self.pub, "br0", "%s/%d" % (LAB_ADDRESS, PREFIX_LENGTH))
            self.public = Segment(self.net, self.pub, "br0", PUBLIC_PREFIX, None)
        except Exception:
            self.net.close()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        self.net.close()

    def next_seed(self):
        """A different seed for every emulator start, the same in every run."""
        self._emulator_starts += 1
        return self.seed * 1000 + self._emulator_starts

    def site(self, name, profile, hosts=("dev",), upstream=None, **options):
        """A new Site. upstream: a Site built with the "cgn" profile whose LAN
        this site's WAN (or, for "open", its hosts) joins. options override
        fields of an emulated profile (for "cgnat", of the home router):
        mapping, allocation, filtering, timeout, hairpin, port_base,
        report_every."""
        if name in self.sites:
            raise ValueError("site %r exists" % name)
        if profile not in PROFILES and profile not in natemu.PROFILES:
            raise ValueError("unknown profile %r" % profile)
        if upstream is not None and upstream.profile != "cgn":
            raise ValueError("upstream must be a site with the cgn profile")
        if options and profile in ("open", "masquerade"):
            raise ValueError("the %s profile takes no emulator options" % profile)
        index = len(self.sites) + 1
        site = Site(self, name, profile, index, upstream)
        wan = upstream.lan if upstream is not None else self.public
        if profile == "open":
            site._host_segment = wan
        elif profile == "cgnat":
            carrier = Router(self, name + "-cgn", "cgn", wan, "100.64.%d" % index, {})
            home = Router(self, name + "-rt", HOME_BEHIND_CARRIER, carrier.lan,
                          "10.%d.0" % index, options)
            site._boxes = [home, carrier]
        else:
            lan_prefix = ("100.64.%d" if profile == "cgn" else "10.%d.0") % index
            site._boxes = [Router(self, name + "-rt", profile, wan, lan_prefix, options)]
        if site._boxes:
            site._host_segment = site._boxes[0].lan
        for host_name in hosts:
            self._add_host(site, host_name)
        self.sites[name] = site
        return site

    def _add_host(self, site, host_name):
        ns_name = "%s-%s" % (site.name, host_name)
        if ns_name in self.net.hosts or host_name in site.hosts:
            raise ValueError("host %r exists" % ns_name)
        host = self.net.host(ns_name)
        site._host_segment.plug(host, "eth0")
        site.hosts[host_name] = host
        return host
