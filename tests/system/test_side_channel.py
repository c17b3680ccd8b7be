"""The side channel between devices: the lab, two daemons A and B with a
local program each on their side-channel port, and a third device written
in Python (py_device.py) that logs in to the lab itself and relays
side-channel messages to the daemons through it; the lab lets it reach
both.

The local program registers with "REGISTER" and checks with "PING". Side
data from the Python device reaches B's program as an "R" line; a remote
ping to A comes back as A's relayed 30-byte status; side data that names a
sender other than the relaying device is dropped by the lab."""
import os
import struct

import pytest

import service_world as sw

SERVER = "%s:5959" % sw.ADDRESS
UID_A = "00:11:22:33:44:55:66:77"
UID_B = "00:11:22:33:44:55:66:88"
UID_P = "80:00:00:00:00:00:00:02"  # the Python device
SECRET_A = sw.SECRET
SECRET_B = sw.OTHER_SECRET
SECRET_P = "0123456789ABCDEF0123456789ABCDEF01234567"
SIDE_PORT_A = 17001
SIDE_PORT_B = 17002
SYSTEM_DIR = os.path.dirname(os.path.abspath(__file__))


def uid_bytes(text):
    return bytes.fromhex(text.replace(":", ""))


def upper_uid(text):
    return text.upper().encode()


# A local program on the device: registers from one port, pings from
# another, then prints every datagram that reaches the registered port until
# its time is up. Every line starts with "side ".
LOCAL_PROGRAM = r"""
import select, socket, sys, time
side_port, seconds = int(sys.argv[1]), float(sys.argv[2])
def sock():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    return s
def ask(s, words):
    s.sendto(words, ("127.0.0.1", side_port))
    ready, _, _ = select.select([s], [], [], 5)
    return s.recv(2000) if ready else b"<nothing>"
registered, other = sock(), sock()
print("side registered %r port %d" % (ask(registered, b"REGISTER"), registered.getsockname()[1]), flush=True)
print("side pong %r" % ask(other, b"PING"), flush=True)
end = time.monotonic() + seconds
while True:
    left = end - time.monotonic()
    if left <= 0:
        break
    ready, _, _ = select.select([registered], [], [], left)
    if ready:
        print("side got %s" % registered.recv(2000).hex(), flush=True)
print("side done", flush=True)
"""

# The third device: tests/system/py_device.py, which relays side-channel
# datagrams given on its standard input.
PY_DEVICE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "py_device.py")


def side_datagram(msg_type, uid, transaction=None, data=None):
    """An inner side-channel datagram built by hand: plain header, type,
    channel 0xFFFD, ITEM_UID, ITEM_TRANSACTION, ITEM_SIDE_DATA, end item."""
    body = bytes([1, len(uid)]) + uid
    if transaction is not None:
        body += bytes([18, 4]) + struct.pack(">I", transaction)
    if data is not None:
        body += bytes([83, len(data)]) + data
    return bytes(8) + struct.pack(">HH", msg_type, 0xFFFD) + body + b"\x00\x00"


def start_daemon(world, daemon, tmp_path, name, uid, secret, side_port):
    folder = tmp_path / name
    folder.mkdir()
    conf, _ = sw.device_conf(folder, uid, secret, "side_channel_port %d\n" % side_port)
    device = sw.start_device(world, daemon, conf, SERVER)
    sw.wait_state(device, 5, 20)
    return device


def start_local_program(world, side_port, seconds=40):
    program = world.python(LOCAL_PROGRAM, side_port, seconds, background=True)
    _, m = program.wait_line(r"^side registered b'REGISTERED (\d+)' port (\d+)$", 10)
    assert m.group(1) == m.group(2)  # the answer names the port it went to
    registered = int(m.group(2))
    _, pong = program.wait_line(r"^side pong b'PONG (\d+)'$", 10)
    assert int(pong.group(1)) == registered
    return program


def side_got(program):
    return [bytes.fromhex(line.split()[2]) for line in program.output.splitlines()
            if line.startswith("side got ")]


@pytest.fixture
def side_world(world, lab, daemon, tmp_path):
    registry = tmp_path / "registry.txt"
    for uid, secret in ((UID_A, SECRET_A), (UID_B, SECRET_B), (UID_P, SECRET_P)):
        sw.lab_device_add(lab, registry, uid, secret)
    for uid in (UID_A, UID_B):
        sw.lab_permit(lab, registry, uid, requester=UID_P)
    service = sw.start_lab(world, lab, registry)
    device_a = start_daemon(world, daemon, tmp_path, "a", UID_A, SECRET_A, SIDE_PORT_A)
    device_b = start_daemon(world, daemon, tmp_path, "b", UID_B, SECRET_B, SIDE_PORT_B)
    program_a = start_local_program(world, SIDE_PORT_A)
    program_b = start_local_program(world, SIDE_PORT_B)
    py = world.start(["/usr/bin/python3", PY_DEVICE, SYSTEM_DIR, sw.ADDRESS, 5959,
                      uid_bytes(UID_P).hex(), SECRET_P, 40], stdin_pipe=True)
    py.wait_line(r"^py logged in$", 20)
    service.wait_line(r"^lab accepted %s " % UID_P, 5)
    return service, (device_a, program_a), (device_b, program_b), py


def relay(py, target_uid, payload, start):
    py.type("relay %s %s\n" % (uid_bytes(target_uid).hex(), payload.hex()))
    index, _ = py.wait_line(r"^py relayed$", 5, start)
    return index + 1


def test_side_data_reaches_the_registered_program_and_a_forged_sender_does_not(world, side_world):
    service, _, (device_b, program_b), py = side_world
    data = b"hello \x00\xff side"
    forged = side_datagram(96, uid_bytes(UID_A), 8, b"forged")
    genuine = side_datagram(96, uid_bytes(UID_P), 7, data)

    # Straight to B's service port, not through the lab: B drops it.
    sw.send_from(world, ("127.0.0.1", 0), ("127.0.0.1", sw.bound_port(device_b)),
                 side_datagram(96, uid_bytes(UID_P), 9, b"direct"))
    # Through the lab, naming another device as its sender: the lab drops it.
    at = relay(py, UID_B, forged, 0)
    service.wait_line(r"^lab relay dropped %s to %s: sender mismatch$" % (UID_P, UID_B), 5)
    relay(py, UID_B, genuine, at)
    service.wait_line(r"^lab relay %s to %s %d bytes$" % (UID_P, UID_B, len(genuine)), 5)
    program_b.wait_line(r"^side got ", 5)
    # Datagrams arrive in order: the direct or the forged one would have come first.
    assert side_got(program_b) == [b"R " + upper_uid(UID_P) + b" 7 " + data]


def test_a_remote_ping_is_answered_by_the_daemon_through_the_lab(side_world):
    service, (device_a, program_a), _, py = side_world
    ping = side_datagram(5, uid_bytes(UID_P), 3)
    relay(py, UID_A, ping, 0)
    service.wait_line(r"^lab relay %s to %s %d bytes$" % (UID_P, UID_A, len(ping)), 5)
    service.wait_line(r"^lab relay %s to %s 30 bytes$" % (UID_A, UID_P), 5)
    _, m = py.wait_line(r"^py got (\d+) ([0-9a-f]+)$", 5)
    expected = (bytes(8) + b"\x00\x04\xff\xfd" + b"\x01\x08" + uid_bytes(UID_A)
                + b"\x09\x04\x00\x05\x00\x00" + b"\x00\x00")
    assert len(expected) == 30
    assert bytes.fromhex(m.group(2)) == expected
    assert int(m.group(1)) == 30
    assert side_got(program_a) == []  # the local program hears nothing of a ping
