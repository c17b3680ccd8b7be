"""Who may reach which device, against strangers, with the real lab and
daemons in a World.

The lab denies by default: a device is reached only by an account (or a
device) that the registry permits. A stranger who logs in under a UID
nobody registered, with the key anyone can derive from that UID, may only
take its new secret: it gets no session and relays nothing. An account
without permission is refused exactly as for a UID that does not exist.
A flood of login requests from forged addresses does not push out a login
under way, and a heartbeat captured and sent again from elsewhere does not
move the device."""
import os
import re
import threading
import time


import forge
from indie_peer import item_find
import service_world as sw
from remote_world import ACCOUNT, PASSWORD, b64

SERVER = "%s:5959" % sw.ADDRESS
SECOND_NODE = (sw.ADDRESS, 5960)  # where the NAT check sends a login on to
SYSTEM_DIR = os.path.dirname(os.path.abspath(__file__))
PY_DEVICE = os.path.join(SYSTEM_DIR, "py_device.py")
DEVICE = sw.UID
STRANGER = "80:00:00:00:0b:ad:0b:ad"  # registered by nobody
NOBODY = "00:00:00:00:00:00:0f:ff"    # no such device
MALLORY = "mallory"                    # an account without permission
SIDE_PORT = 17011


def wait_for(predicate, timeout, step=0.1):
    """True as soon as predicate() holds, False after timeout seconds."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() >= deadline:
            return False
        time.sleep(step)
    return True


def uid_hex(text):
    return text.replace(":", "")


def make_registry(lab, tmp_path):
    registry = tmp_path / "registry.txt"
    sw.lab_device_add(lab, registry, DEVICE, sw.SECRET)
    for name in (ACCOUNT, MALLORY):
        r = os.system("%s account-add --registry %s --name %s --password '%s' >/dev/null"
                      % (lab, registry, name, PASSWORD))
        assert r == 0
    sw.lab_permit(lab, registry, DEVICE, account=ACCOUNT)
    return registry


def start_device(world, daemon, tmp_path, extra=""):
    conf, _ = sw.device_conf(tmp_path, DEVICE, sw.SECRET,
                             "side_channel_port %d\n%s" % (SIDE_PORT, extra))
    device = sw.start_device(world, daemon, conf, SERVER)
    sw.wait_state(device, 5, 20)
    return device


def ready_hash(lab, registry, name):
    out = os.popen("%s account-hash --registry %s --name %s" % (lab, registry, name)).read()
    assert re.fullmatch(r"[0-9A-F]{40}\n", out), out
    return out.strip()


def client(world, daemon, ready, name, peer, port):
    return world.start([daemon, "-s", "-y", SERVER, "-p", b64(name), ready, peer,
                        "T%d" % port, 0, "0.0.0.0", "0.0.0.0", 8, 0, 0])


# A program on the device's side-channel port that registers and prints
# whatever reaches it, for a bounded time.
SIDE_PROGRAM = r"""
import select, socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
s.sendto(b"REGISTER", ("127.0.0.1", int(sys.argv[1])))
ready, _, _ = select.select([s], [], [], 5)
print("side %r" % (s.recv(200) if ready else b"<nothing>"), flush=True)
end = time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    ready, _, _ = select.select([s], [], [], max(0.0, end - time.monotonic()))
    if ready:
        print("side got %s" % s.recv(2000).hex(), flush=True)
print("side done", flush=True)
"""


def side_data(sender, data):
    """A side-channel datagram (type 96, channel 0xFFFD) naming its sender."""
    uid = bytes.fromhex(uid_hex(sender))
    return (bytes(8) + b"\x00\x60\xff\xfd" + bytes([1, 8]) + uid + bytes([18, 4, 0, 0, 0, 1])
            + bytes([83, len(data)]) + data + b"\x00\x00")


def test_a_stranger_proven_by_its_uid_gets_no_session_and_no_relay(world, lab, daemon, tmp_path):
    registry = make_registry(lab, tmp_path)
    service = sw.start_lab(world, lab, registry)
    device = start_device(world, daemon, tmp_path)
    side = world.python(SIDE_PROGRAM, SIDE_PORT, 30, background=True)
    side.wait_line(r"^side b'REGISTERED \d+'$", 10)

    # The stranger logs in with the key derived from its UID: the lab makes
    # it a record and enrolls it, which is all it may do.
    stranger = world.start(["/usr/bin/python3", PY_DEVICE, SYSTEM_DIR, sw.ADDRESS, 5959,
                            uid_hex(STRANGER), forge.uid_key_hash(forge.uid_bytes(STRANGER)).hex(),
                            30], stdin_pipe=True)
    stranger.wait_line(r"^py logged in$", 20)
    service.wait_line(r"^lab enrolled %s$" % STRANGER, 5)

    stranger.type("connect %s\n" % uid_hex(DEVICE))
    service.wait_line(r"^lab connect refused %s for %s: not permitted$" % (STRANGER, DEVICE), 10)
    stranger.type("relay %s %s\n" % (uid_hex(DEVICE), side_data(STRANGER, b"let me in").hex()))
    service.wait_line(r"^lab relay dropped %s to %s: not permitted$" % (STRANGER, DEVICE), 10)

    # A permitted account is served right after, so the lab is not just slow.
    ready = ready_hash(lab, registry, ACCOUNT)
    alice = client(world, daemon, ready, ACCOUNT, DEVICE, 18081)
    service.wait_line(r"^lab grant %s to " % DEVICE, 20)
    alice.wait_line(r"^Proxy started\.$", 30)
    device.wait_line(r"^!!request to connect from tavrinid or device owned by %s " % ACCOUNT, 10)

    assert not service.has_line(r"^lab grant %s to %s" % (DEVICE, STRANGER))
    assert device.count(r"^!!request to connect") == 1, device.output
    assert not side.has_line(r"^side got ")
    # No grant ever reached the stranger (a grant is message type 6).
    for line in stranger.output.splitlines():
        m = re.match(r"^py got \d+ ([0-9a-f]+)$", line)
        assert not (m and bytes.fromhex(m.group(1))[8:10] == b"\x00\x06"), line


def test_an_account_without_permission_is_refused_as_for_a_uid_that_does_not_exist(
        world, lab, daemon, tmp_path):
    registry = make_registry(lab, tmp_path)
    service = sw.start_lab(world, lab, registry)
    device = start_device(world, daemon, tmp_path)
    ready = ready_hash(lab, registry, MALLORY)
    to_device = client(world, daemon, ready, MALLORY, DEVICE, 18082)
    to_nobody = client(world, daemon, ready, MALLORY, NOBODY, 18083)
    for program in (to_device, to_nobody):
        program.wait_line(r"^!!exit - auto connect failed, exiting$", 60)
        program.wait(15)  # and all it prints on its way out

    # The same answer for both: "not permitted", whether the device exists or
    # not, and the client gives up on it.
    def story(program):
        return [line for line in program.output.splitlines()
                if line.startswith(("!!exit", "timeout---", "Proxy", "Starting Proxy"))]
    assert story(to_device) == story(to_nobody)
    for program, target in ((to_device, DEVICE), (to_nobody, NOBODY)):
        assert program.has_line(r"^the service refused the session to %s: not permitted$"
                                % target), program.output
    # The lab printed its refusals before it answered, but they may not
    # have been read yet when the clients end.
    for target in (DEVICE, NOBODY):
        service.wait_line(r"^lab connect refused \S+ for %s: " % target, 10)
    refused = [line for line in service.output.splitlines() if "connect refused" in line]
    for target in (DEVICE, NOBODY):
        lines = [line for line in refused if " for %s: " % target in line]
        assert lines and all(line.endswith(": not permitted") for line in lines), refused
    assert not service.has_line(r"^lab grant ")
    assert not device.has_line(r"^!!request to connect")


FLOOD = 10000


def test_a_login_flood_from_forged_addresses_does_not_stop_a_real_login(
        world, lab, daemon, tmp_path):
    registry = make_registry(lab, tmp_path)
    service = sw.start_lab(world, lab, registry)
    # Login requests for UIDs nobody has, each from an address of its own,
    # to the node that challenges; paced so that they span the real login
    # (about half a minute in all).
    flood_uid = bytes.fromhex("00000000000f1000")
    request = forge.plain_datagram(forge.MSG_AUTH_REQUEST, forge.item(forge.ITEM_UID, flood_uid))
    datagrams = [(("10.%d.%d.%d" % (1 + (n >> 16), (n >> 8) & 255, n & 255), 4000),
                  SECOND_NODE, request) for n in range(FLOOD)]
    sent = []
    flooder = threading.Thread(target=lambda: sent.append(
        forge.send(world, datagrams, pause=0.003, timeout=180)))
    flooder.start()
    try:
        service.wait_line(r"^lab challenge 00:00:00:00:00:0f:10:00 from 10\.", 30)
        device = start_device(world, daemon, tmp_path)
    finally:
        flooder.join(200)
    assert sent == [FLOOD]
    accepted, _ = service.wait_line(r"^lab accepted %s " % DEVICE, 5)
    challenged, _ = service.wait_line(r"^lab challenge %s " % DEVICE, 5)
    flood = re.compile(r"^lab challenge 00:00:00:00:00:0f:10:00 from 10\.")
    lines = service.output.splitlines()
    # The flood ran before the device's challenge and still after its login.
    assert any(flood.match(line) for line in lines[:challenged])
    assert any(flood.match(line) for line in lines[accepted:])
    assert sw.wait_state(device, 5, 1)


def test_a_heartbeat_sent_again_from_another_address_moves_nothing(
        world, lab, daemon, tmp_path):
    registry = make_registry(lab, tmp_path)
    service = sw.start_lab(world, lab, registry)
    sniffer = forge.sniff(world, 90)
    device = start_device(world, daemon, tmp_path)
    port = sw.bound_port(device)
    # The device's first full heartbeat, some seconds after its login.
    service.wait_line(r"^lab heartbeat %s from " % DEVICE, 45)
    found = []

    def heartbeat_captured():
        capture = forge.captured(sniffer)
        challenges = [payload for _, src, dst, payload in capture
                      if src == SECOND_NODE and dst[1] == port
                      and payload[8:10] == b"\x00\x02" and payload[:4] == bytes(4)]
        blocks = [forge.key_block(bytes.fromhex(sw.SECRET),
                                  item_find(c[12:], forge.ITEM_CHALLENGE)) for c in challenges]
        for _, src, dst, payload in capture:
            if src[1] != port or dst != SECOND_NODE or payload[:4] == bytes(4):
                continue
            for block in blocks:
                plain = forge.decipher(block, payload)
                if plain is not None and plain[8:10] == b"\x00\x05":
                    found.append(payload)
        return bool(found)
    assert wait_for(heartbeat_captured, 10), "no heartbeat captured"
    heartbeat = found[-1]

    replayer = ("198.18.0.77", 4444)
    forge.send(world, [(replayer, SECOND_NODE, heartbeat)], pause=0)

    def stale_dropped():
        status, text = sw.admin(world, "GET", "/metrics")
        assert status == 200, text
        return re.search(r"^tavrin_lab_stale_dropped_total 1$", text, re.M) is not None
    assert wait_for(stale_dropped, 10)
    entry = [d for d in sw.admin_devices(world) if d["uid"] == DEVICE][0]
    assert entry["address"] == "%s:%d" % (sw.ADDRESS, port), entry
    assert not service.has_line(r"^lab heartbeat %s from 198\.18\.0\.77" % DEVICE)
    # What the lab sends the device still goes to the device.
    assert sw.admin(world, "POST", sw.uid_path(DEVICE) + "/heartbeat")[0] == 200
    service.wait_line(r"^lab sent heartbeat %s$" % DEVICE, 5)
    assert not any(dst == replayer for _, _, dst, _ in forge.captured(sniffer))
