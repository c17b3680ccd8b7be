"""The relay the lab offers with every grant, with the real lab in a World
and two devices written in Python (py_device.py): one asks for a session
with the other and each reads the grant it gets.

By default serve runs its own relay at the service port + 2, and each side's
grant carries one ITEM_RELAY: the relay's address and port and that side's
credential (checked here under the relay key the lab made for itself). The
two credentials, bound at that relay, pair the two sides; a session
datagram then passes byte for byte each way, and the lab's listing shows
the pair's relay bytes. With --no-relay a grant offers nothing, and with
--relay the lab offers the separate relay it was given (and builds in
none)."""
import hashlib
import hmac
import json
import os
import re
import stat
import struct
import time

import pytest

from indie_peer import item_find
import service_world as sw

SYSTEM_DIR = os.path.dirname(os.path.abspath(__file__))
PY_DEVICE = os.path.join(SYSTEM_DIR, "py_device.py")
DEVICE = "00:00:00:00:00:00:0a:01"
REQUESTER = "00:00:00:00:00:00:0a:02"
SECRETS = {DEVICE: "11" * 20, REQUESTER: "22" * 20}
ITEM_RELAY = 120
SIDE_DEVICE, SIDE_REQUESTER = 0, 1
LABEL = b"tavrin relay credential 1"
BUILT_IN = "%s:5961" % sw.ADDRESS           # the service port + 2
SEPARATE = ["198.18.0.9:3478", "198.18.0.10:3478"]  # never reached: nothing is bound there


def uid_hex(text):
    return text.replace(":", "")


def wait_for(predicate, timeout, step=0.1):
    """The first true value of predicate() within timeout seconds, else None."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def start_pair(world, lab, tmp_path, extra=()):
    """The lab with two devices logged in, the requester permitted to reach
    the device; (service, device, requester, registry)."""
    registry = tmp_path / "registry.db"
    for uid in (DEVICE, REQUESTER):
        sw.lab_device_add(lab, registry, uid, SECRETS[uid])
    sw.lab_permit(lab, registry, DEVICE, requester=REQUESTER)
    service = sw.start_lab(world, lab, registry, extra=extra)
    peers = []
    for uid in (DEVICE, REQUESTER):
        peer = world.start(["/usr/bin/python3", PY_DEVICE, SYSTEM_DIR, sw.ADDRESS, 5959,
                            uid_hex(uid), SECRETS[uid], 60], stdin_pipe=True)
        peers.append(peer)
    for peer in peers:
        peer.wait_line(r"^py logged in$", 20)
    return service, peers[0], peers[1], registry


def grant_of(peer):
    """The body of the first MSG_SESSION_GRANT the peer printed."""
    _, m = peer.wait_line(r"^py got \d+ ([0-9a-f]{16}00060000[0-9a-f]*)$", 15)
    return bytes.fromhex(m.group(1))[12:]


def items_of(body):
    """(tag, value) of every item before the end item."""
    out, pos = [], 0
    while pos + 2 <= len(body) and body[pos] != 0:
        length = body[pos + 1]
        out.append((body[pos], body[pos + 2:pos + 2 + length]))
        pos += 2 + length
    return out


def connect(service, device, requester):
    """The requester asks for the device; the two grants' bodies."""
    requester.type("connect %s\n" % uid_hex(DEVICE))
    service.wait_line(r"^lab grant %s to %s mode 0$" % (DEVICE, REQUESTER), 15)
    return grant_of(device), grant_of(requester)


def listing(world):
    status, text = sw.admin(world, "GET", "/sessions")
    assert status == 200, text
    return json.loads(text)


# Inside the world: binds both credentials at the relay from two sockets of
# their own, each in the two steps a daemon takes (the bind, and once the
# relay asks for proof, the bind again with the cookie it sent), then sends
# one session datagram each way, and prints one JSON line of what came
# back. Every wait is bounded; a bind unanswered is sent again every half
# second.
BIND_AND_FORWARD = r"""
import json, os, select, socket, struct, sys, time
host, port, spi = sys.argv[1], int(sys.argv[2]), bytes.fromhex(sys.argv[3])
creds = [bytes.fromhex(sys.argv[4]), bytes.fromhex(sys.argv[5])]
relay = (host, port)
socks = []
for _ in creds:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((sys.argv[6], 0))
    socks.append(s)
seen = {"answers": [[], []], "senders": [], "forwarded": [], "proofs": [0, 0]}
cookies = [None, None]

def bind(side):
    items = bytes([121, 38]) + creds[side]
    if cookies[side] is not None:
        items += bytes([122, 16]) + cookies[side]
    socks[side].sendto(bytes(8) + struct.pack(">HH", 88, 0xFFFE) + items + b"\x00\x00", relay)

def answers(side, want, seconds):
    # MSG_RELAY_BOUND answers to side until one has status want.
    end = time.monotonic() + seconds
    next_bind = 0.0
    while time.monotonic() < end:
        if time.monotonic() >= next_bind:
            bind(side); next_bind = time.monotonic() + 0.5
        ready, _, _ = select.select([socks[side]], [], [], 0.1)
        if not ready:
            continue
        data, sender = socks[side].recvfrom(2000)
        seen["senders"].append("%s:%d" % sender)
        if data[8:10] != b"\x00\x59":
            continue
        seen["answers"][side].append(data.hex())
        if len(data) == 44 and data[12:18] == bytes([12, 4]) + spi and \
                data[18:24] == bytes([9, 4, 0, 3, 0, 0]) and data[24:26] == bytes([122, 16]):
            # Asked for proof: the bind again at once, with the cookie.
            seen["proofs"][side] += 1
            cookies[side] = data[26:42]
            next_bind = 0.0
            continue
        if data[12:18] == bytes([12, 4]) + spi and data[18:20] == bytes([9, 4]) and \
                struct.unpack(">H", data[20:22])[0] == want:
            return True
    return False

seen["device waits"] = answers(0, 1, 10)
seen["requester paired"] = answers(1, 2, 10)
# The side that waited is told too.
end = time.monotonic() + 5
while time.monotonic() < end and not seen.get("device paired"):
    ready, _, _ = select.select([socks[0]], [], [], 0.1)
    if ready:
        data, sender = socks[0].recvfrom(2000)
        seen["device paired"] = data[8:10] == b"\x00\x59" and data[18:22] == bytes([9, 4, 0, 2])
for src, dst in ((0, 1), (1, 0)):
    datagram = spi + os.urandom(4) + bytes(range(256))[:140] + os.urandom(21)
    socks[src].sendto(datagram, relay)
    got, sender = None, None
    end = time.monotonic() + 5
    while time.monotonic() < end:
        ready, _, _ = select.select([socks[dst]], [], [], 0.1)
        if ready:
            got, sender = socks[dst].recvfrom(2000)
            if got[:4] == spi:
                break
    seen["forwarded"].append({"sent": datagram.hex(), "got": got.hex() if got else None,
                              "from": "%s:%d" % sender if sender else None})
print(json.dumps(seen))
"""


def test_the_built_in_relay_pairs_the_two_sides_of_a_grant(world, lab, tmp_path):
    service, device, requester, registry = start_pair(world, lab, tmp_path)
    service.wait_line(r"^lab listening .* relay %s$" % re.escape(BUILT_IN), 1)
    key_file = "%s.relay-key" % registry
    assert stat.S_IMODE(os.stat(key_file).st_mode) == 0o600
    with open(key_file) as f:
        key = f.readline().strip().encode()

    grants = connect(service, device, requester)
    service.wait_line(r"^lab relay offered %s and %s via %s$"
                      % (DEVICE, REQUESTER, re.escape(BUILT_IN)), 5)
    token = item_find(grants[0], 12)
    assert token is not None and item_find(grants[1], 12) == token
    credentials, pairs = [], set()
    for side, grant in ((SIDE_DEVICE, grants[0]), (SIDE_REQUESTER, grants[1])):
        items = items_of(grant)
        offers = [value for tag, value in items if tag == ITEM_RELAY]
        assert len(offers) == 1 and items[-1][0] == ITEM_RELAY, items
        offer = offers[0]
        assert len(offer) == 44
        host = ".".join(str(b) for b in offer[:4])
        assert "%s:%d" % (host, struct.unpack(">H", offer[4:6])[0]) == BUILT_IN
        credential = offer[6:]
        # Under the relay key: this side, the session's SPI, a day to live.
        tag = hmac.new(key, LABEL + credential[:18], hashlib.sha1).digest()
        assert hmac.compare_digest(tag, credential[18:])
        assert credential[0] == 1 and credential[9] == side
        assert credential[10:14] == token[16:20]
        expiry = struct.unpack(">I", credential[14:18])[0]
        assert abs(expiry - (time.time() + 86400)) < 120
        pairs.add(credential[1:9])
        credentials.append(credential)
    assert len(pairs) == 1
    # The credentials show nowhere.
    listed = json.dumps(listing(world))
    for credential in credentials:
        for text in (service.output, listed):
            assert credential[18:].hex() not in text.lower()
    assert key.decode() not in service.output + listed

    r = world.python(BIND_AND_FORWARD, sw.ADDRESS, 5961, token[16:20].hex(),
                     credentials[0].hex(), credentials[1].hex(), sw.ADDRESS, timeout=60)
    assert r.returncode == 0, r.stderr
    seen = json.loads(r.stdout.strip().splitlines()[-1])
    assert seen["device waits"] and seen["requester paired"] and seen["device paired"], seen
    assert seen["proofs"][0] >= 1 and seen["proofs"][1] >= 1, seen
    assert set(seen["senders"]) == {BUILT_IN}, seen
    forwarded = 0
    for hop in seen["forwarded"]:
        assert hop["got"] == hop["sent"] and hop["from"] == BUILT_IN, hop
        forwarded += len(hop["sent"]) // 2

    def pair_record():
        pairs = [p for p in listing(world) if p["device"] == DEVICE and p["requester"] == REQUESTER]
        return pairs[-1] if pairs and pairs[-1]["relay_bytes"] == forwarded else None
    record = wait_for(pair_record, 10)
    assert record, listing(world)
    assert record["relay"] == BUILT_IN and record["relay_state"] == "paired", record
    status, metrics = sw.admin(world, "GET", "/metrics")
    assert status == 200
    assert re.search(r"^tavrin_lab_relay_offers_total 1$", metrics, re.M), metrics
    assert re.search(r"^tavrin_relay_", metrics, re.M), metrics


@pytest.mark.parametrize("case", ["no relay", "separate relays"])
def test_what_the_grant_offers_follows_the_relay_options(world, lab, tmp_path, case):
    extra = ["--no-relay"] if case == "no relay" else \
        [word for address in SEPARATE for word in ("--relay", address)]
    service, device, requester, registry = start_pair(world, lab, tmp_path, extra)
    _, m = service.wait_line(r"^(lab listening .*)$", 1)
    line = m.group(1)
    grants = connect(service, device, requester)
    relays = [[value for tag, value in items_of(grant) if tag == ITEM_RELAY] for grant in grants]
    record = listing(world)[-1]
    if case == "no relay":
        assert line.endswith(" admin 127.0.0.1:%d web %s:80" % (sw.ADMIN_PORT, sw.ADDRESS)), line
        assert relays == [[], []]
        assert not service.has_line(r"^lab relay offered ")
        assert not os.path.exists("%s.relay-key" % registry)
        assert (record["relay"], record["relay_state"], record["relay_bytes"]) == (None, None, None)
    else:
        assert line.endswith(" relays %s" % ",".join(SEPARATE)), line
        # The first of the two, neither being loaded yet.
        for offers in relays:
            assert len(offers) == 1
            offer = offers[0]
            assert "%s:%d" % (".".join(str(b) for b in offer[:4]),
                              struct.unpack(">H", offer[4:6])[0]) == SEPARATE[0]
        service.wait_line(r"^lab relay offered %s and %s via %s$"
                          % (DEVICE, REQUESTER, re.escape(SEPARATE[0])), 5)
        # The lab cannot see a separate relay's traffic.
        assert (record["relay"], record["relay_state"], record["relay_bytes"]) == \
            (SEPARATE[0], None, None)
        status, metrics = sw.admin(world, "GET", "/metrics")
        assert not re.search(r"^tavrin_relay_", metrics, re.M), metrics
