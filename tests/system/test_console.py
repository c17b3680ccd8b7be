"""The console of the real daemon, typed through a pipe on its standard
input: a device with the console on (no -y: the lab's address comes from the
configuration file) beside the lab, a second device in front of a web page,
and a third device that holds the console's test UID."""
import hashlib
import os
import re
import signal
import time

import pytest

import remote_world as rw
import service_world as sw

SERVER = "%s:5959" % sw.ADDRESS
CONSOLE_UID = "00:11:22:33:44:55:66:88"
TEST_UID = "80:00:00:00:00:00:7E:57"
SERIAL = "01:02:03:04:05:06:07:08"


@pytest.fixture
def lab_world(world, lab, daemon, tmp_path):
    """The lab with the web device, the console device and the test-UID device
    registered; the web device runs in front of the page."""
    registry, _ = rw.registry_with_device_and_account(lab, tmp_path)
    sw.lab_device_add(lab, registry, CONSOLE_UID, sw.SECRET)
    sw.lab_device_add(lab, registry, TEST_UID, sw.SECRET)
    # The console device connects to the web device ('c') and pings the
    # test UID through the lab ('i').
    for target in (rw.DEVICE_UID, TEST_UID):
        sw.lab_permit(lab, registry, target, requester=CONSOLE_UID)
    service = sw.start_lab(world, lab, registry)
    rw.start_blob_server(world)
    web = tmp_path / "web"
    web.mkdir()
    rw.start_device(world, daemon, web, SERVER)
    return service


def start_console_device(world, daemon, tmp_path):
    """The console device, logged in; returns (program, status file)."""
    home = tmp_path / "console"
    home.mkdir()
    conf, status = sw.device_conf(
        home, CONSOLE_UID, sw.SECRET,
        "SERIAL_NUM %s\ndovri_server1_ip %s\nremote_address %s\n"
        % (SERIAL, sw.ADDRESS, rw.DEVICE_UID))
    device = world.start([daemon, "-s", "-f", conf], stdin_pipe=True)
    sw.wait_state(device, 5, 20)
    device.wait_line(r"^Command Processor now active\.$", 5)
    return device, status


def command(device, line, pattern, timeout=10):
    """Types one line and waits for its echo and then for pattern; returns the
    index of the echo and the match."""
    start = len(device.lines)
    device.type(line + "\n")
    i, _ = device.wait_line(r"^command in = %s$" % re.escape(line), timeout, start)
    return device.wait_line(pattern, timeout, i)


def report(device, start):
    """The status report that follows the echo at start, up to the proxy list
    and the line after it."""
    device.wait_line(r"^Active Proxies:$", 10, start)
    time.sleep(0.5)
    return [line.rstrip("\n") for _, line in device.lines[start + 1:]]


def key_hash():
    d = hashlib.sha1(bytes.fromhex(sw.SECRET)).digest()
    return "%x:%x" % (d[0], d[1])


def test_console_commands_against_the_lab(world, lab_world, daemon, tmp_path):
    service = lab_world
    device, status = start_console_device(world, daemon, tmp_path)

    i, _ = command(device, "?", r"^Supported Commands:$")
    device.wait_line(r"^    x to exit right now without cleanup\.$", 5, i)
    command(device, "y", r"^must be connected to peer first$")
    command(device, "  s", r"^unknown command =   s$")
    command(device, "m", r"^pool valid$")

    # 'c' asks the lab for a session with the web device.
    command(device, "c", r"^OK ret= -?\d+$")
    assert device.has_line(r"^sending connect request for 00:11:22:33:44:55:66:77$")
    service.wait_line(r"^lab grant %s to %s mode \d+$" % (rw.DEVICE_UID, CONSOLE_UID), 10)
    _, m = device.wait_line(r"^!!connected local=\d encryption=(\d+) session=([0-9A-F]{40}) "
                            r"ip=198\.18\.0\.1:(\d+) ", 20)
    mode, session_name, peer_port = m.groups()

    # 'y' twice: one listener, "Proxy started." both times.
    i, _ = command(device, "y", r"^Proxy started\.$")
    assert device.lines[i - 1][1] == "Starting Proxy on port 5959.\n"
    command(device, "y", r"^Proxy started\.$")
    r = rw.tcp(world, 5959, "http")
    assert r.returncode == 0, r.stderr
    assert r.stdout.endswith(rw.PAGE)

    # A TCP client that holds its connection open while the report is made.
    held = world.python(
        "import socket, sys, time\n"
        "s = socket.create_connection(('127.0.0.1', 5959))\n"
        "print('open', flush=True)\n"
        "time.sleep(8)\n", background=True)
    held.wait_line(r"^open$", 10)
    time.sleep(1)
    start = len(device.lines)
    device.type("status\n")
    i, _ = device.wait_line(r"^command in = status$", 10, start)
    lines = report(device, i)
    bound = re.escape(str(sw.ADDRESS))
    expected = [
        r"server state is 5 -- 0\)Uconn 1\)rstart 2\)NATchk 3\)ReqAuth 4\)ID 5\)Conn",
        r"  server is 198\.18\.0\.1:5960",  # the lab's second node, after its NAT check
        r"  key hash is %s" % key_hash(),
        r"  server spi is 0x[0-9A-F]+",
        r"Our UID is %s" % CONSOLE_UID.lower(),
        r"Our Serial Number is %s" % SERIAL,
        r"Our bound ip:port is %s:\d+" % bound,
        r"Our mapped ip:port is %s:\d+ -  UPNP/NAT-PMP mapped port is 0" % bound,
        r"Last server hearbeat \d+ seconds ago",
        r"Our NAT type is \d+",
        r"Forward Port is 0",
        r"",
        r"blocks out \d+",
        r"",
        r"Active Sessions 1",
        r"",
        r"Session List",
        r"session index \d+ of id 0x%s is in state [0-9a-f]+ encrypt type %s " % (session_name,
                                                                                  mode),
        r"using spi is 0x[0-9A-F]+",
        r" Connected to 00:11:22:33:44:55:66:77 at 198\.18\.0\.1:%s" % peer_port,
        r"\tlast packet from Session peer \d+ seconds ago",
        r"   Tunnel \d+ state \d+ send seq \d+ ack \d+",
        r"",
        r"Proxy Status",
        r"Active Proxies:",
        r"state \d+, tunnel num \d+, socket \d+ ",
    ]
    # Each tunnel of the session has a line of its own.
    while len(lines) > 22 and lines[22].startswith("   Tunnel "):
        del lines[22]
    got = lines[:len(expected)]
    for pattern, line in zip(expected, got):
        assert re.fullmatch(pattern, line), (pattern, line, lines)
    assert len(got) == len(expected), lines
    # One listener and the held connection: nothing more in the proxy list.
    assert not any(l.startswith("state ") for l in lines[len(expected):]), lines
    held.stop()

    # 'w': a full heartbeat reaches the lab at once.
    start = len(service.lines)
    command(device, "w", r"^Wakeup Command$")
    service.wait_line(r"^lab heartbeat %s from " % CONSOLE_UID, 5, start)

    # 'i': a remote ping to the test UID; the device there answers through
    # the lab.
    tester = tmp_path / "tester"
    tester.mkdir()
    conf, _ = sw.device_conf(tester, TEST_UID, sw.SECRET)
    sw.wait_state(sw.start_device(world, daemon, conf, SERVER), 5, 20)
    start = len(service.lines)
    device.type("i\n")
    service.wait_line(r"^lab relay %s to %s 24 bytes$" % (CONSOLE_UID, TEST_UID.lower()), 10, start)
    service.wait_line(r"^lab relay %s to %s 30 bytes$" % (TEST_UID.lower(), CONSOLE_UID), 10, start)

    # 'p': a new service port, announced and used.
    _, m = command(device, "p", r"^Swapping local port to (\d+)$")
    new_port = m.group(1)
    assert new_port != "0"
    device.wait_line(r"^!!status - bound to UDP port %s$" % new_port, 5)
    service.wait_line(r"^lab heartbeat %s from %s:%s$" % (CONSOLE_UID, bound, new_port), 10)

    # 'r': the link starts over and logs in again.
    i, _ = command(device, "r", r"^Reconnect to Tavrin Service\.\.\.$")
    sw.wait_state(device, 5, 20, i)

    # 'q': the normal shutdown.
    device.type("q\n")
    device.wait_line(r"^!!exit - user console exit$", 10)
    assert device.wait(15) == 0
    assert "!!exit - process closed.\n" in device.output
    assert "tavrin_state = 0;" in status.read_text()


def test_exit_now_leaves_the_status_file(world, lab_world, daemon, tmp_path):
    device, status = start_console_device(world, daemon, tmp_path)
    deadline = time.monotonic() + 10
    while "tavrin_state = 5;" not in (status.read_text() if status.exists() else ""):
        assert time.monotonic() < deadline
        time.sleep(0.2)
    before = status.read_text()
    stamp = os.stat(status).st_mtime_ns
    device.type("x\n")
    assert device.wait(10) == 0
    assert "process closed" not in device.output
    assert status.read_text() == before and os.stat(status).st_mtime_ns == stamp
    time.sleep(1)
    assert not lab_world.has_line(r"^lab goodbye %s$" % CONSOLE_UID)


def test_forced_segfault_ends_with_status_11(world, lab_world, daemon, tmp_path):
    device, status = start_console_device(world, daemon, tmp_path)
    device.type("z\n")
    assert device.wait(10) == 11
    out = device.output
    assert "Force SIG 11:\n" in out
    assert "Tavrin Ostrad Terminated from Signal 11\n" in out
    assert "tavrin_state = 5;" in status.read_text()


def test_end_of_input_is_read_once(world, lab_world, daemon, tmp_path):
    """After the end of its input the console reads nothing more and runs no
    line again; the daemon stays logged in and idle."""
    device, _ = start_console_device(world, daemon, tmp_path)
    device.type("d\n")
    device.wait_line(r"^Device List:$", 5)
    device.close_input()
    pid = device.proc.pid
    time.sleep(1)
    actions = device.count(r"^action$")
    cpu_before = cpu_seconds(pid)
    time.sleep(4)
    cpu_used = cpu_seconds(pid) - cpu_before
    assert device.count(r"^action$") == actions
    assert device.count(r"^command in = ") == 1
    assert device.count(r"^Device List:$") == 1
    assert device.proc.poll() is None
    print("cpu seconds in 4 s after the end of input: %.2f" % cpu_used)
    device.signal(signal.SIGTERM)
    assert device.wait(15) == 0


def cpu_seconds(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
