"""A relay's client, written from docs/relay.md alone: it mints credentials
with Python's hmac module and builds the bind and leave messages itself, and
reads the relay's answers, its request for proof among them, from their
layout, so that a mistake shared with the lab's C++ cannot hide behind the
same mistake here. The system tests drive the real relay process with it.

    key = "relay key of at least thirty-two characters"
    device = Side(("127.0.0.1", 5961))
    answer = device.bind(credential(key, PAIR, DEVICE, SPI, expiry), WAITING)

A bind goes as a daemon sends it: without a cookie first, and once the
relay asks for proof, with the cookie it sent. The cookie is a MAC under a
secret the relay draws when it starts and never shows, so the client cannot
make one: it echoes what it was sent, and a test shows that nothing else
binds.

Every wait is bounded: a bind unanswered is sent again every half second
until its deadline, and a receive gives up after its time-out.
"""
import hashlib
import hmac
import re
import select
import socket
import struct
import time
import urllib.error
import urllib.request

LABEL = b"tavrin relay credential 1"
MSG_RELAY_BIND, MSG_RELAY_BOUND, MSG_RELAY_LEAVE = 88, 89, 90
CONTROL_CHANNEL = 0xFFFE
ITEM_STATUS, ITEM_SESSION_TOKEN = 9, 12
ITEM_RELAY_CREDENTIAL, ITEM_RELAY_COOKIE = 121, 122
WAITING, PAIRED, PROVE = 1, 2, 3
DEVICE, REQUESTER = 0, 1
BIND_SIZE, BIND_COOKIE_SIZE, BOUND_SIZE, PROVE_SIZE, LEAVE_SIZE = 54, 72, 26, 44, 20
COOKIE_SIZE = 16
DATAGRAM_MAX = 1600
RESEND_SECONDS = 0.5


def credential(key, pair, side, spi, expiry, version=1):
    """The 38 credential bytes: version, pair id (8), side, SPI (4), expiry
    (4, big-endian), then HMAC-SHA1 under the key of the label and those 18
    bytes."""
    assert len(pair) == 8 and len(spi) == 4
    fields = bytes([version]) + pair + bytes([side]) + spi + struct.pack(">I", expiry)
    key_bytes = key.encode() if isinstance(key, str) else key
    return fields + hmac.new(key_bytes, LABEL + fields, hashlib.sha1).digest()


def control_header(msg_type):
    """Bytes 0-7 zero, the type, the control channel."""
    return bytes(8) + struct.pack(">HH", msg_type, CONTROL_CHANNEL)


def bind_message(cred, cookie=None):
    """The bind: the credential, then the relay's cookie when there is one."""
    items = bytes([ITEM_RELAY_CREDENTIAL, len(cred)]) + cred
    if cookie is not None:
        items += bytes([ITEM_RELAY_COOKIE, len(cookie)]) + cookie
    return control_header(MSG_RELAY_BIND) + items + b"\0\0"


def leave_message(spi):
    return control_header(MSG_RELAY_LEAVE) + bytes([ITEM_SESSION_TOKEN, 4]) + spi + b"\0\0"


def read_bound(datagram):
    """(spi, code) of a MSG_RELAY_BOUND in its exact layout, else None."""
    if datagram is None or len(datagram) != BOUND_SIZE or datagram[:12] != control_header(MSG_RELAY_BOUND):
        return None
    if datagram[12:14] != bytes([ITEM_SESSION_TOKEN, 4]) or datagram[18:20] != bytes([ITEM_STATUS, 4]):
        return None
    code, detail = struct.unpack(">HH", datagram[20:24])
    if detail != 0 or datagram[24:26] != b"\0\0":
        return None
    return datagram[14:18], code


def read_proof(datagram):
    """(spi, cookie) of a MSG_RELAY_BOUND asking for proof (code 3) in its
    exact layout, else None."""
    if datagram is None or len(datagram) != PROVE_SIZE or datagram[:12] != control_header(MSG_RELAY_BOUND):
        return None
    if datagram[12:14] != bytes([ITEM_SESSION_TOKEN, 4]) or datagram[18:20] != bytes([ITEM_STATUS, 4]):
        return None
    if datagram[20:24] != struct.pack(">HH", PROVE, 0):
        return None
    if datagram[24:26] != bytes([ITEM_RELAY_COOKIE, COOKIE_SIZE]) or datagram[42:44] != b"\0\0":
        return None
    return datagram[14:18], datagram[26:42]


def session_datagram(spi, size, fill=None):
    """A session datagram of size bytes: the SPI, then bytes that differ."""
    body = bytes((fill if fill is not None else i * 7 + 3) & 0xFF for i in range(size - 4))
    return spi + body


def numbered(spi, size, n):
    """A session datagram of size bytes (at least 8) that carries n in bytes
    4-7, so that every one of a long run differs."""
    return spi + struct.pack(">I", n) + bytes((n + i) & 0xFF for i in range(size - 8))


class Side:
    """One UDP socket of its own on host, talking to the relay."""

    def __init__(self, relay, host="127.0.0.1"):
        self.relay = relay
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.cookies = {}  # the cookie the relay sent for each credential

    @property
    def address(self):
        return "%s:%d" % self.sock.getsockname()

    def send(self, data, to=None):
        self.sock.sendto(data, to or self.relay)

    def receive(self, timeout):
        """(datagram, sender) of the next datagram within timeout, else
        (None, None)."""
        ready, _, _ = select.select([self.sock], [], [], timeout)
        if not ready:
            return None, None
        return self.sock.recvfrom(4096)

    def waiting(self):
        """Every datagram already queued, without waiting."""
        out = []
        while True:
            data, sender = self.receive(0)
            if data is None:
                return out
            out.append((data, sender))

    def bind(self, cred, want, timeout=10, to=None):
        """Binds until an answer with code want comes (sent again every half
        second, and at once with the cookie when the relay asks for proof);
        the answer's (datagram, sender)."""
        deadline = time.monotonic() + timeout
        next_send = 0.0
        while time.monotonic() < deadline:
            if time.monotonic() >= next_send:
                self.send(bind_message(cred, self.cookies.get(cred)), to)
                next_send = time.monotonic() + RESEND_SECONDS
            data, sender = self.receive(0.1)
            proof = read_proof(data)
            if proof is not None and proof[0] == cred[10:14]:
                self.cookies[cred] = proof[1]
                next_send = 0.0
                continue
            bound = read_bound(data)
            if bound is not None and bound[1] == want:
                return data, sender
        raise AssertionError("no answer %d to the bind within %ss" % (want, timeout))

    def ask(self, cred, timeout=10, to=None):
        """Sends the bind without a cookie once (nothing is lost on a quiet
        loopback socket, and a test can count what comes back) and echoes
        nothing: the (spi, cookie) of the request for proof."""
        self.send(bind_message(cred), to)
        data, _ = self.receive(timeout)
        proof = read_proof(data)
        assert proof is not None, "no request for proof within %ss: %r" % (timeout, data)
        return proof

    def prove(self, cred, timeout=10, to=None):
        """The two steps of a bind, without waiting for what the second
        brings: the cookie echoed."""
        _, cookie = self.ask(cred, timeout, to)
        self.cookies[cred] = cookie
        self.send(bind_message(cred, cookie), to)
        return cookie

    def collect(self, count, timeout):
        """The next count datagrams as they come; fails when they have not
        all come within timeout."""
        deadline = time.monotonic() + timeout
        out = []
        while len(out) < count:
            left = deadline - time.monotonic()
            assert left > 0, "%d of %d datagrams within %ss" % (len(out), count, timeout)
            data, _ = self.receive(min(left, 0.5))
            if data is not None:
                out.append(data)
        return out

    def expect(self, timeout=5):
        """The next datagram; fails when none comes within timeout."""
        data, sender = self.receive(timeout)
        assert data is not None, "nothing arrived within %ss" % timeout
        return data, sender

    def close(self):
        self.sock.close()


# ---- The relay's metrics (GET /metrics on 127.0.0.1) -------------------------

_OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))
_SAMPLE = re.compile(r"^([a-z_]+)(\{[^}]*\})? (\d+)$")


def metrics_get(port, headers=None):
    """(status, text) of GET /metrics."""
    request = urllib.request.Request("http://127.0.0.1:%d/metrics" % port, headers=headers or {})
    try:
        with _OPENER.open(request, timeout=10) as response:
            return response.status, response.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def metrics(port):
    """Every sample as {"name{labels}": value}."""
    status, text = metrics_get(port)
    assert status == 200, text
    out = {}
    for line in text.splitlines():
        m = _SAMPLE.match(line)
        if m:
            out[m.group(1) + (m.group(2) or "")] = int(m.group(3))
    return out


def refused(port, reason):
    return metrics(port)['tavrin_relay_refused_total{reason="%s"}' % reason]


def wait_metric(port, sample, at_least, timeout=10):
    """The metrics once sample reaches at_least; fails after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        now = metrics(port)
        if now.get(sample, 0) >= at_least:
            return now
        assert time.monotonic() < deadline, "%s below %d within %ss: %s" % (
            sample, at_least, timeout, now.get(sample))
        time.sleep(0.05)
