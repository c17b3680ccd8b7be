"""Roaming: the device's address changes under a transfer in progress, and
the service link restarts under one.

A device behind a port-restricted cone is logged in to the lab and a client
behind a cone reads a blob from it slowly through its session. Then:

- a new lease (the device's LAN address changes): the kernel tells the
  daemon at once, its next full heartbeat carries the new address within
  seconds, and the lab, which takes a peer's address from its newest proven
  datagram, knows it; a new client connects; the transfer goes on after a
  short stall with every byte intact;
- a new public address (the router's WAN address changes and it forgets
  its mappings): nothing changes on the device's side, and the transfer
  goes on with its bytes intact once the client's session follows the
  device's datagrams to their new address;
- a restart of the service link (the lab's "+" command): the device logs in
  again on the socket and port it had, and the session and its transfer go
  on without a break.

Every packet stays inside the namespaces the world creates. Times are
printed, and the goals are checked with the bounds the issue sets.
"""
import re
import time

import pytest

import nat_matrix as nm
import remote_world as rw
import service_world as sw

PROFILE = "port-restricted-cone"
# The transfer: the client sends 16 KiB blocks of a seeded random stream
# through its session to the device's echo service and waits for each to
# come back whole before the next; every 64 KiB it prints the monotonic
# time. Nothing queues ahead of the reader, so the longest gap between two
# lines is the transfer's stall, and every byte is compared with what went.
ECHO_SECONDS = 16
READER = r"""
import random, socket, sys, time
port, seconds, seed = int(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
s = socket.create_connection(("127.0.0.1", port), timeout=60)
s.settimeout(60)
s.sendall(b"ECHO\n")
rng = random.Random(seed); got = 0; ok = 1; end = time.monotonic() + seconds
try:
    while ok and time.monotonic() < end:
        block = rng.randbytes(16384)
        s.sendall(block)
        back = b""
        while len(back) < len(block):
            chunk = s.recv(len(block) - len(back))
            if not chunk:
                raise OSError("closed")
            back += chunk
        ok = int(back == block)
        got += len(back)
        if got % 65536 == 0:
            print("progress %d %.6f" % (got, time.monotonic()), flush=True)
except OSError as e:
    ok = 0
    print("failed %s" % e, flush=True)
print("echoed %d ok %d" % (got, ok), flush=True)
"""
PROGRESS = r"^progress (\d+) ([\d.]+)$"
ECHOED = r"^echoed (\d+) ok (\d)$"
# The goals, in seconds after the change.
LAB_KNOWS_WITHIN = 5
NEW_CLIENT_WITHIN = 10
STALL_AT_MOST = 5


def stall_after(reader, start, changed):
    """The longest gap between two progress lines of the reader from the
    change on (the line before the change counts as the gap's start)."""
    stamps = [float(m.group(2)) for _, line in reader.lines[start:]
              for m in [re.match(PROGRESS, line)] if m]
    stamps = [changed] + [t for t in stamps if t > changed]
    return max((b - a for a, b in zip(stamps, stamps[1:])), default=0.0)


def logged_in_pair(env, world, dsite, csite, tmp):
    """The lab, the device, and a client with its listener up; returns them
    with the client's account hash and the lab's registry."""
    lab, ready = nm._start_lab(env, world.pub, tmp)
    device = nm._start_device(env, dsite.hosts["dev"], tmp)
    client = rw.start_client(csite.hosts["cli"], env.daemon, nm.LAB, ready, nm.LOCAL_PORT,
                             timeout=30, mode=1)
    client.wait_line(nm.CONNECTED, 30)
    return lab, device, client, ready


def start_reader(csite):
    reader = csite.hosts["cli"].python(READER, nm.LOCAL_PORT, ECHO_SECONDS, 29, background=True)
    # Two seconds of traffic first, so the change falls mid-transfer.
    i, _ = reader.wait_line(PROGRESS, 30)
    t0 = reader.time_of(i)
    while reader.time_of(len(reader.lines) - 1) < t0 + 2:
        reader.wait_line(PROGRESS, 30, len(reader.lines))
    return reader


def finished_intact(reader):
    _, m = reader.wait_line(ECHOED, ECHO_SECONDS + 90)
    return m.group(2) == "1" and int(m.group(1)) > 0


@pytest.fixture
def env(lab, daemon, tmp_path):
    return nm.Env(daemon, lab, tmp_path)


# The client's router must let the device's datagrams in from its new
# public address before the client has sent there: after a new lease the
# address is the router's as before and only the port is new, which an
# address-restricted cone admits; a new public address needs a cone that
# filters nothing. (A port-restricted cone at the client drops them until
# the client sends to the new port, which nothing tells it.)
@pytest.mark.parametrize("kind,client_profile", [("lease", "restricted-cone"),
                                                 ("wan", "full-cone")])
def test_a_transfer_goes_on_across_an_address_change(netns_ok, env, tmp_path, kind,
                                                     client_profile):
    with nm.two_sites(0, PROFILE, client_profile) as (world, dsite, csite):
        lab, device, client, ready = logged_in_pair(env, world, dsite, csite, tmp_path)
        _, accepted = lab.wait_line(r"^lab accepted %s from (\S+)$" % re.escape(rw.DEVICE_UID), 5)
        old_address = accepted.group(1)
        reader = start_reader(csite)
        mark_reader, mark_device, mark_lab = len(reader.lines), len(device.lines), len(lab.lines)
        changed = time.monotonic()
        with nm._build_lock:
            if kind == "lease":
                dsite.renumber("dev", "10.%s.0.42/24" % dsite.lan_octet)
            else:
                dsite.change_public_ip("198.18.0.%d" % (200 + dsite.lan_octet))
        figures = {}
        second = None
        if kind == "lease":
            i, _ = device.wait_line(r"local IP address changed to 10\.", LAB_KNOWS_WITHIN,
                                    start=mark_device)
            figures["noticed"] = device.time_of(i) - changed
            i, _ = lab.wait_line(r"^lab heartbeat %s from (?!%s$)" % (
                re.escape(rw.DEVICE_UID), re.escape(old_address)), LAB_KNOWS_WITHIN,
                start=mark_lab)
            figures["lab knows"] = lab.time_of(i) - changed
            # A new client once the lab knows: connected within the bound.
            second = csite.hosts["cli"].start(rw.client_argv(
                env.daemon, nm.LAB, ready, nm.LOCAL_PORT + 1, mode=1))
            i, _ = second.wait_line(nm.CONNECTED, NEW_CLIENT_WITHIN)
            figures["new client"] = second.time_of(i) - changed
        assert finished_intact(reader), reader.output
        figures["stall"] = stall_after(reader, mark_reader, changed)
        print("roaming %s: %s" % (kind, ", ".join("%s %.1f s" % kv for kv in figures.items())))
        assert figures["stall"] <= STALL_AT_MOST, figures
        assert figures.get("new client", 0) <= NEW_CLIENT_WITHIN, figures
        assert not client.has_line(nm.EXIT), client.output
        if second is not None:
            page = rw.tcp(csite.hosts["cli"], nm.LOCAL_PORT + 1, "http", timeout=20)
            assert rw.PAGE in page.stdout, page.stdout


def test_a_link_restart_keeps_the_session_and_its_transfer(netns_ok, env, tmp_path):
    with nm.two_sites(0, PROFILE, PROFILE) as (world, dsite, csite):
        lab, device, client, _ = logged_in_pair(env, world, dsite, csite, tmp_path)
        port = sw.bound_port(device)
        reader = start_reader(csite)
        mark_device = len(device.lines)
        sw.remember_admin(world.pub, tmp_path / "registry.txt")
        status, body = sw.admin(world.pub, "POST", sw.uid_path(rw.DEVICE_UID) + "/command", "+")
        assert status == 200, body
        i, _ = sw.wait_state(device, 1, 15, mark_device)
        # Logged in again on the same socket and port.
        j, m = device.wait_line(r"^!!status - bound to UDP port (\d+)$", 10, i)
        assert int(m.group(1)) == port
        sw.wait_state(device, 5, 20, j)
        assert finished_intact(reader), reader.output
        # The same session still carries new connections.
        page = rw.tcp(csite.hosts["cli"], nm.LOCAL_PORT, "http", timeout=20)
        assert rw.PAGE in page.stdout, page.stdout
        assert not client.has_line(nm.EXIT), client.output
        assert len(re.findall(r"(?m)^!!connected ", client.output)) == 1, client.output
