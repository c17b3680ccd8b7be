"""The NAT emulator: its translation logic on packets built here, and NAT
worlds in network namespaces where small UDP and TCP programs talk through
emulating routers.

The core tests build IPv4 packets byte by byte and check what natemu.Nat
emits: which public port each flow gets for every mapping and allocation
rule, which senders each filter admits, when idle mappings expire, hairpin
delivery, checksums (verified with a sum written here, not natemu's) and the
packets it must drop. The namespace tests use natworld.NatWorld: a LAN host
sends to the public host, which sees the router's public address; replies
from another port pass or not by the filter; TCP connects; nothing reaches
the router itself; two homes behind one carrier NAT reach each other by
hairpin; a router that changes its public address and a host that
renumbers get new mappings.
"""
import ipaddress
import re
import signal
import struct
import subprocess
import time

import pytest

import natemu
import natworld

UDP, TCP, ICMP, GRE = 17, 6, 1, 47
LAN = "10.1.0.0/24"
PUBLIC = "198.18.0.2"
A = ("10.1.0.2", 40000)
B = ("10.1.0.3", 40000)
C = ("10.1.0.4", 40000)
R1 = ("198.18.0.1", 5959)
R1_OTHER_PORT = ("198.18.0.1", 5960)
R2 = ("198.18.0.9", 5959)
BASE = 20000


# ---- Packets built and checked independently of natemu ----------------------------

def ones_sum(data):
    if len(data) % 2:
        data += b"\0"
    total = 0
    for i in range(0, len(data), 2):
        total += (data[i] << 8) | data[i + 1]
        total = (total & 0xFFFF) + (total >> 16)
    return total


def checksum(data):
    return ~ones_sum(data) & 0xFFFF


def pseudo_header(src_ip, dst_ip, protocol, length):
    return (ipaddress.IPv4Address(src_ip).packed + ipaddress.IPv4Address(dst_ip).packed
            + struct.pack("!BBH", 0, protocol, length))


def ip_header(src_ip, dst_ip, protocol, payload_length, flags_offset=0x4000):
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + payload_length, 0x1234, flags_offset,
                         64, protocol, 0, ipaddress.IPv4Address(src_ip).packed,
                         ipaddress.IPv4Address(dst_ip).packed)
    return header[:10] + struct.pack("!H", checksum(header)) + header[12:]


def segment(protocol, src, dst, payload, with_checksum=True):
    if protocol == UDP:
        header = struct.pack("!HHHH", src[1], dst[1], 8 + len(payload), 0)
        at = 6
    else:
        header = struct.pack("!HHIIBBHHH", src[1], dst[1], 1000, 0, 5 << 4, 0x18, 65535, 0, 0)
        at = 16
    data = header + payload
    if not with_checksum:
        return data
    value = checksum(pseudo_header(src[0], dst[0], protocol, len(data)) + data)
    if protocol == UDP and value == 0:
        value = 0xFFFF
    return data[:at] + struct.pack("!H", value) + data[at + 2:]


def packet(src, dst, protocol=UDP, payload=b"data", with_checksum=True):
    body = segment(protocol, src, dst, payload, with_checksum)
    return ip_header(src[0], dst[0], protocol, len(body)) + body


def endpoints(raw):
    """(source, destination) of a UDP or TCP packet, each (address, port)."""
    src, dst = str(ipaddress.IPv4Address(raw[12:16])), str(ipaddress.IPv4Address(raw[16:20]))
    sport, dport = struct.unpack_from("!HH", raw, 20)
    return (src, sport), (dst, dport)


def l4_checksum_field(raw):
    return struct.unpack_from("!H", raw, 20 + (6 if raw[9] == UDP else 16))[0]


def checksums_valid(raw):
    if ones_sum(raw[:20]) != 0xFFFF:
        return False
    if raw[9] == UDP and l4_checksum_field(raw) == 0:
        return True
    src, dst = endpoints(raw)
    body = raw[20:]
    return ones_sum(pseudo_header(src[0], dst[0], raw[9], len(body)) + body) == 0xFFFF


# ---- Driving the core -----------------------------------------------------------------

def make_nat(seed=0, port_base=BASE, **fields):
    return natemu.Nat(LAN, PUBLIC, natemu.Profile(**fields), seed=seed, port_base=port_base)


def send(nat, src, dst, now=0.0, protocol=UDP):
    """What the NAT emits for one packet from src to dst."""
    return nat.process(packet(src, dst, protocol), now)


def public_endpoint(nat, internal, remote, now=0.0, protocol=UDP):
    """The public endpoint an outbound packet leaves with."""
    out = send(nat, internal, remote, now, protocol)
    assert len(out) == 1, nat.counters
    source, destination = endpoints(out[0])
    assert destination == remote
    return source


def inbound(nat, remote, public_port, now=0.0, protocol=UDP):
    """The internal endpoint a packet from remote to the public port goes
    to, or None when dropped."""
    out = send(nat, remote, (PUBLIC, public_port), now, protocol)
    if not out:
        return None
    source, destination = endpoints(out[0])
    assert source == remote
    return destination


# ---- Mapping ------------------------------------------------------------------------

@pytest.mark.parametrize("mapping,same_address_other_port,other_address", [
    ("eim", True, True),
    ("adm", True, False),
    ("apdm", False, False),
])
def test_second_destination_reuses_the_public_port_by_mapping_type(
        mapping, same_address_other_port, other_address):
    nat = make_nat(mapping=mapping)
    first = public_endpoint(nat, A, R1)
    assert first[0] == PUBLIC
    assert public_endpoint(nat, A, R1) == first
    assert (public_endpoint(nat, A, R1_OTHER_PORT) == first) == same_address_other_port
    assert (public_endpoint(nat, A, R2) == first) == other_address


def test_udp_and_tcp_have_separate_tables():
    nat = make_nat()
    udp_port = public_endpoint(nat, A, R1, protocol=UDP)[1]
    tcp_port = public_endpoint(nat, B, R1, protocol=TCP)[1]
    assert udp_port == tcp_port == BASE  # each table starts at the base
    assert inbound(nat, R1, udp_port, protocol=TCP) == B
    assert inbound(nat, R1, udp_port, protocol=UDP) == A
    nat2 = make_nat()
    public_endpoint(nat2, A, R1, protocol=UDP)
    assert inbound(nat2, R1, BASE, protocol=TCP) is None
    assert nat2.counters["unmapped"] == 1


# ---- Allocation ----------------------------------------------------------------------

@pytest.mark.parametrize("allocation,port_base,flows,ports", [
    ("preserve", BASE, [A, ("10.1.0.2", 40001)], [40000, 40001]),
    ("preserve", BASE, [A, B, C], [40000, 40001, 40002]),
    # The fallback continues after the last port given and skips one in use.
    ("preserve", BASE, [("10.1.0.2", 40001), A, B], [40001, 40000, 40002]),
    ("seq1", BASE, [A, B, C], [BASE, BASE + 1, BASE + 2]),
    ("seq2", BASE, [A, B, C], [BASE, BASE + 2, BASE + 4]),
    ("seq1", 65535, [A, B, C], [65535, 1024, 1025]),
    ("seq2", 65534, [A, B, C], [65534, 1024, 1026]),
], ids=["preserve", "preserve-taken", "preserve-skips", "seq1", "seq2", "seq1-wraps",
        "seq2-wraps"])
def test_new_mappings_take_ports_by_the_allocation_rule(allocation, port_base, flows, ports):
    nat = make_nat(allocation=allocation, port_base=port_base)
    assert [public_endpoint(nat, internal, R1)[1] for internal in flows] == ports


def test_sequential_allocation_from_a_seeded_base():
    def first_ports(seed):
        nat = make_nat(seed=seed, port_base=None, allocation="seq1")
        return [public_endpoint(nat, internal, R1)[1] for internal in (A, B)]

    runs = {seed: first_ports(seed) for seed in range(1, 6)}
    for seed, (first, second) in runs.items():
        assert 20000 <= first < 40000 and second == first + 1
        assert first_ports(seed) == runs[seed]
    assert len({first for first, _ in runs.values()}) > 1


def test_random_allocation_is_seeded_and_never_collides():
    def ports(seed):
        nat = make_nat(seed=seed, mapping="apdm", allocation="random")
        return [public_endpoint(nat, A, ("198.18.1.%d" % (n % 250 + 1), 1000 + n))[1]
                for n in range(300)]

    first = ports(3)
    assert len(set(first)) == len(first)
    assert all(1024 <= p <= 65535 for p in first)
    assert ports(3) == first
    assert ports(4) != first


class ScriptedDraws:
    """Stands in for the random generator: hands out the given ports."""

    def __init__(self, ports):
        self.ports = list(ports)

    def randint(self, low, high):
        return self.ports.pop(0)


def test_random_allocation_draws_again_when_the_port_is_in_use():
    nat = make_nat(allocation="random")
    nat.rng = ScriptedDraws([30000, 30000, 31000])
    assert [public_endpoint(nat, internal, R1)[1] for internal in (A, B)] == [30000, 31000]


# ---- Filtering -----------------------------------------------------------------------

@pytest.mark.parametrize("filtering,known,same_address_other_port,other_address", [
    ("eif", True, True, True),
    ("adf", True, True, False),
    ("apdf", True, False, False),
])
def test_inbound_senders_admitted_by_filtering_type(filtering, known, same_address_other_port,
                                                   other_address):
    nat = make_nat(filtering=filtering)
    port = public_endpoint(nat, A, R1)[1]
    expected = {R1: known, R1_OTHER_PORT: same_address_other_port, R2: other_address}
    for sender, admitted in expected.items():
        assert (inbound(nat, sender, port) == A) == admitted, sender
    assert nat.counters["filtered"] == list(expected.values()).count(False)
    assert inbound(nat, R1, port + 1) is None  # no mapping there
    assert nat.counters["unmapped"] == 1


# ---- Expiry --------------------------------------------------------------------------

TIMEOUT = 30.0

# Steps after A sent to R1 at time 0: (time, "out" to a remote or "in" from
# it, whether the packet passes).
EXPIRY_CASES = {
    "inbound just before the time-out": [(29.9, "in", R1, True)],
    "idle mapping forgotten": [(30.0, "in", R1, False)],
    "inbound refreshes": [(20.0, "in", R1, True), (45.0, "in", R1, True),
                          (74.9, "in", R1, True), (104.9, "in", R1, False)],
    "outbound refreshes": [(25.0, "out", R1, True), (50.0, "in", R1, True)],
    "filtered inbound does not refresh": [(20.0, "in", R2, False), (30.0, "in", R1, False)],
    # The new mapping keeps the port (preserved) but not the old filter entry.
    "filter entries forgotten": [(31.0, "out", R2, True), (32.0, "in", R1, False),
                                 (33.0, "in", R2, True)],
}


@pytest.mark.parametrize("steps", EXPIRY_CASES.values(), ids=EXPIRY_CASES.keys())
def test_mapping_timeout(steps):
    nat = make_nat(allocation="preserve", filtering="apdf", timeout=TIMEOUT)
    port = public_endpoint(nat, A, R1, now=0.0)[1]
    for now, direction, remote, passes in steps:
        if direction == "out":
            assert public_endpoint(nat, A, remote, now=now) == (PUBLIC, port)
        else:
            assert (inbound(nat, remote, port, now=now) == A) == passes, (now, remote)


def test_expiry_is_logged_and_frees_the_port():
    nat = make_nat(timeout=TIMEOUT)
    public_endpoint(nat, A, R1, now=0.0)
    nat.take_events()
    nat.expire(29.0)
    assert nat.take_events() == [] and nat.mapping_count() == 1
    nat.expire(30.0)
    assert nat.take_events() == [
        "natemu expire udp 10.1.0.2:40000 -> 198.18.0.2:%d for 198.18.0.1:5959" % BASE]
    assert nat.mapping_count() == 0
    assert public_endpoint(nat, A, R1, now=31.0)[1] == BASE + 1  # the sequence goes on


# ---- Hairpin ---------------------------------------------------------------------------

# After A and B each sent to R1, steps of (sender, receiver): the sender
# sends to the receiver's public endpoint; delivered is whether the receiver
# gets it (from the sender's public endpoint).
HAIRPIN_CASES = {
    "off": (False, "eif", [("A", "B", False), ("B", "A", False)]),
    "on, endpoint-independent filter": (True, "eif", [("A", "B", True), ("B", "A", True)]),
    # Only once each side has sent to the other's public endpoint.
    "on, port-restricted filter": (True, "apdf", [("A", "B", False), ("B", "A", True),
                                                  ("A", "B", True)]),
}


@pytest.mark.parametrize("hairpin,filtering,steps", HAIRPIN_CASES.values(),
                         ids=HAIRPIN_CASES.keys())
def test_hairpin(hairpin, filtering, steps):
    nat = make_nat(hairpin=hairpin, filtering=filtering)
    internal = {"A": A, "B": B}
    public = {name: public_endpoint(nat, ep, R1) for name, ep in internal.items()}
    for sender, receiver, delivered in steps:
        out = send(nat, internal[sender], public[receiver])
        if not delivered:
            assert out == []
            continue
        assert len(out) == 1
        assert endpoints(out[0]) == (public[sender], internal[receiver])
        assert checksums_valid(out[0])
    delivered = sum(1 for step in steps if step[2])
    assert nat.counters["hairpinned"] == delivered
    assert nat.counters["nohairpin"] == (0 if hairpin else len(steps))


# ---- Checksums -------------------------------------------------------------------------

@pytest.mark.parametrize("protocol", [UDP, TCP], ids=["udp", "tcp"])
@pytest.mark.parametrize("payload", [b"", b"x", b"seven b", bytes(range(256)) * 4],
                         ids=["empty", "1", "7", "1024"])
def test_checksums_valid_after_rewrite_both_ways(protocol, payload):
    nat = make_nat()
    out = nat.process(packet(A, R1, protocol, payload), 0.0)
    assert len(out) == 1 and checksums_valid(out[0])
    assert out[0][20 + (8 if protocol == UDP else 20):] == payload
    port = endpoints(out[0])[0][1]
    back = nat.process(packet(R1, (PUBLIC, port), protocol, payload), 0.0)
    assert len(back) == 1 and checksums_valid(back[0])
    assert endpoints(back[0]) == (R1, A)


@pytest.mark.parametrize("direction", ["out", "in"])
def test_udp_without_checksum_stays_without(direction):
    nat = make_nat()
    port = public_endpoint(nat, A, R1)[1]
    raw = packet(A, R1, with_checksum=False) if direction == "out" else \
        packet(R1, (PUBLIC, port), with_checksum=False)
    out = nat.process(raw, 0.0)
    assert len(out) == 1 and l4_checksum_field(out[0]) == 0 and checksums_valid(out[0])


def test_udp_checksum_that_comes_out_zero_is_sent_as_all_ones():
    # A payload word chosen so that the translated datagram sums to all ones:
    # its checksum is zero, which UDP must send as 0xFFFF (0 means none).
    translated = segment(UDP, (PUBLIC, BASE), R1, b"\0\0", with_checksum=False)
    word = 0xFFFF - ones_sum(pseudo_header(PUBLIC, R1[0], UDP, len(translated)) + translated)
    out = make_nat().process(packet(A, R1, payload=struct.pack("!H", word)), 0.0)
    assert endpoints(out[0])[0] == (PUBLIC, BASE)
    assert l4_checksum_field(out[0]) == 0xFFFF and checksums_valid(out[0])


def test_a_corrupt_checksum_stays_corrupt():
    raw = bytearray(packet(A, R1, payload=b"payload"))
    raw[-1] ^= 0x40  # damaged on the way, after the checksum was made
    out = make_nat().process(bytes(raw), 0.0)
    assert len(out) == 1 and not checksums_valid(out[0])


# ---- What is dropped -------------------------------------------------------------------

def _with(raw, **changes):
    """raw with header fields changed (and the IP checksum made again)."""
    data = bytearray(raw)
    for name, value in changes.items():
        if name == "flags_offset":
            struct.pack_into("!H", data, 6, value)
        elif name == "protocol":
            data[9] = value
        elif name == "total_length":
            struct.pack_into("!H", data, 2, value)
    struct.pack_into("!H", data, 10, 0)
    struct.pack_into("!H", data, 10, checksum(bytes(data[:20])))
    return bytes(data)


OUT = packet(A, R1, payload=b"0123456789")
DROPPED = {
    "icmp": _with(OUT, protocol=ICMP),
    "gre": _with(OUT, protocol=GRE),
    "first fragment": _with(OUT, flags_offset=0x2000),
    "later fragment": _with(OUT, flags_offset=0x0010),
    "ipv6": bytes([0x60]) + bytes(47),
    "shorter than a header": OUT[:12],
    "length beyond the data": _with(OUT, total_length=len(OUT) + 10),
    "udp header cut": _with(OUT, total_length=24)[:24],
    "tcp header cut": _with(packet(A, R1, TCP), total_length=30)[:30],
    "inside the LAN": packet(A, B),
    "neither from the LAN nor to the public address": packet(R1, R2),
    "icmp to the public address": _with(packet(R1, (PUBLIC, BASE)), protocol=ICMP),
}


@pytest.mark.parametrize("raw", DROPPED.values(), ids=DROPPED.keys())
def test_packets_it_does_not_translate_are_dropped(raw):
    nat = make_nat()
    assert nat.process(raw, 0.0) == []
    assert nat.counters["unsupported"] == 1 and nat.counters["out"] == 0
    assert nat.mapping_count() == 0


# ---- Reports and the command line -----------------------------------------------------------

def test_log_and_counters_lines():
    nat = make_nat(filtering="apdf")
    port = public_endpoint(nat, A, R1)[1]
    public_endpoint(nat, A, R1)
    assert nat.take_events() == [
        "natemu map udp 10.1.0.2:40000 -> 198.18.0.2:%d for 198.18.0.1:5959" % port]
    inbound(nat, R1, port)
    inbound(nat, R2, port)
    inbound(nat, R1, port + 7)
    send(nat, A, (PUBLIC, port))
    nat.process(b"junk", 0.0)
    assert nat.counters_line() == ("natemu counters in=7 out=3 filtered=1 unmapped=1 "
                                   "hairpinned=0 nohairpin=1 unsupported=1 mappings=1")


@pytest.mark.parametrize("argv,expected", [
    ([], natemu.Profile()),
    (["--profile", "cgn"], natemu.Profile("eim", "random", "apdf", hairpin=True)),
    (["--profile", "symmetric-seq2", "--hairpin", "on", "--timeout", "30"],
     natemu.Profile("apdm", "seq2", "apdf", timeout=30.0, hairpin=True)),
    (["--profile", "cgn", "--hairpin", "off", "--filtering", "eif", "--mapping", "adm",
      "--allocation", "preserve"], natemu.Profile("adm", "preserve", "eif")),
])
def test_profile_from_the_command_line(argv, expected):
    args = natemu.parse_args(["nat", LAN, PUBLIC] + argv)
    assert natemu.profile_from_args(args) == expected


def test_profile_refuses_unknown_fields():
    for fields in ({"mapping": "cone"}, {"allocation": "seq3"}, {"filtering": "none"},
                   {"timeout": 0}):
        with pytest.raises(ValueError):
            natemu.Profile(**fields)


# ---- NAT worlds ---------------------------------------------------------------------------

def test_segment_hands_out_addresses_in_order_and_refuses_others():
    segment = natworld.Segment(None, None, "lan", "10.5.0", "10.5.0.1")
    assert [segment.take(), segment.take("10.5.0.9/24"), segment.take("10.5.0.3"),
            segment.take()] == ["10.5.0.2", "10.5.0.9", "10.5.0.3", "10.5.0.4"]
    for taken_or_outside in ("10.5.0.9", "10.5.0.1", "10.6.0.7", "10.5.0.7/16", "10.5.00.7"):
        with pytest.raises(ValueError):
            segment.take(taken_or_outside)
    segment.release("10.5.0.2")
    assert segment.take() == "10.5.0.2"


# ---- Through emulating routers in network namespaces --------------------------------------

LAB = natworld.LAB_ADDRESS

# Binds UDP sockets on the given ports; a line "send FROM_PORT IP PORT TEXT"
# on standard input sends TEXT from that socket, and every datagram received
# is printed as "got TEXT at PORT from IP:PORT". Ends with its input, or after
# a minute.
AGENT = r"""
import os, select, socket, sys, time
address, ports = sys.argv[1], [int(p) for p in sys.argv[2:]]
sockets = {}
for port in ports:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, port))
    sockets[port] = s
print("agent ready", flush=True)
pending = b""
deadline = time.monotonic() + 60
while time.monotonic() < deadline:
    ready, _, _ = select.select([0, *sockets.values()], [], [], 1.0)
    for r in ready:
        if r == 0:
            chunk = os.read(0, 4096)
            if not chunk:
                sys.exit(0)
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                _, from_port, ip, port, text = line.decode().split()
                sockets[int(from_port)].sendto(text.encode(), (ip, int(port)))
        else:
            data, peer = r.recvfrom(2048)
            print("got %s at %d from %s:%d" % (data.decode(), r.getsockname()[1], *peer),
                  flush=True)
"""


class Agent:
    def __init__(self, host, address, ports):
        self.program = host.start(["/usr/bin/python3", "-c", AGENT, address, *ports],
                                  stdin_pipe=True)
        self.program.wait_line(r"^agent ready", 10)

    def send(self, from_port, to, text):
        self.program.type("send %d %s %d %s\n" % (from_port, to[0], to[1], text))

    def got(self, text, timeout=5):
        """The sender (address, port) of the datagram text."""
        _, m = self.program.wait_line(r"^got %s at \d+ from ([\d.]+):(\d+)" % text, timeout)
        return m.group(1), int(m.group(2))

    def has(self, text):
        return self.program.has_line(r"^got %s " % text)


@pytest.fixture
def agents():
    started = []

    def start(host, address, *ports):
        agent = Agent(host, address, ports)
        started.append(agent)
        return agent

    yield start
    for agent in started:
        agent.program.stop()


def counters(emulator):
    """The emulator's counters, asked for with SIGUSR1."""
    start = len(emulator.lines)
    emulator.signal(signal.SIGUSR1)
    _, m = emulator.wait_line(r"^natemu counters (.*)", 5, start=start)
    return {name: int(value) for name, value in (kv.split("=") for kv in m.group(1).split())}


def counter_changes(emulator, before):
    after = counters(emulator)
    return {name: after[name] - before[name] for name in after if after[name] != before[name]}


def wait_for_changes(emulator, before, least, tries=40):
    """The counter changes since before, once they reach least (or after
    tries, about two seconds)."""
    for _ in range(tries):
        changes = counter_changes(emulator, before)
        if all(changes.get(name, 0) >= value for name, value in least.items()):
            break
        time.sleep(0.05)
    return changes


@pytest.fixture(scope="module")
def world(netns_ok):
    """A site for every profile of the matrix (named after it), a carrier
    with two homes behind it, a site that roams and one whose mappings last
    a second."""
    with natworld.NatWorld(seed=7) as w:
        for profile in natworld.PROFILES:
            w.site(profile, profile)
        isp = w.site("isp", "cgn", hosts=())
        for home in ("h1", "h2"):
            w.site(home, "port-restricted-cone", upstream=isp)
        w.site("roam", "full-cone")
        w.site("short", "full-cone", timeout=1)
        yield w


def test_every_profile_reaches_the_public_host_from_its_public_address(world, agents):
    pub = agents(world.pub, LAB, 5959)
    for profile in natworld.PROFILES:
        site = world.sites[profile]
        agents(site.hosts["dev"], "0.0.0.0", 40000).send(40000, (LAB, 5959), profile)
        seen = pub.got(profile)[0]
        if profile == "open":
            assert site.public_ip is None and not site.routers
            assert seen == site.hosts["dev"].address
        else:
            assert seen == site.public_ip != site.hosts["dev"].address
    assert len(world.sites["cgnat"].routers) == 2
    assert [len(world.sites[p].emulators) for p in ("masquerade", "cgnat", "full-cone")] == \
        [0, 2, 1]


@pytest.mark.parametrize("profile,other_port_passes", [("full-cone", True),
                                                       ("port-restricted-cone", False)])
def test_udp_is_translated_and_filtered(world, agents, profile, other_port_passes):
    site = world.sites[profile]
    emulator = site.emulators[0]
    before = counters(emulator)
    pub = agents(world.pub, LAB, 6959, 6960)
    dev = agents(site.hosts["dev"], "0.0.0.0", 41000)
    dev.send(41000, (LAB, 6959), "hello")
    public = pub.got("hello")
    assert public[0] == site.public_ip
    _, m = emulator.wait_line(r"^natemu map udp %s:41000 -> %s:(\d+) for %s:6959$" % (
        re.escape(site.hosts["dev"].address), re.escape(site.public_ip), re.escape(LAB)), 5)
    assert int(m.group(1)) == public[1]
    # Both replies travel the same path in order: once the second is in,
    # the first has arrived unless the router dropped it.
    pub.send(6960, public, "other-port")
    pub.send(6959, public, "same-port")
    assert dev.got("same-port") == (LAB, 6959)
    assert dev.has("other-port") == other_port_passes
    changes = counter_changes(emulator, before)
    assert changes.get("filtered", 0) == (0 if other_port_passes else 1)
    assert changes.get("unmapped", 0) == 0


TCP_ECHO = r"""
import socket, sys
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(1); s.settimeout(10)
print("echo ready", flush=True)
conn, peer = s.accept()
print("peer %s:%d" % peer, flush=True)
conn.settimeout(10)
conn.sendall(conn.recv(100))
conn.close()
"""

TCP_CLIENT = r"""
import socket, sys
s = socket.socket(); s.settimeout(5)
s.bind(("0.0.0.0", int(sys.argv[3]))); s.connect((sys.argv[1], int(sys.argv[2])))
s.sendall(b"ping through the nat")
print(s.recv(100).decode())
"""


def test_tcp_connects_through_the_emulator(world):
    site = world.sites["port-restricted-cone"]
    echo = world.pub.python(TCP_ECHO, LAB, 8000, background=True)
    echo.wait_line(r"^echo ready", 5)
    r = site.hosts["dev"].python(TCP_CLIENT, LAB, 8000, 42000, timeout=15)
    assert r.returncode == 0, r.stderr
    assert r.stdout == "ping through the nat\n"
    # The port is preserved: the public host sees the same one.
    echo.wait_line(r"^peer %s:42000$" % re.escape(site.public_ip), 5)
    site.emulators[0].wait_line(r"^natemu map tcp %s:42000 -> %s:42000 for %s:8000$" % (
        re.escape(site.hosts["dev"].address), re.escape(site.public_ip), re.escape(LAB)), 5)


LISTENER = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind((sys.argv[1], int(sys.argv[2])))
print("listener ready", flush=True)
s.settimeout(30)
data, peer = s.recvfrom(100)
print("got %s" % data.decode(), flush=True)
"""


def test_nothing_from_outside_reaches_the_router_itself(world, agents):
    site = world.sites["full-cone"]
    router, emulator = site.routers[0], site.emulators[0]
    listener = router.python(LISTENER, site.public_ip, 7000, background=True)
    listener.wait_line(r"^listener ready", 5)
    before = counters(emulator)
    pub = agents(world.pub, LAB, 7001)
    pub.send(7001, (site.public_ip, 7000), "knock")
    # The packet went to the emulator, which had no mapping for it, so it
    # was not delivered locally.
    assert wait_for_changes(emulator, before, {"unmapped": 1}) == {"in": 1, "unmapped": 1}
    assert not listener.has_line(r"^got")


def test_two_homes_behind_one_carrier_meet_by_hairpin(world, agents):
    isp = world.sites["isp"]
    carrier = isp.emulators[0]
    before = counters(carrier)
    pub = agents(world.pub, LAB, 5959)
    h1 = agents(world.sites["h1"].hosts["dev"], "0.0.0.0", 40000)
    h2 = agents(world.sites["h2"].hosts["dev"], "0.0.0.0", 40000)
    h1.send(40000, (LAB, 5959), "from-h1")
    h2.send(40000, (LAB, 5959), "from-h2")
    p1, p2 = pub.got("from-h1"), pub.got("from-h2")
    assert p1[0] == p2[0] == isp.public_ip == world.sites["h1"].public_ip and p1 != p2
    h2.send(40000, p1, "punch")  # the carrier drops it: h1 never sent to p2
    assert wait_for_changes(carrier, before, {"filtered": 1}).get("filtered") == 1
    h1.send(40000, p2, "hello")
    assert h2.got("hello") == p1
    h2.send(40000, p1, "reply")
    assert h1.got("reply") == p2
    assert not h1.has("punch")
    changes = counter_changes(carrier, before)
    assert (changes.get("hairpinned"), changes.get("filtered")) == (2, 1)


def test_roaming_router_and_host_get_new_mappings(world, agents):
    site = world.sites["roam"]
    dev_host = site.hosts["dev"]
    pub = agents(world.pub, LAB, 5959)
    dev = agents(dev_host, "0.0.0.0", 40000)
    dev.send(40000, (LAB, 5959), "first")
    first = pub.got("first")
    assert first[0] == site.public_ip

    old_ip, old_emulator = site.public_ip, site.emulators[0]
    new_ip = site.change_public_ip()
    assert new_ip != old_ip and site.public_ip == new_ip
    assert site.retired_emulators == [old_emulator] and site.emulators[0] is not old_emulator
    assert old_emulator.has_line(r"^natemu counters in=\d+ out=\d+ .* mappings=1$")
    dev.send(40000, (LAB, 5959), "second")
    second = pub.got("second")
    assert second[0] == new_ip
    emulator = site.emulators[0]
    emulator.wait_line(r"^natemu map udp %s:40000 -> %s:%d " % (
        re.escape(dev_host.address), re.escape(new_ip), second[1]), 5)

    new_address = site.renumber("dev", "10.%d.0.42/24" % site.lan_octet)
    assert new_address == dev_host.address == "10.%d.0.42" % site.lan_octet
    dev.send(40000, (LAB, 5959), "third")
    third = pub.got("third")
    assert third[0] == new_ip and third[1] != second[1]
    emulator.wait_line(r"^natemu map udp %s:40000 -> %s:%d " % (
        re.escape(new_address), re.escape(new_ip), third[1]), 5)


def test_idle_mapping_expires_in_the_running_emulator(world, agents):
    site = world.sites["short"]
    emulator = site.emulators[0]
    pub = agents(world.pub, LAB, 5959)
    dev = agents(site.hosts["dev"], "0.0.0.0", 40000)
    dev.send(40000, (LAB, 5959), "once")
    public = pub.got("once")
    mapping = r"udp %s:40000 -> %s:%d for %s:5959$" % (
        re.escape(site.hosts["dev"].address), re.escape(site.public_ip), public[1],
        re.escape(LAB))
    index, _ = emulator.wait_line(r"^natemu map " + mapping, 5)
    emulator.wait_line(r"^natemu expire " + mapping, 5, start=index)
    before = counters(emulator)
    pub.send(5959, public, "late")
    assert wait_for_changes(emulator, before, {"unmapped": 1}) == {"in": 1, "unmapped": 1}


def test_a_closed_world_leaves_no_namespace(netns_ok):
    with natworld.NatWorld() as w:
        w.site("home", "cgnat")
        prefix = w.net.prefix
        assert prefix in subprocess.run(["ip", "netns", "list"], capture_output=True,
                                        text=True).stdout
    left = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    assert prefix + "_" not in left
