"""A peer that does not play by the rules: the hostile peer (hostile_peer.py)
against a device daemon (or a client daemon) and the lab, all inside a
network namespace. Whatever the peer sends, every stream must stay byte-exact
and the daemon healthy: sequence numbers that wrap, a client that must not
expose its own ports, limits on what one peer can open, no busy loop behind a
full window, no stale memory in the cipher's filler, and no session kept
alive by datagrams that are not valid messages."""
import os
import pathlib
import time

import pytest

import remote_world as rw
import service_world as sw
import world as world_module

HERE = pathlib.Path(__file__).parent
HOSTILE = HERE / "hostile_peer.py"
INDIE = HERE / "indie_peer.py"
PYTHON = "/usr/bin/python3"
SERVER = "%s:5959" % sw.ADDRESS
ECHO_PORT = 7007
SOURCE_PORT = 7008
ACCOUNT, PASSWORD = rw.ACCOUNT, rw.PASSWORD
slow = pytest.mark.skipif(not os.environ.get("TAVRIN_SLOW_TESTS"),
                          reason="over a minute of real time; set TAVRIN_SLOW_TESTS=1")


@pytest.fixture
def time_limit():
    """Fails the scenario after 150 seconds whatever it waits for."""
    with world_module.time_limit(150):
        yield


@pytest.fixture
def lab_world(world, lab, tmp_path, time_limit):
    """The lab, running, with the device and the account registered."""
    registry, _ = rw.registry_with_device_and_account(lab, tmp_path)
    return sw.start_lab(world, lab, registry)


def start_echo(world, seconds=140):
    echo = world.start([PYTHON, INDIE, "echo", "--port", ECHO_PORT, "--seconds", seconds])
    echo.wait_line(r"^indie echo listening 127\.0\.0\.1:%d$" % ECHO_PORT, 10)
    return echo


# A TCP service with room for many connections at once: "echo" sends back
# what it gets, "pour" sends without end to whoever connects; it ends by
# itself.
TCP_TARGET = r"""
import socket, sys, threading, time
port, mode, seconds = int(sys.argv[1]), sys.argv[2], float(sys.argv[3])
end = time.monotonic() + seconds
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port)); s.listen(256); s.settimeout(0.5)
print("target ready", flush=True)
def serve(c):
    c.settimeout(0.5); block = bytes(range(256)) * 64; moved = 0
    while time.monotonic() < end:
        try:
            if mode == "pour":
                moved += c.send(block)
            else:
                data = c.recv(65536)
                if not data:
                    break
                c.sendall(data); moved += len(data)
        except socket.timeout:
            continue
        except OSError:
            break
    print("target %s %d" % (mode, moved), flush=True)
    c.close()
while time.monotonic() < end:
    try:
        c, _ = s.accept()
    except socket.timeout:
        continue
    threading.Thread(target=serve, args=(c,), daemon=True).start()
"""


def start_target(world, mode, seconds=120):
    target = world.python(TCP_TARGET, SOURCE_PORT, mode, seconds, background=True)
    target.wait_line(r"^target ready$", 10)
    return target


def start_device(world, daemon, tmp_path, target="127.0.0.1", port=ECHO_PORT, extra=""):
    conf, _ = sw.device_conf(tmp_path, secret=sw.SECRET,
                             extra="proxy_dest_ip %s\nproxy_dest_port %d\n%s"
                             % (target, port, extra))
    device = sw.start_device(world, daemon, conf, SERVER)
    sw.wait_state(device, 5, 20)
    return device


def start_hostile(world, command, *options):
    """The hostile peer as an account client of the device."""
    return world.start([PYTHON, HOSTILE, command, "--server", SERVER, "--account", ACCOUNT,
                        "--password", PASSWORD, "--device", sw.UID, *options])


def run_hostile(world, command, *options, timeout=60):
    """Runs the hostile peer with the command to its result line:
    (program, the result line without its prefix: "ok" or "FAIL why")."""
    peer = start_hostile(world, command, *options)
    _, m = peer.wait_line(r"^hostile result ", timeout)
    print(peer.output)
    return peer, m.string.strip()[len("hostile result "):]


def context(*programs):
    return "\n".join("---- %s\n%s" % (" ".join(p.argv[6:9])[:60], p.output[-6000:])
                     for p in programs)


def figure(peer, pattern):
    _, m = peer.wait_line(pattern, 1)
    return m


def daemon_pid(program):
    """The daemon's own pid: "ip netns exec" and "stdbuf" both exec, so it is
    the pid of the started process; checked by its name."""
    pid = program.proc.pid
    assert pathlib.Path("/proc/%d/comm" % pid).read_text().strip() == "tavrinOstrad"
    return pid


def cpu_seconds(pid):
    """utime + stime of the process, in seconds."""
    fields = pathlib.Path("/proc/%d/stat" % pid).read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# ---- Sequence numbers that wrap ---------------------------------------------------

def test_stream_stays_exact_across_sequence_wraps(world, lab_world, daemon, tmp_path):
    """Tiny segments both ways, past two wraps of the 16-bit sequence
    numbers, with duplicates, swaps, late copies of the segments below each
    wrap, stale and far-ahead acknowledgements."""
    echo = start_echo(world)
    device = start_device(world, daemon, tmp_path, extra="max_depth 64\n")
    peer, result = run_hostile(world, "wrap", "--cipher", 0, "--segment-size", 4, "--window", 64,
                               "--deadline", 100, timeout=120)
    where = context(peer, device, echo)
    assert result == "ok", "%s\n%s" % (result, where)
    sent = figure(peer, r"^hostile sha256 sent ([0-9a-f]{64})$").group(1)
    got = figure(peer, r"^hostile sha256 echoed ([0-9a-f]{64})$").group(1)
    assert sent == got, where
    m = figure(peer, r"^hostile transfer (\d+) bytes each way in \S+ s: segments out (\d+), "
                     r"in (\d+) \(\d+ arrived\), largest in (\d+),")
    assert int(m.group(2)) >= 2 * 65536 and int(m.group(3)) >= 2 * 65536, where
    assert int(m.group(4)) <= 4, where
    m = figure(peer, r"^hostile misbehaviour swaps (\d+), duplicates (\d+), behind (\d+), "
                     r"far ahead (\d+), late (\d+), stale acks (\d+), far acks (\d+)$")
    assert all(int(x) > 0 for x in m.groups()), where
    assert int(m.group(5)) == 6 and int(m.group(6)) == 2, where
    assert device.proc.poll() is None


# ---- A client exposes nothing --------------------------------------------------------

PY_DEVICE_UID = "80:00:00:00:00:00:00:03"
PY_DEVICE_SECRET = "0123456789ABCDEF0123456789ABCDEF01234567"
CLIENT_PORT = 8080

# A TCP server on the client's own 127.0.0.1:80 that reports every
# connection it gets; it ends by itself.
PORT_80 = r"""
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 80)); s.listen(8); s.settimeout(0.5)
print("port80 ready", flush=True)
end = time.monotonic() + float(sys.argv[1])
while time.monotonic() < end:
    try:
        c, who = s.accept()
    except socket.timeout:
        continue
    print("port80 connection from %s:%d" % who, flush=True)
    c.close()
print("port80 done", flush=True)
"""


def test_a_client_exposes_no_service_to_its_peer(world, lab, daemon, tmp_path, time_limit):
    """A client daemon (-p) connects to a device that is the hostile peer;
    the device opens a tunnel with service 2 towards the client."""
    registry, ready = rw.registry_with_device_and_account(lab, tmp_path)
    sw.lab_device_add(lab, registry, PY_DEVICE_UID, PY_DEVICE_SECRET)
    sw.lab_permit(lab, registry, PY_DEVICE_UID, account=rw.ACCOUNT)
    sw.start_lab(world, lab, registry)
    port80 = world.python(PORT_80, 60, background=True)
    port80.wait_line(r"^port80 ready$", 10)
    py = world.start([PYTHON, HOSTILE, "device", "--server", SERVER, "--uid", PY_DEVICE_UID,
                      "--secret", PY_DEVICE_SECRET, "--hold", 1.5, "--deadline", 45])
    py.wait_line(r"^hostile logged in as device ", 20)
    client = rw.start_client(world, daemon, SERVER, ready, CLIENT_PORT, peer=PY_DEVICE_UID)
    _, m = py.wait_line(r"^hostile open of service 2 answered (\S+)$", 20)
    py.wait_line(r"^hostile result ", 10)
    where = context(py, client, port80)
    print("open of service 2 towards the client answered %s" % m.group(1))
    connections = port80.count(r"^port80 connection from ")
    print("connections to the client's own port 80: %d" % connections)
    assert m.group(1) == "0xfffd", "the client answered the open with %s, not 0xfffd (no such " \
        "service)\n%s" % (m.group(1), where)
    assert connections == 0, where
    assert client.proc.poll() is None, where


# ---- What one peer can open ------------------------------------------------------------

def test_one_peer_cannot_exhaust_the_device(world, lab_world, daemon, tmp_path):
    """40 opens in one session, 32 accepted; closes make room again; two
    more sessions share the 64 target connections of the device."""
    start_target(world, "echo")
    device = start_device(world, daemon, tmp_path, port=SOURCE_PORT)
    peer, result = run_hostile(world, "tunnels", "--count", 40, "--sessions", 3,
                               "--deadline", 60, timeout=90)
    where = context(peer, device)
    assert result == "ok", "%s\n%s" % (result, where)
    expected = [("session 1 opens 40", "0x0000:32 0xffff:8"),
                ("session 1 after 4 closes opens 4", "0x0000:4"),
                ("session 1 opens 1 more", "0xffff:1"),
                ("session 2 opens 32", "0x0000:32"),
                ("session 3 opens 4", "0xffff:4"),
                ("session 3 after 2 closes in session 2 opens 2", "0x0000:2")]
    for what, answers in expected:
        m = figure(peer, r"^hostile %s: (.*)$" % what)
        assert m.group(1) == answers, "%s: answered %s, not %s\n%s" % (
            what, m.group(1), answers, where)
    assert device.proc.poll() is None, where


# A target address in the namespace's own subnet that nobody holds: its
# address resolution is never answered, so a connect to it never completes.
SILENT_TARGET = "198.18.0.77"


def test_a_pending_target_connect_does_not_stop_the_device(world, lab_world, daemon, tmp_path):
    """While the device's connect to its target hangs, a keepalive sent
    right after the open is answered before the open is refused."""
    device = start_device(world, daemon, tmp_path, target=SILENT_TARGET, port=80)
    peer, result = run_hostile(world, "pending", "--deadline", 20, timeout=40)
    where = context(peer, device)
    assert result == "ok", "%s\n%s" % (result, where)
    order = figure(peer, r"^hostile answer order: (.*)$").group(1)
    assert order == "keepalive, open 0xfffe", \
        "answers in the order %s: the device stopped while it connected\n%s" % (order, where)


# ---- No busy loop behind a full window ------------------------------------------------

def test_no_busy_loop_behind_a_full_window(world, lab_world, daemon, tmp_path):
    start_target(world, "pour", 60)
    device = start_device(world, daemon, tmp_path, port=SOURCE_PORT)
    pid = daemon_pid(device)
    peer = start_hostile(world, "hold", "--hold", 11)
    peer.wait_line(r"^hostile (window full|result)", 30)
    assert peer.has_line(r"^hostile window full: "), context(peer, device)
    before, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(8)
    used, elapsed = cpu_seconds(pid) - before, time.monotonic() - t0
    share = 100.0 * used / elapsed
    print("cpu %.1f %% of a core with a full window" % share)
    peer.wait_line(r"^hostile result ", 15)
    print(peer.output)
    assert share < 15, "cpu %.1f %% of a core while the window is full: the daemon spins\n%s" % (
        share, context(peer, device))
    assert peer.has_line(r"^hostile result ok$"), context(peer, device)


# ---- Cheapest check first ---------------------------------------------------------------

def test_xxtea_filler_is_zero(world, lab_world, daemon, tmp_path):
    """Segments of every length after large ones, in cipher mode 1: the
    bytes that round a message up to the cipher's block are zero."""
    start_echo(world)
    device = start_device(world, daemon, tmp_path)
    peer, result = run_hostile(world, "padding", "--cipher", 1, "--deadline", 40, timeout=60)
    where = context(peer, device)
    assert result == "ok", "%s\n%s" % (result, where)
    m = figure(peer, r"^hostile filler checked (\d+) datagrams, (\d+) data segments of a length "
                     r"not a multiple of 4, faults (\d+)$")
    assert int(m.group(2)) >= 50, where
    assert m.group(3) == "0", "%s of %s datagrams carry non-zero filler\n%s" % (
        m.group(3), m.group(1), where)


@slow
def test_invalid_datagrams_do_not_keep_a_session_alive(world, lab_world, daemon, tmp_path):
    """The peer falls silent while a forger sends datagrams with the
    session's SPI and index that are no valid message: the device still
    gives up after 21 unanswered keepalives."""
    device = start_device(world, daemon, tmp_path)
    peer, result = run_hostile(world, "forge", "--hold", 110, timeout=140)
    where = context(peer, device)
    assert result == "ok", "%s\n%s" % (result, where)
    m = figure(peer, r"^hostile forged (\d+) datagrams; keepalives from the device (\d+); "
                     r"session (.*) after (\d+) s$")
    assert int(m.group(1)) >= 100, where
    assert m.group(3) == "closed by the device", \
        "session %s after %s s of forged datagrams\n%s" % (m.group(3), m.group(4), where)
    assert int(m.group(2)) >= 20, where
