"""Sessions that follow their peer.

Between two real daemons. World: natworld's public segment with the lab;
the device behind a Linux masquerading router (site "d"), the client on the
public segment itself (site "c", no NAT, so datagrams from any new address
of the device reach it). The session runs under XXTEA.

A forger on the public segment sends the client datagrams that claim to
come from new addresses of the device: the device's own session datagrams
captured on the way and sent again as they were, and datagrams with the
session's SPI but bytes no key made. None of them moves the client's
session: it logs no move, sends nothing to the forged addresses, and
carries a transfer intact at the address it had.

The device's router gets a new public address in the middle of a transfer
(Linux drops its masquerading mappings, so the device's datagrams come from
a new address and port), a download and an upload: the client's session
follows the first proven datagram from there, logs the move once, and the
transfer goes on to its last byte intact, by the old address before and
the new one after. How soon it followed and the longest pause of the
transfer are printed (figures, not checks).

The device's side, against the hostile peer (hostile_peer.py roam) in a
one-address world: a forger on a port of its own replays the peer's session
datagrams and sends its SPI over bytes no key made, and the device answers
it nothing; then the peer moves to a new port, and the device follows it
there, once, and the echo through the tunnel goes on intact.
"""
import os
import pathlib
import time

import pytest

import forge
import natworld
import remote_world as rw
import service_world as sw

LAB_IP = natworld.LAB_ADDRESS
LAB = "%s:5959" % LAB_IP
LOCAL_PORT = 8080
CONNECTED = r"^!!connected local=\d encryption=1 session=[0-9A-F]{40} ip=([\d.]+):(\d+) "
MOVED = r"^session (\d+) peer moved ([\d.]+):(\d+) -> ([\d.]+):(\d+)$"
# The forger's own address on the public segment, where it also listens for
# whatever the client might send it.
FORGER = ("198.18.0.77", 40400)
HERE = pathlib.Path(__file__).resolve().parent
PYTHON = "/usr/bin/python3"
ECHO_PORT = 7007

# A transfer of n bytes through the client's listener at a bounded pace
# (chunk bytes, then a pause): "get" reads a blob from the device, "put"
# sends one. Prints "quarter" once a quarter has passed and at the end
# "paced <bytes> <sha256> <longest pause between two chunks beyond the
# pacing>" (for a put, the bytes and digest the device's target counted).
PACED = r"""
import hashlib, random, socket, sys, time
op, port, n, seed, chunk, pause, timeout = (sys.argv[1], int(sys.argv[2]), int(sys.argv[3]),
                                            int(sys.argv[4]), int(sys.argv[5]),
                                            float(sys.argv[6]), float(sys.argv[7]))
s = socket.socket()
# Little waits in socket buffers, so the pace is the tunnel's.
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF if op == "get" else socket.SO_SNDBUF, 32768)
s.settimeout(timeout)
s.connect(("127.0.0.1", port))
h = hashlib.sha256(); done = 0; last = None; gap = 0.0; told = False
end = time.monotonic() + timeout
data = random.Random(seed).randbytes(n) if op == "put" else b""
s.sendall(b"%s %d %d\n" % (op.upper().encode(), n, seed) if op == "get" else b"PUT %d\n" % n)
try:
    while done < n and time.monotonic() < end:
        if op == "get":
            piece = s.recv(min(chunk, n - done))
            if not piece:
                break
            h.update(piece)
        else:
            piece = data[done:done + chunk]
            s.sendall(piece)
        done += len(piece)
        now = time.monotonic()
        if last is not None:
            gap = max(gap, now - last - pause)
        last = now
        if not told and done >= n // 4:
            told = True
            print("quarter", flush=True)
        time.sleep(pause)
    if op == "put":
        answer = b""
        while not answer.endswith(b"\n"):
            piece = s.recv(200)
            if not piece:
                break
            answer += piece
        done, digest = (answer.split() + [b"0", b"-"])[:2]
        print("paced %d %s %.3f" % (int(done), digest.decode(), gap), flush=True)
    else:
        print("paced %d %s %.3f" % (done, h.hexdigest(), gap), flush=True)
except OSError as e:
    print("error %s" % e, flush=True)
"""


# Counts the datagrams that reach (address, port) for the given seconds,
# then prints "heard <count>".
LISTENER = r"""
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[1], int(sys.argv[2])))
s.settimeout(0.2)
print("listening", flush=True)
end = time.monotonic() + float(sys.argv[3])
heard = 0
while time.monotonic() < end:
    try:
        s.recv(2048)
        heard += 1
    except socket.timeout:
        pass
print("heard %d" % heard, flush=True)
"""


class Pair:
    """The lab, the device behind its masquerading router and a connected
    client daemon on the public segment."""

    def __init__(self, world, lab, daemon, tmp_path):
        self.dsite = world.site("d", "masquerade", hosts=("dev",))
        self.csite = world.site("c", "open", hosts=("cli",))
        self.dev, self.cli = self.dsite.hosts["dev"], self.csite.hosts["cli"]
        registry, ready = rw.registry_with_device_and_account(lab, tmp_path)
        self.service = world.pub.start([lab, "serve", "--registry", registry, "--address",
                                        LAB_IP, "--port", 5959, "--admin-port", sw.ADMIN_PORT,
                                        "--web-port", 0])
        self.service.wait_line(r"^lab listening", 15)
        rw.start_blob_server(self.dev)
        self.device = rw.start_device(self.dev, daemon, tmp_path, LAB)
        self.client = rw.start_client(self.cli, daemon, LAB, ready, LOCAL_PORT, mode=1,
                                      timeout=45)
        _, m = self.client.wait_line(CONNECTED, 30)
        self.device_addr = (m.group(1), int(m.group(2)))
        assert self.device_addr[0] == self.dsite.public_ip

    def get_intact(self, n, seed):
        got, digest = rw.parse_get(rw.tcp(self.cli, LOCAL_PORT, "get", n, seed,
                                          timeout=60).stdout)
        assert (got, digest) == (n, rw.blob_digest(n, seed))

    def client_addr(self, captured):
        """The client's session socket, as the device's datagrams reach it."""
        for _, src, dst, payload in captured:
            if src == self.device_addr and dst[0] == self.cli.address and payload[:4] != bytes(4):
                return dst
        raise AssertionError("no session datagram of the device was captured")


def test_forged_and_replayed_datagrams_from_new_addresses_move_nothing(
        netns_ok, lab, daemon, tmp_path):
    with natworld.NatWorld(seed=29) as world:
        pair = Pair(world, lab, daemon, tmp_path)
        world.pub.sh("ip", "addr", "add", "%s/24" % FORGER[0], "dev", "br0")
        listener = world.pub.python(LISTENER, FORGER[0], FORGER[1], 10, background=True)
        listener.wait_line(r"^listening$", 10)
        sniffer = forge.sniff(pair.cli, 6, interface="eth0")
        pair.get_intact(100000, 1)
        sniffer.wait_line(r"^sniff done$", 20)
        captured = forge.captured(sniffer)
        client_addr = pair.client_addr(captured)
        sent = [payload for _, src, dst, payload in captured
                if src == pair.device_addr and dst == client_addr]
        forged = []
        for n, payload in enumerate(sent[-5:]):
            scrambled = payload[:4] + os.urandom(len(payload) - 4)
            for source in (FORGER, (pair.device_addr[0], pair.device_addr[1] + 1 + n)):
                forged += [(source, client_addr, payload), (source, client_addr, scrambled)]
        forge.send(world.pub, forged)
        pair.get_intact(300000, 2)
        _, heard = listener.wait_line(r"^heard (\d+)$", 20)
        assert heard.group(1) == "0"
        assert not pair.client.has_line(MOVED)


@pytest.mark.parametrize("op", ["get", "put"])
def test_a_new_public_address_in_the_middle_of_a_transfer_is_followed(
        netns_ok, lab, daemon, tmp_path, op):
    with natworld.NatWorld(seed=29) as world:
        pair = Pair(world, lab, daemon, tmp_path)
        n, seed = 6 << 20, 3
        # The capture runs until the transfer is done (a stall under load
        # may pass three seconds, so no quiet spell may end it).
        sniffer = forge.sniff(pair.cli, 240, interface="eth0")
        mover = pair.cli.python(PACED, op, LOCAL_PORT, n, seed, 16384, 0.02, 120,
                                background=True)
        mover.wait_line(r"^quarter$", 60)
        mark = len(pair.client.lines)
        changed = time.monotonic()
        new_ip = pair.dsite.change_public_ip("198.18.0.%d" % (200 + pair.dsite.lan_octet))
        i, moved = pair.client.wait_line(MOVED, 30, start=mark)
        assert (moved.group(2), int(moved.group(3))) == pair.device_addr
        assert moved.group(4) == new_ip
        new_addr = (new_ip, int(moved.group(5)))
        _, done = mover.wait_line(r"^paced (\d+) (\S+) (\S+)", 150)
        got, digest, gap = done.groups()
        assert (int(got), digest) == (n, rw.blob_digest(n, seed))
        print("session follow, %s: the client followed %.1f s after the change; longest "
              "pause of the transfer %s s" % (op, pair.client.time_of(i) - changed, gap))
        # The transfer was under way on both sides of the move: the device's
        # segments (or its acknowledgements of ours) came from its old
        # address and then from its new one.
        sniffer.stop()
        captured = forge.captured(sniffer)
        client_addr = pair.client_addr(captured)
        carried = {pair.device_addr: 0, new_addr: 0}  # datagrams from the device
        for _, src, dst, _ in captured:
            if src in carried and dst == client_addr:
                carried[src] += 1
        assert min(carried.values()) > 200, carried
        assert pair.client.count(MOVED) == 1
        assert pair.device.proc.poll() is None and pair.client.proc.poll() is None


def test_the_device_follows_a_peer_that_moves_and_not_its_forger(world, lab, daemon, tmp_path):
    registry, _ = rw.registry_with_device_and_account(lab, tmp_path)
    sw.start_lab(world, lab, registry)
    echo = world.start([PYTHON, HERE / "indie_peer.py", "echo", "--port", ECHO_PORT,
                        "--seconds", 120])
    echo.wait_line(r"^indie echo listening 127\.0\.0\.1:%d$" % ECHO_PORT, 10)
    conf, _ = sw.device_conf(tmp_path, secret=sw.SECRET,
                             extra="proxy_dest_ip 127.0.0.1\nproxy_dest_port %d\n" % ECHO_PORT)
    server = "%s:5959" % sw.ADDRESS
    device = sw.start_device(world, daemon, conf, server)
    sw.wait_state(device, 5, 20)
    peer = world.start([PYTHON, HERE / "hostile_peer.py", "roam", "--server", server,
                        "--account", rw.ACCOUNT, "--password", rw.PASSWORD, "--device", sw.UID,
                        "--cipher", 2])
    _, result = peer.wait_line(r"^hostile result (.*)$", 90)
    print(peer.output)
    assert result.group(1) == "ok", peer.output + device.output
    _, m = peer.wait_line(r"^hostile moved from port (\d+) to port (\d+)$", 1)
    old_port, new_port = m.groups()
    _, moved = device.wait_line(MOVED, 5)
    assert (moved.group(3), moved.group(5)) == (old_port, new_port)
    assert device.count(MOVED) == 1
