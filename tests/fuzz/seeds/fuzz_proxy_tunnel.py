#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_proxy_tunnel: small scripts in the target's
operation format (see the comment at the top of fuzz_proxy_tunnel.cpp), one
per typical life of a proxy connection.

Usage: fuzz_proxy_tunnel.py [output directory]
(default: tests/fuzz/corpus/fuzz_proxy_tunnel beside this script's folder)
"""
import struct

import seedfiles

CLIENT_OPEN, PEER_OPEN, OPEN_ANSWER, DATA, ACK, PEER_CLOSE, PASS, POLL = range(8)
FAR_WRITE, FAR_READ, FAR_SHUTDOWN, RAW, SESSION_CLOSE, CLOSE_ALL = range(8, 14)


def setup(window=3, segment=0, connected=True):
    return bytes([window | segment << 3 | (0x20 if connected else 0)])


def op(code, slot=0):
    return bytes([code | slot << 4])


def client_open():
    return op(CLIENT_OPEN)


def peer_open(tunnel_id, flags=1, service=None, extra=b""):
    pick = 0 if service is None else 0x80 | service
    return op(PEER_OPEN) + struct.pack(">HHBB", tunnel_id, flags, pick, len(extra)) + extra


def answer(slot=0, result=0, open_data=b""):
    pick = (0x80 | (-result & 7)) if result else 0
    if open_data:
        pick |= 0x40
    return op(OPEN_ANSWER, slot) + bytes([pick, len(open_data)]) + open_data


def data(slot=0, payload=b"", length=None, mode=0, seq=None):
    """mode: 0 in order, 1 a repeat, 2 ahead, 3 the sequence given."""
    if payload:
        mode |= 4
    if length is None:
        length = len(payload)
    out = op(DATA, slot) + bytes([mode]) + struct.pack(">H", length)
    if mode & 3 == 3:
        out += struct.pack(">H", seq)
    return out + payload


def ack(slot=0, mode=0, value=None):
    """mode: 0 everything sent, 1 the oldest, 2 all but the last, 3 the value."""
    out = op(ACK, slot) + bytes([mode])
    if mode & 3 == 3:
        out += struct.pack(">H", value)
    return out


def pass_(tenths):
    return op(PASS) + bytes([tenths - 1])


def poll():
    return op(POLL)


def far_write(slot=0, payload=b"", bulk_kib4=0):
    if bulk_kib4:
        return op(FAR_WRITE, slot) + bytes([0x80 | bulk_kib4])
    return op(FAR_WRITE, slot) + bytes([len(payload)]) + payload


def far_read(slot=0, blocks=16):
    return op(FAR_READ, slot) + bytes([blocks - 1])


def far_shutdown(slot=0, how=1):
    return op(FAR_SHUTDOWN, slot) + bytes([how])


def raw(kind, body, slot=None):
    if slot is not None:
        kind |= 4
    return op(RAW, slot or 0) + bytes([kind, len(body)]) + body


REQUEST = b"GET / HTTP/1.0\r\n\r\n"
REPLY = b"HTTP/1.0 200 OK\r\n\r\nhello"

def peer_close(slot=0):
    return op(PEER_CLOSE, slot)


SEEDS = {
    "client_round_trip": setup() + client_open() + answer() + poll() + far_write(payload=REQUEST)
    + poll() + ack() + data(payload=REPLY) + far_read() + peer_close() + poll(),
    "device_round_trip": setup() + peer_open(5) + poll() + poll() + data(payload=REQUEST)
    + far_read() + far_write(payload=REPLY) + poll() + ack() + pass_(3) + peer_close() + poll(),
    "device_unreliable": setup() + peer_open(9, flags=0) + poll() + poll() + data(payload=b"datagram")
    + data(payload=b"again", mode=1) + far_read() + far_write(payload=b"back") + poll(),
    "device_reopen": setup() + peer_open(6) + peer_open(6) + poll() + poll() + peer_open(6) + poll(),
    "device_other_service": setup() + peer_open(7, service=3) + peer_open(8, extra=b"\x02\x03abc") + poll(),
    "client_open_unanswered": setup() + client_open() + pass_(64) * 6
    + poll() + far_read(),
    "client_open_refused": setup() + client_open() + answer(result=-3) + poll() + far_read(),
    "client_open_data": setup() + client_open() + answer(open_data=b"banner") + poll() + far_read(),
    "client_data_before_answer": setup() + client_open() + data(payload=b"early") + answer()
    + data(payload=b"early") + far_read(),
    "client_pending": setup(window=7) + client_open() + answer()
    + data(length=1500) * 6 + far_read(blocks=8) + data(length=1500) + poll()
    + far_read(blocks=256) + poll() + data(length=1500) + far_read(blocks=256),
    "client_pending_then_gone": setup(window=7) + client_open() + answer() + data(length=1500) * 5
    + peer_close() + poll() + far_read(blocks=64) + poll() + far_read(blocks=256) + poll(),
    "client_out_of_order": setup() + client_open() + answer() + data(payload=b"two", mode=2)
    + data(payload=b"one") + data(payload=b"one", mode=1) + data(payload=b"x", mode=3, seq=0x8000)
    + far_read(),
    "client_window": setup(window=1, segment=2) + client_open() + answer() + poll()
    + far_write(bulk_kib4=8) + poll() + poll() + ack(mode=1) + poll() + ack() + poll()
    + ack(mode=3, value=0x1234) + pass_(25) + pass_(25) + poll(),
    "client_window_closed": setup(window=0, segment=3) + client_open() + answer() + poll()
    + far_write(payload=b"abc") + poll() + poll() + ack(mode=2) + ack() + poll(),
    "client_eof": setup() + client_open() + answer() + far_write(payload=REQUEST) + far_shutdown(how=1)
    + poll() + poll() + ack() + pass_(30) + poll(),
    "client_reset": setup() + client_open() + answer() + far_shutdown(how=2) + data(payload=REPLY)
    + poll(),
    "two_sides": setup() + client_open() + peer_open(40) + answer() + poll() + poll()
    + data(slot=0, payload=b"to client") + data(slot=1, payload=b"to target") + far_read(slot=0)
    + far_read(slot=1) + far_write(slot=1, payload=b"from target") + poll() + ack(slot=1),
    "session_close": setup() + client_open() + peer_open(3) + answer() + poll()
    + data(payload=REPLY) + op(SESSION_CLOSE) + poll() + far_read(),
    "close_all": setup() + client_open() + client_open() + answer(slot=1) + poll() + op(CLOSE_ALL)
    + poll(),
    "retransmit_timeout": setup() + client_open() + answer() + far_write(payload=REQUEST) + poll()
    + pass_(64) * 20 + poll(),
    "raw_messages": setup() + client_open() + answer()
    + raw(0, b"\x00\x05\x01\x04\x00\x01\x00\x02\x00")
    + raw(1, b"\x00\x01", slot=0)
    + raw(2, b"\x00\x01\x00\x01\x00\x00\x00\x02hi", slot=0)
    + raw(3, b"\x00\x01\x09\x04\x00\x32\x00\x00\x08\x04\x00\x01\x00\x01\x00", slot=0) + poll(),
}


def main():
    seedfiles.write("fuzz_proxy_tunnel", SEEDS.items())


if __name__ == "__main__":
    main()
