"""The relay process (tavrin-lab relay) as its clients and its attackers see
it, on 127.0.0.1 with a client of its own (relay_client.py) that mints
credentials from the documented layout with Python's hmac module.

A stranger's datagrams get no answer at all; forged, expired and
other-session credentials forward nothing to anybody; a bind is bound only
once its address has echoed the cookie the relay sent there, so an address
that never echoes is sent one request for proof per bind and nothing else;
a valid pair is told "waiting" and "paired" and carries datagrams byte for
byte both ways until a side leaves; the per-pair byte cap shapes a burst
(what is past it waits and arrives in order, only what the queue cannot hold
is dropped) and the pair limit holds; the key file
must be the operator's own private file; /metrics counts every refusal by
its reason and answers only requests that name 127.0.0.1. A relay bound to
any address answers each side from the address that side reached (in a
network namespace of its own, where 127.0.0.2 and 127.0.0.3 are loopback
too).

Absence is never waited for by the clock: every datagram that should bring
nothing is followed by the metrics showing it counted, and since the relay
sends what a datagram brings before it lets the metrics be read, an answer
that should not exist would already be in the client's socket by then."""
import json
import os
import re
import signal
import subprocess
import sys
import time

import pytest

import relay_client as rc
import world as world_module

SYSTEM_DIR = os.path.dirname(os.path.abspath(__file__))
KEY = "relay-key-of-the-system-tests-0123456789"
PAIR = bytes.fromhex("a1a2a3a4a5a6a7a8")
PAIR2 = bytes.fromhex("b1b2b3b4b5b6b7b8")
SPI = bytes.fromhex("5e551011")
SPI2 = bytes.fromhex("5e552022")
LISTENING = r"^relay listening 127\.0\.0\.1:(\d+) metrics 127\.0\.0\.1:(\d+)$"


def write_key(path, text=KEY, mode=0o600):
    path.write_text(text + "\n")
    os.chmod(path, mode)
    return path


class Relays:
    """Relay processes on 127.0.0.1 (any free ports), stopped at the end."""

    def __init__(self, lab):
        self.lab = lab
        self.programs = []

    def start(self, key_file, *extra):
        """(program, its UDP address, its metrics port)."""
        argv = [str(self.lab), "relay", "--key-file", str(key_file), "--address", "127.0.0.1",
                "--port", "0", "--metrics-port", "0", *[str(a) for a in extra]]
        program = world_module.Program(argv, None, dict(os.environ))
        self.programs.append(program)
        _, m = program.wait_line(LISTENING, 15)
        return program, ("127.0.0.1", int(m.group(1))), int(m.group(2))

    def close(self):
        for program in self.programs:
            program.stop()


@pytest.fixture
def relays(lab):
    r = Relays(lab)
    try:
        yield r
    finally:
        r.close()


@pytest.fixture
def key_file(tmp_path):
    return write_key(tmp_path / "relay-key")


def pair_up(relay, expiry, pair=PAIR, spi=SPI, key=KEY):
    """Two sides bound and paired: (device, requester)."""
    device, requester = rc.Side(relay), rc.Side(relay)
    data, sender = device.bind(rc.credential(key, pair, rc.DEVICE, spi, expiry), rc.WAITING)
    assert rc.read_bound(data) == (spi, rc.WAITING)
    assert sender == relay
    data, _ = requester.bind(rc.credential(key, pair, rc.REQUESTER, spi, expiry), rc.PAIRED)
    assert rc.read_bound(data) == (spi, rc.PAIRED)
    # The side that waited is told too.
    data, _ = device.expect()
    assert rc.read_bound(data) == (spi, rc.PAIRED)
    return device, requester


def test_strangers_and_bad_credentials_forward_nothing(relays, key_file):
    program, relay, port = relays.start(key_file)
    now = int(time.time())
    device, requester = pair_up(relay, now + 600)
    good = rc.credential(KEY, PAIR, rc.DEVICE, SPI, now + 600)
    forged_tag = bytearray(good)
    forged_tag[30] ^= 1
    cases = [
        # (case, datagram sent first, reason it is refused under)
        ("a stranger's session datagram", rc.session_datagram(SPI, 200), "stranger"),
        ("a stranger's leave", rc.leave_message(SPI), "stranger"),
        ("a datagram shorter than a header", b"\x00" * 7, "malformed"),
        ("a bind one byte long", rc.bind_message(good) + b"\x00", "malformed"),
        ("a credential under another key",
         rc.bind_message(rc.credential("another-key-" + "x" * 30, PAIR2, rc.DEVICE, SPI2, now + 600)),
         "forged"),
        ("a credential with its tag altered", rc.bind_message(bytes(forged_tag)), "forged"),
        ("a credential with its expiry moved on",
         rc.bind_message(good[:17] + bytes([good[17] ^ 0x80]) + good[18:]), "forged"),
        ("an expired credential",
         rc.bind_message(rc.credential(KEY, PAIR2, rc.DEVICE, SPI2, now - 1)), "expired"),
        ("a bind whose cookie is 15 bytes", rc.bind_message(good, bytes(15)), "malformed"),
    ]
    strangers = []
    for case, datagram, reason in cases:
        before = rc.metrics(port)
        stranger = rc.Side(relay)
        strangers.append(stranger)
        stranger.send(datagram)
        # Then the pair's traffic, as if the stranger were its side.
        stranger.send(rc.session_datagram(SPI, 300, 0x77))
        reason_sample = 'tavrin_relay_refused_total{reason="%s"}' % reason
        stranger_sample = 'tavrin_relay_refused_total{reason="stranger"}'
        after = rc.wait_metric(port, stranger_sample, before[stranger_sample] + 1
                               + (1 if reason == "stranger" else 0))
        assert after[reason_sample] == before[reason_sample] + 1 + (1 if reason == "stranger" else 0), case
        assert after["tavrin_relay_datagrams_total"] == before["tavrin_relay_datagrams_total"], case
        assert after["tavrin_relay_binds_total"] == before["tavrin_relay_binds_total"], case
        assert stranger.waiting() == [], case
        assert device.waiting() == [] and requester.waiting() == [], case

    # The pair's own credential from another address: asked for proof, asked
    # again for a wrong cookie, and once it echoes the right one refused, as
    # the side is bound elsewhere.
    thief = rc.Side(relay)
    strangers.append(thief)
    samples = {reason: 'tavrin_relay_refused_total{reason="%s"}' % reason
               for reason in ("side taken", "bad cookie", "stranger")}
    before = rc.metrics(port)
    spi, cookie = thief.ask(good)
    assert spi == SPI and len(cookie) == 16
    thief.send(rc.bind_message(good, bytes(16)))
    assert rc.read_proof(thief.expect()[0]) == (SPI, cookie)
    thief.send(rc.bind_message(good, cookie))
    thief.send(rc.session_datagram(SPI, 300, 0x77))
    after = rc.wait_metric(port, samples["stranger"], before[samples["stranger"]] + 1)
    assert after[samples["side taken"]] == before[samples["side taken"]] + 1
    assert after[samples["bad cookie"]] == before[samples["bad cookie"]] + 1
    assert after["tavrin_relay_proofs_sent_total"] == before["tavrin_relay_proofs_sent_total"] + 2
    assert after["tavrin_relay_binds_total"] == before["tavrin_relay_binds_total"]
    assert after["tavrin_relay_datagrams_total"] == before["tavrin_relay_datagrams_total"]
    assert thief.waiting() == []
    assert device.waiting() == [] and requester.waiting() == []

    # A credential of another session is that session's only: bound with it,
    # the holder is answered, but this pair's datagrams from it go nowhere.
    other = rc.Side(relay)
    data, _ = other.bind(rc.credential(KEY, PAIR2, rc.DEVICE, SPI2, now + 600), rc.WAITING)
    assert rc.read_bound(data) == (SPI2, rc.WAITING)
    stranger_sample = 'tavrin_relay_refused_total{reason="stranger"}'
    before = rc.metrics(port)
    other.send(rc.session_datagram(SPI, 300, 0x66))
    rc.wait_metric(port, stranger_sample, before[stranger_sample] + 1)
    assert device.waiting() == [] and requester.waiting() == []
    # The legitimate pair still works, and nobody else has heard anything.
    device.send(rc.session_datagram(SPI, 64, 0x01))
    assert requester.expect()[0] == rc.session_datagram(SPI, 64, 0x01)
    assert all(s.waiting() == [] for s in strangers)
    # Refusal lines name the sender and the reason, never a credential.
    program.wait_line(r"^relay refused 127\.0\.0\.1:\d+: (stranger|forged|expired|side taken)$", 10)
    assert good[18:].hex() not in program.output
    assert cookie.hex() not in program.output.lower()
    assert KEY not in program.output


def test_a_pair_carries_datagrams_byte_for_byte_both_ways_until_a_side_leaves(relays, key_file):
    program, relay, port = relays.start(key_file)
    device, requester = pair_up(relay, int(time.time()) + 600)
    pair_hex = PAIR.hex()
    program.wait_line(r"^relay pair %s device bound from %s$" % (pair_hex, re.escape(device.address)), 5)
    program.wait_line(r"^relay pair %s requester bound from %s$"
                      % (pair_hex, re.escape(requester.address)), 5)
    program.wait_line(r"^relay pair %s paired$" % pair_hex, 5)
    total = 0
    for size in (12, 13, 100, 1199, 1600):
        for sender, receiver in ((device, requester), (requester, device)):
            datagram = SPI + os.urandom(size - 4)
            sender.send(datagram)
            got, source = receiver.expect()
            assert got == datagram, size
            assert source == relay
            total += size
    m = rc.metrics(port)
    assert m["tavrin_relay_bytes_total"] == total
    assert m["tavrin_relay_datagrams_total"] == 10
    assert m['tavrin_relay_pairs{state="complete"}'] == 1

    # A datagram longer than 1600 bytes is refused, never cut and passed on.
    device.send(SPI + bytes(1597))
    rc.wait_metric(port, 'tavrin_relay_refused_total{reason="malformed"}', 1)
    assert requester.waiting() == []

    requester.send(rc.leave_message(SPI))
    program.wait_line(r"^relay pair %s ended: left, %d bytes$" % (pair_hex, total), 5)
    before = rc.refused(port, "stranger")
    device.send(rc.session_datagram(SPI, 100))
    rc.wait_metric(port, 'tavrin_relay_refused_total{reason="stranger"}', before + 1)
    assert requester.waiting() == []
    # Its binds stay refused: the pair has ended.
    device.send(rc.bind_message(rc.credential(KEY, PAIR, rc.DEVICE, SPI, int(time.time()) + 600)))
    rc.wait_metric(port, 'tavrin_relay_refused_total{reason="ended"}', 1)
    assert device.waiting() == []
    m = rc.metrics(port)
    assert m['tavrin_relay_pairs_ended_total{reason="left"}'] == 1
    assert m['tavrin_relay_pairs{state="complete"}'] == 0

    # SIGTERM ends the relay with status 0.
    program.signal(signal.SIGTERM)
    assert program.wait(10) == 0


PAIR_CAP_DROPS = 'tavrin_relay_dropped_total{reason="pair cap"}'


def send_counted(device, port, datagrams, size, chunk=32, timeout=10):
    """Sends the datagrams (all of one size) a chunk at a time, each chunk
    once the relay has counted every one before it (forwarded at once,
    waiting, or dropped), so that no burst outgrows a socket's buffer on a
    loaded machine; the metrics then."""
    def counted(m):
        return (m["tavrin_relay_datagrams_total"] + m["tavrin_relay_queued_bytes"] // size
                + m[PAIR_CAP_DROPS])
    base = counted(rc.metrics(port))
    for first in range(0, len(datagrams), chunk):
        part = datagrams[first:first + chunk]
        for d in part:
            device.send(d)
        deadline = time.monotonic() + timeout
        while True:
            m = rc.metrics(port)
            if counted(m) >= base + first + len(part):
                break
            assert time.monotonic() < deadline, (first, m)
            time.sleep(0.005)
    return m


def is_in_order_within(arrived, sent):
    """Whether arrived is sent less some of its datagrams, in sent's order."""
    rest = iter(sent)
    return all(any(d == s for s in rest) for d in arrived)


def test_the_pair_cap_shapes_a_burst_and_the_pair_limit_holds(relays, key_file):
    """Past the pair cap datagrams wait in the pair's queue and arrive at
    the rate, every one, byte for byte and in order; past what the queue
    holds (256 KiB) they are dropped and counted, and the rest still
    arrives in order."""
    rate, size = 64000, 1000
    program, relay, port = relays.start(key_file, "--session-rate", rate, "--max-sessions", 1)
    now = int(time.time())
    device, requester = pair_up(relay, now + 600)
    started = time.monotonic()

    # A second's worth goes at once, the other second's worth waits.
    sent = [rc.numbered(SPI, size, i) for i in range(2 * rate // size)]
    m = send_counted(device, port, sent, size)
    assert m[PAIR_CAP_DROPS] == 0, m
    assert m["tavrin_relay_delayed_total"] > 0, m
    assert requester.collect(len(sent), 30) == sent
    m = rc.metrics(port)
    assert m["tavrin_relay_queued_bytes"] == 0 and m["tavrin_relay_datagrams_total"] == len(sent), m

    # More than the queue holds: what does not fit is dropped, counted, and
    # is all that is missing.
    more = [rc.numbered(SPI, size, len(sent) + i) for i in range((256 << 10) // size + 200)]
    m = send_counted(device, port, more, size)
    dropped = m[PAIR_CAP_DROPS]
    assert dropped > 0, m
    arrived = requester.collect(len(more) - dropped, 60)
    assert is_in_order_within(arrived, more)
    m = rc.metrics(port)
    assert m["tavrin_relay_queued_bytes"] == 0, m
    assert m["tavrin_relay_datagrams_total"] == len(sent) + len(arrived), m
    assert m[PAIR_CAP_DROPS] == dropped
    assert requester.waiting() == []
    # Never more than a second's worth and the rate since.
    elapsed = time.monotonic() - started
    assert m["tavrin_relay_bytes_total"] <= rate + elapsed * rate, (m, elapsed)

    # One pair at most: a second one's bind is refused without an answer.
    third = rc.Side(relay)
    third.prove(rc.credential(KEY, PAIR2, rc.DEVICE, SPI2, now + 600))
    rc.wait_metric(port, 'tavrin_relay_refused_total{reason="pair limit"}', 1)
    assert third.waiting() == []
    # Binds that never echo their cookie take no room: the limit was met by
    # the pair, not by them.
    assert rc.metrics(port)['tavrin_relay_pairs{state="waiting"}'] == 0


def test_nothing_is_forwarded_to_an_address_that_did_not_echo_its_cookie(relays, key_file):
    """Someone who holds both credentials of a grant binds the device's side
    from a victim's address (socket A stands in for it: it receives but
    never echoes) and its own side from its own, then sends the pair's
    datagrams: A is sent one request for proof per bind, smaller than the
    bind, and nothing else; the side stays free for the real device."""
    _, relay, port = relays.start(key_file)
    now = int(time.time())
    device_cred = rc.credential(KEY, PAIR, rc.DEVICE, SPI, now + 600)
    requester_cred = rc.credential(KEY, PAIR, rc.REQUESTER, SPI, now + 600)
    victim, attacker = rc.Side(relay), rc.Side(relay)
    binds = 20
    spi, cookie = victim.ask(device_cred)
    assert spi == SPI and len(cookie) == rc.COOKIE_SIZE
    for _ in range(binds - 1):
        victim.send(rc.bind_message(device_cred))
    m = rc.wait_metric(port, "tavrin_relay_proofs_sent_total", binds)
    assert m["tavrin_relay_binds_total"] == 0
    assert m['tavrin_relay_pairs{state="waiting"}'] == 0
    got = victim.waiting()
    assert [rc.read_proof(d) for d, _ in got] == [(SPI, cookie)] * (binds - 1)
    assert sum(len(d) for d, _ in got) + rc.PROVE_SIZE < binds * rc.BIND_SIZE

    # The attacker's own side binds and waits: the device's side is free.
    data, _ = attacker.bind(requester_cred, rc.WAITING)
    assert rc.read_bound(data) == (SPI, rc.WAITING)
    sent = 10
    for i in range(sent):
        attacker.send(rc.session_datagram(SPI, 1200, i))
    rc.wait_metric(port, 'tavrin_relay_dropped_total{reason="unpaired"}', sent)
    assert victim.waiting() == []

    # The real device proves its own address and takes the side.
    device = rc.Side(relay)
    data, _ = device.bind(device_cred, rc.PAIRED)
    assert rc.read_bound(data) == (SPI, rc.PAIRED)
    assert rc.read_bound(attacker.expect()[0]) == (SPI, rc.PAIRED)
    attacker.send(rc.session_datagram(SPI, 300, 0x42))
    assert device.expect()[0] == rc.session_datagram(SPI, 300, 0x42)
    # Once bound, the victim's address cannot take it even with its cookie.
    before = rc.refused(port, "side taken")
    victim.send(rc.bind_message(device_cred, cookie))
    rc.wait_metric(port, 'tavrin_relay_refused_total{reason="side taken"}', before + 1)
    m = rc.metrics(port)
    assert m["tavrin_relay_datagrams_total"] == 1
    assert victim.waiting() == []


def test_metrics_answer_only_requests_that_name_the_loopback_address(relays, key_file):
    _, _, port = relays.start(key_file)
    status, text = rc.metrics_get(port)
    assert status == 200 and "# TYPE tavrin_relay_refused_total counter" in text
    for headers in ({"Host": "rebound.example:%d" % port},
                    {"Origin": "http://rebound.example"},
                    {"Sec-Fetch-Site": "cross-site"}):
        status, text = rc.metrics_get(port, headers)
        assert status == 403 and "tavrin_relay" not in text, headers


def other_users_key(tmp_path):
    path = write_key(tmp_path / "theirs")
    os.chown(path, 65534, 65534)
    return path


KEY_FILES = [
    # (case, how the file is made in tmp_path, the reason's words)
    ("missing", lambda d: d / "absent", "cannot read the relay key"),
    ("readable by the group", lambda d: write_key(d / "k", mode=0o640), "must be a regular file of mode 0600"),
    ("readable by others", lambda d: write_key(d / "k", mode=0o604), "must be a regular file of mode 0600"),
    ("a link to a good file", lambda d: (d / "link").symlink_to(write_key(d / "k")) or d / "link",
     "cannot read the relay key"),
    ("a directory", lambda d: (d / "dir").mkdir(mode=0o700) or d / "dir", "must be a regular file"),
    ("another user's", other_users_key, "must belong to"),
    ("too short", lambda d: write_key(d / "k", text="k" * 31), "32 to 256 printable characters"),
    ("a blank inside", lambda d: write_key(d / "k", text="k" * 20 + " " + "k" * 20),
     "32 to 256 printable characters"),
    ("empty", lambda d: write_key(d / "k", text=""), "32 to 256 printable characters"),
]


@pytest.mark.parametrize("case,make,reason", KEY_FILES, ids=[c[0] for c in KEY_FILES])
def test_the_key_file_must_be_the_operators_own_private_file(lab, tmp_path, case, make, reason):
    if case == "another user's" and os.geteuid() != 0:
        pytest.skip("giving a file to another user needs root")
    path = make(tmp_path)
    r = subprocess.run([str(lab), "relay", "--key-file", str(path), "--address", "127.0.0.1",
                        "--port", "0"], capture_output=True, text=True, timeout=20)
    assert r.returncode == 2, (case, r.stdout, r.stderr)
    assert r.stderr.startswith("tavrin-lab: ") and reason in r.stderr, (case, r.stderr)
    assert "relay listening" not in r.stdout


# Inside a namespace: two sides reach the relay bound to 0.0.0.0 at two of
# its loopback addresses; prints where each heard the relay from.
ANY_ADDRESS = r"""
import json, sys, time
sys.path.insert(0, sys.argv[1])
import relay_client as rc
port, key, pair, spi = int(sys.argv[2]), sys.argv[3], bytes.fromhex(sys.argv[4]), bytes.fromhex(sys.argv[5])
expiry = int(time.time()) + 600
device, requester = rc.Side(("127.0.0.2", port)), rc.Side(("127.0.0.3", port))
seen = {}
_, seen["device bound"] = device.bind(rc.credential(key, pair, rc.DEVICE, spi, expiry), rc.WAITING)
_, seen["requester bound"] = requester.bind(rc.credential(key, pair, rc.REQUESTER, spi, expiry), rc.PAIRED)
_, seen["device told"] = device.expect()
device.send(rc.session_datagram(spi, 100))
data, seen["to requester"] = requester.expect()
seen["exact one way"] = data == rc.session_datagram(spi, 100)
requester.send(rc.session_datagram(spi, 200))
data, seen["to device"] = device.expect()
seen["exact other way"] = data == rc.session_datagram(spi, 200)
print(json.dumps({k: list(v) if isinstance(v, tuple) else v for k, v in seen.items()}))
"""


def test_a_relay_on_any_address_answers_from_the_address_each_side_reached(world, lab, tmp_path):
    key_path = write_key(tmp_path / "relay-key")
    program = world.start([lab, "relay", "--key-file", key_path, "--address", "0.0.0.0",
                           "--port", 5961])
    program.wait_line(r"^relay listening 0\.0\.0\.0:5961$", 15)
    r = world.python(ANY_ADDRESS, SYSTEM_DIR, 5961, KEY, PAIR.hex(), SPI.hex(), timeout=60)
    assert r.returncode == 0, r.stderr
    seen = json.loads(r.stdout)
    assert seen["device bound"] == ["127.0.0.2", 5961]
    assert seen["requester bound"] == ["127.0.0.3", 5961]
    assert seen["device told"] == ["127.0.0.2", 5961]
    assert seen["to requester"] == ["127.0.0.3", 5961] and seen["exact one way"]
    assert seen["to device"] == ["127.0.0.2", 5961] and seen["exact other way"]
