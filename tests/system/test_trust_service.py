"""The device daemon against an attacker on its network: datagrams forged with
the service's own address and port (sent from a raw socket inside the
World, see forge.py), logins keyed from nothing but the UID, files that a
local user could redirect, and texts from the network that end up in the
status file a web page includes.

A plaintext service datagram vouches for nothing: anybody on the path can
send one with the service's address. Only the login itself travels in the
clear; everything that runs commands, hands out secrets, opens sessions or
moves the device elsewhere must come under the service key."""
import hashlib
import os
import re
import signal
import stat
import struct
import subprocess
import time

import pytest

import forge
import remote_world as rw
from indie_peer import item_find
import service_world as sw
from world import item, plain_datagram

SERVER = "%s:5959" % sw.ADDRESS
LAB = (sw.ADDRESS, 5959)
# The lab's second node, where its NAT check sends a login on to: the
# service address of a device from then on, so the address forgers claim.
SERVICE = (sw.ADDRESS, 5960)
SYSTEM_DIR = os.path.dirname(os.path.abspath(__file__))
PEER_UID = bytes.fromhex("f3a1b2c3d4e5f607")
TOKEN = bytes(range(101, 121))
NEW_SECRET = bytes.fromhex("5A5A5A5A5A5A5A5A5A5A0123456789ABCDEF0123")
REQUEST_LINE = r"^!!request to connect from "


def wait_for(predicate, timeout, step=0.1):
    """True as soon as predicate() holds, False after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        if predicate():
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)


# ---- The forger itself ----------------------------------------------------------

RECEIVER = r"""
import socket, sys
host = sys.argv[1]
held = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
held.bind((host, 5959))  # the claimed source port is taken, as the lab takes it
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((host, 0))
s.settimeout(5)
print("port %d" % s.getsockname()[1], flush=True)
for _ in range(2):
    try:
        data, sender = s.recvfrom(4000)
    except socket.timeout:
        break
    print("got %s %d %s" % (sender[0], sender[1], data.hex()), flush=True)
print("end", flush=True)
"""


def test_forged_datagrams_arrive_with_the_claimed_source(world):
    receiver = world.python(RECEIVER, sw.ADDRESS, background=True)
    _, m = receiver.wait_line(r"^port (\d+)$", 10)
    port = int(m.group(1))
    first = forge.command(b"*true")
    second = bytes(range(256)) * 6 + bytes(64)  # 1600 bytes
    forge.send(world, [(LAB, (sw.ADDRESS, port), first),
                       (("198.18.0.77", 4000), (sw.ADDRESS, port), second)])
    receiver.wait_line(r"^end$", 10)
    got = re.findall(r"^got (\S+) (\d+) ([0-9a-f]*)$", receiver.output, re.M)
    assert got == [(sw.ADDRESS, "5959", first.hex()), ("198.18.0.77", "4000", second.hex())]


# ---- No command and no grant in plaintext -----------------------------------------
#
# In every state of the link (login refused, service silent, logged in) a
# plaintext command, grant or new secret from the service's address and port
# runs nothing, opens no session, changes no secret and gets no answer.

def challenges(capture, service, device_port):
    """The challenges of the plaintext login answers the service sent."""
    out = []
    for _, src, dst, data in capture:
        if src == service and dst == (sw.ADDRESS, device_port) and len(data) >= 12 \
                and data[:8] == bytes(8) and data[8:10] == b"\x00\x02":
            value = item_find(data[12:], forge.ITEM_CHALLENGE)
            if value is not None:
                out.append(value)
    return out


def replies(capture, service, device_port, secrets, after=0.0):
    """What the device sent to the service after the given time, each as
    ("keepalive",), ("login",), ("status", code, detail), ("type", T) or
    ("unknown", length): enciphered datagrams are deciphered with every key
    block the device can have held (from the secrets and the UID key and the
    challenges seen, or all zero before any login)."""
    blocks = [bytes(20)]
    for challenge in challenges(capture, service, device_port):
        blocks += [forge.key_block(s, challenge) for s in secrets]
    out = []
    for when, src, dst, data in capture:
        if when < after or src != (sw.ADDRESS, device_port) or dst != service:
            continue
        if data == b"\x02":
            out.append(("keepalive",))
            continue
        if len(data) >= 12 and data[:8] == bytes(8) and data[8:10] == b"\x00\x01":
            out.append(("login",))
            continue
        for block in blocks:
            plain = forge.decipher(block, data)
            if plain is not None and plain[10:12] == b"\x00\x00":
                msg_type = struct.unpack(">H", plain[8:10])[0]
                status = item_find(plain[12:], forge.ITEM_STATUS)
                if msg_type == forge.MSG_STATUS and status is not None and len(status) == 4:
                    out.append(("status",) + struct.unpack(">HH", status))
                else:
                    out.append(("type", msg_type))
                break
        else:
            out.append(("unknown", len(data)))
    return out


def sent_to(capture, device_port, ports):
    return [(dst, len(data)) for _, src, dst, data in capture
            if src == (sw.ADDRESS, device_port) and dst[1] in ports]


def start_refused(world, lab, daemon, tmp_path):
    """A device whose secret the lab refuses; it keeps trying."""
    registry = tmp_path / "registry.txt"
    sw.lab_device_add(lab, registry, secret=sw.OTHER_SECRET)
    sw.start_lab(world, lab, registry)
    conf, _ = sw.device_conf(tmp_path, secret=sw.SECRET)
    device = sw.start_device(world, daemon, conf, SERVER)
    device.wait_line(r"^!!exit - authentication error 1$", 20)
    return device, conf, SERVICE


def start_unreachable(world, lab, daemon, tmp_path):
    """A device whose service does not answer: nothing listens there."""
    conf, _ = sw.device_conf(tmp_path, secret=sw.SECRET)
    device = sw.start_device(world, daemon, conf, "%s:5999" % sw.ADDRESS)
    device.wait_line(r"^!!status - bound to UDP port \d+$", 15)
    return device, conf, (sw.ADDRESS, 5999)


def start_logged_in(world, lab, daemon, tmp_path):
    registry = tmp_path / "registry.txt"
    sw.lab_device_add(lab, registry, secret=sw.SECRET)
    service = sw.start_lab(world, lab, registry)
    conf, _ = sw.device_conf(tmp_path, secret=sw.SECRET)
    device = sw.start_device(world, daemon, conf, SERVER)
    sw.wait_state(device, 5, 20)
    service.wait_line(r"^lab accepted %s " % sw.UID, 5)
    return device, conf, SERVICE


def secret_hashes(secret_text=sw.SECRET):
    """The hashes a device with this secret may log in with."""
    return [bytes.fromhex(secret_text), forge.uid_key_hash(forge.uid_bytes(sw.UID))]


@pytest.mark.parametrize("start", [start_refused, start_unreachable, start_logged_in],
                         ids=["login_refused", "service_unreachable", "logged_in"])
def test_plaintext_command_and_grant_are_dropped_in_every_state(world, lab, daemon, tmp_path,
                                                                start):
    sniffer = forge.sniff(world, 40)
    device, conf, service = start(world, lab, daemon, tmp_path)
    port = sw.bound_port(device)
    conf_before = conf.read_text()
    marker = tmp_path / "forged-marker"
    t0 = time.monotonic()
    forge.send(world, [
        (service, (sw.ADDRESS, port), forge.command(b"*touch %s" % str(marker).encode())),
        (service, (sw.ADDRESS, port),
         forge.grant(TOKEN, PEER_UID, (sw.ADDRESS, 7001), (sw.ADDRESS, 7002), b"mallory")),
        (service, (sw.ADDRESS, port), forge.new_secret(NEW_SECRET)),
    ])
    ran = wait_for(marker.exists, 3)
    assert not ran, "a plaintext command from %s:%d ran" % service
    time.sleep(0.5)
    out = device.output
    assert not re.search(REQUEST_LINE, out, re.M), "a plaintext grant opened a session:\n" + out
    capture = forge.captured(sniffer)
    assert sent_to(capture, port, (7001, 7002)) == [], "hellos to the forged peer"
    answers = [r for r in replies(capture, service, port, secret_hashes() + [NEW_SECRET], t0)
               if r[:2] == ("status", 9)]
    assert answers == [], "the device answered the forged command"
    assert conf.read_text() == conf_before
    assert device.proc.poll() is None


# ---- No plaintext login answer once logged in ---------------------------------------

def console_command(device, line, pattern, timeout=10):
    start = len(device.lines)
    device.type(line + "\n")
    i, _ = device.wait_line(r"^command in = %s$" % re.escape(line), timeout, start)
    return device.wait_line(pattern, timeout, i)


ELSEWHERE = ("198.18.0.1", 6161)
# Login answers in the clear, each with the line that shows it was taken.
LOGIN_ANSWERS = [
    # Neither challenge nor redirect: counted as a bad user, which ends a
    # daemon with status lines.
    ("empty_challenge", plain_datagram(forge.MSG_AUTH_CHALLENGE),
     r"^!!exit - bad user specified error"),
    # A redirect moves every later message to the named address.
    ("redirect", plain_datagram(forge.MSG_AUTH_CHALLENGE,
                                item(forge.ITEM_REDIRECT, forge.address_value(*ELSEWHERE))),
     r"Status redirect to "),
    # A fresh challenge starts a new login the lab never asked for.
    ("challenge", plain_datagram(forge.MSG_AUTH_CHALLENGE,
                                 item(forge.ITEM_ADDRESS, forge.address_value(sw.ADDRESS, 9))
                                 + item(forge.ITEM_CHALLENGE, bytes(range(16)))),
     r"^\d{5}> NAT type selected"),
    # A heartbeat answer naming another public address (seen in the
    # console's status report).
    ("heartbeat_answer", plain_datagram(forge.MSG_STATUS,
                                        item(forge.ITEM_STATUS, b"\x00\x05\x00\x00")
                                        + item(forge.ITEM_ADDRESS,
                                               forge.address_value("198.18.7.7", 4444))),
     None),
]


def logged_in_with_console(world, lab, daemon, tmp_path):
    """The lab and a device logged in to it with its console on (the lab's
    address comes from the file, not -y), so a scenario can ask the device
    what it believes: (lab, device, its port, the index of its state-5 line,
    the lab's first line after the login)."""
    registry = tmp_path / "registry.txt"
    sw.lab_device_add(lab, registry, secret=sw.SECRET)
    service = sw.start_lab(world, lab, registry)
    conf, _ = sw.device_conf(tmp_path, secret=sw.SECRET,
                             extra="dovri_server1_ip %s\n" % sw.ADDRESS)
    device = world.start([daemon, "-s", "-f", conf], stdin_pipe=True)
    port = sw.bound_port(device)
    login, _ = sw.wait_state(device, 5, 20)
    lab_mark = 1 + service.wait_line(r"^lab accepted %s " % sw.UID, 5)[0]
    return service, device, port, login, lab_mark


@pytest.mark.parametrize("datagram,fault", [c[1:] for c in LOGIN_ANSWERS],
                         ids=[c[0] for c in LOGIN_ANSWERS])
def test_plaintext_login_answers_are_dropped_once_logged_in(world, lab, daemon, tmp_path,
                                                            datagram, fault):
    sniffer = forge.sniff(world, 30)
    service, device, port, login, lab_mark = logged_in_with_console(world, lab, daemon, tmp_path)
    # Right after the login: the first one-byte keep-alive is due 3.5 s later.
    forge.send_one(world, SERVICE, (sw.ADDRESS, port), datagram)
    time.sleep(1.5)
    after = "".join(line for _, line in device.lines[login + 1:])
    if fault:
        assert not re.search(fault, after, re.M), "plaintext login answer taken:\n" + after
    assert "server connection changed to state" not in after, after
    assert device.proc.poll() is None
    _, m = console_command(device, "s", r"^Our mapped ip:port is (\S+) - ")
    assert m.group(1) == "%s:%d" % (sw.ADDRESS, port)
    # The lab still hears the device where it logged in: the keep-alive, and
    # a full heartbeat (the console's wakeup sends one at once).
    service.wait_line(r"^lab keepalive from %s:%d$" % (sw.ADDRESS, port), 8, lab_mark)
    console_command(device, "w", r"^Wakeup Command$")
    service.wait_line(r"^lab heartbeat %s from %s:%d$" % (sw.UID, sw.ADDRESS, port), 5, lab_mark)
    after = "".join(line for _, line in device.lines[login + 1:])
    assert "server connection changed to state" not in after, after
    assert sent_to(forge.captured(sniffer), port, (ELSEWHERE[1], 9)) == []


# ---- Nothing runs under a login keyed from the UID alone ----------------------------

REFUSED_LINE = r"^\d{5}> Refused service command: login keyed from the UID alone$"


def start_fake_service(world, secrets=(), seconds=40):
    argv = ["/usr/bin/python3", os.path.join(SYSTEM_DIR, "fake_service.py"), "--address",
            sw.ADDRESS, "--port", 5959, "--uid", sw.UID, "--seconds", seconds]
    for secret in secrets:
        argv += ["--secret", secret]
    fake = world.start(argv, stdin_pipe=True)
    fake.wait_line(r"^fake ready$", 10)
    return fake


@pytest.fixture
def uid_keyed(world, daemon, tmp_path):
    """A device without a secret logged in to the fake service with the key
    anybody can derive from its UID: (fake service, device, configuration)."""
    fake = start_fake_service(world)
    conf, _ = sw.device_conf(tmp_path)  # no password line
    device = sw.start_device(world, daemon, conf, SERVER)
    fake.wait_line(r"^fake identify key=uid$", 20)
    sw.wait_state(device, 5, 5)
    return fake, device, conf


def fake_command(fake, kind, value):
    """Has the fake service send a command; returns the (code, detail) of the
    device's answer."""
    start = len(fake.lines)
    fake.type("%s %s\n" % (kind, value.hex()))
    i, _ = fake.wait_line(r"^fake sent %s$" % kind, 5, start)
    _, m = fake.wait_line(r"^fake status code (\d+) detail (\d+)$", 10, i)
    return int(m.group(1)), int(m.group(2))


def shell_case(world, tmp_path):
    marker = tmp_path / "uid-keyed-marker"
    return b"*touch %s" % str(marker).encode(), lambda: not wait_for(marker.exists, 1.5)


def broadcast_case(world, tmp_path):
    path = tmp_path / "broadcast.bin"
    path.write_bytes(b"not for the network\n")
    listener = sw.udp_listener(world, "", 6969, 3)

    def nothing_sent():
        listener.wait_line(r"^done$", 10)
        return sw.received(listener) == []
    return b"#%s" % str(path).encode(), nothing_sent


def parameter_case(world, tmp_path):
    return b"web_port=8081", None


@pytest.mark.parametrize("case", [shell_case, broadcast_case, parameter_case],
                         ids=["shell", "broadcast", "parameter"])
def test_uid_keyed_login_runs_no_command(world, tmp_path, uid_keyed, case):
    fake, device, _ = uid_keyed
    text, nothing_happened = case(world, tmp_path)
    mark = len(device.lines)
    answer = fake_command(fake, "text", text)
    if nothing_happened is not None:
        assert nothing_happened(), "%r ran under a key derived from the UID" % text
    assert not device.has_line(r"^Paramter Write Stub"), \
        "a parameter write ran under a key derived from the UID"
    assert answer == (9, 0xFFFF)
    device.wait_line(REFUSED_LINE, 5, mark)
    assert device.proc.poll() is None


def test_uid_keyed_login_still_takes_a_restart(uid_keyed):
    fake, device, _ = uid_keyed
    mark, fake_mark = len(device.lines), len(fake.lines)
    assert fake_command(fake, "text", b"+") == (9, 1)
    i, _ = sw.wait_state(device, 1, 10, mark)
    sw.wait_state(device, 5, 20, i)
    fake.wait_line(r"^fake identify key=uid$", 5, fake_mark)
    assert not device.has_line(r"Refused service command")


def test_uid_keyed_login_takes_a_new_secret_and_then_runs_commands(uid_keyed, tmp_path):
    fake, device, conf = uid_keyed
    before = conf.read_text()
    mark = len(device.lines)
    assert fake_command(fake, "secret", NEW_SECRET) == (9, 0)
    fake.wait_line(r"^fake identify key=secret:%s$" % NEW_SECRET.hex().upper(), 20)
    assert conf.read_text() == (before + "# password - erase this line to unregister the device \n"
                                "password %s\n" % NEW_SECRET.hex().upper())
    i, _ = sw.wait_state(device, 3, 10, mark)
    sw.wait_state(device, 5, 10, i)
    marker = tmp_path / "secret-keyed-marker"
    assert fake_command(fake, "text", b"*touch %s" % str(marker).encode()) == (9, 0)
    assert wait_for(marker.exists, 5)
    assert not device.has_line(r"Refused service command")


# ---- Files: the mask, symbolic links, escaped texts ----------------------------------

# Runs a command line with the given file-creation mask as a subreaper, so
# that the daemon it forks off stays its child: prints "reaped PID STATUS"
# for every descendant that ends, and "left PID" for those still running at
# the deadline, which it then stops (SIGTERM, later SIGKILL).
REAPER = r"""
import ctypes, os, signal, subprocess, sys, time
seconds, mask = float(sys.argv[1]), int(sys.argv[2], 8)
ctypes.CDLL(None, use_errno=True).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER
os.umask(mask)
subprocess.Popen(sys.argv[3:], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                 stderr=subprocess.DEVNULL)
me = os.getpid()

def children():
    out = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            try:
                with open("/proc/%s/stat" % name) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == me:
                out.append(int(name))
    return out

deadline, stage = time.monotonic() + seconds, 0
while True:
    try:
        pid, status = os.waitpid(-1, os.WNOHANG)
    except ChildProcessError:
        break
    if pid:
        print("reaped %d %d" % (pid, os.waitstatus_to_exitcode(status)), flush=True)
        continue
    if time.monotonic() > deadline and stage < 2:
        for pid in children():
            if stage == 0:
                print("left %d" % pid, flush=True)
            try:
                os.kill(pid, signal.SIGTERM if stage == 0 else signal.SIGKILL)
            except ProcessLookupError:
                pass
        deadline, stage = time.monotonic() + 5, stage + 1
    time.sleep(0.05)
print("reaper done", flush=True)
"""


def run_reaped(world, argv, seconds, mask="077"):
    """Runs argv (which daemonises) to the end of all its processes; returns
    (exit statuses of every process, pids left running at the deadline)."""
    r = world.python(REAPER, seconds, mask, *argv, timeout=seconds + 30)
    assert r.returncode == 0 and "reaper done" in r.stdout, r.stdout + r.stderr
    reaped = [int(s) for s in re.findall(r"^reaped \d+ (-?\d+)$", r.stdout, re.M)]
    left = re.findall(r"^left (\d+)$", r.stdout, re.M)
    return reaped, left


def test_daemon_mode_creates_its_files_without_write_access_for_others(world, daemon, tmp_path):
    conf, status = sw.device_conf(tmp_path, secret=sw.SECRET)
    pid_file = tmp_path / "ostrad.pid"
    # Whatever mask the daemon is started with, it works with 022.
    reaped, left = run_reaped(world, [daemon, "-f", conf, "-y", "%s:5999" % sw.ADDRESS,
                                      "-life", "2", "-d", pid_file], 20, mask="077")
    assert left == [] and reaped and set(reaped) == {0}, (reaped, left)
    assert re.fullmatch(r"\d+", pid_file.read_text())
    assert "tavrin_state = 0;" in status.read_text()
    modes = {path.name: "%o" % stat.S_IMODE(path.stat().st_mode) for path in (status, pid_file)}
    assert modes == {"status.js": "644", "ostrad.pid": "644"}


def redirected(tmp_path, name, target_exists):
    """A symbolic link at tmp_path/name to a file elsewhere (holding a text
    when target_exists); returns (link, target)."""
    target = tmp_path / "elsewhere" / (name + ".target")
    target.parent.mkdir(exist_ok=True)
    if target_exists:
        target.write_text("keep me\n")
    link = tmp_path / name
    link.symlink_to(target)
    return link, target


def untouched(target, target_exists):
    if target_exists:
        return target.read_text() == "keep me\n"
    return not os.path.lexists(target)


@pytest.mark.parametrize("target_exists", [True, False], ids=["existing", "dangling"])
def test_status_file_does_not_follow_a_symbolic_link(world, daemon, tmp_path, target_exists):
    link, target = redirected(tmp_path, "status.js", target_exists)
    conf = tmp_path / "device.conf"
    conf.write_text("UID %s\ninfo_file %s\npassword %s\n" % (sw.UID, link, sw.SECRET))
    device = sw.start_device(world, daemon, conf, "%s:5999" % sw.ADDRESS)
    # The first pass writes the status file, after its throughput line and
    # before the next second's status line.
    i, _ = device.wait_line(r"^!!throughput ", 10)
    device.wait_line(r"^!!status -?\d+ seconds since startup lc=", 5, i)
    assert untouched(target, target_exists), "written through the link: %r" % (
        target.read_text() if target.exists() else None)
    device.signal(signal.SIGTERM)
    assert device.wait(15) == 0
    assert untouched(target, target_exists)


@pytest.mark.parametrize("target_exists", [True, False], ids=["existing", "dangling"])
def test_pid_file_of_e_does_not_follow_a_symbolic_link(world, daemon, tmp_path, target_exists):
    link, target = redirected(tmp_path, "ostrad.pid", target_exists)
    conf, _ = sw.device_conf(tmp_path, secret=sw.SECRET)
    r = world.run([daemon, "-e", link, "-life", "-1", "-y", "%s:5999" % sw.ADDRESS, "-f", conf],
                  timeout=30)
    assert untouched(target, target_exists), "written through the link"
    assert r.returncode == 0
    assert re.search(r"^Failed creating pidfile %s with PID \d+ -errno \d+$" % re.escape(str(link)),
                     r.stdout, re.M), r.stdout
    assert "Creating pidfile" not in r.stdout.replace("Failed creating pidfile", "")


@pytest.mark.parametrize("target_exists", [True, False], ids=["existing", "dangling"])
def test_pid_file_of_d_does_not_follow_a_symbolic_link(world, daemon, tmp_path, target_exists):
    link, target = redirected(tmp_path, "ostrad.pid", target_exists)
    conf, _ = sw.device_conf(tmp_path, secret=sw.SECRET)
    reaped, left = run_reaped(world, [daemon, "-f", conf, "-y", "%s:5999" % sw.ADDRESS,
                                      "-life", "20", "-d", link], 6)
    assert untouched(target, target_exists), "written through the link"
    # The daemon gives up at once, with status 0, long before its lifetime.
    assert left == [] and reaped and set(reaped) == {0}, (reaped, left)


def escaped(raw):
    """A network text as the status file must hold it."""
    return "".join("\\x%02x" % b if b < 0x20 or b >= 0x7F or chr(b) in "\"\\'<>&" else chr(b)
                   for b in raw)


def peer_status_line(status_file, timeout=10):
    # The status moves on once the session connects, so the line that was seen
    # is the one returned: a second read could already show the next status.
    seen = []

    def line():
        text = status_file.read_text(errors="replace") if status_file.exists() else ""
        m = re.search(r"tavrin_peer_status = .*\n", text)
        if m and "Last Connection request" in m.group(0):
            seen.append(m.group(0))
            return True
        return False
    assert wait_for(line, timeout), status_file.read_text()
    return seen[0]


ACCOUNT_NAME = "x\"'\\&</script><script>alert(1)//"


def test_requester_name_from_the_lab_is_escaped_in_the_status_file(world, lab, daemon, tmp_path):
    registry = tmp_path / "registry.txt"
    sw.lab_device_add(lab, registry, rw.DEVICE_UID, sw.SECRET)
    subprocess.run([str(lab), "account-add", "--registry", str(registry), "--name", ACCOUNT_NAME,
                    "--password", "pw"], check=True, capture_output=True, timeout=30)
    sw.lab_permit(lab, registry, rw.DEVICE_UID, account=ACCOUNT_NAME)
    ready = subprocess.run([str(lab), "account-hash", "--registry", str(registry), "--name",
                            ACCOUNT_NAME], check=True, capture_output=True, text=True,
                           timeout=30).stdout.strip()
    sw.start_lab(world, lab, registry)
    device = rw.start_device(world, daemon, tmp_path, SERVER)
    world.start([daemon, "-s", "-y", SERVER, "-p", rw.b64(ACCOUNT_NAME), ready, rw.DEVICE_UID,
                 "T8080", 0, "0.0.0.0", "0.0.0.0", 8, 0, 0])
    device.wait_line(r"^!!request to connect from tavrinid or device owned by ", 20)
    assert peer_status_line(tmp_path / "status.js") == (
        'tavrin_peer_status = "Last Connection request from %s";\n'
        % escaped(ACCOUNT_NAME.encode()))


RAW_NAME = b"n\x01\x1f\x7f\x80\xfe\xff\t\n\x1b[31m\"'\\<>&ok/:;=?"


def test_requester_name_with_any_bytes_is_escaped_in_the_status_file(world, daemon, tmp_path):
    fake = start_fake_service(world, secrets=[sw.SECRET])
    conf, status = sw.device_conf(tmp_path, secret=sw.SECRET)
    device = sw.start_device(world, daemon, conf, SERVER)
    fake.wait_line(r"^fake identify key=secret:%s$" % sw.SECRET, 20)
    sw.wait_state(device, 5, 5)
    grant = forge.grant_items(TOKEN, PEER_UID, (sw.ADDRESS, 7001), (sw.ADDRESS, 7002), RAW_NAME)
    fake.type("grant %s\n" % grant.hex())
    fake.wait_line(r"^fake sent grant$", 5)
    device.wait_line(r"^!!request to connect from tavrinid or device owned by ", 10)
    assert peer_status_line(status) == (
        'tavrin_peer_status = "Last Connection request from %s";\n' % escaped(RAW_NAME))


# ---- No key bytes in any line ------------------------------------------------------------

@pytest.mark.parametrize("secret", [sw.SECRET, sw.OTHER_SECRET,
                                    # its SHA-1 begins 05 06: no leading zeros
                                    "6961BDE29FAD4B6B00ABC54856A24BFAC65FBC28"])
def test_registration_code_is_named_by_its_sha1(world, daemon, tmp_path, secret):
    conf, _ = sw.device_conf(tmp_path, secret=secret)
    r = world.run([daemon, "-s", "-life", "-1", "-y", "%s:5999" % sw.ADDRESS, "-f", conf],
                  timeout=30)
    assert r.returncode == 0
    digest = hashlib.sha1(bytes.fromhex(secret)).digest()
    lines = re.findall(r"^\d{5}> Tavrin Registration Code Provided \(checkhash .*$", r.stdout, re.M)
    assert [line[7:] for line in lines] == [
        "Tavrin Registration Code Provided (checkhash %x:%x)" % (digest[0], digest[1])]
    # Every line that names the key does so by the start of its SHA-1.
    named = re.findall(r"hash ([0-9a-f]+:[0-9a-f]+)\)", r.stdout)
    assert set(named) == {"%x:%x" % (digest[0], digest[1])}, named


# ---- Hostile garbage ---------------------------------------------------------------------

# Another host with the service's port, the lab's first node (where logins
# start, no longer the service once the device was sent on), and nobody.
STRANGERS = [("198.18.0.77", SERVICE[1]), LAB, ("198.18.0.200", 40000)]
# Types that nothing acts on when they come in the clear from the service
# address (the login answers, grants and commands have groups of their own).
INERT_TYPES = [0, 1, 3, 5, 7, 8, 10, 11, 12, 33, 34, 64, 80, 81, 82, 83, 255, 0xFFFF]
TAGS = [1, 2, 3, 4, 6, 7, 8, 9, 10, 12, 13, 14, 15, 16, 18, 32, 33, 34, 35, 48, 49, 50, 64, 65,
        70, 71, 83, 112, 113, 114]


def header(msg_type, spi=bytes(4), channel=0):
    return spi + bytes(4) + struct.pack(">HH", msg_type & 0xFFFF, channel)


def stranger_garbage(rng, marker):
    """From addresses other than the service's: datagrams with random SPIs,
    types and channels, and whole service messages that would act if the
    service had sent them."""
    out = []
    for n in range(120):
        spi = bytes(4) if n % 4 == 0 else rng.randbytes(3) + b"\x01"
        msg_type = rng.choice(INERT_TYPES + [2, 4, 6, 9]) if n % 2 else rng.randrange(65536)
        channel = rng.choice([0, 0xFFFD, 0xFFFE, 0xFFFF, 1, rng.randrange(65536)])
        if spi == bytes(4) and channel == 0 and msg_type == forge.MSG_COMMAND:
            msg_type = 99  # the plaintext commands below say exactly what they do
        out.append((STRANGERS[n % 3],
                    header(msg_type, spi, channel) + rng.randbytes(rng.randrange(0, 300))))
    acting = [forge.command(b"*touch %s" % str(marker).encode()),
              forge.new_secret(NEW_SECRET),
              forge.grant(TOKEN, PEER_UID, (sw.ADDRESS, 7001), (sw.ADDRESS, 7002), b"mallory"),
              plain_datagram(forge.MSG_AUTH_CHALLENGE),
              plain_datagram(forge.MSG_AUTH_CHALLENGE,
                             item(forge.ITEM_REDIRECT, forge.address_value(*ELSEWHERE))),
              plain_datagram(12)]
    out += [(src, datagram) for src in STRANGERS for datagram in acting]
    return out


def size_garbage(rng, marker):
    """From the service address: datagrams of 1 to 11 bytes, and of 1600
    bytes and more (cut to 1600 on reading)."""
    out = [(SERVICE, bytes(n)) for n in range(1, 12)]
    out += [(SERVICE, rng.randbytes(n)) for n in range(1, 12)]
    for length in (1600, 1600, 1601, 2000, 4000):
        for spi in (bytes(4), rng.randbytes(3) + b"\x01"):
            head = header(rng.choice(INERT_TYPES), spi, rng.choice([0, 0xFFFD, 0xFFFF, 7]))
            out.append((SERVICE, head + rng.randbytes(length - 12)))
            out.append((SERVICE, head + b"\xff" * (length - 12)))
    return out


def malformed_bodies(msg_type):
    """Item lists that are cut short, run past the end, or carry values of the
    wrong length, each after a plaintext header of the type."""
    bodies = [b"", b"\x00", b"\x07", b"\x07\x06\x01\x02", b"\x04\xff", b"\x09\x04\x00"]
    bodies += [bytes([tag, 255]) + b"Zq" for tag in TAGS]
    bodies.append(b"".join(bytes([tag, 0]) for tag in TAGS) + b"\x00\x00")
    for tag, lengths in ((9, (3, 5)), (2, (0, 21, 255)), (4, (5, 7)), (7, (5, 7)),
                         (12, (19, 21)), (64, (19, 21)), (65, (0,)), (114, (1, 3)),
                         (32, (126, 255)), (10, (7, 9))):
        bodies += [item(tag, b"Z" * length) + b"\x00\x00" for length in lengths]
    bodies.append(item(99, b"abc") * 317)  # items up to the last byte, no end item
    if msg_type != forge.MSG_COMMAND:
        bodies.append(b"\xff" * 1588)
    return [header(msg_type) + body for body in bodies]


def login_answer_garbage(rng, marker):
    return [(SERVICE, d) for t in (forge.MSG_AUTH_CHALLENGE, forge.MSG_STATUS)
            for d in malformed_bodies(t)]


def other_type_garbage(rng, marker):
    return [(SERVICE, d) for t in INERT_TYPES + [forge.MSG_SESSION_GRANT, forge.MSG_COMMAND]
            for d in malformed_bodies(t)]


@pytest.mark.parametrize("garbage", [stranger_garbage, size_garbage, login_answer_garbage,
                                     other_type_garbage],
                         ids=["strangers", "sizes", "malformed_login_answers",
                              "malformed_other_types"])
def test_hostile_garbage_neither_ends_nor_derails_the_device(world, lab, daemon, tmp_path,
                                                             garbage):
    import random
    service, device, port, login, lab_mark = logged_in_with_console(world, lab, daemon, tmp_path)
    marker = tmp_path / "garbage-marker"
    datagrams = garbage(random.Random(1234), marker)
    t0 = time.monotonic()
    forge.send(world, [(src, (sw.ADDRESS, port), data) for src, data in datagrams])
    print("%d datagrams forged in %.2f s" % (len(datagrams), time.monotonic() - t0))
    time.sleep(0.5)
    assert device.proc.poll() is None, device.output[-3000:]
    after = "".join(line for _, line in device.lines[login + 1:])
    for pattern in (r"server connection changed to state", r"^!!exit", r"Status redirect to",
                    r"^Paramter Write Stub", REQUEST_LINE, r"NAT type selected"):
        assert not re.search(pattern, after, re.M), "derailed (%s):\n%s" % (pattern, after)
    assert not marker.exists()
    # Still logged in where it was: the lab hears the keep-alive and a full
    # heartbeat, and the device never logged in again or answered a command.
    service.wait_line(r"^lab keepalive from %s:%d$" % (sw.ADDRESS, port), 8, lab_mark)
    console_command(device, "w", r"^Wakeup Command$")
    service.wait_line(r"^lab heartbeat %s from %s:%d$" % (sw.UID, sw.ADDRESS, port), 5, lab_mark)
    later = [line for _, line in service.lines[lab_mark:]]
    assert not [line for line in later if re.match(r"lab (accepted|status \S+ code 9)", line)]
    after = "".join(line for _, line in device.lines[login + 1:])
    assert "server connection changed to state" not in after, after
    assert device.proc.poll() is None
