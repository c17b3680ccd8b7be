"""A NAT router in user space, for the NAT worlds (natworld.py).

The router namespace routes every IPv4 packet that arrives on its LAN or WAN
interface into a tun device; this program reads each packet, passes it
through Nat (below) and writes what comes out back into the same device, and
the kernel forwards that on as usual. Nat is pure logic with no I/O: one raw
IPv4 packet and a clock value in, the list of packets to emit out (empty when
the packet is dropped).

Nat keeps one table of mappings per protocol (UDP, TCP). A packet from the
LAN prefix is outbound: its source becomes the public address and a public
port taken from the mapping for its key (internal endpoint, plus the remote
address for "adm", plus the remote port for "apdm"); a new mapping takes its
port by the allocation rule ("preserve", "seq1", "seq2", "random"). Each
mapping remembers the remote endpoints it has sent to; a packet from outside
to the public address is inbound and is passed to the mapping's internal
endpoint when the mapping exists and its filter ("eif", "adf", "apdf")
admits the sender. Outbound packets and admitted inbound ones refresh the
mapping; one idle for the time-out is forgotten together with its filter
entries. With hairpin on, a packet from the LAN to the public address is
translated as outbound and then delivered as inbound with the sender's
public endpoint; with it off, it is dropped. Checksums are updated
incrementally (a UDP checksum of 0 stays 0); no TCP state is kept.
Everything else (ICMP, fragments, other protocols, packets that are neither
from the LAN nor to the public address) is dropped.

The program prints "natemu ready ..." once it serves, one line per new
mapping and per expiry (see Mapping.describe), and a counters line on
SIGUSR1, every --report-every packets and on exit. Random draws are seeded.

usage: natemu.py DEVICE LAN_CIDR PUBLIC_IP [--profile NAME] [--mapping M]
       [--allocation A] [--filtering F] [--timeout S] [--hairpin on|off]
       [--seed N] [--port-base P] [--report-every N]
"""
import argparse
import dataclasses
import fcntl
import ipaddress
import os
import random
import select
import signal
import struct
import sys
import time

UDP, TCP = 17, 6
PROTOCOL_NAMES = {UDP: "udp", TCP: "tcp"}
MAPPINGS = ("eim", "adm", "apdm")
ALLOCATIONS = ("preserve", "seq1", "seq2", "random")
FILTERINGS = ("eif", "adf", "apdf")
LOWEST_PORT, HIGHEST_PORT = 1024, 65535
SEEDED_BASE_RANGE = (20000, 40000)
RANDOM_TRIES = 64
SWEEP_SECONDS = 1.0


@dataclasses.dataclass(frozen=True)
class Profile:
    """How one NAT behaves."""
    mapping: str = "eim"
    allocation: str = "seq1"
    filtering: str = "eif"
    timeout: float = 120.0
    hairpin: bool = False

    def __post_init__(self):
        for value, allowed in ((self.mapping, MAPPINGS), (self.allocation, ALLOCATIONS),
                               (self.filtering, FILTERINGS)):
            if value not in allowed:
                raise ValueError("%r is not one of %s" % (value, ", ".join(allowed)))
        if self.timeout <= 0:
            raise ValueError("the mapping time-out must be positive")

    def describe(self):
        return "mapping=%s allocation=%s filtering=%s timeout=%g hairpin=%s" % (
            self.mapping, self.allocation, self.filtering, self.timeout,
            "on" if self.hairpin else "off")


# The routers this program plays. natworld.py also builds "open" (no NAT),
# "masquerade" (Linux iptables MASQUERADE) and "cgnat" (a port-restricted
# cone home router behind a "cgn" carrier router) without it.
PROFILES = {
    "full-cone": Profile("eim", "seq1", "eif"),
    "restricted-cone": Profile("eim", "random", "adf"),
    "port-restricted-cone": Profile("eim", "preserve", "apdf"),
    "symmetric-seq1": Profile("apdm", "seq1", "apdf"),
    "symmetric-seq2": Profile("apdm", "seq2", "apdf"),
    "symmetric-random": Profile("apdm", "random", "apdf"),
    "cgn": Profile("eim", "random", "apdf", hairpin=True),
}


# ---- Addresses and checksums --------------------------------------------------

def address_text(value):
    return str(ipaddress.IPv4Address(value))


def endpoint_text(address, port):
    return "%s:%d" % (address_text(address), port)


def _fold(total):
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return total


def _word_sum(data):
    """The ones' complement sum of data (even length) as 16-bit big-endian words."""
    return _fold(sum(struct.unpack("!%dH" % (len(data) // 2), data)))


def adjusted_checksum(checksum, old, new):
    """The checksum after the bytes old (even length, word aligned) became
    new: HC' = ~(~HC + ~m + m')."""
    total = (~checksum & 0xFFFF) + (~_word_sum(old) & 0xFFFF) + _word_sum(new)
    return ~_fold(total) & 0xFFFF


# ---- Packets -----------------------------------------------------------------

class Packet:
    """One UDP or TCP over IPv4 packet, parsed enough to rewrite its
    addresses and ports in place."""

    def __init__(self, data, header_length, protocol):
        self.data = data
        self.header_length = header_length
        self.protocol = protocol

    @classmethod
    def parse(cls, raw):
        """The Packet, or None for anything this router does not pass."""
        if len(raw) < 20 or raw[0] >> 4 != 4:
            return None
        header_length = (raw[0] & 0x0F) * 4
        total_length = struct.unpack_from("!H", raw, 2)[0]
        flags_offset = struct.unpack_from("!H", raw, 6)[0]
        protocol = raw[9]
        if header_length < 20 or total_length < header_length or total_length > len(raw):
            return None
        if flags_offset & 0x3FFF:  # more fragments, or not the first one
            return None
        minimum = {UDP: 8, TCP: 20}.get(protocol)
        if minimum is None or total_length < header_length + minimum:
            return None
        return cls(bytearray(raw[:total_length]), header_length, protocol)

    @property
    def src(self):
        return int.from_bytes(self.data[12:16], "big")

    @property
    def dst(self):
        return int.from_bytes(self.data[16:20], "big")

    @property
    def sport(self):
        return struct.unpack_from("!H", self.data, self.header_length)[0]

    @property
    def dport(self):
        return struct.unpack_from("!H", self.data, self.header_length + 2)[0]

    def rewrite_source(self, address, port):
        self._rewrite(12, self.header_length, address, port)

    def rewrite_destination(self, address, port):
        self._rewrite(16, self.header_length + 2, address, port)

    def _rewrite(self, address_at, port_at, address, port):
        d = self.data
        old = bytes(d[address_at:address_at + 4] + d[port_at:port_at + 2])
        new = address.to_bytes(4, "big") + port.to_bytes(2, "big")
        d[address_at:address_at + 4], d[port_at:port_at + 2] = new[:4], new[4:]
        ip_checksum = struct.unpack_from("!H", d, 10)[0]
        struct.pack_into("!H", d, 10, adjusted_checksum(ip_checksum, old[:4], new[:4]))
        checksum_at = self.header_length + (6 if self.protocol == UDP else 16)
        checksum = struct.unpack_from("!H", d, checksum_at)[0]
        if self.protocol == UDP and checksum == 0:
            return  # sent without a checksum
        # The address sits in the pseudo header, the port in the header.
        checksum = adjusted_checksum(checksum, old, new)
        if self.protocol == UDP and checksum == 0:
            checksum = 0xFFFF
        struct.pack_into("!H", d, checksum_at, checksum)


# ---- Mappings ------------------------------------------------------------------

@dataclasses.dataclass
class Mapping:
    """One internal endpoint's public port, and whom it has sent to."""
    protocol: int
    key: tuple
    internal: tuple  # (address, port)
    public_port: int
    first_remote: tuple  # the remote endpoint that made it
    last_used: float
    sent_to: set = dataclasses.field(default_factory=set)  # remote (address, port)

    def describe(self, verb, public_address):
        """natemu <verb> udp 10.1.0.2:40000 -> 198.18.0.2:20001 for 198.18.0.1:5959"""
        return "natemu %s %s %s -> %s for %s" % (
            verb, PROTOCOL_NAMES[self.protocol], endpoint_text(*self.internal),
            endpoint_text(public_address, self.public_port), endpoint_text(*self.first_remote))

    def admits(self, filtering, remote):
        if filtering == "eif":
            return True
        if filtering == "adf":
            return any(address == remote[0] for address, _ in self.sent_to)
        return remote in self.sent_to


class Table:
    """The mappings of one protocol, by key and by public port."""

    def __init__(self):
        self.by_key = {}
        self.by_port = {}
        self.last_port = None

    def add(self, mapping):
        self.by_key[mapping.key] = mapping
        self.by_port[mapping.public_port] = mapping

    def remove(self, mapping):
        del self.by_key[mapping.key]
        del self.by_port[mapping.public_port]


COUNTERS = ("in", "out", "filtered", "unmapped", "hairpinned", "nohairpin", "unsupported")


class Nat:
    """The translation logic; feed it packets with process()."""

    def __init__(self, lan, public_ip, profile, seed=0, port_base=None):
        network = ipaddress.IPv4Network(lan, strict=False)
        self.lan_address = int(network.network_address)
        self.lan_mask = int(network.netmask)
        self.public = int(ipaddress.IPv4Address(public_ip))
        self.profile = profile
        self.rng = random.Random(seed)
        self.port_base = port_base if port_base is not None else \
            self.rng.randrange(*SEEDED_BASE_RANGE)
        self.tables = {UDP: Table(), TCP: Table()}
        self.counters = dict.fromkeys(COUNTERS, 0)
        self.events = []  # log lines not yet taken by the caller
        self._next_sweep = None

    # -- The packet path --

    def process(self, raw, now):
        """The packets to emit for one packet read at time now (seconds)."""
        self.counters["in"] += 1
        self.tick(now)
        packet = Packet.parse(raw)
        if packet is None:
            return self._drop("unsupported")
        if self._in_lan(packet.src):
            if packet.dst == self.public:
                return self._hairpin(packet, now)
            if self._in_lan(packet.dst):
                return self._drop("unsupported")
            return self._outbound(packet, now)
        if packet.dst == self.public:
            return self._inbound(packet, now)
        return self._drop("unsupported")

    def _outbound(self, packet, now):
        mapping = self._translate_source(packet, now)
        if mapping is None:
            return self._drop("unmapped")
        return self._emit(packet)

    def _inbound(self, packet, now):
        verdict = self._translate_destination(packet, (packet.src, packet.sport), now)
        if verdict:
            return self._drop(verdict)
        return self._emit(packet)

    def _hairpin(self, packet, now):
        if not self.profile.hairpin:
            return self._drop("nohairpin")
        mapping = self._translate_source(packet, now)
        if mapping is None:
            return self._drop("unmapped")
        verdict = self._translate_destination(packet, (self.public, mapping.public_port), now)
        if verdict:
            return self._drop(verdict)
        self.counters["hairpinned"] += 1
        return self._emit(packet)

    def _translate_source(self, packet, now):
        """Finds or makes the mapping of an outbound packet and rewrites the
        packet's source; None when no public port is left."""
        remote = (packet.dst, packet.dport)
        table = self.tables[packet.protocol]
        internal = (packet.src, packet.sport)
        key = self._key(internal, remote)
        mapping = self._live(table, table.by_key.get(key), now)
        if mapping is None:
            mapping = self._new_mapping(table, packet.protocol, key, internal, remote, now)
            if mapping is None:
                return None
        mapping.sent_to.add(remote)
        mapping.last_used = now
        packet.rewrite_source(self.public, mapping.public_port)
        return mapping

    def _translate_destination(self, packet, sender, now):
        """Rewrites an inbound packet's destination to its mapping's internal
        endpoint; the counter name of the drop, or None when passed."""
        table = self.tables[packet.protocol]
        mapping = self._live(table, table.by_port.get(packet.dport), now)
        if mapping is None:
            return "unmapped"
        if not mapping.admits(self.profile.filtering, sender):
            return "filtered"
        mapping.last_used = now
        packet.rewrite_destination(*mapping.internal)
        return None

    def _emit(self, packet):
        self.counters["out"] += 1
        return [bytes(packet.data)]

    def _drop(self, counter):
        self.counters[counter] += 1
        return []

    def _in_lan(self, address):
        return address & self.lan_mask == self.lan_address

    def _key(self, internal, remote):
        if self.profile.mapping == "eim":
            return internal
        if self.profile.mapping == "adm":
            return internal + remote[:1]
        return internal + remote

    # -- Mappings and their ports --

    def _new_mapping(self, table, protocol, key, internal, remote, now):
        self.expire(now)
        port = self._allocate(table, internal[1])
        if port is None:
            return None
        mapping = Mapping(protocol, key, internal, port, remote, now)
        table.add(mapping)
        table.last_port = port
        self.events.append(mapping.describe("map", self.public))
        return mapping

    def _allocate(self, table, internal_port):
        allocation = self.profile.allocation
        if allocation == "random":
            return self._random_port(table)
        if allocation == "preserve" and internal_port not in table.by_port:
            return internal_port
        step = 2 if allocation == "seq2" else 1
        if table.last_port is None:
            start = self.port_base
        else:
            start = _wrap(table.last_port + step)
        return _free_from(table, start, step)

    def _random_port(self, table):
        for _ in range(RANDOM_TRIES):
            port = self.rng.randint(LOWEST_PORT, HIGHEST_PORT)
            if port not in table.by_port:
                return port
        return _free_from(table, self.rng.randint(LOWEST_PORT, HIGHEST_PORT), 1)

    # -- Expiry --

    def _live(self, table, mapping, now):
        """mapping, or None when there is none or it has just expired."""
        if mapping is None:
            return None
        if now - mapping.last_used >= self.profile.timeout:
            self._forget(table, mapping)
            return None
        return mapping

    def _forget(self, table, mapping):
        table.remove(mapping)
        self.events.append(mapping.describe("expire", self.public))

    def tick(self, now):
        """Expires idle mappings, at most once a second of the clock."""
        if self._next_sweep is None or now >= self._next_sweep:
            self.expire(now)

    def expire(self, now):
        """Forgets every mapping idle for the time-out (logging each)."""
        self._next_sweep = now + SWEEP_SECONDS
        for table in self.tables.values():
            for mapping in list(table.by_key.values()):
                self._live(table, mapping, now)

    # -- Reports --

    def mapping_count(self):
        return sum(len(t.by_key) for t in self.tables.values())

    def counters_line(self):
        """natemu counters in=.. out=.. filtered=.. unmapped=.. hairpinned=..
        nohairpin=.. unsupported=.. mappings=.."""
        parts = ["%s=%d" % (name, self.counters[name]) for name in COUNTERS]
        return "natemu counters %s mappings=%d" % (" ".join(parts), self.mapping_count())

    def take_events(self):
        events, self.events = self.events, []
        return events


def _wrap(port):
    span = HIGHEST_PORT - LOWEST_PORT + 1
    return LOWEST_PORT + (port - LOWEST_PORT) % span


def _free_from(table, start, step):
    """The first port not in use at start, start+step, ... (wrapping), or None."""
    port = _wrap(start)
    for _ in range(HIGHEST_PORT - LOWEST_PORT + 1):
        if port not in table.by_port:
            return port
        port = _wrap(port + step)
    return None


# ---- The command line -----------------------------------------------------------

def parse_args(argv):
    p = argparse.ArgumentParser(description="A NAT router in user space on a tun device.")
    p.add_argument("device")
    p.add_argument("lan", help="the LAN prefix, e.g. 10.1.0.0/24")
    p.add_argument("public", help="the public IPv4 address")
    p.add_argument("--profile", choices=sorted(PROFILES), default=None,
                   help="a named profile; the options below override its fields")
    p.add_argument("--mapping", choices=MAPPINGS)
    p.add_argument("--allocation", choices=ALLOCATIONS)
    p.add_argument("--filtering", choices=FILTERINGS)
    p.add_argument("--timeout", type=float)
    p.add_argument("--hairpin", choices=("on", "off"))
    p.add_argument("--seed", type=int, default=0)
    p.add_argument("--port-base", type=int, default=None,
                   help="the first sequential port (default: seeded, 20000-39999)")
    p.add_argument("--report-every", type=int, default=1000,
                   help="a counters line every N packets read (0: never)")
    return p.parse_args(argv)


def profile_from_args(args):
    base = PROFILES[args.profile] if args.profile else Profile()
    overrides = {name: getattr(args, name) for name in ("mapping", "allocation", "filtering",
                                                        "timeout")
                 if getattr(args, name) is not None}
    if args.hairpin is not None:
        overrides["hairpin"] = args.hairpin == "on"
    return dataclasses.replace(base, **overrides)


TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
READS_PER_WAKE = 64


def open_tun(device):
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", device.encode(), IFF_TUN | IFF_NO_PI))
    return fd


class Signals:
    """SIGUSR1 asks for a counters line, SIGTERM and SIGINT for the end;
    both wake the select through a pipe."""

    def __init__(self):
        self.report = False
        self.stop = False
        self.wake_read, wake_write = os.pipe()
        os.set_blocking(self.wake_read, False)
        os.set_blocking(wake_write, False)
        signal.set_wakeup_fd(wake_write)
        signal.signal(signal.SIGUSR1, self._on_report)
        signal.signal(signal.SIGTERM, self._on_stop)
        signal.signal(signal.SIGINT, self._on_stop)

    def _on_report(self, signum, frame):
        self.report = True

    def _on_stop(self, signum, frame):
        self.stop = True

    def drain(self):
        try:
            os.read(self.wake_read, 512)
        except BlockingIOError:
            pass


def say(line):
    print(line, flush=True)


def serve(fd, nat, report_every, signals):
    while not signals.stop:
        ready, _, _ = select.select([fd, signals.wake_read], [], [], SWEEP_SECONDS)
        if signals.wake_read in ready:
            signals.drain()
        if fd in ready:
            pass_packets(fd, nat, report_every)
        nat.tick(time.monotonic())
        for line in nat.take_events():
            say(line)
        if signals.report:
            signals.report = False
            say(nat.counters_line())


def pass_packets(fd, nat, report_every):
    """Reads what is waiting (a bounded number of packets) and writes back
    what the NAT lets through."""
    for _ in range(READS_PER_WAKE):
        try:
            raw = os.read(fd, 65536)
        except BlockingIOError:
            return
        for packet in nat.process(raw, time.monotonic()):
            try:
                os.write(fd, packet)
            except OSError as e:
                say("natemu write failed: %s" % e)
        for line in nat.take_events():
            say(line)
        if report_every and nat.counters["in"] % report_every == 0:
            say(nat.counters_line())


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    profile = profile_from_args(args)
    nat = Nat(args.lan, args.public, profile, seed=args.seed, port_base=args.port_base)
    fd = open_tun(args.device)
    signals = Signals()
    say("natemu ready device=%s lan=%s public=%s %s seed=%d port-base=%d" % (
        args.device, args.lan, args.public, profile.describe(), args.seed, nat.port_base))
    serve(fd, nat, args.report_every, signals)
    say(nat.counters_line())


if __name__ == "__main__":
    main()
