"""Sessions that only the relay can carry, with the real daemons and the
relay built into the lab.

The world: the lab on a public segment (198.18.0.1, its relay on port
5961), the device behind one masquerading router and the client behind
another, as in the NAT scenarios, but each router drops every UDP datagram
between the two routers' public addresses. Each side reaches the lab and
its relay, never the other: the pair that no hole punching joins.

- In cipher modes 1 and 2 the page and a blob fetched through the relayed
  session never show a byte of themselves in the clear on the lab's
  segment; mode 0 (no cipher) is the control that the capture sees payload
  where there is some.
- A transfer that starts on the relay goes on when the direct path opens in
  the middle of it: both daemons move to the direct path and not a byte is
  lost or changed."""
import random
import re
import time

import pytest

import forge
import networld
import remote_world as rw
import service_world as sw

LAB_IP = "198.18.0.1"
LAB_PORT = 5959
RELAY_PORT = 5961
LOCAL_PORT = 8080
WAN = {"r1": "198.18.0.2", "r2": "198.18.0.3"}
CONNECTED = r"^!!connected local=(\d) encryption=(\d) session=[0-9A-F]{40} ip=([\d.]+):(\d+) "
PATH = r"^!!status - session \d+ path (local|public|relay) ip=([\d.]+):(\d+)"

# A slow reader of a blob through the client's local port: it prints its
# progress every 256 KiB, and at the end the byte count and SHA-256.
SLOW_GET = r"""
import hashlib, socket, sys, time
port, n, seed, rate = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
s = socket.create_connection(("127.0.0.1", port), timeout=60)
s.settimeout(60)
s.sendall(b"GET %d %d\n" % (n, seed))
h = hashlib.sha256(); got = 0; mark = 0; t0 = time.monotonic()
while got < n:
    chunk = s.recv(16384)
    if not chunk:
        break
    h.update(chunk); got += len(chunk)
    if got - mark >= 262144:
        mark = got
        print("progress %d" % got, flush=True)
    ahead = got / rate - (time.monotonic() - t0)
    if ahead > 0:
        time.sleep(ahead)
print("got %d %s" % (got, h.hexdigest()), flush=True)
"""


def block_direct(router, other_wan, on=True):
    """Drops (on) or lets through again every UDP datagram between this
    router and the other router's public address."""
    verb = "-I" if on else "-D"
    for way in ("-d", "-s"):
        router.sh("iptables", verb, "FORWARD", "-p", "udp", way, other_wan, "-j", "DROP")


@pytest.fixture
def blocked(netns_ok):
    with networld.Net() as net:
        pub = net.host("pub")
        net.bridge(pub, "br0", "%s/24" % LAB_IP)
        for n, name in ((1, "r1"), (2, "r2")):
            router = net.host(name)
            net.link(pub, None, router, "%s/24" % WAN[name], a_dev="p%d" % n, b_dev="wan")
            net.attach(pub, "p%d" % n, "br0")
            net.bridge(router, "lan", "10.%d.0.1/24" % n)
            net.router(router, masquerade_out="wan")
        for name, router, addr in (("dev", "r1", "10.1.0.2/24"), ("far", "r2", "10.2.0.2/24")):
            host = net.host(name)
            r = net.hosts[router]
            net.link(r, None, host, addr, a_dev="l" + name, b_dev="eth0")
            net.attach(r, "l" + name, "lan")
            net.default_route(host, "10.%s.0.1" % router[1])
        block_direct(net.hosts["r1"], WAN["r2"])
        block_direct(net.hosts["r2"], WAN["r1"])
        yield net


def start_pair(net, lab, daemon, tmp_path, mode):
    """The lab (forcing cipher mode), the device and a client whose session
    connects through the relay; returns (service, device, client)."""
    registry, ready = rw.registry_with_device_and_account(lab, tmp_path)
    pub = net.hosts["pub"]
    service = pub.start([lab, "serve", "--registry", registry, "--address", LAB_IP,
                         "--port", LAB_PORT, "--admin-port", sw.ADMIN_PORT, "--web-port", 0,
                         "--cipher", mode])
    service.wait_line(r"^lab listening .* relay %s:%d" % (re.escape(LAB_IP), RELAY_PORT), 15)
    dev = net.hosts["dev"]
    rw.start_blob_server(dev)
    device = rw.start_device(dev, daemon, tmp_path, "%s:%d" % (LAB_IP, LAB_PORT))
    client = rw.start_client(net.hosts["far"], daemon, "%s:%d" % (LAB_IP, LAB_PORT), ready,
                             LOCAL_PORT, mode=mode, timeout=45)
    # Both ends connected on the relay: local=3, the relay's address.
    for program in (client, device):
        _, m = program.wait_line(CONNECTED, 10)
        assert m.groups() == ("3", str(mode), LAB_IP, str(RELAY_PORT)), m.group(0)
        _, m = program.wait_line(PATH, 5)
        assert m.group(1) == "relay"
    return service, device, client


def windows(data, size=32, step=16):
    """Every size-byte window of data that starts at a multiple of step."""
    return {data[i:i + size] for i in range(0, len(data) - size + 1, step)}


def shows_plaintext(payloads, secret_windows, size=32):
    """True when any captured payload holds one of the windows."""
    for payload in payloads:
        for i in range(0, len(payload) - size + 1):
            if payload[i:i + size] in secret_windows:
                return True
    return False


@pytest.mark.parametrize("mode", [1, 2, 0], ids=["xxtea", "rc4", "no-cipher-control"])
def test_relayed_session_carries_no_payload_byte_in_the_clear(blocked, lab, daemon, tmp_path,
                                                             mode):
    net = blocked
    _, _, _ = start_pair(net, lab, daemon, tmp_path, mode)
    far = net.hosts["far"]
    sniffer = forge.sniff(net.hosts["pub"], 90, interface="br0", quiet=1.5)
    n, seed = 256 * 1024, 4242
    r = rw.tcp(far, LOCAL_PORT, "http", timeout=30)
    assert r.returncode == 0 and r.stdout.endswith(rw.PAGE), r.stdout[-300:]
    r = rw.tcp(far, LOCAL_PORT, "get", n, seed, timeout=60)
    assert rw.parse_get(r.stdout) == (n, rw.blob_digest(n, seed))
    # The capture ends by itself once the session falls quiet, with every
    # datagram it took in printed.
    sniffer.wait_line(r"^sniff done$", 90)
    relayed = [payload for _, src, dst, payload in forge.captured(sniffer)
               if RELAY_PORT in (src[1], dst[1])]
    # The relay carried the session both ways (requests one way, the blob
    # the other)...
    assert sum(len(p) for p in relayed) > n, len(relayed)
    # ...and nothing else did: the direct path stayed shut.
    direct = [1 for _, src, dst, _ in forge.captured(sniffer)
              if {src[0], dst[0]} == set(WAN.values())]
    assert not direct
    blob = random.Random(seed).randbytes(n)
    secret = windows(blob) | windows(rw.PAGE.encode())
    assert shows_plaintext(relayed, secret) == (mode == 0)


def test_transfer_survives_the_move_from_relay_to_direct(blocked, lab, daemon, tmp_path):
    net = blocked
    service, device, client = start_pair(net, lab, daemon, tmp_path, 1)
    far = net.hosts["far"]
    n, seed = 6 * 1024 * 1024, 99
    # At about 1 MB/s the transfer takes six seconds: long enough for the
    # direct path to open in the middle of it.
    getter = far.python(SLOW_GET, LOCAL_PORT, n, seed, 1_000_000, background=True)
    getter.wait_line(r"^progress (\d+)", 30)
    device_mark, client_mark = len(device.lines), len(client.lines)
    block_direct(net.hosts["r1"], WAN["r2"], on=False)
    block_direct(net.hosts["r2"], WAN["r1"], on=False)
    # Both daemons find the direct path at their next hello burst.
    _, m = client.wait_line(PATH, 20, start=client_mark)
    assert m.groups() == ("public", WAN["r1"], m.group(3))
    _, m = device.wait_line(PATH, 20, start=device_mark)
    assert m.groups() == ("public", WAN["r2"], m.group(3))
    moved = time.monotonic()
    i, m = getter.wait_line(r"^got (\d+) ([0-9a-f]{64})", 90)
    # The move came while bytes were still on their way, and none was lost.
    assert getter.time_of(i) > moved
    assert (int(m.group(1)), m.group(2)) == (n, rw.blob_digest(n, seed))
    assert not client.has_line(r"^!!exit")
