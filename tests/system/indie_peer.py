#!/usr/bin/python3
"""A client peer of the Tavrin service written on its own, in plain Python,
to check that the device daemon talks with peers it was not built with.

It logs in to the service as an account (following the service's login
redirect as the daemon does), asks for a session with a device,
finds the device with hellos, answers its hellos and keepalives, opens a
tunnel with service 2, pushes bytes through it reliably (sequence numbers,
cumulative acknowledgements, retransmission) and reads what comes back, then
closes the tunnel and the session. The codec and the three session ciphers
(none, XXTEA, the per-packet RC4 form) are plain functions over bytes.

Run as a program it has two commands: "echo" (a TCP echo service, one thread
per connection) and "client" (one whole exchange, reported line by line on
standard output, each line starting with "indie "). Every wait has a deadline.
"""
import argparse
import hashlib
import random
import select
import socket
import struct
import sys
import threading
import time

# ---- Datagram header and item codec ----------------------------------------

HEADER = struct.Struct(">4sIHH")  # SPI, sequence (little-endian, fixed below), type, channel
CHANNEL_SERVICE = 0
HELLO_LOCAL = 0xFFFF
HELLO_PUBLIC = 0xFFFE

ITEM_END = 0
ITEM_UID = 1
ITEM_CHALLENGE = 2
ITEM_KEY_PROOF = 3
ITEM_REDIRECT = 4
ITEM_NAT_TYPE = 6
ITEM_ADDRESS = 7
ITEM_LOCAL_ADDRESS = 8
ITEM_STATUS = 9
ITEM_PEER_UID = 10
ITEM_SESSION_TOKEN = 12
ITEM_DEVICE_INFO = 13
ITEM_14 = 14
ITEM_CIPHER = 15
ITEM_TRANSACTION = 18
ITEM_ACCOUNT = 32
ITEM_SALT = 33
ITEM_SESSION_INDEX = 48
ITEM_SEGMENT_SIZE = 49
ITEM_WINDOW = 50
ITEM_PREDICTED_PORT = 71
ITEM_ACCOUNT_LOGIN = 112
ITEM_MAX_LIFE = 113
# Inside tunnel messages.
ITEM_TUNNEL_PARAMS = 1
ITEM_OPEN_DATA = 2
ITEM_ACK = 8

MSG_AUTH_REQUEST = 1
MSG_AUTH_CHALLENGE = 2
MSG_IDENTIFY = 3
MSG_STATUS = 4
MSG_KEEPALIVE = 5
MSG_SESSION_GRANT = 6
MSG_CONNECT_REQUEST = 7
MSG_GOODBYE = 11
MSG_SESSION_UP = 33
MSG_SESSION_DOWN = 34
MSG_HELLO = 32
MSG_CLOSE = 36
MSG_TUNNEL_OPEN = 48
MSG_TUNNEL_CLOSE = 49
MSG_TUNNEL_DATA = 50
MSG_TUNNEL_STATUS = 51
MSG_PREDICTED_PORT = 83

TUNNEL_RELIABLE = 1
TUNNEL_STATUS_OPEN = 48
TUNNEL_STATUS_ACK = 50
PROXY_SERVICE = 2


def item(tag, value=b""):
    """One item: tag byte, length byte, value (at most 255 bytes)."""
    if len(value) > 255:
        raise ValueError("item value longer than 255 bytes")
    return bytes([tag, len(value)]) + bytes(value)


def items(*pairs):
    """An item list ending with the end item (tag 0, length 0)."""
    return b"".join(item(tag, value) for tag, value in pairs) + b"\x00\x00"


def item_find(body, tag):
    """Value of the first item with the tag before the end item or the end of
    the body, or None. A value cut short by the body's end counts as absent."""
    pos = 0
    while pos < len(body):
        t = body[pos]
        if t == ITEM_END:
            return None
        if pos + 1 >= len(body):
            return None
        length = body[pos + 1]
        if pos + 2 + length > len(body):
            return None
        if t == tag:
            return bytes(body[pos + 2:pos + 2 + length])
        pos += 2 + length
    return None


def header(spi, sequence, msg_type, channel):
    return bytes(spi) + struct.pack("<I", sequence) + struct.pack(">HH", msg_type, channel)


def parse_header(datagram):
    """(spi bytes, sequence, type, channel) of a datagram of at least 12 bytes."""
    if len(datagram) < 12:
        return None
    return (bytes(datagram[0:4]), struct.unpack("<I", datagram[4:8])[0],
            struct.unpack(">H", datagram[8:10])[0], struct.unpack(">H", datagram[10:12])[0])


def address_value(ip, port):
    return socket.inet_aton(ip) + struct.pack(">H", port)


def parse_address(value):
    if value is None or len(value) != 6:
        return None
    return socket.inet_ntoa(value[:4]), struct.unpack(">H", value[4:6])[0]


def uid_text(uid):
    return ":".join("%02x" % b for b in uid)


def uid_parse(text):
    text = text.replace(":", "")
    uid = bytes.fromhex(text)
    if len(uid) != 8:
        raise ValueError("a UID has 8 bytes")
    return uid


# ---- XXTEA (Corrected Block TEA), little-endian words and key -------------

_DELTA = 0x9E3779B9
_MASK = 0xFFFFFFFF


def _mx(total, y, z, p, e, k):
    left = (((z >> 5) ^ ((y << 2) & _MASK)) + ((y >> 3) ^ ((z << 4) & _MASK))) & _MASK
    right = ((total ^ y) + (k[(p & 3) ^ e] ^ z)) & _MASK
    return left ^ right


def xxtea_encrypt(data, key):
    """Enciphers data (bytes); returns the enciphered bytes, grown to at least
    8 bytes and to a multiple of 4 with zero filler. Empty data stays empty."""
    if not data:
        return b""
    length = max(len(data), 8)
    if length % 4:
        length += 4 - length % 4
    buf = bytes(data) + bytes(length - len(data))
    n = length // 4
    v = list(struct.unpack("<%dI" % n, buf))
    k = struct.unpack("<4I", bytes(key[:16]))
    total = 0
    for _ in range(6 + 52 // n):
        total = (total + _DELTA) & _MASK
        e = (total >> 2) & 3
        for p in range(n):
            y = v[(p + 1) % n]
            z = v[(p + n - 1) % n]
            v[p] = (v[p] + _mx(total, y, z, p, e, k)) & _MASK
    return struct.pack("<%dI" % n, *v)


def xxtea_decrypt(data, key):
    """Deciphers data; None when its length is below 8 or not a multiple of 4."""
    if len(data) < 8 or len(data) % 4:
        return None
    n = len(data) // 4
    v = list(struct.unpack("<%dI" % n, bytes(data)))
    k = struct.unpack("<4I", bytes(key[:16]))
    total = ((6 + 52 // n) * _DELTA) & _MASK
    while total:
        e = (total >> 2) & 3
        for p in range(n - 1, -1, -1):
            z = v[(p + n - 1) % n]
            y = v[(p + 1) % n]
            v[p] = (v[p] - _mx(total, y, z, p, e, k)) & _MASK
        total = (total - _DELTA) & _MASK
    return struct.pack("<%dI" % n, *v)


# ---- RC4: key schedule, the standard stream, the per-packet form ----------

def rc4_schedule(key):
    s = list(range(256))
    j = 0
    for n in range(256):
        j = (j + s[n] + key[n % len(key)]) & 0xFF
        s[n], s[j] = s[j], s[n]
    return s


def rc4_stream(key, data, skip=0):
    """The standard generator; skip drops that many keystream bytes first."""
    s = rc4_schedule(key)
    i = j = 0
    out = bytearray()
    for n in range(skip + len(data)):
        i = (i + 1) & 0xFF
        j = (j + s[i]) & 0xFF
        s[i], s[j] = s[j], s[i]
        if n >= skip:
            out.append(data[n - skip] ^ s[(s[i] + s[j]) & 0xFF])
    return bytes(out)


def rc4_packet(s, data, encrypt):
    """The per-packet form over a keyed permutation s that it never swaps:
    indexes restart at 0 for every packet and each ciphertext byte is added
    into i after it is used."""
    i = j = 0
    out = bytearray(len(data))
    for k, c_in in enumerate(data):
        i = (i + 1) & 0xFF
        t = s[i]
        j = (j + t) & 0xFF
        c_out = c_in ^ s[(t + s[j]) & 0xFF]
        out[k] = c_out
        i = (i + (c_out if encrypt else c_in)) & 0xFF
    return bytes(out)


class SessionCipher:
    """The cipher of one peer session: mode 0 none, 1 XXTEA, 2 per-packet RC4,
    keyed with the first 16 bytes of the session token."""

    def __init__(self, mode, token):
        self.mode = mode
        self.key = bytes(token[:16])
        self.state = rc4_schedule(self.key) if mode == 2 else None

    def encrypt(self, data):
        """Enciphered bytes, or None for an unsupported mode."""
        if self.mode == 0:
            return bytes(data)
        if self.mode == 1:
            return xxtea_encrypt(data, self.key)
        if self.mode == 2:
            return rc4_packet(self.state, data, True)
        return None

    def decrypt(self, data):
        if self.mode == 0:
            return bytes(data)
        if self.mode == 1:
            return xxtea_decrypt(data, self.key)
        if self.mode == 2:
            return rc4_packet(self.state, data, False)
        return None


# ---- The client peer --------------------------------------------------------

def log(text):
    sys.stdout.write("indie " + text + "\n")
    sys.stdout.flush()


class PeerError(Exception):
    pass


class Segment:
    __slots__ = ("seq", "data", "sent", "retransmitted")

    def __init__(self, seq, data):
        self.seq = seq
        self.data = data
        self.sent = 0.0
        self.retransmitted = False


def seq_after(a, b):
    """True when 16-bit sequence a lies after b in modular order."""
    return a != b and ((a - b) & 0xFFFF) < 0x8000


class Peer:
    """One client: its service login, one session and one tunnel."""

    def __init__(self, server, account, password, uid, trace=0):
        self.server = server
        self.account = account.encode()
        self.password_wide = b"".join(bytes([c, 0]) for c in password.encode("latin-1"))
        self.uid = bytes([uid[0] | 1]) + uid[1:]
        self.trace = trace
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("0.0.0.0", 0))
        self.local_port = self.sock.getsockname()[1]
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            probe.connect(server)
            self.local_ip = probe.getsockname()[0]
        finally:
            probe.close()
        self.redirect = None  # where a login answer sent the login on to
        self.sequence = 0
        self.transaction = 0
        self.key_block = None
        self.public = None
        self.session = None
        self.last_service_send = time.monotonic()
        self.traced = {}
        self.rng = random.Random()

    # -- sending --------------------------------------------------------

    def next_sequence(self):
        self.sequence = (self.sequence + 1 + self.rng.randint(1, 32768)) & _MASK
        return self.sequence

    def next_transaction(self):
        value = self.transaction
        self.transaction = (self.transaction + 1) & _MASK
        return value

    def send_plain(self, msg_type, body):
        datagram = header(bytes(4), 0, msg_type, CHANNEL_SERVICE) + body
        self._sendto(datagram, self.server)

    def send_login_request(self, *pairs):
        """MSG_AUTH_REQUEST with the items given; once redirected it also
        names the address it was sent on to (the port least significant
        byte first, as the daemon writes it)."""
        if self.redirect is not None:
            value = socket.inet_aton(self.redirect[0]) + struct.pack("<H", self.redirect[1])
            pairs += ((ITEM_ADDRESS, value),)
        self.send_plain(MSG_AUTH_REQUEST, items(*pairs))

    def follow_redirect(self, body):
        """Takes the ITEM_REDIRECT of a login answer without a challenge:
        the service is at the address named from now on. False when the
        answer names none."""
        if item_find(body, ITEM_CHALLENGE) is not None:
            return False
        target = parse_address(item_find(body, ITEM_REDIRECT))
        if target is None:
            return False
        log("login redirected to %s:%d" % target)
        self.server = self.redirect = target
        return True

    def send_service(self, msg_type, body):
        """A service message enciphered with the service key block."""
        plain = struct.pack("<I", self.next_sequence()) + struct.pack(
            ">HH", msg_type, CHANNEL_SERVICE) + body
        datagram = self.key_block[16:20] + xxtea_encrypt(plain, self.key_block[:16])
        self._sendto(datagram, self.server, self.key_block[16:20] + plain)
        self.last_service_send = time.monotonic()

    def traces(self, direction, msg_type):
        """True for the first few datagrams of each direction and type."""
        key = (direction, msg_type)
        self.traced[key] = self.traced.get(key, 0) + 1
        return self.traced[key] <= self.trace

    def _sendto(self, datagram, address, plain=None):
        if self.trace and len(datagram) >= 12:
            shown = plain if plain is not None else datagram
            msg_type = struct.unpack(">H", shown[8:10])[0]
            if self.traces("tx", msg_type):
                log("tx %s:%d type %d plain %s" % (address[0], address[1], msg_type,
                                                   shown[:48].hex()))
        self.sock.sendto(datagram, address)

    # -- receiving ------------------------------------------------------

    def receive(self, timeout):
        """One deciphered datagram as (header tuple, whole plain datagram,
        sender), or None on time-out or for a datagram that was dropped."""
        ready, _, _ = select.select([self.sock], [], [], max(0.0, timeout))
        if not ready:
            return None
        data, sender = self.sock.recvfrom(1600)
        self.raw_length = len(data)
        if len(data) < 12:
            return None
        spi = data[0:4]
        if spi == bytes(4):
            plain = data
        elif self.key_block is not None and spi == self.key_block[16:20]:
            body = xxtea_decrypt(data[4:], self.key_block[:16])
            if body is None:
                log("dropped service datagram of %d bytes (length)" % len(data))
                return None
            plain = spi + body
        elif self.session is not None and spi == self.session.spi:
            body = self.session.cipher.decrypt(data[4:])
            if body is None:
                log("dropped session datagram of %d bytes (length)" % len(data))
                return None
            plain = spi + body
        else:
            log("dropped datagram with unknown spi %s from %s:%d: %s"
                % (spi.hex(), sender[0], sender[1], data[:48].hex()))
            return None
        hdr = parse_header(plain)
        if self.trace and self.traces("rx", hdr[2]):
            log("rx %s:%d type %d channel %d: %s" % (sender[0], sender[1], hdr[2], hdr[3],
                                                   plain[:48].hex()))
        return hdr, plain, sender

    def from_service(self, sender):
        return sender == self.server

    # -- login ----------------------------------------------------------

    def login(self, deadline):
        """Account login: request, challenge with salt, identify, status 3/0."""
        attempts = 0
        next_request = 0.0
        challenge = None
        while challenge is None:
            now = time.monotonic()
            if now > deadline:
                raise PeerError("no login challenge from the service")
            if now >= next_request:
                if attempts == 6:
                    raise PeerError("six login requests unanswered")
                attempts += 1
                self.transaction = 0
                self.send_login_request((ITEM_UID, self.uid), (ITEM_ACCOUNT, self.account))
                next_request = now + 2.5
            got = self.receive(min(next_request, deadline) - time.monotonic())
            if got is None:
                continue
            (_, _, msg_type, channel), plain, sender = got
            if channel != CHANNEL_SERVICE or msg_type != MSG_AUTH_CHALLENGE or \
                    not self.from_service(sender):
                continue
            body = plain[12:]
            if self.follow_redirect(body):
                attempts, next_request = 0, 0.0  # the request goes there at once
                continue
            self.public = parse_address(item_find(body, ITEM_ADDRESS))
            challenge = item_find(body, ITEM_CHALLENGE)
            salt = item_find(body, ITEM_SALT)
            if challenge is None:
                raise PeerError("login answer without a challenge: %s" % plain.hex())
            if len(challenge) > 20:
                raise PeerError("challenge longer than 20 bytes: %s" % plain.hex())
            if salt is None or len(salt) != 16:
                raise PeerError("account login answer without a 16-byte salt: %s" % plain.hex())
        secret_hash = hashlib.sha1(salt + self.password_wide).digest()
        self.key_block = hashlib.sha1(secret_hash + challenge).digest()
        nat_type = 9 if self.public and self.public[1] == self.local_port else 3
        identify = items(
            (ITEM_TRANSACTION, struct.pack(">I", self.next_transaction())),
            (ITEM_KEY_PROOF, self.key_block),
            (ITEM_LOCAL_ADDRESS, address_value(self.local_ip, self.local_port)),
            (ITEM_NAT_TYPE, struct.pack(">H", nat_type)),
            (ITEM_DEVICE_INFO, struct.pack(">6H", 0, 1, 3, 0, 0, 0)),
            (ITEM_14, b"\x00\x02"),
            (ITEM_CIPHER, b"\x00\x03"),
            (ITEM_ACCOUNT_LOGIN, b"\x01\x00"))
        next_identify = 0.0
        sent = 0
        while True:
            now = time.monotonic()
            if now > deadline:
                raise PeerError("login not accepted in time")
            if now >= next_identify:
                if sent == 6:
                    raise PeerError("six identify messages unanswered")
                sent += 1
                self.send_service(MSG_IDENTIFY, identify)
                next_identify = now + 2.5
            got = self.receive(min(next_identify, deadline) - time.monotonic())
            if got is None:
                continue
            (_, _, msg_type, channel), plain, sender = got
            if channel != CHANNEL_SERVICE or msg_type != MSG_STATUS or \
                    not self.from_service(sender):
                continue
            status = item_find(plain[12:], ITEM_STATUS)
            if status is None or len(status) != 4:
                continue
            code = struct.unpack(">H", status[:2])[0]
            if code == 3:
                if status[2:4] != b"\x00\x00":
                    raise PeerError("login refused, status item %s" % status.hex())
                log("logged in as %s uid %s spi %s nat %d" % (
                    self.account.decode(), uid_text(self.uid), self.key_block[16:20].hex(),
                    nat_type))
                return
            if code > 256:
                raise PeerError("login refused, status item %s" % status.hex())

    # -- service messages while a session runs ----------------------------

    def handle_service(self, msg_type, plain, sender):
        if not self.from_service(sender):
            return
        body = plain[12:]
        if msg_type == MSG_KEEPALIVE:
            self.send_service(MSG_STATUS, items((ITEM_STATUS, struct.pack(">HH", 5, 0))))
        elif msg_type == MSG_SESSION_GRANT:
            self.on_grant(body)
        elif msg_type == MSG_STATUS:
            pass  # heartbeat answers
        else:
            log("service message type %d ignored: %s" % (msg_type, plain[:48].hex()))

    def service_upkeep(self):
        # The one-byte keep-alive keeps the login fresh at the service.
        if time.monotonic() - self.last_service_send > 10:
            self.sock.sendto(b"\x02", self.server)
            self.last_service_send = time.monotonic()

    # -- session ----------------------------------------------------------

    def connect_request(self, device_uid, mode):
        self.device_uid = device_uid
        self.wanted_mode = mode
        self.send_service(MSG_CONNECT_REQUEST, items(
            (ITEM_UID, self.uid), (ITEM_PEER_UID, device_uid),
            (ITEM_CIPHER, struct.pack(">H", mode)), (ITEM_ACCOUNT_LOGIN, b"\x01\x00")))

    def on_grant(self, body):
        token = item_find(body, ITEM_SESSION_TOKEN)
        if token is None or len(token) != 20:
            log("grant without a 20-byte token ignored: %s" % body[:64].hex())
            return
        if self.session is not None:
            if token != self.session.token:
                log("second grant with another token ignored")
            return
        peer_uid = item_find(body, ITEM_PEER_UID)
        local = parse_address(item_find(body, ITEM_LOCAL_ADDRESS))
        public = parse_address(item_find(body, ITEM_ADDRESS))
        cipher = item_find(body, ITEM_CIPHER)
        mode = struct.unpack(">H", cipher)[0] if cipher and len(cipher) == 2 else 0
        account = item_find(body, ITEM_ACCOUNT)
        max_life = item_find(body, ITEM_MAX_LIFE)
        predicted = item_find(body, ITEM_PREDICTED_PORT)
        # The token is the session key: only its SHA-1 is shown.
        log("grant session %s peer %s local %s public %s cipher %d account %r max_life %s "
            "predicted %s" % (hashlib.sha1(token).hexdigest().upper(), uid_text(peer_uid) if peer_uid else None, local,
                              public, mode, account, max_life.hex() if max_life else None,
                              predicted.hex() if predicted else None))
        if local is None and public is None:
            raise PeerError("grant without any peer address: %s" % body.hex())
        self.session = self.make_session(token, peer_uid, local or public, public or local, mode)

    def make_session(self, token, peer_uid, local, public, mode):
        """The record of a granted session (a subclass may give its own)."""
        return Session(self, token, peer_uid, local, public, mode)

    def wait_session(self, deadline):
        """Waits for the grant and until both hellos are answered."""
        while True:
            now = time.monotonic()
            if now > deadline:
                raise PeerError("session not up in time (grant %s)" % (
                    "received" if self.session else "missing"))
            s = self.session
            if s is not None:
                if s.closed_by_peer:
                    raise PeerError("the device closed the session while connecting")
                s.tick()
                if s.connected and s.peer_index:
                    return s
            self.service_upkeep()
            self.pump(0.05)

    def pump(self, timeout):
        """Reads and handles datagrams until none is waiting (the first wait is
        at most timeout), then sends acknowledgements still owed."""
        wait = timeout
        while True:
            got = self.receive(wait)
            if got is None:
                break
            wait = 0.0
            (_, _, msg_type, channel), plain, sender = got
            if channel == CHANNEL_SERVICE:
                self.handle_service(msg_type, plain, sender)
            elif self.session is not None:
                self.session.receive(msg_type, channel, plain, sender)
        if self.session is not None:
            self.session.flush_acks()


class Session:
    def __init__(self, peer, token, peer_uid, local, public, mode):
        self.peer = peer
        self.token = token
        self.spi = token[16:20]
        self.peer_uid = peer_uid or peer.device_uid
        self.local_addr = local
        self.public_addr = public
        self.use_local = False
        self.cipher = SessionCipher(mode, token)
        self.mode = mode
        self.index = peer.rng.randint(2, 0xFFF0)
        self.peer_index = 0
        self.connected = False
        self.closed_by_peer = False
        self.segment_size = 1024
        self.window = 1
        self.own_window = 8
        self.last_hello = 0.0
        self.last_send = time.monotonic()
        self.last_heard = time.monotonic()
        self.keepalives_unanswered = 0
        self.hellos_answered = 0
        self.tunnel = None
        self.events = []
        self.last_sequence = None
        self.wire_deviations = 0
        self.keepalives_from_device = 0
        self.keepalive_answers = 0

    # -- envelope -------------------------------------------------------

    def send(self, msg_type, channel, rest, address=None):
        plain = struct.pack("<I", self.peer.next_sequence()) + struct.pack(
            ">HH", msg_type, channel) + rest
        body = self.cipher.encrypt(plain)
        if body is None:
            raise PeerError("cipher mode %d is not one of 0, 1, 2" % self.mode)
        if address is None:
            address = self.local_addr if self.use_local else self.public_addr
        self.peer._sendto(self.spi + body, address, self.spi + plain)
        self.last_send = time.monotonic()

    def send_status(self, code, sub):
        self.send(MSG_STATUS, self.peer_index, items((ITEM_STATUS, struct.pack(">HH", code, sub))))

    def send_control(self, msg_type):
        self.send(msg_type, self.peer_index, items((ITEM_UID, self.peer.uid)))

    def send_hellos(self):
        body = items((ITEM_SESSION_TOKEN, self.token), (ITEM_PEER_UID, self.peer_uid),
                     (ITEM_UID, self.peer.uid),
                     (ITEM_SESSION_INDEX, struct.pack(">H", self.index)),
                     (ITEM_SEGMENT_SIZE, struct.pack(">H", 1024)),
                     (ITEM_WINDOW, bytes([self.own_window])))
        self.send(MSG_HELLO, HELLO_LOCAL, body, self.local_addr)
        self.send(MSG_HELLO, HELLO_PUBLIC, body, self.public_addr)
        self.last_hello = time.monotonic()

    # -- timers ---------------------------------------------------------

    def tick(self):
        now = time.monotonic()
        if not self.connected or not self.peer_index:
            if now - self.last_hello > 2.5:
                self.send_hellos()
        elif now - self.last_send > 3.5:
            self.keepalives_unanswered += 1
            if self.keepalives_unanswered > 20:
                raise PeerError("the device stopped answering keepalives")
            self.send_control(MSG_KEEPALIVE)
        if self.tunnel is not None:
            self.tunnel.tick()

    # -- receiving ------------------------------------------------------

    def wire_check(self, msg_type, plain):
        """Compares what the device sent with the sizes and rules of the
        messages: the plain length of each type, the length after the
        cipher, the zero field of data segments and the sequence steps."""
        problems = []
        spi, sequence, _, _ = parse_header(plain)
        if spi == bytes(4):
            return  # relayed through the service: plain, sequence 0
        if self.last_sequence is not None:
            step = (sequence - self.last_sequence) & _MASK
            if not 2 <= step < 0x80000000:
                problems.append("sequence %d after %d" % (sequence, self.last_sequence))
        self.last_sequence = sequence
        expected = None
        if msg_type == MSG_STATUS:
            expected = 20
        elif msg_type in (MSG_KEEPALIVE, MSG_CLOSE):
            expected = 24
        elif msg_type == MSG_HELLO:
            expected = 67
        elif msg_type == MSG_TUNNEL_CLOSE:
            expected = 14
        elif msg_type == MSG_TUNNEL_STATUS and len(plain) >= 20:
            status = item_find(plain[14:], ITEM_STATUS)
            expected = 28 if status and status[:2] == b"\x00\x32" else 22
        elif msg_type == MSG_TUNNEL_DATA and len(plain) >= 20:
            expected = 20 + struct.unpack(">H", plain[18:20])[0]
            if plain[16:18] != b"\x00\x00":
                problems.append("data segment bytes 16-17 are %s" % plain[16:18].hex())
        if expected is not None:
            if self.mode == 1:
                wire = 4 + max(8, expected - 4)
                wire += (-wire) % 4
            else:
                wire = expected
            if self.peer.raw_length != wire:
                problems.append("type %d came as %d bytes, %d expected (%d before the cipher)"
                                % (msg_type, self.peer.raw_length, wire, expected))
            elif self.mode != 1 and plain[expected - 2:expected] != b"\x00\x00" and \
                    msg_type not in (MSG_TUNNEL_DATA, MSG_TUNNEL_CLOSE):
                problems.append("type %d does not end with the end item" % msg_type)
        for problem in problems:
            self.wire_deviations += 1
            if self.wire_deviations <= 10:
                log("wire: %s: %s" % (problem, plain[:48].hex()))

    def receive(self, msg_type, channel, plain, sender):
        self.wire_check(msg_type, plain)
        body = plain[12:]
        if channel in (HELLO_LOCAL, HELLO_PUBLIC):
            if msg_type == MSG_HELLO:
                self.on_hello(channel, body, sender)
            elif msg_type == MSG_PREDICTED_PORT:
                self.events.append("predicted port %s" % body.hex())
            return
        if channel != self.index:
            log("session datagram for index %d (ours %d) type %d ignored: %s"
                % (channel, self.index, msg_type, plain[:48].hex()))
            return
        self.last_heard = time.monotonic()
        if msg_type == MSG_STATUS:
            status = item_find(body, ITEM_STATUS)
            if status is None or len(status) != 4:
                log("session status without a 4-byte status item: %s" % plain[:48].hex())
                return
            code, sub = struct.unpack(">HH", status)
            if code == 5:
                self.keepalives_unanswered = 0
                self.keepalive_answers += 1
            elif code == 32:
                if sub == 0 and not self.connected:
                    self.connected = True
                    log("session connected index %d peer index %d mode %d"
                        % (self.index, self.peer_index, self.mode))
                    for _ in range(2):
                        self.peer.send_service(MSG_SESSION_UP, items((ITEM_PEER_UID,
                                                                      self.peer_uid)))
                elif sub != 0:
                    log("hello answered with status 32/%d" % sub)
        elif msg_type == MSG_KEEPALIVE:
            uid = item_find(body, ITEM_UID)
            if uid != self.peer_uid:
                self.wire_deviations += 1
                log("wire: keepalive names %s" % (uid.hex() if uid else None))
            self.keepalives_from_device += 1
            self.send_status(5, 0)
        elif msg_type == MSG_CLOSE:
            uid = item_find(body, ITEM_UID)
            log("session close from the device uid %s" % (uid_text(uid) if uid else None))
            self.closed_by_peer = True
            if self.tunnel is not None:
                self.tunnel.session_gone = True
        elif msg_type in (MSG_TUNNEL_OPEN, MSG_TUNNEL_CLOSE, MSG_TUNNEL_DATA, MSG_TUNNEL_STATUS):
            if len(plain) < 14:
                log("tunnel message shorter than 14 bytes: %s" % plain.hex())
                return
            tunnel_id = struct.unpack(">H", plain[12:14])[0]
            if self.tunnel is None or tunnel_id != self.tunnel.id:
                log("tunnel message type %d for unknown id %d: %s"
                    % (msg_type, tunnel_id, plain[:48].hex()))
                if msg_type == MSG_TUNNEL_DATA:
                    self.send(MSG_TUNNEL_CLOSE, self.peer_index, struct.pack(">H", tunnel_id))
                return
            self.tunnel.receive(msg_type, plain)
        else:
            log("session message type %d ignored: %s" % (msg_type, plain[:48].hex()))

    def on_hello(self, channel, body, sender):
        token = item_find(body, ITEM_SESSION_TOKEN)
        if token != self.token:
            log("hello with another token ignored")
            return
        if item_find(body, ITEM_PEER_UID) != self.peer.uid or \
                item_find(body, ITEM_UID) != self.peer_uid:
            self.wire_deviations += 1
            log("wire: hello names %s to %s" % (item_find(body, ITEM_UID),
                                                item_find(body, ITEM_PEER_UID)))
        if channel == HELLO_LOCAL:
            self.use_local = True
            self.local_addr = sender
        else:
            self.public_addr = sender
        size = item_find(body, ITEM_SEGMENT_SIZE)
        if size is not None and len(size) == 2:
            self.segment_size = struct.unpack(">H", size)[0]
        window = item_find(body, ITEM_WINDOW)
        if window is not None and len(window) == 1:
            self.window = min(window[0], self.own_window)
        index = item_find(body, ITEM_SESSION_INDEX)
        if index is not None and len(index) == 2:
            first = not self.peer_index
            self.peer_index = struct.unpack(">H", index)[0]
            if first:
                log("device hello on %s from %s:%d index %d segment %d window %d"
                    % ("local" if channel == HELLO_LOCAL else "public", sender[0], sender[1],
                       self.peer_index, self.segment_size, self.window))
            self.send_status(32, 0)
        else:
            log("device hello without a session index")
            self.send_status(32, 1)

    def flush_acks(self):
        if self.tunnel is not None:
            self.tunnel.flush_ack()

    def close(self, deadline):
        """Closes the session and waits for the device's own close."""
        self.send_control(MSG_CLOSE)
        for _ in range(2):
            self.peer.send_service(MSG_SESSION_DOWN, items((ITEM_PEER_UID, self.peer_uid)))
        while not self.closed_by_peer and time.monotonic() < deadline:
            self.peer.pump(0.1)
        return self.closed_by_peer


class Tunnel:
    """A reliable tunnel that this peer opened."""

    def __init__(self, session, tunnel_id, service, sink, drop_every=0):
        self.session = session
        # Loss on purpose: every drop_every-th first transmission of ours is
        # not sent, and every drop_every-th data segment that arrives is
        # thrown away, so both sides must send again.
        self.drop_every = drop_every
        self.tx_count = 0
        self.rx_count = 0
        self.dropped_tx = 0
        self.dropped_rx = 0
        self.id = tunnel_id
        self.service = service
        self.sink = sink
        self.state = "opening"
        self.open_result = None
        self.open_sent = 0
        self.last_open = 0.0
        self.send_seq = 1
        self.recv_seq = 0
        self.send_queue = []
        self.recv_queue = {}
        self.ack_pending = False
        self.rto = 0.5
        self.retries = 0
        self.last_tx = time.monotonic()
        self.peer_closed = False
        self.session_gone = False
        self.retransmits = 0
        self.duplicates = 0
        self.out_of_order = 0

    def send_open(self):
        self.session.send(MSG_TUNNEL_OPEN, self.session.peer_index, struct.pack(">H", self.id) +
                          items((ITEM_TUNNEL_PARAMS,
                                 struct.pack(">HH", TUNNEL_RELIABLE, self.service))))
        self.open_sent += 1
        self.last_open = time.monotonic()

    def may_send(self):
        return self.state == "open" and len(self.send_queue) <= self.session.window

    def write(self, data):
        seg = Segment(self.send_seq, bytes(data))
        self.send_seq = (self.send_seq + 1) & 0xFFFF
        self.send_queue.append(seg)
        self.tx_count += 1
        if self.drop_every and self.tx_count % self.drop_every == 0:
            self.dropped_tx += 1
            seg.sent = self.last_tx = time.monotonic()
            return
        self.transmit(seg)

    def transmit(self, seg):
        self.session.send(MSG_TUNNEL_DATA, self.session.peer_index,
                          struct.pack(">HHHH", self.id, seg.seq, 0, len(seg.data)) + seg.data)
        seg.sent = time.monotonic()
        self.last_tx = seg.sent

    def send_ack(self):
        a = self.recv_seq
        b = min(self.recv_queue, key=lambda q: (q - a) & 0xFFFF) if self.recv_queue else a
        self.session.send(MSG_TUNNEL_STATUS, self.session.peer_index,
                          struct.pack(">H", self.id) +
                          items((ITEM_STATUS, struct.pack(">HH", TUNNEL_STATUS_ACK, 0)),
                                (ITEM_ACK, struct.pack(">HH", a, b))))
        self.ack_pending = False

    def flush_ack(self):
        if self.ack_pending and self.state == "open":
            self.send_ack()

    def close(self):
        self.session.send(MSG_TUNNEL_CLOSE, self.session.peer_index, struct.pack(">H", self.id))
        self.state = "closed"

    def tick(self):
        now = time.monotonic()
        if self.state == "opening":
            if now - self.last_open > 2.0:
                if self.open_sent >= 3:
                    self.state = "failed"
                    self.open_result = "unanswered"
                else:
                    self.send_open()
        elif self.state == "open" and self.send_queue and now - self.last_tx > self.rto:
            head = self.send_queue[0]
            head.retransmitted = True
            self.retransmits += 1
            self.retries += 1
            if self.retries > 15:
                raise PeerError("16 retransmissions of segment %d unacknowledged" % head.seq)
            self.rto = min(self.rto * 2, 2.0)
            self.transmit(head)

    def receive(self, msg_type, plain):
        if msg_type == MSG_TUNNEL_STATUS:
            status = item_find(plain[14:], ITEM_STATUS)
            if status is None or len(status) != 4:
                log("tunnel status without a 4-byte status item: %s" % plain[:48].hex())
                return
            code, result = struct.unpack(">HH", status)
            if code == TUNNEL_STATUS_OPEN:
                if self.state == "opening":
                    if result == 0:
                        self.state = "open"
                        opened = item_find(plain[14:], ITEM_OPEN_DATA)
                        log("tunnel %d open (reply payload %s)"
                            % (self.id, opened.hex() if opened else "none"))
                    else:
                        self.state = "failed"
                        self.open_result = result
                        log("tunnel %d open refused with 0x%04x" % (self.id, result))
            elif code == TUNNEL_STATUS_ACK:
                ack = item_find(plain[14:], ITEM_ACK)
                if result != 0 or ack is None or len(ack) != 4:
                    log("odd acknowledgement: %s" % plain[:48].hex())
                    return
                self.on_ack(*struct.unpack(">HH", ack))
            else:
                log("tunnel status code %d ignored" % code)
        elif msg_type == MSG_TUNNEL_DATA:
            self.on_data(plain)
        elif msg_type == MSG_TUNNEL_CLOSE:
            log("tunnel %d closed by the device" % self.id)
            self.peer_closed = True
        elif msg_type == MSG_TUNNEL_OPEN:
            log("tunnel open request from the device for our id ignored: %s" % plain[:48].hex())

    def on_ack(self, k, second):
        self.retries = 0
        measured = True
        released = False
        while self.send_queue and not seq_after(self.send_queue[0].seq, k):
            seg = self.send_queue.pop(0)
            released = True
            if seg.retransmitted:
                measured = False
            elif measured:
                sample = max(time.monotonic() - seg.sent, 0.01)
                self.rto = min(max(0.2 * self.rto + 0.8 * sample * 3, 0.15), 2.0)
        if released and self.send_queue:
            self.last_tx = max(self.last_tx, self.send_queue[0].sent)
        # A gap at the receiver (second value past the first) sends the
        # missing segment again at once.
        if second != k and self.send_queue and self.send_queue[0].seq == ((k + 1) & 0xFFFF) \
                and not self.send_queue[0].retransmitted:
            head = self.send_queue[0]
            head.retransmitted = True
            self.retransmits += 1
            self.transmit(head)

    def on_data(self, plain):
        if len(plain) < 20:
            log("data segment shorter than 20 bytes: %s" % plain.hex())
            return
        self.rx_count += 1
        if self.drop_every and self.rx_count % self.drop_every == 0:
            self.dropped_rx += 1
            return
        _, seq, _, length = struct.unpack(">HHHH", plain[12:20])
        payload = plain[20:20 + length]
        if len(payload) != length:
            log("data segment %d says %d bytes, carries %d" % (seq, length, len(payload)))
            return
        if seq == ((self.recv_seq + 1) & 0xFFFF):
            self.sink(payload)
            self.recv_seq = seq
            while ((self.recv_seq + 1) & 0xFFFF) in self.recv_queue:
                self.recv_seq = (self.recv_seq + 1) & 0xFFFF
                self.sink(self.recv_queue.pop(self.recv_seq))
            if self.ack_pending:
                self.send_ack()
            else:
                self.ack_pending = True
            return
        if not seq_after(seq, self.recv_seq) or seq in self.recv_queue:
            self.duplicates += 1
        else:
            self.out_of_order += 1
            self.recv_queue[seq] = payload
        self.send_ack()


def run_client(args):
    """One whole exchange; returns the process exit status."""
    start = time.monotonic()
    deadline = start + args.deadline
    host, _, port = args.server.rpartition(":")
    peer = Peer((host, int(port)), args.account, args.password, uid_parse(args.uid),
                trace=args.trace)
    log("bound to UDP port %d local %s" % (peer.local_port, peer.local_ip))
    try:
        peer.login(min(deadline, time.monotonic() + 15))
        device_uid = uid_parse(args.device)
        peer.connect_request(device_uid, args.cipher)
        session = peer.wait_session(min(deadline, time.monotonic() + 30))
        if session.mode != args.cipher:
            log("granted cipher mode %d, asked for %d" % (session.mode, args.cipher))
        # An idle connected session: keepalives go both ways.
        idle_end = time.monotonic() + args.idle
        while time.monotonic() < min(idle_end, deadline):
            if session.closed_by_peer:
                raise PeerError("the device closed the idle session")
            session.tick()
            peer.service_upkeep()
            peer.pump(0.1)
        if args.idle:
            log("idle %.1f s: keepalives from the device %d, answers to ours %d"
                % (args.idle, session.keepalives_from_device, session.keepalive_answers))

        data = random.Random(args.seed).randbytes(args.bytes)
        received = bytearray()
        tunnel = Tunnel(session, args.tunnel_id, PROXY_SERVICE, received.extend, args.drop_every)
        session.tunnel = tunnel
        tunnel.send_open()
        while tunnel.state == "opening":
            if time.monotonic() > deadline:
                raise PeerError("tunnel open not answered in time")
            session.tick()
            peer.pump(0.05)
        if tunnel.state != "open":
            raise PeerError("tunnel open failed: %s" % tunnel.open_result)

        offset = 0
        t0 = time.monotonic()
        while len(received) < len(data) or tunnel.send_queue or offset < len(data):
            if time.monotonic() > deadline:
                raise PeerError("transfer incomplete: sent %d, acknowledged up to segment "
                                "queue %d, echoed %d of %d" % (offset, len(tunnel.send_queue),
                                                               len(received), len(data)))
            if session.closed_by_peer or tunnel.peer_closed:
                raise PeerError("the device closed the %s during the transfer (echoed %d)"
                                % ("session" if session.closed_by_peer else "tunnel",
                                   len(received)))
            while offset < len(data) and tunnel.may_send():
                piece = data[offset:offset + session.segment_size]
                tunnel.write(piece)
                offset += len(piece)
            session.tick()
            peer.service_upkeep()
            peer.pump(0.02)
            if len(received) > len(data):
                raise PeerError("echo longer than what was sent: %d" % len(received))
        elapsed = time.monotonic() - t0
        sent_hash = hashlib.sha256(data).hexdigest()
        got_hash = hashlib.sha256(bytes(received)).hexdigest()
        log("transfer %d bytes in %.2f s, retransmits %d duplicates %d out of order %d "
            "dropped on purpose %d out %d in"
            % (len(data), elapsed, tunnel.retransmits, tunnel.duplicates, tunnel.out_of_order,
               tunnel.dropped_tx, tunnel.dropped_rx))
        log("sha256 sent %s" % sent_hash)
        log("sha256 echoed %s" % got_hash)
        if sent_hash != got_hash:
            raise PeerError("echo differs from what was sent")
        tunnel.close()
        log("tunnel %d closed" % tunnel.id)
        # A short pause keeps a lost close from going unnoticed: the device
        # would go on sending for the tunnel.
        end = time.monotonic() + 0.5
        while time.monotonic() < end:
            peer.pump(0.05)
        if session.close(min(deadline, time.monotonic() + 6)):
            log("session closed by both sides")
        else:
            raise PeerError("the device did not close its side of the session")
        peer.send_service(MSG_GOODBYE, items())
        for note in session.events:
            log("note: " + note)
        log("wire deviations %d" % session.wire_deviations)
        log("result ok")
        return 0
    except PeerError as e:
        log("result FAIL %s" % e)
        return 1


# ---- TCP echo service --------------------------------------------------------

def run_echo(args):
    server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind((args.address, args.port))
    server.listen(8)
    server.settimeout(1.0)
    log("echo listening %s:%d" % server.getsockname())
    end = time.monotonic() + args.seconds

    def serve(conn, who):
        total = 0
        conn.settimeout(max(1.0, end - time.monotonic()))
        try:
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                conn.sendall(chunk)
                total += len(chunk)
        except OSError as e:
            log("echo error %s" % e)
        finally:
            conn.close()
            log("echo closed %s:%d bytes %d" % (who[0], who[1], total))

    while time.monotonic() < end:
        try:
            conn, who = server.accept()
        except socket.timeout:
            continue
        log("echo connection from %s:%d" % who)
        threading.Thread(target=serve, args=(conn, who), daemon=True).start()
    return 0


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest="command", required=True)
    echo = sub.add_parser("echo")
    echo.add_argument("--address", default="127.0.0.1")
    echo.add_argument("--port", type=int, required=True)
    echo.add_argument("--seconds", type=float, default=120)
    client = sub.add_parser("client")
    client.add_argument("--server", required=True, help="IP:PORT of the service")
    client.add_argument("--account", required=True)
    client.add_argument("--password", required=True)
    client.add_argument("--uid", default="5a:17:00:00:00:00:00:42")
    client.add_argument("--device", required=True)
    client.add_argument("--cipher", type=int, default=0)
    client.add_argument("--bytes", type=int, default=1 << 20)
    client.add_argument("--seed", type=int, default=1)
    client.add_argument("--tunnel-id", type=int, default=0x4A21)
    client.add_argument("--deadline", type=float, default=50)
    client.add_argument("--idle", type=float, default=0,
                        help="seconds to keep the session idle before the tunnel")
    client.add_argument("--drop-every", type=int, default=0,
                        help="lose every n-th data segment each way on purpose")
    client.add_argument("--trace", type=int, default=0,
                        help="datagrams to print per direction and type")
    args = parser.parse_args(argv)
    if args.command == "echo":
        return run_echo(args)
    return run_client(args)


if __name__ == "__main__":
    sys.exit(main())
