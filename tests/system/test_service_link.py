"""The daemon against the lab service, each scenario in a network namespace
of its own: login (through the lab's NAT check: its first node sends the
device on to its second, where the login ends), refusal, enrollment,
redirect, retries, the service's commands, shutdown paths and the
lifetime."""
import os
import re
import signal
import time

import pytest

import service_world as sw
from world import item, plain_datagram

SERVER = "%s:5959" % sw.ADDRESS
SECOND_NODE = (sw.ADDRESS, 5960)  # where the device talks to the lab after the NAT check


@pytest.fixture
def registry(tmp_path, lab):
    path = tmp_path / "registry.txt"
    sw.lab_device_add(lab, path, secret=sw.SECRET)
    return path


@pytest.fixture
def logged_in(world, lab, daemon, tmp_path, registry):
    """A lab and a device that has logged in: (lab, device, status file)."""
    service = sw.start_lab(world, lab, registry)
    conf, status = sw.device_conf(tmp_path, secret=sw.SECRET)
    device = sw.start_device(world, daemon, conf, SERVER)
    i, _ = sw.wait_state(device, 5, 20)
    device.wait_line(r"^!!status - Connected to server is ", 5, i)
    service.wait_line(r"^lab accepted %s from %s:\d+$" % (sw.UID, sw.ADDRESS), 5)
    return service, device, status


def test_login_heartbeat_status_file_and_sigterm(world, logged_in):
    service, device, status = logged_in
    out = device.output
    # The "!!" lines of the way up, in order; the lab's second node is the
    # service from the NAT check on.
    order = [r"!!status - bound to UDP port \d+\n",
             r"!!status - server connection changed to state 4  - time -?\d+  <\d{5}>\n"
             r"!!status - Connected to server is 198\.18\.0\.1:5960\n",
             r"!!status - server connection changed to state 5  - time -?\d+  <\d{5}>\n"
             r"!!status - Connected to server is 198\.18\.0\.1:5960\n"]
    pos = 0
    for pattern in order:
        m = re.compile(pattern).search(out, pos)
        assert m, (pattern, out)
        pos = m.end()
    # The first full heartbeat follows the login by about 11.7 seconds.
    service.wait_line(r"^lab heartbeat %s from " % sw.UID, 20)
    deadline = time.monotonic() + 10
    while "tavrin_state = 5;" not in (status.read_text() if status.exists() else ""):
        assert time.monotonic() < deadline, status.read_text()
        time.sleep(0.2)
    assert status.read_text() == (
        'tavrin_server_status = 1;tavrin_peer_status = "";\n'
        "tavrin_state = 5;\n"
        "tavrin_initialized = 1;\n"
        "tavrin_last_error=\n"
        'tavrin_current_state="Registered and Connected to Tavrin Service."\n')

    device.signal(signal.SIGTERM)
    assert device.wait(15) == 0
    out = device.output
    assert "tavrinOstrad terminated, freeing up resources\n" in out
    for line in ("!!status session tx bytes ", "!!status session rx bytes ",
                 "!!status re-transmit pkts 0\n", "!!status dup-in pkts 0\n",
                 "!!status out of order pkts 0\n", "!!exit - process closed.\n"):
        assert line in out
    service.wait_line(r"^lab goodbye %s$" % sw.UID, 5)
    assert "tavrin_state = 0;" in status.read_text()


def test_wrong_secret_is_refused(world, lab, daemon, tmp_path):
    registry = tmp_path / "registry.txt"
    sw.lab_device_add(lab, registry, secret=sw.OTHER_SECRET)
    service = sw.start_lab(world, lab, registry)
    conf, status = sw.device_conf(tmp_path, secret=sw.SECRET)
    device = sw.start_device(world, daemon, conf, SERVER)
    device.wait_line(r"^!!exit - authentication error 1$", 20)
    service.wait_line(r"^lab refused %s detail 1$" % sw.UID, 5)
    assert not device.has_line(r"changed to state 5")
    time.sleep(0.5)
    assert "tavrin_last_error=Failed, Bad Authentication - Reset device or unregister device " \
           "from Tavrin Service to fix.\n" in status.read_text()


def test_enrollment_stores_the_new_secret_and_logs_in_with_it(world, lab, daemon, tmp_path):
    registry = tmp_path / "registry.txt"
    sw.lab_device_add(lab, registry)  # known, but without a secret
    service = sw.start_lab(world, lab, registry)
    conf, _ = sw.device_conf(tmp_path)
    device = sw.start_device(world, daemon, conf, SERVER)
    i, _ = service.wait_line(r"^lab accepted %s " % sw.UID, 20)
    service.wait_line(r"^lab enrolled %s$" % sw.UID, 5, i)
    service.wait_line(r"^lab stored secret %s$" % sw.UID, 5, i)
    # The device logs in again, now with the secret it was given.
    j, _ = service.wait_line(r"^lab accepted %s " % sw.UID, 20, i + 1)
    assert j > i
    m = re.search(r"\n# password - erase this line to unregister the device \n"
                  r"password ([0-9A-F]{40})\n$", conf.read_text())
    assert m, conf.read_text()
    devices = sw.admin_devices(world)
    assert [d["has_secret"] for d in devices if d["uid"] == sw.UID] == [True]

    # The lab keeps it across a restart, and the device's new secret is the
    # one it holds: a fresh device started from the rewritten file logs in.
    device.signal(signal.SIGTERM)
    assert device.wait(15) == 0
    service.signal(signal.SIGTERM)
    assert service.wait(10) == 0
    service = sw.start_lab(world, lab, registry)
    device = sw.start_device(world, daemon, conf, SERVER)
    sw.wait_state(device, 5, 20)
    service.wait_line(r"^lab accepted %s " % sw.UID, 5)
    assert not service.has_line(r"^lab enrolled")


def test_redirect_to_a_second_lab(world, lab, daemon, tmp_path):
    front = tmp_path / "front.txt"
    back = tmp_path / "back.txt"
    sw.lab_device_add(lab, back, secret=sw.SECRET)
    sw.lab_device_add(lab, front, secret=sw.SECRET)
    first = sw.start_lab(world, lab, front,
                         extra=("--redirect", "%s:6060" % sw.ADDRESS))
    second = sw.start_lab(world, lab, back, port=6060, admin_port=8282,
                         extra=("--web-port", "0"))
    conf, _ = sw.device_conf(tmp_path, secret=sw.SECRET)
    device = sw.start_device(world, daemon, conf, SERVER)
    first.wait_line(r"^lab redirect %s to %s:6060$" % (sw.UID, sw.ADDRESS), 20)
    # The second lab still makes its NAT check: the login ends at its second
    # node.
    second.wait_line(r"^lab nat check %s from " % sw.UID, 20)
    second.wait_line(r"^lab accepted %s " % sw.UID, 20)
    sw.wait_state(device, 5, 5)
    device.wait_line(r"^!!status - Connected to server is 198\.18\.0\.1:6061$", 5)
    # Three answers, each with the port kept (one host, no router): the
    # other lab's redirect names the address it saw too.
    device.wait_line(r"NAT type selected at 9 with natmap 3$", 5)
    assert not first.has_line(r"^lab accepted")
    assert not device.has_line(r"changed to state 1 ")


def test_no_answer_sends_the_login_twice_then_backs_off(world, daemon, tmp_path):
    listener = sw.udp_listener(world, sw.ADDRESS, 5999, 16)
    conf, _ = sw.device_conf(tmp_path, secret=sw.SECRET)
    device = sw.start_device(world, daemon, conf, "%s:5999" % sw.ADDRESS)
    listener.wait_line(r"^done", 25)
    logins = [d for d in sw.received(listener) if d[3][16:20] == "0001"]
    assert len(logins) == 2, listener.output
    gap = logins[1][0] - logins[0][0]
    assert 3.3 <= gap <= 4.6, gap
    # Device mode counts the failure after the second try, goes back to
    # state 1 and waits 23 to 33 seconds before the next try: nothing more
    # arrives within the listening window.
    sw.wait_state(device, 1, 5)
    assert not device.has_line(r"Server Connection (Retry|Timeout)")


def admin_command(world, text):
    status, body = sw.admin(world, "POST", sw.uid_path() + "/command", text)
    assert status == 200, body


# The lab's NAT check on a path that keeps ports (one host, no router): the
# device sees its own port from both nodes. Bound to any address, the lab
# names in its redirect the address the device sent to, loopback included.
# Without the check the device sees one answer and assumes a random NAT.
NAT_CHECKS = [
    # (lab --address, the device's server address, extra options,
    #  NAT type and map, the port the login ends at)
    (None, "127.0.0.1", (), "9 with natmap 3", 5960),
    (None, sw.ADDRESS, (), "9 with natmap 3", 5960),
    (sw.ADDRESS, sw.ADDRESS, (), "9 with natmap 3", 5960),
    (sw.ADDRESS, sw.ADDRESS, ("--no-nat-check",), "3 with natmap 1", 5959),
]


@pytest.mark.parametrize("lab_address,server,extra,nat,port", NAT_CHECKS,
                         ids=["any_address_via_loopback", "any_address_via_world_address",
                              "bound", "no_nat_check"])
def test_nat_check_on_a_port_preserving_path(world, lab, daemon, tmp_path, registry,
                                             lab_address, server, extra, nat, port):
    argv = [lab, "serve", "--registry", registry, "--port", 5959, "--admin-port",
            sw.ADMIN_PORT, "--web-port", 0, *extra]
    if lab_address:
        argv += ["--address", lab_address]
    service = world.start(argv)
    service.wait_line(r"^lab listening", 15)
    sw.remember_admin(world, registry)
    conf, _ = sw.device_conf(tmp_path, secret=sw.SECRET)
    device = sw.start_device(world, daemon, conf, "%s:5959" % server)
    local = sw.bound_port(device)
    seen = "%s:%d" % (re.escape(server), local)
    i, _ = sw.wait_state(device, 5, 20)
    device.wait_line(r"^\d{5}> NAT type selected at %s$" % nat, 1)
    device.wait_line(r"^!!status - Connected to server is %s:%d$" % (re.escape(server), port), 5, i)
    j, _ = service.wait_line(r"^lab challenge %s from %s$" % (sw.UID, seen), 5)
    assert service.has_line(r"^lab nat check %s from %s$" % (sw.UID, seen)) == (port == 5960)
    service.wait_line(r"^lab accepted %s from %s$" % (sw.UID, seen), 5, j)
    # The service's commands come from where the device now talks to the lab,
    # the only address it takes them from.
    star_command_runs(world, service, tmp_path)


def test_restart_command(world, logged_in):
    service, device, _ = logged_in
    start = len(device.lines)
    admin_command(world, "+")
    service.wait_line(r"^lab status %s code 9 detail 1$" % sw.UID, 10)
    i, _ = sw.wait_state(device, 1, 10, start)
    sw.wait_state(device, 5, 20, i)
    service.wait_line(r"^lab accepted %s " % sw.UID, 5, 1 + service.wait_line(
        r"^lab accepted", 1)[0])


def star_command_runs(world, service, tmp_path):
    """The lab sends a "*" command; the device answers it with status 9,
    detail 0, and its shell writes a marker file."""
    marker = tmp_path / "ran"
    admin_command(world, "*echo from-service > %s" % marker)
    service.wait_line(r"^lab status %s code 9 detail 0$" % sw.UID, 10)
    deadline = time.monotonic() + 10
    while not marker.exists():
        assert time.monotonic() < deadline
        time.sleep(0.1)
    assert marker.read_text() == "from-service\n"


def test_star_command_runs_through_the_shell(world, logged_in, tmp_path):
    service, _, _ = logged_in
    star_command_runs(world, service, tmp_path)


def test_hash_command_broadcasts_a_file(world, logged_in, tmp_path):
    service, device, _ = logged_in
    data = bytes(range(256)) * 9 + b"x" * 196  # 2500 bytes
    path = tmp_path / "broadcast.bin"
    path.write_bytes(data)
    listener = sw.udp_listener(world, "", 6969, 6)
    admin_command(world, "#%s" % path)
    listener.wait_line(r"^done", 15)
    assert [d[1] for d in sw.received(listener)] == [1024, 1024, 452]
    assert all(d[3] == data[:12].hex() or d[1] != 1024 for d in sw.received(listener)[:1])


def test_plaintext_command_from_the_service_address_is_ignored(world, logged_in, tmp_path):
    service, device, _ = logged_in
    port = sw.bound_port(device)
    service.signal(signal.SIGTERM)
    assert service.wait(10) == 0
    marker = tmp_path / "forged"
    datagram = plain_datagram(9, item(65, b"*touch %s" % str(marker).encode()))
    sw.send_from(world, SECOND_NODE, (sw.ADDRESS, port), datagram)
    time.sleep(3)
    assert not marker.exists()
    assert device.proc.poll() is None


def test_local_shutdown_packet(world, logged_in):
    service, device, _ = logged_in
    port = sw.bound_port(device)
    sw.send_from(world, ("127.0.0.1", 0), ("127.0.0.1", port), plain_datagram(64))
    device.wait_line(r"^!!status - shutdown packet received$", 10)
    assert device.wait(15) == 0
    assert "!!exit - process closed.\n" in device.output
    service.wait_line(r"^lab goodbye %s$" % sw.UID, 5)


def test_lifetime_ends_the_process(world, lab, daemon, tmp_path, registry):
    sw.start_lab(world, lab, registry)
    conf, _ = sw.device_conf(tmp_path, secret=sw.SECRET)
    device = sw.start_device(world, daemon, conf, SERVER, "-life", "8")
    assert device.wait(30) == 0
    out = device.output
    assert "!!exit - process liftime max hit.\n" in out
    assert re.search(r"!!throughput txBps=\d+ rxBps=\d+ pl=\d+\n", out)
    assert out.index("liftime max hit") < out.index("!!exit - process closed.")


def test_sigsegv_ends_with_status_11_and_the_status_file(world, logged_in):
    service, device, status = logged_in
    device.signal(signal.SIGSEGV)
    assert device.wait(15) == 11
    assert "Tavrin Ostrad Terminated from Signal 11\n" in device.output
    assert "!!exit - process closed." not in device.output
    assert "tavrin_state = 5;" in status.read_text()


def test_daemon_mode_writes_the_pid_file(world, lab, daemon, tmp_path, registry):
    service = sw.start_lab(world, lab, registry)
    conf, status = sw.device_conf(tmp_path, secret=sw.SECRET)
    pid_file = tmp_path / "ostrad.pid"
    parent = world.start([daemon, "-f", conf, "-y", SERVER, "-d", pid_file],
                         line_buffered=False)
    assert parent.wait(15) == 0
    service.wait_line(r"^lab accepted %s " % sw.UID, 20)
    pid = int(pid_file.read_text())
    try:
        assert os.path.exists("/proc/%d" % pid)
        assert open("/proc/%d/cmdline" % pid, "rb").read().split(b"\0")[0].endswith(
            b"tavrinOstrad")
    finally:
        os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + 15
    while os.path.exists("/proc/%d" % pid):
        assert time.monotonic() < deadline
        time.sleep(0.1)
    service.wait_line(r"^lab goodbye %s$" % sw.UID, 5)


def test_life_minus_one_prints_the_device_type(world, daemon, tmp_path):
    listener = sw.udp_listener(world, sw.ADDRESS, 5959, 3)
    conf, _ = sw.device_conf(tmp_path, secret=sw.SECRET)
    device = sw.start_device(world, daemon, conf, SERVER, "-life", "-1")
    assert device.wait(15) == 0
    out = device.output
    assert "DeviceType=00:00:00:01:00:03:00:00:00:00:00:00\n" in out
    assert not re.search(r"!!throughput|seconds since startup lc=", out)
    assert "!!exit - process closed.\n" in out
    listener.wait_line(r"^done", 10)
    assert sw.received(listener) == []


@pytest.mark.skipif(not os.environ.get("TAVRIN_SLOW_TESTS"),
                    reason="takes about four minutes; scripts/test.sh runs it in the host stage")
def test_device_survives_a_lab_that_lost_its_logins_and_keeps_the_heartbeat_cadence(
        world, lab, daemon, tmp_path, registry):
    service = sw.start_lab(world, lab, registry)
    conf, _ = sw.device_conf(tmp_path, secret=sw.SECRET)
    device = sw.start_device(world, daemon, conf, SERVER)
    sw.wait_state(device, 5, 20)
    # The lab goes away and comes back knowing nothing of the login (a
    # registry that has the device but not its peer record; on the same
    # registry it would answer at once, test_lab_restart.py): the device's
    # heartbeats go unanswered until it counts a failure and logs in again.
    service.signal(signal.SIGTERM)
    assert service.wait(10) == 0
    fresh = tmp_path / "fresh.db"
    sw.lab_device_add(lab, fresh, secret=sw.SECRET)
    service = sw.start_lab(world, lab, fresh)
    i, _ = service.wait_line(r"^lab accepted %s " % sw.UID, 240)
    t0 = service.time_of(i)
    j, _ = service.wait_line(r"^lab heartbeat %s " % sw.UID, 20, i)
    first = service.time_of(j) - t0
    assert 10.5 <= first <= 13.5, first
    # After an answer with an unchanged address come one-byte keep-alives:
    # 3.6 seconds later, then one every 14 seconds.
    k, _ = service.wait_line(r"^lab keepalive from ", 10, j)
    times = [service.time_of(k)]
    for _ in range(2):
        k, _ = service.wait_line(r"^lab keepalive from ", 20, k + 1)
        times.append(service.time_of(k))
    assert 3.0 <= times[0] - service.time_of(j) <= 4.5
    for a, b in zip(times, times[1:]):
        assert 13.5 <= b - a <= 15.0, times


def b64(text):
    import base64
    return base64.b64encode(text.encode()).decode()


@pytest.mark.parametrize("form", ["password", "ready_hash"])
def test_account_login_with_password_or_ready_hash(world, lab, daemon, tmp_path, form):
    import subprocess
    registry = tmp_path / "registry.txt"
    subprocess.run([str(lab), "account-add", "--registry", str(registry), "--name", "alice",
                    "--password", "open sesame"], check=True, capture_output=True, timeout=30)
    service = sw.start_lab(world, lab, registry)
    if form == "password":
        client = ["-c", b64("alice"), b64("open sesame"), "0011223344556677", "T8080", "0",
                  "0.0.0.0", "8"]
    else:
        ready = subprocess.run([str(lab), "account-hash", "--registry", str(registry), "--name",
                                "alice"], check=True, capture_output=True, text=True,
                               timeout=30).stdout.strip()
        assert re.fullmatch(r"[0-9A-F]{40}", ready)
        client = ["-p", b64("alice"), ready, "0011223344556677", "T8080", "0", "0.0.0.0",
                  "0.0.0.0", "8", "0", "0"]
    device = world.start([daemon, "-s", "-y", SERVER, *client])
    service.wait_line(r"^lab accepted f3(:[0-9a-f]{2}){7} from ", 20)
    sw.wait_state(device, 5, 5)
    assert device.has_line(r"^\d{5}> req auth tavrinid alice$")
    # alice may reach no device: the lab answers the request with its cause,
    # and the client gives up at once instead of asking six times.
    device.wait_line(r"^the service refused the session to [0-9a-f]{2}(:[0-9a-f]{2}){7}: "
                     r"not permitted$", 20)
    assert device.wait(40) == 0
    assert device.output.count("timeout---Retry auto connect\n") == 0
    assert "!!exit - auto connect failed, exiting\n" in device.output


def test_account_with_a_wrong_password_is_refused(world, lab, daemon, tmp_path):
    import subprocess
    registry = tmp_path / "registry.txt"
    subprocess.run([str(lab), "account-add", "--registry", str(registry), "--name", "alice",
                    "--password", "open sesame"], check=True, capture_output=True, timeout=30)
    service = sw.start_lab(world, lab, registry)
    device = world.start([daemon, "-s", "-y", SERVER, "-c", b64("alice"), b64("guess"),
                          "0011223344556677", "T8080", "0", "0.0.0.0", "8"])
    device.wait_line(r"^!!exit - authentication error 1$", 20)
    service.wait_line(r"^lab refused f3(:[0-9a-f]{2}){7} detail 1$", 5)
