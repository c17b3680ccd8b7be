"""Who reaches whom: the NAT matrix.

For every pair of router profiles (the device's side x the client's side)
this runs trials in worlds of namespaces built by natworld: the lab on the
public segment, a device daemon behind one router, an account client behind
the other. A trial records whether the session connected, on which path, the
time from the lab's grant to the client's "!!connected" line, the NAT type
each daemon selected at login, and whether an HTTP GET through the tunnel
brought the device's page back. Besides the pairs it runs both peers behind
one NAT (same network: local path; two homes behind one carrier NAT:
hairpin), the -n diagnostics of a device behind each profile, and roaming
(the device's address changes while it is logged in).

Paths: "local" when the peers connected on a LAN address, "sweep" when they
connected on public addresses and a predicted port had been passed, so that
the hellos also swept the peer's ports from there, "public" when they
connected on public addresses without a sweep, "relay" when the relay that
the lab offers with every grant carries the session. A trial records the
path the session connected on and the one it ended on: a session that the
relay carries first keeps trying the direct path and moves to it when that
answers, so the trial waits a few hello periods for that before it counts.
The time to first byte is taken from the lab's grant to the first byte of
the device's page at the client's local port, fetched by a program that
starts with the client and connects as soon as the port takes connections.

Worlds are independent, so trials run in parallel threads (--jobs). Every
packet stays inside the namespaces the worlds create.

usage: nat_matrix.py [--trials N] [--jobs J] [--devices P,..] [--clients P,..]
                     [--skip-extras] [--no-relay] [--out DIR]
Writes DIR/nat-matrix.md, DIR/nat-matrix.json and DIR/nat-matrix.png.
"""
import argparse
import concurrent.futures
import contextlib
import datetime
import json
import os
import pathlib
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import dns_world  # noqa: E402
import natworld  # noqa: E402
import remote_world as rw  # noqa: E402
import service_world as sw  # noqa: E402

LAB_IP = "198.18.0.1"
LAB_PORT = 5959
LAB = "%s:%d" % (LAB_IP, LAB_PORT)
LOCAL_PORT = 8080
CONNECT_WAIT = 75       # the client gives up by itself well before this
NAT_LINE = r"NAT type selected at (\d+) with natmap ([0-9a-fA-F]+)"
CONNECTED = r"^!!connected local=(\d) encryption=\d+ session=[0-9A-F]{40} ip=([\d.]+):(\d+) "
PATH_LINE = r"^!!status - session \d+ path (local|public|relay) ip=([\d.]+):"
# A session that the relay carries first moves to a direct path at one of
# its next hello bursts (every 2.5 s) if that path exists at all; the pairs
# that connect directly do so by the second burst, so three bursts is ample.
SETTLE_SECONDS = 8
# The fetch of the device's page through the client's local port: it
# connects as soon as the port takes connections (the client listens once
# its session is up) and prints the monotonic time of the page's first byte.
FETCH = r"""
import socket, sys, time
port, wait, page = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3].encode()
deadline = time.monotonic() + wait
while time.monotonic() < deadline:
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=2)
        break
    except OSError:
        time.sleep(0.01)
else:
    print("fetch no listener", flush=True)
    sys.exit(0)
s.settimeout(20)
data = b""
first = None
try:
    s.sendall(b"GET / HTTP/1.0\r\nHost: device\r\n\r\n")
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        if first is None:
            first = time.monotonic()
        data += chunk
except OSError as e:
    print("fetch failed %s" % e, flush=True)
print("fetch first %s ok %d" % ("%.6f" % first if first else "-", data.endswith(page)), flush=True)
"""
FETCHED = r"^fetch first (\S+) ok (\d)"
EXIT = r"^!!exit - (.*)$"
# How a client without a session leaves: its connect attempts used up, or
# its first session closed after its unanswered hellos, whichever comes first.
GIVE_UP = ("auto connect failed, exiting", "connection to peer closed or timed out.")

# The router profiles whose mapping is endpoint-independent: a pair with at
# least one of them must connect in every trial.
ENDPOINT_INDEPENDENT = {"open", "full-cone", "restricted-cone", "port-restricted-cone",
                        "masquerade", "cgnat"}
SYMMETRIC_SEQUENTIAL = {"symmetric-seq1", "symmetric-seq2"}
# The NAT type and natmap a daemon behind each profile should select from
# the two answers of its login: 3 = the port kept both times, 8 = one
# public port for both service nodes, 4 = the port shifted by 1 to 4,
# 80 = anything else.
EXPECTED_NAT = {
    "open": (9, "3"), "full-cone": (9, "8"), "restricted-cone": (9, "8"),
    "port-restricted-cone": (9, "3"), "masquerade": (9, "3"), "symmetric-seq1": (2, "4"),
    "symmetric-seq2": (2, "4"), "symmetric-random": (3, "80"), "cgnat": (9, "8"),
}

# Building worlds runs many ip(8) commands and names namespaces from a
# counter; one at a time keeps the names apart.
_build_lock = threading.Lock()


class Env:
    """Where the programs are and where trials keep their files."""

    def __init__(self, daemon, lab, scratch, lab_extra=()):
        self.daemon = str(daemon)
        self.lab = str(lab)
        self.lab_extra = tuple(lab_extra)  # more options for every serve
        self.scratch = pathlib.Path(scratch)
        self._n = 0
        self._lock = threading.Lock()

    def tmp(self, name):
        with self._lock:
            self._n += 1
            path = self.scratch / ("%s-%d" % (name, self._n))
        path.mkdir(parents=True)
        return path


@contextlib.contextmanager
def recording(env, name, result):
    """A scratch directory for one trial; whatever goes wrong in the trial is
    written into result["error"] instead of ending the run (a broken world
    is a result too)."""
    tmp = env.tmp(name)
    try:
        yield tmp
    except Exception as e:
        result["error"] = "%s: %s" % (type(e).__name__, str(e).splitlines()[0][:200])
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


@contextlib.contextmanager
def two_sites(trial, device_profile, client_profile):
    """A world with the device's site "d" (host "dev") and the client's
    site "c" (host "cli"), seeded by the trial; yields (world, d, c)."""
    with _build_lock:
        world = natworld.NatWorld(seed=trial + 1)
    with world:
        with _build_lock:
            dsite = world.site("d", device_profile, hosts=("dev",))
            csite = world.site("c", client_profile, hosts=("cli",))
        yield world, dsite, csite


def expectation(device, client):
    """How the protocol connects a pair: ("direct", reason) where the peers
    reach each other, ("relay", reason) where only the relay the lab offers
    joins them."""
    if device in ENDPOINT_INDEPENDENT and client in ENDPOINT_INDEPENDENT:
        return "direct", "both map endpoint-independently"
    pair = {device, client}
    if pair & SYMMETRIC_SEQUENTIAL and pair & ENDPOINT_INDEPENDENT:
        return "direct", "probe and predicted port"
    if pair & {"open", "full-cone", "restricted-cone"}:
        return "direct", "the cone's filter lets the symmetric side's hellos in"
    if pair & ENDPOINT_INDEPENDENT:
        return "relay", "a random port cannot be predicted and the other side filters"
    return "relay", "both sides symmetric"


def _last(program, pattern):
    found = None
    for line in program.output.splitlines():
        m = re.search(pattern, line)
        if m:
            found = m
    return found


def _nat_type(program):
    m = _last(program, NAT_LINE)
    return (int(m.group(1)), m.group(2).lower()) if m else (None, None)


def _start_lab(env, host, tmp, extra=()):
    registry, ready = rw.registry_with_device_and_account(env.lab, tmp)
    extra = tuple(extra) + tuple(env.lab_extra)
    lab = host.start([env.lab, "serve", "--registry", registry, "--address", LAB_IP,
                      "--port", LAB_PORT, "--admin-port", sw.ADMIN_PORT, "--web-port", 0,
                      *extra])
    lab.wait_line(r"^lab listening", 15)
    return lab, ready


def _start_device(env, host, tmp):
    rw.start_blob_server(host)
    conf, _ = sw.device_conf(tmp, rw.DEVICE_UID, sw.SECRET,
                             "proxy_dest_ip 127.0.0.1\nproxy_dest_port %d\n" % rw.TARGET_PORT)
    device = host.start([env.daemon, "-s", "-f", conf, "-y", LAB])
    sw.wait_state(device, 5, 30)
    return device


def _path_of(program, connect_match, start):
    """The path a daemon's session took last, as (name, ip): the one it
    connected on (its !!connected line: local=1 the peer's local address,
    3 the relay), or its last path line."""
    path = ({"1": "local", "3": "relay"}.get(connect_match.group(1), "public"),
            connect_match.group(2))
    for _, line in program.lines[start:]:
        m = re.search(PATH_LINE, line)
        if m:
            path = (m.group(1), m.group(2))
    return path


def connect_client(env, lab, device, client_host, ready, result, local_port=LOCAL_PORT):
    """Starts the client (its listener on local_port) and the fetch through
    it, and fills result with what happened."""
    lab_mark = len(lab.lines)
    device_mark = len(device.lines)
    fetch = client_host.python(FETCH, local_port, CONNECT_WAIT, rw.PAGE, background=True)
    client = client_host.start(rw.client_argv(env.daemon, LAB, ready, local_port, mode=1))
    deadline = time.monotonic() + CONNECT_WAIT
    outcome = None
    while time.monotonic() < deadline:
        if client.has_line(CONNECTED) or client.has_line(EXIT):
            outcome = True
            break
        if client.proc.poll() is not None:
            break
        time.sleep(0.1)
    result["client_nat"] = _nat_type(client)
    connected = client.has_line(CONNECTED)
    result["connected"] = connected
    exit_line = _last(client, EXIT)
    result["exit"] = exit_line.group(1) if exit_line else None
    if outcome is None and not connected:
        result["exit"] = result["exit"] or "no line within %d s" % CONNECT_WAIT
    if connected:
        # The lab printed its grant before the client could connect, but the
        # line may not have been read yet.
        lab.wait_line(r"^lab grant ", 5, lab_mark)
    grants = [i for i, (_, line) in enumerate(lab.lines) if i >= lab_mark and
              line.startswith("lab grant ") and not line.endswith(" again")]
    result["grants"] = len(grants)
    if not connected:
        fetch.stop()
        return client
    c_index, c_match = client.wait_line(CONNECTED, 1)
    t_connected = client.time_of(c_index)
    first_grant = grants[0] if grants else None
    t_grant = lab.time_of(first_grant) if first_grant is not None else None
    if t_grant is not None:
        # Two reader threads stamp the lines; a connect within a millisecond
        # may come out a hair negative.
        result["seconds"] = max(0.0, round(t_connected - t_grant, 3))
    client_addr = "%s:%s" % (c_match.group(2), c_match.group(3))
    d_match = None
    try:
        _, d_match = device.wait_line(CONNECTED, 5, start=device_mark)
    except AssertionError:
        pass
    try:
        _, f_match = fetch.wait_line(FETCHED, 30)
        result["get"] = f_match.group(2) == "1"
        if f_match.group(1) != "-" and t_grant is not None:
            result["first_byte_seconds"] = max(0.0, round(float(f_match.group(1)) - t_grant, 3))
    except AssertionError:
        result["get"] = False
    # The path it connected on, and the one it ended on: a session on the
    # relay gets a few hello bursts to find the direct path.
    result["first_path"] = "relay" if c_match.group(1) == "3" else "direct"
    if result["first_path"] == "relay" or (d_match and d_match.group(1) == "3"):
        settle = t_connected + SETTLE_SECONDS
        while time.monotonic() < settle:
            if _path_of(client, c_match, c_index)[0] != "relay" and \
                    (not d_match or _path_of(device, d_match, device_mark)[0] != "relay"):
                break
            time.sleep(0.1)
    final, final_ip = _path_of(client, c_match, c_index)
    device_final = _path_of(device, d_match, device_mark) if d_match else (None, None)
    result["device_path"] = device_final[0]
    # A direct path is the device's LAN address, or its public address with
    # or without a sweep. A sweep runs when a predicted port was passed: the
    # client's request carries one under NAT type 2 or 3, and a device under
    # those types relays one through the lab.
    lan = re.compile(r"^(10|100\.(6[4-9]|[7-9]\d|1[01]\d|12[0-7]))\.")
    relayed_port = any(line.startswith("lab relay %s to " % rw.DEVICE_UID) and " 24 bytes" in line
                       for _, line in lab.lines[lab_mark:])
    if final == "relay":
        result["path"] = "relay"
    elif (final == "local" and lan.match(final_ip)) or \
            (device_final[0] == "local" and lan.match(device_final[1])):
        result["path"] = "local"
    elif relayed_port or result["client_nat"][0] in (2, 3):
        result["path"] = "sweep"
    else:
        result["path"] = "public"
    result["peer_address"] = client_addr
    return client


def pair_trial(env, device_profile, client_profile, trial):
    """One trial of a pair of profiles; returns its record."""
    result = {"device": device_profile, "client": client_profile, "trial": trial,
              "connected": False, "path": None, "first_path": None, "seconds": None,
              "first_byte_seconds": None, "get": False,
              "device_nat": (None, None), "client_nat": (None, None), "exit": None,
              "error": None}
    started = time.monotonic()
    with recording(env, "pair", result) as tmp, \
            two_sites(trial, device_profile, client_profile) as (world, dsite, csite):
        lab, ready = _start_lab(env, world.pub, tmp)
        device = _start_device(env, dsite.hosts["dev"], tmp)
        result["device_nat"] = _nat_type(device)
        connect_client(env, lab, device, csite.hosts["cli"], ready, result)
    result["trial_seconds"] = round(time.monotonic() - started, 1)
    return result


def same_nat_trial(env, case, trial):
    """Both peers behind one NAT: "same network" (one LAN, local path) or
    "two homes" (each home behind its own router, both behind one carrier
    NAT that hairpins)."""
    result = {"case": case, "trial": trial, "connected": False, "path": None, "seconds": None,
              "get": False, "device_nat": (None, None), "client_nat": (None, None),
              "exit": None, "error": None}
    with recording(env, "same", result) as tmp:
        with _build_lock:
            world = natworld.NatWorld(seed=trial + 1)
        with world:
            with _build_lock:
                if case == "same network":
                    site = world.site("h", "port-restricted-cone", hosts=("dev", "cli"))
                    dev_host, cli_host = site.hosts["dev"], site.hosts["cli"]
                else:
                    carrier = world.site("g", "cgn", hosts=())
                    home1 = world.site("h1", "port-restricted-cone", hosts=("dev",),
                                       upstream=carrier)
                    home2 = world.site("h2", "port-restricted-cone", hosts=("cli",),
                                       upstream=carrier)
                    dev_host, cli_host = home1.hosts["dev"], home2.hosts["cli"]
            lab, ready = _start_lab(env, world.pub, tmp)
            device = _start_device(env, dev_host, tmp)
            result["device_nat"] = _nat_type(device)
            connect_client(env, lab, device, cli_host, ready, result)
            if case == "two homes":
                result["hairpinned"] = _hairpinned(carrier.emulators[0])
    return result


def _hairpinned(emulator):
    """The packets an emulator turned back inside, from its counters."""
    mark = len(emulator.lines)
    emulator.signal(signal.SIGUSR1)
    _, m = emulator.wait_line(r"^natemu counters .*hairpinned=(\d+)", 5, start=mark)
    return int(m.group(1))


DIAG_FINDING = re.compile(r"\[[^\]]*\]")
VERDICTS = ("This router preserves ports, this is optimal.",
            "This router doesn't remap new connections to new ports, this is optimal.",
            "Your Router has sub-optimal NAT mapping, you may have reducded performance.",
            "UDP connections to the internet are not working.")


def diagnostics_run(env, profile):
    """The -n report of a device behind profile: its UDP findings and the
    verdict lines. The public host serves names under tavrin.test (dnsmasq,
    as in the diagnostics scenarios), the probes on 5959 and 5960 (the lab)
    and TCP port 80."""
    result = {"profile": profile, "findings": [], "verdicts": [], "error": None}
    with recording(env, "diag", result) as tmp:
        with _build_lock:
            world = natworld.NatWorld()
        with world, _resolver_file() as resolver:
            with _build_lock:
                site = world.site("d", profile, hosts=("dev",))
            dev, pub = site.hosts["dev"], world.pub
            registry = tmp / "registry.txt"
            sw.lab_device_add(env.lab, registry)
            lab = pub.start([env.lab, "serve", "--registry", registry, "--address", LAB_IP,
                             "--port", LAB_PORT, "--admin-port", sw.ADMIN_PORT,
                             "--web-port", 0])
            lab.wait_line(r"^lab listening", 15)
            _start_name_server(pub, tmp)
            pub.python(dns_world.WEB_LISTENER, LAB_IP, 80, background=True).wait_line(
                r"^web ready", 10)
            resolver(dev)
            r = dev.run(["env", "TAVRIN_DNS_SERVERS=" + LAB_IP, env.daemon, "-n"], timeout=90)
            out = r.stdout
            udp = out.split("Checking UDP connectivity to", 1)[-1].split("\n\n", 1)[0]
            found = [f for f in DIAG_FINDING.findall(udp) if f != "[]"]
            result["udp"] = found[-1] if found and found[-1] in ("[OK]", "[FAIL]") else None
            result["findings"] = [f for f in found if f not in ("[OK]", "[FAIL]")]
            result["verdicts"] = [v for v in VERDICTS if v in out]
    return result


def _start_name_server(host, tmp):
    log_file = tmp / "dnsmasq.log"
    host.start([dns_world.DNSMASQ, "--no-daemon", "--conf-file=/dev/null", "--no-resolv",
                "--no-hosts", "--bind-interfaces", "--listen-address=" + LAB_IP, "--port", "53",
                "--address=/tavrin.test/" + LAB_IP, "--pid-file=%s" % (tmp / "dns.pid"),
                "--log-facility=%s" % log_file, "--user=root"], line_buffered=False)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if log_file.exists() and "cleared cache" in log_file.read_text():
            return
        time.sleep(0.05)
    raise AssertionError("the name server did not start")


@contextlib.contextmanager
def _resolver_file():
    """Gives a function that points a host's system resolver at the lab's
    name server (/etc/netns/<namespace>/resolv.conf); the file goes again
    at the end."""
    made = []
    had_root = os.path.isdir(dns_world.NETNS_ROOT)

    def point(host):
        d = os.path.join(dns_world.NETNS_ROOT, host.ns)
        os.makedirs(d, exist_ok=True)
        made.append(d)
        with open(os.path.join(d, "resolv.conf"), "w") as f:
            f.write("nameserver %s\noptions timeout:1 attempts:1\n" % LAB_IP)

    try:
        yield point
    finally:
        for d in made:
            shutil.rmtree(d, ignore_errors=True)
        if made and not had_root:
            try:
                os.rmdir(dns_world.NETNS_ROOT)  # only when empty: others may use it
            except OSError:
                pass


# The transfer: the client sends 16 KiB blocks of a seeded random stream
# through its session to the device's echo service and waits for each to
# come back whole before the next; every 64 KiB it prints the monotonic
# time. Nothing queues ahead of the reader, so the longest gap between two
# lines is the transfer's stall, and every byte is compared with what went.
ECHO_SECONDS = 16
ECHO_READER = r"""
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
PROGRESS = r"^progress (\d+) ([\d.]+)$"
ECHOED = r"^echoed (\d+) ok (\d)$"


def start_echo(host, port=LOCAL_PORT, seconds=ECHO_SECONDS, seed=29):
    """Starts the echo transfer through the client's local port on host and
    returns it once it has run two seconds."""
    reader = host.python(ECHO_READER, port, seconds, seed, background=True)
    i, _ = reader.wait_line(PROGRESS, 30)
    t0 = reader.time_of(i)
    while reader.time_of(len(reader.lines) - 1) < t0 + 2:
        reader.wait_line(PROGRESS, 30, len(reader.lines))
    return reader


def echo_intact(reader, seconds=ECHO_SECONDS):
    """Whether the echo transfer ended with every block back as it went."""
    _, m = reader.wait_line(ECHOED, seconds + 90)
    return m.group(2) == "1" and int(m.group(1)) > 0


def echo_stall(reader, start, changed):
    """The longest gap between two progress lines of the transfer from the
    change on (the change itself opens the first gap)."""
    stamps = [float(m.group(2)) for _, line in reader.lines[start:]
              for m in [re.match(PROGRESS, line)] if m]
    stamps = [changed] + [t for t in stamps if t > changed]
    return max((b - a for a, b in zip(stamps, stamps[1:])), default=0.0)


def change_address(dsite, kind):
    """A new lease for the device, or a new public address for its router."""
    with _build_lock:
        if kind == "lease":
            dsite.renumber("dev", "10.%s.0.42/24" % dsite.lan_octet)
        else:
            dsite.change_public_ip("198.18.0.%d" % (200 + dsite.lan_octet))


def lab_knows(lab, changed, old_address, start, timeout):
    """Seconds from the change to the lab's first proven word of the device
    from another address than old_address: a heartbeat from there, or the
    move its answer to a heartbeat request (or any proven datagram) brought."""
    uid = re.escape(rw.DEVICE_UID)
    i, _ = lab.wait_line(r"^lab (heartbeat %s from (?!%s$)|moved %s from )" % (
        uid, re.escape(old_address), uid), timeout, start=start)
    return round(lab.time_of(i) - changed, 1)


def roaming_trial(env, kind, trial=0, profile="port-restricted-cone"):
    """The device's address changes while it is logged in and a client is
    connected: kind "lease" (a new LAN address: the kernel tells the daemon,
    whose next full heartbeat leaves at once with the new address and brings
    a new login) or "wan" (the router gets a new public address and forgets
    its mappings: nothing changes on the device; its next one-byte
    keep-alive reaches the lab from an address no peer holds, and the lab's
    heartbeat request there draws the device's proven answer). Afterwards a
    new client must connect; the record says how long each step took after
    the change."""
    result = {"kind": kind, "trial": trial, "profile": profile, "noticed_seconds": None,
              "lab_knows_seconds": None, "relogin_seconds": None, "reconnect_seconds": None,
              "get": False, "error": None}
    with recording(env, "roam", result) as tmp, \
            two_sites(trial, profile, "port-restricted-cone") as (world, dsite, csite):
        lab, ready = _start_lab(env, world.pub, tmp)
        device = _start_device(env, dsite.hosts["dev"], tmp)
        first = {}
        client = connect_client(env, lab, device, csite.hosts["cli"], ready, first)
        if not first.get("get"):
            raise AssertionError("no first session: %r" % first)
        client.stop()
        _, accepted = lab.wait_line(r"^lab accepted %s from (\S+)$" % re.escape(rw.DEVICE_UID), 5)
        if kind == "wan":
            # Change it after a full heartbeat was answered, as it would
            # fall at any time: the lab then learns the new address from
            # the next one-byte keep-alive, 3.6 to 14 s later.
            lab.wait_line(r"^lab heartbeat %s " % re.escape(rw.DEVICE_UID), 60)
        mark_device = len(device.lines)
        mark_lab = len(lab.lines)
        changed = time.monotonic()
        change_address(dsite, kind)
        result["lab_knows_seconds"] = lab_knows(lab, changed, accepted.group(1), mark_lab, 300)
        if kind == "lease":
            i, _ = device.wait_line(r"local IP address changed to 10\.", 420, start=mark_device)
            result["noticed_seconds"] = round(device.time_of(i) - changed, 1)
            i, _ = sw.wait_state(device, 5, 240, start=i)
            result["relogin_seconds"] = round(device.time_of(i) - changed, 1)
        else:
            # No new login: the answer to that heartbeat tells the device
            # its new public address.
            result["noticed_seconds"] = result["lab_knows_seconds"]
        again = {}
        t0 = time.monotonic()
        # A new listener port: the first client's may still be held by
        # its closed connections.
        second = connect_client(env, lab, device, csite.hosts["cli"], ready, again,
                                local_port=LOCAL_PORT + 1)
        if again.get("connected"):
            i, _ = second.wait_line(CONNECTED, 1)
            result["reconnect_seconds"] = round(second.time_of(i) - changed, 1)
        result["get"] = bool(again.get("get"))
        result["second_connect_seconds"] = round(time.monotonic() - t0, 1)
    return result


def roaming_transfer_trial(env, kind, trial=0, client_profile="restricted-cone"):
    """The echo transfer runs through a connected client while the device's
    address changes (kind as in roaming_trial); the record holds the
    transfer's longest stall after the change, whether every byte came back
    as it went, and when the lab knew the new address."""
    result = {"kind": kind, "trial": trial, "client": client_profile, "stall_seconds": None,
              "intact": False, "lab_knows_seconds": None, "error": None}
    with recording(env, "roamx", result) as tmp, \
            two_sites(trial, "port-restricted-cone", client_profile) as (world, dsite, csite):
        lab, ready = _start_lab(env, world.pub, tmp)
        _start_device(env, dsite.hosts["dev"], tmp)
        client = rw.start_client(csite.hosts["cli"], env.daemon, LAB, ready, LOCAL_PORT,
                                 timeout=CONNECT_WAIT, mode=1)
        client.wait_line(CONNECTED, 30)
        _, accepted = lab.wait_line(r"^lab accepted %s from (\S+)$" % re.escape(rw.DEVICE_UID), 5)
        reader = start_echo(csite.hosts["cli"])
        mark_reader, mark_lab = len(reader.lines), len(lab.lines)
        changed = time.monotonic()
        change_address(dsite, kind)
        result["intact"] = echo_intact(reader)
        result["stall_seconds"] = round(echo_stall(reader, mark_reader, changed), 1)
        try:
            result["lab_knows_seconds"] = lab_knows(lab, changed, accepted.group(1), mark_lab,
                                                    max(1, 150 - (time.monotonic() - changed)))
        except AssertionError:
            pass
    return result


# ---- Report ------------------------------------------------------------------

def summarise(pairs):
    """(device, client) -> summary of the trials of that pair."""
    cells = {}
    for r in pairs:
        cells.setdefault((r["device"], r["client"]), []).append(r)
    out = {}
    for key, trials in cells.items():
        ok = [t for t in trials if t["connected"] and t["get"]]
        times = [t["seconds"] for t in ok if t["seconds"] is not None]
        first_bytes = [t["first_byte_seconds"] for t in ok if t.get("first_byte_seconds") is not None]
        paths = {}
        moves = 0
        for t in ok:
            paths[t["path"]] = paths.get(t["path"], 0) + 1
            if t.get("first_path") == "relay" and t["path"] != "relay":
                moves += 1
        out[key] = {"trials": len(trials), "connected": len(ok),
                    "median_seconds": round(statistics.median(times), 2) if times else None,
                    "median_first_byte": round(statistics.median(first_bytes), 2)
                    if first_bytes else None,
                    "paths": paths, "moved_off_relay": moves,
                    "relayed": paths.get("relay", 0),
                    "exits": sorted({t["exit"] for t in trials if not t["connected"] and t["exit"]}),
                    "errors": [t["error"] for t in trials if t["error"]],
                    "expect": expectation(*key)}
    return out


def baseline_paths(path):
    """(device, client) -> the set of paths that the last run without a relay
    gave each pair that connected, with that run's commit: from an earlier
    run's data, which carries them on once it had a relay itself; ({}, None)
    when there is none."""
    try:
        data = json.loads(pathlib.Path(path).read_text())
    except (OSError, ValueError):
        return {}, None
    if "baseline" in data:
        return ({tuple(k.split("|")): set(v) for k, v in data["baseline"].items()},
                data.get("baseline_commit"))
    if data.get("relay", False):
        return {}, None
    paths = {}
    for r in data.get("pairs", []):
        if r.get("connected") and r.get("get"):
            paths.setdefault((r["device"], r["client"]), set()).add(r["path"])
    return paths, data.get("commit")


def nat_types(pairs):
    """profile -> {(type, natmap): count} over both roles."""
    types = {}
    for r in pairs:
        for role in ("device", "client"):
            t = tuple(r[role + "_nat"])
            if t[0] is None:
                continue
            d = types.setdefault(r[role], {})
            key = "%s (natmap %s)" % t
            d[key] = d.get(key, 0) + 1
    return types


def commit_id():
    try:
        return subprocess.run(["git", "-C", str(HERE), "rev-parse", "--short", "HEAD"],
                              capture_output=True, text=True, timeout=10).stdout.strip()
    except Exception:
        return "unknown"


def write_report(out_dir, data, runtime):
    out_dir = pathlib.Path(out_dir)
    out_dir.mkdir(parents=True, exist_ok=True)
    (out_dir / "nat-matrix.json").write_text(json.dumps(data, indent=1, default=list) + "\n")
    devices, clients = data["devices"], data["clients"]
    cells = summarise(data["pairs"])
    before = {tuple(k.split("|")): set(v) for k, v in data.get("baseline", {}).items()}
    relay = "relay offered with every grant" if data.get("relay", True) else "no relay offered"
    lines = ["# NAT matrix: who reaches whom", "",
             "Commit %s, %s, %d trials per pair, %s of wall time, %s "
             "(`tests/system/nat_matrix.py`)."
             % (data["commit"], data["date"], data["trials"], runtime, relay), "",
             "Rows: the device's router; columns: the client's router. A cell gives the trials "
             "that connected and fetched the device's page through the tunnel, and the median "
             "time from the service's grant to the page's first byte at the client's local "
             "port; **R** marks a pair that the relay carries.", "",
             "![matrix](nat-matrix.png)", "",
             "| device \\ client | " + " | ".join(clients) + " |",
             "|---|" + "---|" * len(clients)]
    for d in devices:
        row = []
        for c in clients:
            s = cells.get((d, c))
            if not s:
                row.append("")
                continue
            text = "%d/%d" % (s["connected"], s["trials"])
            if s["median_first_byte"] is not None:
                text += " %.2f s" % max(0.0, s["median_first_byte"])
            if s["relayed"]:
                text += " **R**"
            if s["connected"] < s["trials"]:
                text += " **!**"
            row.append(text)
        lines.append("| **%s** | %s |" % (d, " | ".join(row)))
    direct_times = [t["first_byte_seconds"] for t in data["pairs"]
                    if t["connected"] and t["get"] and t["path"] != "relay"
                    and t.get("first_byte_seconds") is not None]
    relay_times = [t["first_byte_seconds"] for t in data["pairs"]
                   if t["connected"] and t["get"] and t["path"] == "relay"
                   and t.get("first_byte_seconds") is not None]
    lines += ["", "**!** marks a pair that did not connect in every trial.", ""]
    if direct_times or relay_times:
        lines += ["Time from the grant to the first byte, over all trials that fetched the "
                  "page:", "",
                  "| path | trials | median | 90th percentile | slowest |", "|---|---|---|---|---|"]
        for name, times in (("direct", direct_times), ("relay", relay_times)):
            if times:
                times = sorted(times)
                lines.append("| %s | %d | %.2f s | %.2f s | %.2f s |" % (
                    name, len(times), statistics.median(times),
                    times[min(len(times) - 1, int(0.9 * len(times)))], times[-1]))
        lines += ["", "![first byte](nat-matrix-first-byte.png)", ""]
        if any(t > 5 for t in direct_times):
            lines += ["Where a direct pair waits about 6.4 s for its first byte although it "
                      "connects at once (its connect time is in the JSON's \"seconds\"), the "
                      "client was answered before any hello of the device's reached it, so it "
                      "does not know the device's session index yet; its first tunnel open goes "
                      "to index 0 and is lost, and the open sent again after the tunnel's "
                      "first retransmission time (62 ticks) passes. The same happens without a "
                      "relay (`--no-relay`).", ""]
    lines += ["## Where the relay carries the session, and why", "",
              "- Random ports against a router that filters by address and port (port-restricted "
              "cone, masquerade, the carrier NAT), either way round. The random side's hellos "
              "leave from a port nobody can know, and the other router drops them; the other "
              "side's hellos get in only where its sweep hits that port. A sweep sends 50 ports "
              "per hello burst from the peer's predicted port (for a random router its service "
              "mapping, or 32768) and moves on by 50, about 1.6 % of the ports in the 21 bursts "
              "a connecting session sends.",
              "- Symmetric against symmetric. Each side's router opens a mapping towards the "
              "other only when it sends there, from a port the other cannot know exactly; the "
              "sweeps of both sides open still more mappings.",
              "- There the lab's relay joins the two: each side binds it with the credential its "
              "grant carried 1 s after the grant, once neither direct address has answered, and "
              "its hellos go through the relay as soon as both sides are bound. The relay "
              "forwards the enciphered datagrams as they are (docs/relay.md). A session on the "
              "relay keeps sending direct hello bursts; where the direct path answers it moves "
              "there (\"moved\" below: pairs that the second burst connects directly start on "
              "the relay and end on the direct path).",
              "", "## Paths and failures per pair", "",
              "| device | client | expected | connected | paths at the end | moved off the relay "
              "| as before | first byte (median) | how the failures ended |",
              "|---|---|---|---|---|---|---|---|---|"]
    for d in devices:
        for c in clients:
            s = cells.get((d, c))
            if not s:
                continue
            paths = ", ".join("%s %d" % kv for kv in sorted(s["paths"].items())) or "-"
            fails = "; ".join(s["exits"] + s["errors"]) or "-"
            earlier = before.get((d, c))
            if earlier is None:
                same = "-" if not before else "new: did not connect"
            else:
                same = "yes" if set(s["paths"]) == earlier else "no (was %s)" % ", ".join(
                    sorted(earlier))
            lines.append("| %s | %s | %s (%s) | %d/%d | %s | %d | %s | %s | %s |" % (
                d, c, s["expect"][0], s["expect"][1], s["connected"], s["trials"], paths,
                s["moved_off_relay"], same,
                "%.2f s" % s["median_first_byte"] if s["median_first_byte"] is not None else "-",
                fails))
    if before:
        lines += ["", "\"As before\": the paths at the end are those of commit %s, the last run "
                  "before the relay, for the pairs that connected then." % data.get(
                      "baseline_commit", "?")]
    lines += ["", "## NAT type selected at login", "",
              "What each daemon chose from the two answers of its login, by its router "
              "(9: port kept or mapping consistent; 2: port shifted by 1 to 4; 3: anything "
              "else).", "", "| profile | expected | selected (count) |", "|---|---|---|"]
    order = devices + [c for c in clients if c not in devices]
    for p, types in sorted(nat_types(data["pairs"]).items(), key=lambda kv: order.index(kv[0])):
        want = "%s (natmap %s)" % EXPECTED_NAT[p] if p in EXPECTED_NAT else "-"
        lines.append("| %s | %s | %s |" % (
            p, want, ", ".join("%s: %d" % kv for kv in sorted(types.items()))))
    if data.get("same_nat"):
        lines += ["", "## Both peers behind one NAT", "",
                  "Same network: both on one LAN behind a port-restricted cone. Two homes: "
                  "each behind its own port-restricted cone, both behind one carrier NAT that "
                  "hairpins; their LAN addresses do not reach each other.", "",
                  "| case | trial | connected | path | seconds | packets hairpinned | GET |",
                  "|---|---|---|---|---|---|---|"]
        for r in sorted(data["same_nat"], key=lambda r: (r["case"], r["trial"])):
            lines.append("| %s | %d | %s | %s | %s | %s | %s |" % (
                r["case"], r["trial"], r["connected"], r["path"] or "-", r["seconds"],
                r.get("hairpinned", "-"),
                "ok" if r["get"] else (r["error"] or r["exit"] or "failed")))
    if data.get("diagnostics"):
        lines += ["", "## The -n diagnostics behind each profile", "",
                  "| profile | UDP findings (probe to 5959, then 5960) | UDP | verdict |",
                  "|---|---|---|---|"]
        for r in data["diagnostics"]:
            lines.append("| %s | %s | %s | %s |" % (
                r["profile"], " ".join("`%s`" % f for f in r["findings"]) or "-",
                r.get("udp") or "-",
                "<br>".join(r["verdicts"]) or (r["error"] or "-")))
    if data.get("roaming"):
        lines += ["", "## Roaming", "",
                  "A device behind a port-restricted cone, logged in and reached once; then its "
                  "address changes (WAN: right after a full heartbeat was answered). Lease: its LAN "
                  "address changes; the kernel tells the daemon (rtnetlink), which checks its "
                  "local address at once and sends its next full heartbeat with it then, which "
                  "brings a new login. WAN: the router gets a new public address and forgets its "
                  "mappings; nothing changes on the device, whose next one-byte keep-alive "
                  "(3.6 to 14 s later) reaches the lab from an address no peer holds; the lab "
                  "sends the peers whose keep-alive was due a heartbeat request there, and the "
                  "device's proven answer moves it (no new login). Seconds after the change: when it was "
                  "noticed, when the lab had the new address, when the device was logged in "
                  "again, and when a new client was connected and its GET done.", "",
                  "| change | trial | noticed | lab knows | logged in again | new client connected "
                  "| GET |",
                  "|---|---|---|---|---|---|---|"]
        for r in sorted(data["roaming"], key=lambda r: (r["kind"], r["trial"])):
            lines.append("| %s | %d | %s | %s | %s | %s | %s |" % (
                r["kind"], r["trial"], r["noticed_seconds"], r.get("lab_knows_seconds") or "-",
                r["relogin_seconds"] or "-", r["reconnect_seconds"],
                "ok" if r["get"] else (r["error"] or "failed")))
    if data.get("roaming_transfers"):
        lines += ["", "## Roaming under a transfer", "",
                  "The same change while a client's transfer runs: 16 KiB blocks of a seeded "
                  "stream echoed by the device, each compared with what went. Stall: the longest "
                  "gap between two 64 KiB marks from the change on. The session follows the "
                  "device to its new address on its first proven datagram from there (on a "
                  "change the device sends each peer a keep-alive at once). A client's router "
                  "that drops datagrams from an address the client has not sent to (a "
                  "port-restricted cone) is opened by the lab: once it knows the device's new "
                  "address (after a lease from the heartbeat the change sends; after a new "
                  "public address from the heartbeat the device sends when its datagrams go "
                  "unanswered for 2 s), it grants the client's live session again, and the "
                  "client sends hellos there.", "",
                  "| change | client's router | trial | stall | bytes | lab knows |",
                  "|---|---|---|---|---|---|"]
        for r in sorted(data["roaming_transfers"],
                        key=lambda r: (r["kind"], r["client"], r["trial"])):
            lines.append("| %s | %s | %d | %s | %s | %s |" % (
                r["kind"], r["client"], r["trial"], r["stall_seconds"],
                "intact" if r["intact"] else (r["error"] or "failed"),
                r["lab_knows_seconds"] or "-"))
    (out_dir / "nat-matrix.md").write_text("\n".join(lines) + "\n")
    draw(out_dir / "nat-matrix.png", devices, clients, cells, data)
    draw_first_bytes(out_dir / "nat-matrix-first-byte.png", data)


def draw(path, devices, clients, cells, data):
    """The heat map: each cell coloured by the pair's median time from the
    grant to the first byte (grey where no trial fetched the page), with its
    trials connected; the pairs the relay carries hatched."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.patches
    import matplotlib.pyplot as plt
    import numpy
    times = numpy.ma.masked_invalid(numpy.array(
        [[(cells[(d, c)]["median_first_byte"] if (d, c) in cells and
           cells[(d, c)]["median_first_byte"] is not None else numpy.nan)
          for c in clients] for d in devices], dtype=float))
    cmap = matplotlib.colormaps["RdYlGn_r"].copy()
    cmap.set_bad("0.8")
    fig, ax = plt.subplots(figsize=(1.1 * len(clients) + 3, 0.7 * len(devices) + 2.5))
    im = ax.imshow(times, cmap=cmap, vmin=0, vmax=8)
    ax.set_xticks(range(len(clients)), clients, rotation=40, ha="right")
    ax.set_yticks(range(len(devices)), devices)
    ax.set_xlabel("client's router")
    ax.set_ylabel("device's router")
    for i, d in enumerate(devices):
        for j, c in enumerate(clients):
            s = cells.get((d, c))
            if not s:
                continue
            text = "%d/%d" % (s["connected"], s["trials"])
            if s["connected"] < s["trials"]:
                text += " !"
            if s["median_first_byte"] is not None:
                text += "\n%.2f s" % max(0.0, s["median_first_byte"])
            if s["relayed"]:
                text += "\nrelay"
                ax.add_patch(matplotlib.patches.Rectangle((j - 0.5, i - 0.5), 1, 1, fill=False,
                                                          hatch="///", edgecolor="0.2",
                                                          linewidth=0))
            ax.text(j, i, text, ha="center", va="center", fontsize=7)
    fig.colorbar(im, ax=ax, label="median seconds from the grant to the first byte")
    ax.set_title("Trials connected and median time to first byte; hatched: the relay carries "
                 "the pair\n(commit %s, %s)" % (data["commit"], data["date"]), fontsize=9)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def draw_first_bytes(path, data):
    """Time from the grant to the first byte of every trial that fetched the
    page, by the paths it connected on and ended on, in the matrix's order of
    pairs."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    order = {(d, c): i for i, (d, c) in enumerate(
        (d, c) for d in data["devices"] for c in data["clients"])}
    fig, ax = plt.subplots(figsize=(12, 4))
    kinds = (("direct", "tab:green", lambda t: t.get("first_path") != "relay"),
             ("relay, then direct", "tab:blue",
              lambda t: t.get("first_path") == "relay" and t["path"] != "relay"),
             ("relay", "tab:purple", lambda t: t["path"] == "relay"))
    for name, colour, test in kinds:
        xs, ys = [], []
        for t in data["pairs"]:
            if t["connected"] and t["get"] and t.get("first_byte_seconds") is not None and test(t):
                xs.append(order.get((t["device"], t["client"]), 0))
                ys.append(t["first_byte_seconds"])
        ax.scatter(xs, ys, s=10, c=colour, label="%s (%d trials)" % (name, len(xs)), alpha=0.7)
    ax.axhline(3.0, color="0.5", linestyle=":", linewidth=1)
    ax.set_xlabel("pair (device's router x client's router, in the matrix's order)")
    ax.set_ylabel("seconds from grant to first byte")
    ax.set_xlim(-1, len(order))
    ax.set_ylim(bottom=0)
    ax.legend(loc="upper left", bbox_to_anchor=(1.0, 1.0), fontsize=8)
    ax.set_title("Time to first byte per trial, by the path it connected on and ended on (commit %s, %s)" % (data["commit"], data["date"]),
                 fontsize=9)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trials", type=int, default=5)
    parser.add_argument("--jobs", type=int, default=6)
    parser.add_argument("--devices", default=",".join(natworld.PROFILES))
    parser.add_argument("--clients", default=",".join(natworld.PROFILES))
    parser.add_argument("--skip-extras", action="store_true",
                        help="only the pairs: no same-NAT, diagnostics or roaming runs")
    parser.add_argument("--no-relay", action="store_true",
                        help="the lab offers no relay (the matrix as it was before the relay)")
    parser.add_argument("--out", default=str(HERE.parent.parent / "docs"))
    parser.add_argument("--build-dir", default=os.environ.get("TAVRIN_BUILD_DIR",
                                                              str(HERE.parent.parent / "build/host")))
    parser.add_argument("--daemon", default=os.environ.get("TAVRIN_DAEMON"))
    parser.add_argument("--report-only", metavar="JSON",
                        help="write the report again from the data of an earlier run")
    args = parser.parse_args()
    if args.report_only:
        data = json.loads(pathlib.Path(args.report_only).read_text())
        write_report(args.out, data, data["runtime"])
        return
    build = pathlib.Path(args.build_dir)
    daemon = args.daemon or str(build / "src" / "tavrinOstrad")
    env = Env(daemon, build / "lab" / "tavrin-lab", tempfile.mkdtemp(prefix="natmatrix"),
              lab_extra=("--no-relay",) if args.no_relay else ())
    # The paths of the last run, for the "as before" column.
    earlier, earlier_commit = baseline_paths(pathlib.Path(args.out) / "nat-matrix.json")
    devices, clients = args.devices.split(","), args.clients.split(",")
    started = time.monotonic()
    jobs = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for t in range(args.trials):
            for d in devices:
                for c in clients:
                    jobs.append(("pair", pool.submit(pair_trial, env, d, c, t)))
        if not args.skip_extras:
            for t in range(args.trials):
                for case in ("same network", "two homes"):
                    jobs.append(("same_nat", pool.submit(same_nat_trial, env, case, t)))
            for p in devices:
                jobs.append(("diagnostics", pool.submit(diagnostics_run, env, p)))
            for t in range(args.trials):
                for kind in ("lease", "wan"):
                    jobs.append(("roaming", pool.submit(roaming_trial, env, kind, t)))
                for kind, client in (("lease", "restricted-cone"), ("wan", "full-cone"),
                                     ("lease", "port-restricted-cone"),
                                     ("wan", "port-restricted-cone")):
                    jobs.append(("roaming_transfers", pool.submit(
                        roaming_transfer_trial, env, kind, t, client)))
        data = {"commit": commit_id(), "date": datetime.date.today().isoformat(),
                "trials": args.trials, "devices": devices, "clients": clients,
                "relay": not args.no_relay,
                "pairs": [], "same_nat": [], "diagnostics": [], "roaming": [],
                "roaming_transfers": []}
        if earlier:
            data["baseline"] = {"|".join(k): sorted(v) for k, v in earlier.items()}
            data["baseline_commit"] = earlier_commit
        done = 0
        for kind, future in jobs:
            r = future.result()
            data[kind + "s" if kind == "pair" else kind].append(r)
            done += 1
            print("%d/%d %s %s" % (done, len(jobs), kind, json.dumps(r, default=list)),
                  flush=True)
    runtime = "%d min %d s" % divmod(int(time.monotonic() - started), 60)
    data["runtime"] = runtime
    write_report(args.out, data, runtime)
    shutil.rmtree(env.scratch, ignore_errors=True)
    print("matrix written to %s in %s" % (args.out, runtime))


if __name__ == "__main__":
    main()
