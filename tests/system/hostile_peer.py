#!/usr/bin/python3
"""A peer that breaks the rules on purpose, built on the independent peer
(indie_peer.py): the same codec, ciphers, logins and session handshake, with
a session and a tunnel that misbehave where a careless daemon is weak and
check what the daemon sends back.

Run as a program it plays one whole scenario per command and reports it line
by line on standard output, each line starting with "hostile "; the last line
is "hostile result ok" or "hostile result FAIL <why>". Every wait has a
deadline.

  wrap     one tunnel to an echo service behind the device, tiny segments
           each way across two wraps of the 16-bit sequence numbers, with
           duplicates, neighbour swaps, late duplicates of the segments just
           below each wrap, stale and far-ahead acknowledgements; the bytes
           echoed are compared with the bytes sent.
  tunnels  many tunnels in one session (and optionally two more sessions):
           which opens are accepted and which refused, before and after
           some of them are closed.
  pending  a tunnel open towards a target that never answers, followed at
           once by a session keepalive: which answer comes first.
  hold     a tunnel whose data is never acknowledged, so the device's window
           stays full, while session keepalives are still answered.
  padding  XXTEA sessions only: the filler bytes past the end of every
           message from the device must be zero.
  forge    the session goes silent while a forger sends datagrams with its
           SPI and index but of an unknown type, or statuses without a status
           item: does the device still give up on the session?
  roam     echoes through a tunnel while a forger on a port of its own sends
           the session's datagrams again as they were and with bytes no key
           made (the device must not answer it); then the peer moves to a
           new port and the echo must go on, bytes intact.
  device   logs in as a device, takes the session a client asks for, and
           opens a tunnel with service 2 towards that client.
"""
import argparse
import hashlib
import random
import select
import socket
import struct
import sys
import time

import indie_peer as ip

TUNNEL_TYPES = (ip.MSG_TUNNEL_OPEN, ip.MSG_TUNNEL_CLOSE, ip.MSG_TUNNEL_DATA,
                ip.MSG_TUNNEL_STATUS)
ITEM_TARGET_ADDRESS = 16
SEQ_SPAN = 1 << 16


def log(text):
    sys.stdout.write("hostile " + text + "\n")
    sys.stdout.flush()


def message_end(msg_type, plain):
    """Where the message itself ends in a deciphered datagram: a data
    segment after its payload, a tunnel close after the tunnel id, anything
    else after the two bytes of its end item. None when it has no end."""
    if msg_type == ip.MSG_TUNNEL_DATA:
        if len(plain) < 20:
            return None
        return 20 + struct.unpack(">H", plain[18:20])[0]
    if msg_type == ip.MSG_TUNNEL_CLOSE:
        return 14
    pos = 14 if msg_type in TUNNEL_TYPES else 12
    while pos + 1 < len(plain):
        if plain[pos] == ip.ITEM_END:
            return pos + 2
        pos += 2 + plain[pos + 1]
    return None


# ---- Session and tunnels ------------------------------------------------------

class HostileSession(ip.Session):
    """A session with any number of tunnels, hellos that advertise the
    peer's chosen segment size and window, an optional check of the XXTEA
    filler, a record of the answers whose order matters, and a quiet mode
    in which it neither answers nor sends anything."""

    def __init__(self, peer, *args):
        super().__init__(peer, *args)
        self.tunnels = {}
        self.own_window = peer.hello_window
        self.hello_segment_size = peer.hello_segment_size
        self.check_filler = peer.check_filler
        self.quiet = False
        self.filler_checked = 0
        self.filler_odd_data = 0
        self.filler_faults = 0
        self.trail = []  # ("status", code, sub) and ("open", id, result), in arrival order

    def send_hellos(self):
        body = ip.items((ip.ITEM_SESSION_TOKEN, self.token), (ip.ITEM_PEER_UID, self.peer_uid),
                        (ip.ITEM_UID, self.peer.uid),
                        (ip.ITEM_SESSION_INDEX, struct.pack(">H", self.index)),
                        (ip.ITEM_SEGMENT_SIZE, struct.pack(">H", self.hello_segment_size)),
                        (ip.ITEM_WINDOW, bytes([self.own_window])))
        self.send(ip.MSG_HELLO, ip.HELLO_LOCAL, body, self.local_addr)
        self.send(ip.MSG_HELLO, ip.HELLO_PUBLIC, body, self.public_addr)
        self.last_hello = time.monotonic()

    def tick(self):
        if self.quiet:
            return
        super().tick()
        for tunnel in list(self.tunnels.values()):
            tunnel.tick()

    def flush_acks(self):
        for tunnel in self.tunnels.values():
            tunnel.flush_ack()

    def add_tunnel(self, tunnel):
        self.tunnels[tunnel.id] = tunnel
        return tunnel

    def filler_check(self, msg_type, plain):
        """The bytes that XXTEA's rounding up adds past the message must be
        zero: anything else is memory of the daemon leaking onto the wire."""
        end = message_end(msg_type, plain)
        self.filler_checked += 1
        if msg_type == ip.MSG_TUNNEL_DATA and end is not None and (end - 20) % 4:
            self.filler_odd_data += 1
        problem = None
        if end is None or end > len(plain):
            problem = "message end %s past the %d deciphered bytes" % (end, len(plain))
        elif any(plain[end:]):
            problem = "filler %s after %d bytes" % (plain[end:].hex(), end)
        if problem:
            self.filler_faults += 1
            if self.filler_faults <= 10:
                log("filler: type %d %s: %s" % (msg_type, problem, plain[:48].hex()))

    def receive(self, msg_type, channel, plain, sender):
        if self.check_filler:
            self.filler_check(msg_type, plain)
        if channel == self.index:
            if msg_type == ip.MSG_STATUS:
                status = ip.item_find(plain[12:], ip.ITEM_STATUS)
                if status is not None and len(status) == 4:
                    self.trail.append(("status",) + struct.unpack(">HH", status))
            elif msg_type in TUNNEL_TYPES and len(plain) >= 14:
                tunnel = self.tunnels.get(struct.unpack(">H", plain[12:14])[0])
                if tunnel is not None:
                    self.wire_check(msg_type, plain)
                    self.last_heard = time.monotonic()
                    if msg_type == ip.MSG_TUNNEL_STATUS:
                        status = ip.item_find(plain[14:], ip.ITEM_STATUS)
                        if status is not None and len(status) == 4 and \
                                status[:2] == b"\x00\x30":
                            self.trail.append(("open", tunnel.id,
                                               struct.unpack(">H", status[2:])[0]))
                    if not self.quiet:
                        tunnel.receive(msg_type, plain)
                    return
            elif msg_type == ip.MSG_KEEPALIVE and self.quiet:
                self.keepalives_from_device += 1
                self.last_heard = time.monotonic()
                return
        super().receive(msg_type, channel, plain, sender)

    def keepalive_answered(self):
        return any(entry[:2] == ("status", 5) for entry in self.trail)


class HostileTunnel(ip.Tunnel):
    """A reliable tunnel with counters for the hostile scenarios. Received
    segments can be lost on purpose (drop_rx), with a hook run right after
    the loss; with acks=False nothing received is ever acknowledged."""

    def __init__(self, session, tunnel_id, sink=None, acks=True):
        super().__init__(session, tunnel_id, ip.PROXY_SERVICE, sink or (lambda data: None))
        self.acks = acks
        self.rx_segments = 0      # data segments that arrived, copies included
        self.rx_total = 0         # segments delivered in order
        self.rx_largest = 0       # largest payload of a segment from the device
        self.rx_seen = set()      # sequence numbers seen (acks=False only)
        self.drop_rx = 0
        self.after_drop = None
        self.on_delivered = None  # run whenever rx_total has grown
        self.on_acked = None      # run whenever acked_total has grown
        self.acked_total = 0      # our segments acknowledged by the device
        self.last_ack = None
        self.ack_faults = []
        self.answered_at = None   # when the open was answered
        session.add_tunnel(self)

    def receive(self, msg_type, plain):
        if msg_type == ip.MSG_TUNNEL_STATUS and self.answered_at is None and \
                self.state == "opening":
            self.answered_at = time.monotonic()
        super().receive(msg_type, plain)

    def flush_ack(self):
        if self.acks:
            super().flush_ack()

    def send_raw_ack(self, k, second):
        """An acknowledgement with any values at all."""
        self.session.send(ip.MSG_TUNNEL_STATUS, self.session.peer_index,
                          struct.pack(">H", self.id) +
                          ip.items((ip.ITEM_STATUS, struct.pack(">HH", ip.TUNNEL_STATUS_ACK, 0)),
                                   (ip.ITEM_ACK, struct.pack(">HH", k & 0xFFFF,
                                                             second & 0xFFFF))))

    def send_raw_data(self, seq, data):
        """A data segment outside the send queue (a late copy)."""
        self.session.send(ip.MSG_TUNNEL_DATA, self.session.peer_index,
                          struct.pack(">HHHH", self.id, seq & 0xFFFF, 0, len(data)) + data)

    def write_batch(self, pieces, order):
        """Queues consecutive segments, then sends their first copies in the
        order given (indexes into pieces): a swap sends the later one first."""
        segments = []
        for data in pieces:
            seg = ip.Segment(self.send_seq, bytes(data))
            self.send_seq = (self.send_seq + 1) & 0xFFFF
            self.send_queue.append(seg)
            segments.append(seg)
        for k in order:
            self.transmit(segments[k])
        return segments

    def on_ack(self, k, second):
        # What a correct receiver can acknowledge: nothing past the last
        # segment sent, and a first queued segment 1..256 past the
        # acknowledgement (or the acknowledgement again for an empty queue).
        last = (self.send_seq - 1) & 0xFFFF
        oldest = self.send_queue[0].seq if self.send_queue else self.send_seq
        if ip.seq_after(k, last):
            self.ack_faults.append("acknowledgement %d past anything sent (last sent %d, "
                                   "oldest unacknowledged %d): the device took bytes that "
                                   "were never sent as these" % (k, last, oldest))
        if second != k and not 1 <= ((second - k) & 0xFFFF) <= 256:
            self.ack_faults.append("acknowledgement %d names segment %d first in the "
                                   "device's queue, not 2..256 ahead of it: a copy from "
                                   "behind, or from too far ahead, was kept" % (k, second))
        before = len(self.send_queue)
        super().on_ack(k, second)
        self.acked_total += before - len(self.send_queue)
        self.last_ack = (k, second)
        if self.on_acked is not None and len(self.send_queue) != before:
            self.on_acked()

    def on_data(self, plain):
        if len(plain) < 20:
            log("data segment shorter than 20 bytes: %s" % plain.hex())
            return
        _, seq, _, length = struct.unpack(">HHHH", plain[12:20])
        payload = plain[20:20 + length]
        if len(payload) != length:
            log("data segment %d says %d bytes, carries %d" % (seq, length, len(payload)))
            return
        self.rx_segments += 1
        self.rx_largest = max(self.rx_largest, length)
        if self.drop_rx:
            self.drop_rx -= 1
            self.dropped_rx += 1
            if self.after_drop is not None:
                hook, self.after_drop = self.after_drop, None
                hook(seq)
            return
        if not self.acks:
            self.rx_seen.add(seq)
            return
        if seq == ((self.recv_seq + 1) & 0xFFFF):
            self.sink(payload)
            self.recv_seq = seq
            self.rx_total += 1
            while ((self.recv_seq + 1) & 0xFFFF) in self.recv_queue:
                self.recv_seq = (self.recv_seq + 1) & 0xFFFF
                self.sink(self.recv_queue.pop(self.recv_seq))
                self.rx_total += 1
            if self.on_delivered is not None:
                self.on_delivered()
            if self.ack_pending:
                self.send_ack()
            else:
                self.ack_pending = True
            return
        if not ip.seq_after(seq, self.recv_seq) or seq in self.recv_queue:
            self.duplicates += 1
        else:
            self.out_of_order += 1
            self.recv_queue[seq] = payload
        self.send_ack()


# ---- The peer -------------------------------------------------------------------

class HostilePeer(ip.Peer):
    """An account client (or, after device_login, a device) whose sessions
    are HostileSessions."""

    def __init__(self, server, account, password, uid, hello_segment_size=1024,
                 hello_window=8, check_filler=False, trace=0):
        super().__init__(server, account, password, uid, trace=trace)
        self.hello_segment_size = hello_segment_size
        self.hello_window = hello_window
        self.check_filler = check_filler

    def make_session(self, token, peer_uid, local, public, mode):
        return HostileSession(self, token, peer_uid, local, public, mode)

    def device_login(self, uid, secret, deadline):
        """Device login: request, challenge, identify proven with the
        device secret, status 3/0."""
        self.uid = uid  # a device: the UID stays as it is
        attempts = 0
        next_request = 0.0
        challenge = None
        while challenge is None:
            now = time.monotonic()
            if now > deadline:
                raise ip.PeerError("no login challenge from the service")
            if now >= next_request:
                if attempts == 6:
                    raise ip.PeerError("six login requests unanswered")
                attempts += 1
                self.transaction = 0
                self.send_login_request((ip.ITEM_UID, uid))
                next_request = now + 2.5
            got = self.receive(min(next_request, deadline) - time.monotonic())
            if got is None:
                continue
            (_, _, msg_type, channel), plain, sender = got
            if msg_type == ip.MSG_AUTH_CHALLENGE and channel == ip.CHANNEL_SERVICE and \
                    self.from_service(sender):
                if self.follow_redirect(plain[12:]):
                    attempts, next_request = 0, 0.0  # the request goes there at once
                    continue
                self.public = ip.parse_address(ip.item_find(plain[12:], ip.ITEM_ADDRESS))
                challenge = ip.item_find(plain[12:], ip.ITEM_CHALLENGE)
        self.key_block = hashlib.sha1(secret + challenge).digest()
        identify = ip.items(
            (ip.ITEM_TRANSACTION, struct.pack(">I", self.next_transaction())),
            (ip.ITEM_KEY_PROOF, self.key_block),
            (ip.ITEM_LOCAL_ADDRESS, ip.address_value(self.local_ip, self.local_port)),
            (ip.ITEM_NAT_TYPE, struct.pack(">H", 9)),
            (ip.ITEM_DEVICE_INFO, struct.pack(">6H", 0, 1, 3, 0, 0, 80)),
            (ip.ITEM_14, b"\x00\x02"),
            (ip.ITEM_CIPHER, b"\x00\x03"),
            (ITEM_TARGET_ADDRESS, ip.address_value("127.0.0.1", 80)))
        next_identify = 0.0
        while True:
            now = time.monotonic()
            if now > deadline:
                raise ip.PeerError("device login not accepted in time")
            if now >= next_identify:
                self.send_service(ip.MSG_IDENTIFY, identify)
                next_identify = now + 2.5
            got = self.receive(min(next_identify, deadline) - time.monotonic())
            if got is None:
                continue
            (_, _, msg_type, channel), plain, sender = got
            status = ip.item_find(plain[12:], ip.ITEM_STATUS)
            if msg_type == ip.MSG_STATUS and channel == ip.CHANNEL_SERVICE and \
                    self.from_service(sender) and status is not None and status[:2] == b"\x00\x03":
                if status != b"\x00\x03\x00\x00":
                    raise ip.PeerError("device login refused, status item %s" % status.hex())
                log("logged in as device %s" % ip.uid_text(uid))
                return

    def run_until(self, done, deadline, what, sessions=()):
        """Pumps (and ticks the sessions) until done() holds; PeerError with
        what when the deadline passes first."""
        while not done():
            if time.monotonic() > deadline:
                raise ip.PeerError("%s: not in time" % what)
            for session in sessions:
                if session.closed_by_peer:
                    raise ip.PeerError("%s: the daemon closed the session" % what)
                session.tick()
            self.service_upkeep()
            self.pump(0.02)


def pump_all(peers, timeout):
    """Waits at most timeout for any of the peers' sockets, then lets every
    peer read what waits for it and tick its session."""
    select.select([p.sock for p in peers], [], [], max(0.0, timeout))
    for p in peers:
        if p.session is not None:
            p.session.tick()
        p.service_upkeep()
        p.pump(0.0)


# ---- Scenarios --------------------------------------------------------------------

def open_tunnels(peer, session, ids, deadline, sink=None):
    """Opens one tunnel per id at once and waits for every answer; returns
    {id: tunnel}."""
    tunnels = {tid: HostileTunnel(session, tid, sink) for tid in ids}
    for tunnel in tunnels.values():
        tunnel.send_open()
    peer.run_until(lambda: all(t.state != "opening" for t in tunnels.values()), deadline,
                   "answers to %d tunnel opens" % len(ids), [session])
    return tunnels


def open_answer(tunnel):
    """The answer to a tunnel's open as the result number in hex, or how it
    ended without one."""
    if tunnel.state == "open" or (tunnel.state == "closed" and tunnel.open_result is None):
        return "0x0000"
    if isinstance(tunnel.open_result, int):
        return "0x%04x" % tunnel.open_result
    return str(tunnel.open_result or tunnel.state)


def open_results(tunnels):
    """{"0x0000": count, "0xffff": count, ...} of the open answers."""
    counts = {}
    for tunnel in tunnels.values():
        key = open_answer(tunnel)
        counts[key] = counts.get(key, 0) + 1
    return " ".join("%s:%d" % kv for kv in sorted(counts.items()))


class WrapDriver:
    """The transfer of the wrap scenario: our segments of piece bytes go
    out as fast as the window allows, with the misbehaviours of the plan."""

    SWAPPED = (65533, 65535, 1)   # pairs (s, s+1) sent as s+1, s
    SWAP_EVERY = 397              # and every 397th segment with its neighbour
    DUP_EVERY = 211               # every 211th segment sent twice in a row
    DUP_BEHIND_EVERY = 503        # every 503rd segment followed by a copy of the one 3 before
    LATE = (65533, 65534, 65535)  # sent again once the device is 10..300 past a wrap
    AHEAD_AT = 120000             # after this segment, once, junk numbered 1000 past it

    def __init__(self, peer, session, tunnel, data, piece, leave_out=()):
        self.peer, self.session, self.tunnel = peer, session, tunnel
        self.leave_out = set(leave_out)
        self.data, self.piece = data, piece
        self.total = len(data) // piece + (1 if len(data) % piece else 0)
        self.written = 0       # segments queued so far; segment n (from 1) has sequence n mod 2^16
        self.kept = {}         # n -> data of the segments just below each wrap
        self.counts = {"swaps": 0, "duplicates": 0, "behind": 0, "far ahead": 0, "late": 0,
                       "stale acks": 0, "far acks": 0}
        self.late_done = set()
        self.rx_marks = [mark for mark in [(SEQ_SPAN + 30, "stale"), (100000, "far"),
                                           (2 * SEQ_SPAN + 30, "stale")]
                         if mark[1] not in self.leave_out]
        self.events = []
        # Both are checked as segments are delivered and acknowledged, not
        # once per pass of the driver's loop: one pass may take in hundreds
        # of segments, past the moment each was meant for.
        tunnel.on_delivered = self.check_marks
        tunnel.on_acked = self.send_late

    def chunk(self, n):
        return self.data[(n - 1) * self.piece:n * self.piece]

    def fill(self):
        t = self.tunnel
        while self.written < self.total and t.may_send():
            n = self.written + 1
            seq = n & 0xFFFF
            if n < self.total and "swap" not in self.leave_out and (
                    seq in self.SWAPPED or n % self.SWAP_EVERY == 0):
                t.write_batch([self.chunk(n), self.chunk(n + 1)], [1, 0])
                self.counts["swaps"] += 1
                count = 2
            else:
                t.write_batch([self.chunk(n)], [0])
                count = 1
                if n % self.DUP_EVERY == 0 and "duplicate" not in self.leave_out:
                    t.transmit(t.send_queue[-1])
                    self.counts["duplicates"] += 1
                if n % self.DUP_BEHIND_EVERY == 0 and n > 3 and "behind" not in self.leave_out:
                    t.send_raw_data(n - 3, self.chunk(n - 3))
                    self.counts["behind"] += 1
                if n >= self.AHEAD_AT and not self.counts["far ahead"] and \
                        "ahead" not in self.leave_out:
                    # Far past the window: to be dropped, never kept for later.
                    t.send_raw_data(n + 1000, b"\xee" * self.piece)
                    self.counts["far ahead"] += 1
                    self.events.append("junk numbered %d after segment %d"
                                       % ((n + 1000) & 0xFFFF, seq))
            for m in range(n, n + count):
                if m & 0xFFFF in self.LATE:
                    self.kept[m] = self.chunk(m)
            self.written += count

    def misbehave(self):
        self.send_late()
        self.check_marks()

    def send_late(self):
        t = self.tunnel
        # Late copies of the segments just below a wrap, once the device's
        # acknowledgement is 10..300 past it.
        wraps = t.acked_total // SEQ_SPAN
        past = t.acked_total % SEQ_SPAN
        if wraps >= 1 and 10 <= past <= 300 and wraps not in self.late_done and \
                "late" not in self.leave_out:
            self.late_done.add(wraps)
            base = (wraps - 1) * SEQ_SPAN
            for seq in self.LATE:
                t.send_raw_data(seq, self.kept[base + seq])
                self.counts["late"] += 1
            self.events.append("late copies of 65533..65535 with the device at %d, %d past wrap %d"
                               % (t.last_ack[0], past, wraps))

    def check_marks(self):
        # Acknowledgements the device must ignore, each sent right after a
        # segment of its own was lost here, so that it has to send that one
        # again.
        t = self.tunnel
        if self.rx_marks and t.rx_total >= self.rx_marks[0][0] and not t.drop_rx:
            _, kind = self.rx_marks.pop(0)
            t.drop_rx = 1

            def wrong_ack(lost, kind=kind):
                if kind == "stale":
                    k = 65500
                    self.counts["stale acks"] += 1
                else:
                    k = (t.recv_seq + 30000) & 0xFFFF
                    self.counts["far acks"] += 1
                t.send_raw_ack(k, k)
                self.events.append("%s acknowledgement %d after losing segment %d (ours at %d)"
                                   % (kind, k, lost, t.recv_seq))
            t.after_drop = wrong_ack


def run_wrap(args, peer, session):
    piece = args.piece
    data = random.Random(args.seed).randbytes(args.segments * piece)
    echoed = hashlib.sha256()
    got = [0]

    def sink(payload):
        echoed.update(payload)
        got[0] += len(payload)

    tunnel = HostileTunnel(session, args.tunnel_id, sink)
    tunnel.send_open()
    peer.run_until(lambda: tunnel.state != "opening", time.monotonic() + 10, "tunnel open",
                   [session])
    if tunnel.state != "open":
        raise ip.PeerError("tunnel open failed: %s" % tunnel.open_result)
    driver = WrapDriver(peer, session, tunnel, data, piece, args.leave_out)
    t0 = time.monotonic()
    deadline = t0 + args.deadline

    def where():
        return ("%d of %d segments sent, device acknowledged %d (last ack %s), echoed %d of %d "
                "bytes, %d segments from the device delivered (ours at %d, queued %s); "
                "misbehaviour so far: %s"
                % (driver.written, driver.total, tunnel.acked_total, tunnel.last_ack, got[0],
                   len(data), tunnel.rx_total, tunnel.recv_seq, sorted(tunnel.recv_queue)[:8],
                   "; ".join(driver.events) or "none"))
    progress = (-1, -1)
    progress_at = t0
    while got[0] < len(data) or tunnel.send_queue or driver.written < driver.total:
        now = time.monotonic()
        mark = (tunnel.acked_total, got[0])
        if mark != progress:
            progress, progress_at = mark, now
        if now - progress_at > args.stall or now > deadline:
            raise ip.PeerError("%s: %s" % ("stall for %.0f s" % args.stall if now <= deadline
                                           else "deadline", where()))
        if tunnel.ack_faults:
            raise ip.PeerError("impossible %s: %s" % (tunnel.ack_faults[0], where()))
        if session.closed_by_peer or tunnel.peer_closed:
            raise ip.PeerError("the device closed the %s during the transfer: %s"
                               % ("session" if session.closed_by_peer else "tunnel", where()))
        driver.fill()
        driver.misbehave()
        session.tick()
        peer.service_upkeep()
        peer.pump(0.02)
        if got[0] > len(data):
            raise ip.PeerError("echo longer than what was sent: %d" % got[0])
    elapsed = time.monotonic() - t0
    for event in driver.events:
        log("misbehaved: " + event)
    log("misbehaviour %s" % ", ".join("%s %d" % kv for kv in driver.counts.items()))
    log("transfer %d bytes each way in %.1f s: segments out %d, in %d (%d arrived), "
        "largest in %d, retransmits %d, duplicates %d, out of order %d"
        % (len(data), elapsed, driver.written, tunnel.rx_total, tunnel.rx_segments,
           tunnel.rx_largest, tunnel.retransmits, tunnel.duplicates, tunnel.out_of_order))
    log("sha256 sent %s" % hashlib.sha256(data).hexdigest())
    log("sha256 echoed %s" % echoed.hexdigest())
    tunnel.close()


def run_tunnels(args, peer, session):
    """One session: 40 opens, then 4 closes and 5 more opens. With three
    sessions also: 32 opens in a second session and 4 in a third, then 2
    closes in the second and 2 opens in the third."""
    deadline = time.monotonic() + args.deadline
    first = open_tunnels(peer, session, range(0x5001, 0x5001 + args.count), deadline)
    log("session 1 opens %d: %s" % (args.count, open_results(first)))
    accepted = [t for t in first.values() if t.state == "open"]
    for tunnel in accepted[:4]:
        tunnel.close()
    end = time.monotonic() + 0.5
    while time.monotonic() < end:
        peer.pump(0.05)
    again = open_tunnels(peer, session, range(0x5101, 0x5105), deadline)
    log("session 1 after 4 closes opens 4: %s" % open_results(again))
    more = open_tunnels(peer, session, [0x5201], deadline)
    log("session 1 opens 1 more: %s" % open_results(more))
    if args.sessions < 3:
        return
    others = []
    for k in (2, 3):
        other = HostilePeer(peer.server, args.account, args.password,
                            ip.uid_parse(args.uid)[:7] + bytes([0x40 + k]))
        other.login(min(deadline, time.monotonic() + 15))
        other.connect_request(peer.device_uid, args.cipher)
        while other.session is None or not (other.session.connected and other.session.peer_index):
            if time.monotonic() > deadline:
                raise ip.PeerError("session %d not up in time" % k)
            pump_all([peer, other] + others, 0.05)
        others.append(other)
    second, third = others
    two = open_tunnels(second, second.session, range(0x6001, 0x6021), deadline)
    log("session 2 opens 32: %s" % open_results(two))
    three = open_tunnels(third, third.session, range(0x7001, 0x7005), deadline)
    log("session 3 opens 4: %s" % open_results(three))
    for tunnel in [t for t in two.values() if t.state == "open"][:2]:
        tunnel.close()
    end = time.monotonic() + 0.5
    while time.monotonic() < end:
        pump_all([peer] + others, 0.05)
    later = open_tunnels(third, third.session, range(0x7101, 0x7103), deadline)
    log("session 3 after 2 closes in session 2 opens 2: %s" % open_results(later))


def run_pending(args, peer, session):
    """The device's target never answers: open, then at once a keepalive."""
    deadline = time.monotonic() + args.deadline
    # A fresh keepalive and its answer first, so that no older one is on
    # its way when the open goes out.
    session.send_control(ip.MSG_KEEPALIVE)
    peer.run_until(session.keepalive_answered, deadline, "keepalive answer", [session])
    session.trail.clear()
    tunnel = HostileTunnel(session, args.tunnel_id)
    tunnel.send_open()
    session.send_control(ip.MSG_KEEPALIVE)
    sent = time.monotonic()
    peer.run_until(lambda: tunnel.state != "opening" and session.keepalive_answered(),
                   deadline, "open answer and keepalive answer", [session])
    order = ["keepalive" if entry[0] == "status" else "open 0x%04x" % entry[2]
             for entry in session.trail if entry[0] == "open" or entry[1] == 5]
    log("answer order: %s" % ", ".join(order))
    log("open answered %s after %.2f s" % (open_answer(tunnel), tunnel.answered_at - sent))


def run_hold(args, peer, session):
    """A tunnel to a source that never stops; nothing is acknowledged."""
    tunnel = HostileTunnel(session, args.tunnel_id, acks=False)
    tunnel.send_open()
    peer.run_until(lambda: tunnel.state != "opening", time.monotonic() + 10, "tunnel open",
                   [session])
    if tunnel.state != "open":
        raise ip.PeerError("tunnel open failed: %s" % tunnel.open_result)
    # The window is full once no new sequence number has come for a while.
    deadline = time.monotonic() + 10
    seen, since = 0, time.monotonic()
    while time.monotonic() - since < 1.0:
        if time.monotonic() > deadline:
            raise ip.PeerError("the device kept sending new segments: %d" % len(tunnel.rx_seen))
        session.tick()
        peer.pump(0.05)
        if len(tunnel.rx_seen) != seen:
            seen, since = len(tunnel.rx_seen), time.monotonic()
    if not seen:
        raise ip.PeerError("no data from the device")
    log("window full: %d segments unacknowledged, %d copies arrived" %
        (seen, tunnel.rx_segments))
    end = time.monotonic() + args.hold
    while time.monotonic() < end:
        if session.closed_by_peer:
            raise ip.PeerError("the device closed the session")
        session.tick()
        peer.service_upkeep()
        peer.pump(0.1)
    log("held %.0f s: %d segments, %d copies, keepalives from the device %d, answers to ours %d"
        % (args.hold, len(tunnel.rx_seen), tunnel.rx_segments, session.keepalives_from_device,
           session.keepalive_answers))


def run_padding(args, peer, session):
    """Large segments first (the daemon's buffers fill with our bytes), then
    segments of every length from 1 to 67 and a keepalive now and then,
    each echoed before the next goes out."""
    rng = random.Random(args.seed)
    got = bytearray()
    tunnel = HostileTunnel(session, args.tunnel_id, got.extend)
    tunnel.send_open()
    peer.run_until(lambda: tunnel.state != "opening", time.monotonic() + 10, "tunnel open",
                   [session])
    if tunnel.state != "open":
        raise ip.PeerError("tunnel open failed: %s" % tunnel.open_result)
    deadline = time.monotonic() + args.deadline
    sent = bytearray()
    sizes = [1024] * 16 + list(range(1, 68)) + [1024] * 4 + list(range(67, 0, -1))
    for k, size in enumerate(sizes):
        piece = bytes(rng.randrange(1, 256) for _ in range(size))
        tunnel.write(piece)
        sent += piece
        if k % 16 == 0:
            session.send_control(ip.MSG_KEEPALIVE)
        peer.run_until(lambda: len(got) >= len(sent) and not tunnel.send_queue, deadline,
                       "echo of segment %d (%d bytes)" % (k, size), [session])
    if bytes(got) != bytes(sent):
        raise ip.PeerError("echo differs from what was sent")
    tunnel.close()
    log("echoed %d bytes in %d pieces" % (len(sent), len(sizes)))
    log("filler checked %d datagrams, %d data segments of a length not a multiple of 4, "
        "faults %d" % (session.filler_checked, session.filler_odd_data, session.filler_faults))


def run_forge(args, peer, session):
    """Silence from the peer; a forger keeps sending with the session's SPI
    and the device's index, but nothing valid."""
    if session.mode != 0:
        raise ip.PeerError("the forger needs a session in the clear (mode 0)")
    forger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    forger.bind(("0.0.0.0", 0))
    target = session.local_addr if session.use_local else session.public_addr
    kinds = [(0x7777, ip.items((ip.ITEM_UID, peer.uid))),
             (ip.MSG_STATUS, ip.items((ip.ITEM_UID, peer.uid))),
             (ip.MSG_STATUS, ip.items((ip.ITEM_STATUS, b"\x00\x05\x00")))]
    session.quiet = True
    start = time.monotonic()
    end = start + args.hold
    forged = 0
    next_forge = start
    while time.monotonic() < end and not session.closed_by_peer:
        if time.monotonic() >= next_forge:
            msg_type, body = kinds[forged % len(kinds)]
            forger.sendto(session.spi + struct.pack("<I", peer.next_sequence()) +
                          struct.pack(">HH", msg_type, session.peer_index) + body, target)
            forged += 1
            next_forge += 0.5
        peer.service_upkeep()
        peer.pump(min(0.1, max(0.0, next_forge - time.monotonic())))
    forger.close()
    log("forged %d datagrams; keepalives from the device %d; session %s after %.0f s"
        % (forged, session.keepalives_from_device,
           "closed by the device" if session.closed_by_peer else "still open",
           time.monotonic() - start))


def run_roam(args, peer, session):
    """Echoes through one tunnel while a forger, on a port of its own, sends
    the device this session's datagrams again as they were (replays from a
    new address) and datagrams with the session's SPI over bytes no key
    made; then the peer itself moves to a new port, as a NAT that rebinds
    would move it, and goes on echoing. The device's answers can reach the
    new port only if its session followed there."""
    rng = random.Random(args.seed)
    got = bytearray()
    sent = bytearray()
    tunnel = HostileTunnel(session, args.tunnel_id, got.extend)
    tunnel.send_open()
    peer.run_until(lambda: tunnel.state != "opening", time.monotonic() + 10, "tunnel open",
                   [session])
    if tunnel.state != "open":
        raise ip.PeerError("tunnel open failed: %s" % tunnel.open_result)
    deadline = time.monotonic() + args.deadline

    def echo(count, what):
        for k in range(count):
            piece = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 1025)))
            tunnel.write(piece)
            sent.extend(piece)
            peer.run_until(lambda: len(got) >= len(sent) and not tunnel.send_queue, deadline,
                           "echo %s, piece %d" % (what, k), [session])
        if bytes(got) != bytes(sent):
            raise ip.PeerError("echo differs from what was sent")

    echo(8, "before")
    # What the session sends, as it leaves: what a replay would send again.
    recorded = []
    send = peer._sendto

    def record(datagram, address, plain=None):
        if datagram[:4] == session.spi:
            recorded.append(datagram)
        send(datagram, address, plain)

    peer._sendto = record
    session.send_control(ip.MSG_KEEPALIVE)
    echo(4, "recorded")
    peer._sendto = send
    forger = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    forger.bind(("0.0.0.0", 0))
    target = session.local_addr if session.use_local else session.public_addr
    forged = 0
    for datagram in recorded:
        forger.sendto(datagram, target)
        forger.sendto(datagram[:4] + bytes(rng.randrange(256) for _ in datagram[4:]), target)
        forged += 2
    echo(8, "after the forgeries")
    answered = 0
    while select.select([forger], [], [], 0.3)[0]:
        forger.recv(1600)
        answered += 1
    log("forged %d datagrams from port %d; the device sent that port %d"
        % (forged, forger.getsockname()[1], answered))
    forger.close()
    if answered:
        raise ip.PeerError("the device answered the forger")

    old_port = peer.local_port
    moved = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    moved.bind(("0.0.0.0", 0))
    peer.sock.close()
    peer.sock = moved
    peer.local_port = moved.getsockname()[1]
    log("moved from port %d to port %d" % (old_port, peer.local_port))
    echo(16, "after the move")
    log("echoed %d bytes intact" % len(sent))


def run_device(args, peer):
    """A device: waits for a client's session, then opens a tunnel with
    service 2 towards it."""
    deadline = time.monotonic() + args.deadline
    peer.device_login(ip.uid_parse(args.uid), bytes.fromhex(args.secret),
                      min(deadline, time.monotonic() + 15))
    session = peer.wait_session(deadline)
    log("session up with client %s" % ip.uid_text(session.peer_uid))
    tunnel = HostileTunnel(session, args.tunnel_id)
    tunnel.send_open()
    peer.run_until(lambda: tunnel.state != "opening", deadline, "tunnel open answer", [session])
    log("open of service 2 answered %s" % open_answer(tunnel))
    end = time.monotonic() + args.hold
    while time.monotonic() < end:
        session.tick()
        peer.pump(0.05)
    if tunnel.state == "open":
        tunnel.close()
    return session


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("command", choices=["wrap", "tunnels", "pending", "hold", "padding",
                                            "forge", "roam", "device"])
    parser.add_argument("--server", required=True, help="IP:PORT of the service")
    parser.add_argument("--account", default="")
    parser.add_argument("--password", default="")
    parser.add_argument("--uid", default="5a:17:00:00:00:00:00:43")
    parser.add_argument("--secret", default="", help="device secret (device command)")
    parser.add_argument("--device", default="", help="UID of the device to ask for")
    parser.add_argument("--cipher", type=int, default=0)
    parser.add_argument("--segment-size", type=int, default=1024,
                        help="segment size advertised in our hellos")
    parser.add_argument("--window", type=int, default=8, help="window advertised in our hellos")
    parser.add_argument("--tunnel-id", type=int, default=0x4B01)
    parser.add_argument("--segments", type=int, default=2 * SEQ_SPAN + 512,
                        help="wrap: segments to send")
    parser.add_argument("--piece", type=int, default=4, help="wrap: bytes per segment of ours")
    parser.add_argument("--stall", type=float, default=6.0,
                        help="wrap: seconds without progress that count as a stall")
    parser.add_argument("--leave-out", action="append", default=[],
                        choices=["swap", "duplicate", "behind", "ahead", "late", "stale", "far"],
                        help="wrap: a misbehaviour not to commit (to see which one a daemon "
                             "trips over)")
    parser.add_argument("--count", type=int, default=40, help="tunnels: opens in session 1")
    parser.add_argument("--sessions", type=int, default=1, help="tunnels: 1 or 3")
    parser.add_argument("--hold", type=float, default=10.0)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--deadline", type=float, default=50)
    parser.add_argument("--trace", type=int, default=0)
    args = parser.parse_args(argv)

    host, _, port = args.server.rpartition(":")
    peer = HostilePeer((host, int(port)), args.account, args.password, ip.uid_parse(args.uid),
                       hello_segment_size=args.segment_size, hello_window=args.window,
                       check_filler=args.command == "padding", trace=args.trace)
    log("bound to UDP port %d" % peer.local_port)
    try:
        if args.command == "device":
            session = run_device(args, peer)
        else:
            peer.login(time.monotonic() + 15)
            peer.connect_request(ip.uid_parse(args.device), args.cipher)
            session = peer.wait_session(time.monotonic() + 30)
            log("session up mode %d: device segment size %d window %d, ours %d and %d"
                % (session.mode, session.segment_size, session.window,
                   args.segment_size, args.window))
            {"wrap": run_wrap, "tunnels": run_tunnels, "pending": run_pending,
             "hold": run_hold, "padding": run_padding, "forge": run_forge,
             "roam": run_roam}[args.command](
                args, peer, session)
        log("wire deviations %d" % session.wire_deviations)
        log("result ok")
        return 0
    except ip.PeerError as e:
        log("result FAIL %s" % e)
        return 1


if __name__ == "__main__":
    sys.exit(main())
