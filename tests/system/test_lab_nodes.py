"""Two lab nodes on one PostgreSQL, and a node that takes over another's
address.

The world is one bridge (in a switch namespace of its own) joining four
hosts: the lab nodes A (198.18.1.1) and B (198.18.1.2), each serving on
0.0.0.0, a device host and a client host. Both nodes share one database of
a PostgreSQL server that the tests start themselves (pg_world.py), reached
by its Unix socket from every namespace. The device, in front of a small
web page, logs in at B; the client logs in at A and asks for the device:
the grant to the device must leave from B's address, so A hands it to B
through the database. Then B is killed, its address moves to A (as a
floating address would, announced with a gratuitous ARP) and A, which
holds every peer that B stored, serves the device with no new login."""
import os
import re
import signal
import subprocess
import time

import pytest

import networld
import remote_world as rw
import service_world as sw
from pg_world import pg_server  # noqa: F401 (the fixture)

A_IP, B_IP = "198.18.1.1", "198.18.1.2"
LAB_PORT = 5959
LOCAL_PORT = 8080
TAKE_OVER_SECONDS = 15  # one keep-alive period of the device

# A gratuitous ARP from the host that now holds ip: the others on the
# segment point their entry for ip at its interface.
GRATUITOUS_ARP = r"""
import socket, struct, sys
dev, ip = sys.argv[1], socket.inet_aton(sys.argv[2])
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
s.bind((dev, 0))
mac = s.getsockname()[4]
arp = struct.pack("!HHBBH", 1, 0x0800, 6, 4, 1) + mac + ip + bytes(6) + ip
s.send(b"\xff" * 6 + mac + struct.pack("!H", 0x0806) + arp)
"""


@pytest.fixture
def segment(netns_ok):
    with networld.Net() as net:
        switch = net.host("sw")
        net.bridge(switch, "br0")
        for n, (name, addr) in enumerate((("a", A_IP), ("b", B_IP), ("dev", "198.18.1.10"),
                                          ("cli", "198.18.1.20"))):
            host = net.host(name)
            net.link(switch, None, host, addr + "/24", a_dev="p%d" % n, b_dev="eth0")
            net.attach(switch, "p%d" % n, "br0")
            # The daemons look for a route out before they start.
            host.sh("ip", "route", "add", "default", "dev", "eth0")
        yield net


def run_lab(lab, *argv):
    r = subprocess.run([str(lab), *[str(a) for a in argv]], capture_output=True, text=True,
                       timeout=30)
    assert r.returncode == 0, r.stderr
    return r.stdout


def shared_registry(lab, pg_server, name):
    """A database of its own with the device, the account and the
    permission between them; (its URL, the account's ready hash)."""
    url = pg_server.url(name)
    run_lab(lab, "device-add", "--registry", url, "--uid", rw.DEVICE_UID, "--secret", sw.SECRET)
    run_lab(lab, "account-add", "--registry", url, "--name", rw.ACCOUNT, "--password", rw.PASSWORD)
    run_lab(lab, "permission-add", "--registry", url, "--device", rw.DEVICE_UID,
            "--account", rw.ACCOUNT)
    ready = run_lab(lab, "account-hash", "--registry", url, "--name", rw.ACCOUNT).strip()
    assert re.fullmatch(r"[0-9A-F]{40}", ready)
    return url, ready


def start_node(host, lab, url, tmp_path):
    program = host.start([lab, "serve", "--registry", url, "--address", "0.0.0.0",
                          "--port", LAB_PORT, "--admin-port", sw.ADMIN_PORT, "--web-port", 0,
                          "--no-relay", "--enroll", "known",
                          "--admin-token-file", tmp_path / ("%s.admin-token" % host.name)])
    program.wait_line(r"^lab listening", 15)
    return program


def fetch_page(host):
    r = rw.tcp(host, LOCAL_PORT, "http", timeout=20)
    assert r.returncode == 0, r.stderr
    assert r.stdout.endswith(rw.PAGE), r.stdout


@pytest.fixture
def nodes(segment, lab, daemon, tmp_path, pg_server):
    """Both nodes on one database, the device logged in at B (and known to
    A through B's peer record), the web page at the device."""
    url, ready = shared_registry(lab, pg_server, "nodes_%d_%d" % (os.getpid(), time.monotonic_ns()))
    a, b = segment.hosts["a"], segment.hosts["b"]
    node_a = start_node(a, lab, url, tmp_path)
    node_b = start_node(b, lab, url, tmp_path)
    dev = segment.hosts["dev"]
    rw.start_blob_server(dev)
    device = rw.start_device(dev, daemon, tmp_path, "%s:%d" % (B_IP, LAB_PORT))
    node_b.wait_line(r"^lab accepted %s from " % rw.DEVICE_UID, 5)
    return node_a, node_b, device, ready


def test_a_client_at_one_node_reaches_a_device_at_the_other(segment, nodes, daemon):
    node_a, node_b, device, ready = nodes
    cli = segment.hosts["cli"]
    rw.start_client(cli, daemon, "%s:%d" % (A_IP, LAB_PORT), ready, LOCAL_PORT)
    node_a.wait_line(r"^lab grant %s to " % rw.DEVICE_UID, 5)
    device.wait_line(r"^!!request to connect from tavrinid or device owned by %s " % rw.ACCOUNT, 10)
    fetch_page(cli)
    # The client's node granted the session; the device heard it from its own.
    assert not node_b.has_line(r"^lab grant ")
    assert not node_a.has_line(r"^lab (challenge|accepted) %s " % rw.DEVICE_UID)


def test_a_node_that_takes_over_a_dead_nodes_address_serves_its_devices(segment, nodes, daemon):
    node_a, node_b, device, ready = nodes
    a, b, cli = segment.hosts["a"], segment.hosts["b"], segment.hosts["cli"]
    logins = device.count(r"^!!status - server connection changed to state 5 ")
    seen_a = len(node_a.lines)

    node_b.signal(signal.SIGKILL)
    node_b.wait(10)
    b.sh("ip", "addr", "del", B_IP + "/24", "dev", "eth0")
    a.sh("ip", "addr", "add", B_IP + "/24", "dev", "eth0")
    moved = time.monotonic()
    r = a.python(GRATUITOUS_ARP, "eth0", B_IP)
    assert r.returncode == 0, r.stderr

    # Within one keep-alive period of the move, a new session to the device.
    deadline = moved + TAKE_OVER_SECONDS

    def left():
        return max(1.0, deadline - time.monotonic())

    client = rw.start_client(cli, daemon, "%s:%d" % (A_IP, LAB_PORT), ready, LOCAL_PORT,
                             timeout=left())
    client.wait_line(r"^!!connected ", left())
    fetch_page(cli)
    # The device kept the login it made at B: A answered it from B's record.
    assert device.count(r"^!!status - server connection changed to state 5 ") == logins
    lines = [line for _, line in node_a.lines[seen_a:]]
    assert not any(re.match(r"lab (challenge|accepted) %s " % rw.DEVICE_UID, line)
                   for line in lines), "".join(lines)
