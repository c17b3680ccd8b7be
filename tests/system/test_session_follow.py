"""Sessions that follow their peer.

Between two real daemons. World: natworld's public segment with the lab; the device behind a Linux
masquerading router (site "d"), the client on the public segment itself
(site "c", no NAT, so datagrams from any new address of the device reach
it). The session runs under XXTEA.

First a forger on the public segment sends the client datagrams that claim
to come from new addresses of the device: the device's own session
datagrams captured on the way and sent again as they were, and datagrams
with the session's SPI but bytes no key made. None of them moves the
client's session: it logs no move, sends nothing to the forged addresses,
and carries a transfer intact at the address it had.

Then the device's router gets a new public address in the middle of a
transfer (it forgets its mappings, so the device's datagrams come from a
new address and port): the client's session follows the first proven
datagram from there, logs the move, and the transfer goes on to its last
byte intact. The longest pause the reader saw is printed (a figure, not a
check).

The device's side, against the hostile peer (hostile_peer.py roam) in a
one-address world: a forger on a port of its own replays the peer's session
datagrams and sends its SPI over bytes no key made, and the device answers
it nothing; then the peer moves to a new port, and the device follows it
there, once, and the echo through the tunnel goes on intact.
"""
import os
import pathlib

import forge
import natworld
import remote_world as rw
import service_world as sw

LAB_IP = natworld.LAB_ADDRESS
LAB = "%s:5959" % LAB_IP
LOCAL_PORT = 8080
CONNECTED = r"^!!connected local=\d encryption=1 session=[0-9A-F]{40} ip=([\d.]+):(\d+) "
MOVED = r"^session (\d+) peer moved ([\d.]+):(\d+) -> ([\d.]+):(\d+)$"
FORGED_SOURCES = ("198.18.0.77",)
HERE = pathlib.Path(__file__).resolve().parent
PYTHON = "/usr/bin/python3"
ECHO_PORT = 7007

# Reads a blob of n bytes through the client's listener at a bounded pace
# (chunk bytes, then a pause), prints "quarter" once a quarter is in and at
# the end "paced <bytes> <sha256> <longest gap between two reads>".
PACED_GET = r"""
import hashlib, socket, sys, time
port, n, seed, chunk, pause, timeout = (int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]),
                                        int(sys.argv[4]), float(sys.argv[5]), float(sys.argv[6]))
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 32768)  # little waits in buffers
s.settimeout(timeout)
s.connect(("127.0.0.1", port))
s.sendall(b"GET %d %d\n" % (n, seed))
h = hashlib.sha256(); got = 0; last = None; gap = 0.0; told = False
end = time.monotonic() + timeout
try:
    while got < n and time.monotonic() < end:
        data = s.recv(min(chunk, n - got))
        if not data:
            break
        now = time.monotonic()
        if last is not None:
            gap = max(gap, now - last - pause)
        last = now
        h.update(data); got += len(data)
        if not told and got >= n // 4:
            told = True
            print("quarter", flush=True)
        time.sleep(pause)
except OSError as e:
    print("error %s" % e, flush=True)
print("paced %d %s %.3f" % (got, h.hexdigest(), gap), flush=True)
"""


def get_intact(host, n, seed):
    got, digest = rw.parse_get(rw.tcp(host, LOCAL_PORT, "get", n, seed, timeout=60).stdout)
    assert (got, digest) == (n, rw.blob_digest(n, seed))


def test_forgeries_do_not_move_a_session_and_a_real_move_keeps_the_transfer(
        netns_ok, lab, daemon, tmp_path):
    with natworld.NatWorld(seed=29) as world:
        dsite = world.site("d", "masquerade", hosts=("dev",))
        csite = world.site("c", "open", hosts=("cli",))
        dev, cli = dsite.hosts["dev"], csite.hosts["cli"]
        registry, ready = rw.registry_with_device_and_account(lab, tmp_path)
        service = world.pub.start([lab, "serve", "--registry", registry, "--address", LAB_IP,
                                   "--port", 5959, "--admin-port", sw.ADMIN_PORT,
                                   "--web-port", 0])
        service.wait_line(r"^lab listening", 15)
        rw.start_blob_server(dev)
        device = rw.start_device(dev, daemon, tmp_path, LAB)
        client = rw.start_client(cli, daemon, LAB, ready, LOCAL_PORT, mode=1, timeout=45)
        _, m = client.wait_line(CONNECTED, 30)
        device_addr = (m.group(1), int(m.group(2)))
        assert device_addr[0] == dsite.public_ip
        sniffer = forge.sniff(cli, 12, interface="eth0")
        get_intact(cli, 100000, 1)

        # What the device sent the client so far: its session datagrams.
        cli_ip = cli.address
        sent = [(dst, payload) for _, src, dst, payload in forge.captured(sniffer)
                if src == device_addr and dst[0] == cli_ip and payload[:4] != bytes(4)]
        assert sent, "no session datagram of the device was captured"
        client_addr = sent[0][0]
        forged = []
        for n, (_, payload) in enumerate(sent[-5:]):
            scrambled = payload[:4] + os.urandom(len(payload) - 4)
            for source in [(ip, 40400 + n) for ip in FORGED_SOURCES] + \
                    [(device_addr[0], device_addr[1] + 1 + n)]:
                forged += [(source, client_addr, payload), (source, client_addr, scrambled)]
        forge.send(world.pub, forged)
        get_intact(cli, 300000, 2)
        sniffer.wait_line(r"^sniff done$", 30)
        forged_sources = {src for src, _, _ in forged}
        to_forgers = [dst for _, src, dst, _ in forge.captured(sniffer)
                      if src == client_addr and dst in forged_sources]
        assert to_forgers == []
        assert not client.has_line(MOVED)

        # The router's public address changes in the middle of a transfer.
        n, seed = 6 << 20, 3
        sniffer = forge.sniff(cli, 120, interface="eth0", quiet=3)
        reader = cli.python(PACED_GET, LOCAL_PORT, n, seed, 16384, 0.02, 120, background=True)
        reader.wait_line(r"^quarter$", 60)
        mark = len(client.lines)
        new_ip = dsite.change_public_ip("198.18.0.%d" % (200 + dsite.lan_octet))
        _, moved = client.wait_line(MOVED, 30, start=mark)
        assert (moved.group(2), int(moved.group(3))) == device_addr
        assert moved.group(4) == new_ip
        new_addr = (new_ip, int(moved.group(5)))
        _, done = reader.wait_line(r"^paced (\d+) (\S+) (\S+)", 150)
        got, digest, gap = done.groups()
        assert (int(got), digest) == (n, rw.blob_digest(n, seed))
        # The transfer was under way on both sides of the move: the device's
        # segments came from its old address and then from its new one.
        sniffer.wait_line(r"^sniff done$", 150)
        carried = {device_addr: 0, new_addr: 0}
        for _, src, dst, payload in forge.captured(sniffer):
            if src in carried and dst == client_addr:
                carried[src] += len(payload)
        assert carried[device_addr] > n // 8 and carried[new_addr] > n // 8, carried
        print("session follow: longest pause of the transfer across the move %s s" % gap)
        assert client.count(MOVED) == 1
        assert device.proc.poll() is None and client.proc.poll() is None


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
