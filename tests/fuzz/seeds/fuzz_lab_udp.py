#!/usr/bin/env python3
"""Seeds for fuzz_lab_udp: one file per message the lab reads, in the
target's input form (an options byte, then records of selector, 2-byte
length and bytes; see tests/fuzz/fuzz_lab_udp.cpp). Enciphered records
carry the plaintext from the type on; the target adds SPI, sequence and
cipher. The key blocks and proofs are computed here from the small lab the
target builds, so that logins are proven.

Usage: fuzz_lab_udp.py [OUTDIR]   (default: tests/fuzz/corpus/fuzz_lab_udp)
"""
import hashlib
import struct

import seedfiles

# Message types and item tags as the lab reads them.
AUTH_REQUEST, IDENTIFY, STATUS, KEEPALIVE, CONNECT = 1, 3, 4, 5, 7
GOODBYE, SESSION_UP, SESSION_DOWN, RELAY, PORT_PROBE = 11, 33, 34, 80, 81
UID, KEY_PROOF, ADDRESS, LOCAL_ADDRESS, STATUS_ITEM = 1, 3, 7, 8, 9
PEER_UID, CIPHER, ACCOUNT, PAYLOAD, PREDICTED_PORT = 10, 15, 32, 70, 71

DEVICE_A = bytes.fromhex("0000001b2c3d4e5f")
DEVICE_B = bytes.fromhex("000000000000000b")
DEVICE_C = bytes.fromhex("000000000000000c")
DEVICE_D = bytes.fromhex("000000000000000d")
STRANGER = bytes.fromhex("000000000000000e")
CLIENT = bytes.fromhex("0100000000000077")
CLIENT_LOGIN = bytes.fromhex("0100000000000078")

# Keys (selector bits 0-2) and senders (bits 3-5) of the target.
PLAIN, KEY_A, KEY_B, KEY_CLIENT, KEY_C_SECRET, KEY_C_PENDING, KEY_UID_HASH, KEY_ACCOUNT = range(8)
FROM_A, FROM_B, FROM_CLIENT, FROM_C, FROM_D, FROM_ACCOUNT, FROM_STRANGER_UID, FROM_STRANGER = range(8)
SECOND_NODE = 0x40


def sha1(data):
    return hashlib.sha1(data).digest()


def block(hash20, challenge):
    return sha1(hash20 + challenge)


def uid_hash(uid):
    return uid + uid + bytes(4)


READY_HASH = sha1(bytes([0x5A]) * 16 + "secret".encode("utf-16-le"))
BLOCKS = {
    KEY_A: block(bytes([0x42]) * 20, bytes([0x01])),
    KEY_B: block(bytes([0x43]) * 20, bytes([0x02])),
    KEY_CLIENT: block(READY_HASH, bytes([0x03])),
    KEY_C_SECRET: block(bytes([0x44]) * 20, bytes([0x11]) * 20),
    KEY_C_PENDING: block(bytes([0x45]) * 20, bytes([0x11]) * 20),
    KEY_UID_HASH: block(uid_hash(DEVICE_D), bytes([0x22]) * 20),
    KEY_ACCOUNT: block(READY_HASH, bytes([0x33]) * 20),
}
STRANGER_BLOCK = block(uid_hash(STRANGER), bytes([0x44]) * 20)


def items(*pairs):
    out = b""
    for tag, value in pairs:
        out += bytes([tag, len(value)]) + value
    return out + b"\x00\x00"


def body(msg_type, *pairs, channel=0):
    """The plaintext from the type on: type, channel, items."""
    return struct.pack(">HH", msg_type, channel) + items(*pairs)


def plain(msg_type, *pairs, channel=0):
    return bytes(8) + body(msg_type, *pairs, channel=channel)


def record(key, sender, data, flags=0):
    return bytes([key | sender << 3 | flags]) + struct.pack(">H", len(data)) + data


def address(a, b, c, d, port):
    return bytes([a, b, c, d]) + struct.pack(">H", port)


def lab(*records, options=0):
    """A whole input: the options byte (bit 0: redirect, bit 1: no NAT check,
    bit 2: cipher forced, bit 3: maximum life, bits 4-5: session limit)."""
    return bytes([options]) + b"".join(records)


def seeds():
    local = address(192, 168, 1, 20, 5959)
    peer_datagram = plain(1, (UID, CLIENT), channel=1)
    side_datagram = plain(2, (UID, CLIENT), channel=0xFFFD)
    proof = {key: (KEY_PROOF, value) for key, value in BLOCKS.items()}
    yield "probe", lab(record(PLAIN, FROM_STRANGER, plain(PORT_PROBE)))
    yield "auth_first_node", lab(record(PLAIN, FROM_STRANGER, plain(AUTH_REQUEST, (UID, DEVICE_A))))
    yield "auth_second_node", lab(
        record(PLAIN, FROM_STRANGER, plain(AUTH_REQUEST, (UID, DEVICE_A)), SECOND_NODE))
    yield "auth_account", lab(record(
        PLAIN, FROM_STRANGER, plain(AUTH_REQUEST, (UID, CLIENT_LOGIN), (ACCOUNT, b"fuzzer")), SECOND_NODE))
    yield "auth_redirect", lab(
        record(PLAIN, FROM_STRANGER, plain(AUTH_REQUEST, (UID, DEVICE_B))), options=0x01)
    yield "auth_redirected", lab(record(
        PLAIN, FROM_STRANGER, plain(AUTH_REQUEST, (UID, DEVICE_B), (ADDRESS, address(127, 0, 0, 99, 4000)))),
        options=0x01)
    yield "keepalive_byte", lab(record(PLAIN, FROM_A, b"\x02"))
    yield "identify_secret", lab(
        record(KEY_C_SECRET, FROM_C, body(IDENTIFY, proof[KEY_C_SECRET], (LOCAL_ADDRESS, local))))
    yield "identify_pending", lab(record(KEY_C_PENDING, FROM_C, body(IDENTIFY, proof[KEY_C_PENDING])))
    yield "identify_enroll", lab(
        record(KEY_UID_HASH, FROM_D, body(IDENTIFY, proof[KEY_UID_HASH])),
        record(KEY_UID_HASH, FROM_D, body(STATUS, (STATUS_ITEM, struct.pack(">HH", 9, 0)))))
    yield "identify_refused", lab(record(KEY_UID_HASH, FROM_D, body(IDENTIFY, (KEY_PROOF, bytes(20)))))
    yield "identify_unregistered", lab(
        record(KEY_UID_HASH, FROM_STRANGER_UID, body(IDENTIFY, (KEY_PROOF, STRANGER_BLOCK))))
    yield "identify_account", lab(record(KEY_ACCOUNT, FROM_ACCOUNT, body(IDENTIFY, proof[KEY_ACCOUNT])))
    yield "identify_again", lab(record(KEY_A, FROM_A, body(IDENTIFY, proof[KEY_A])))
    yield "heartbeat", lab(record(KEY_A, FROM_A, body(KEEPALIVE, (LOCAL_ADDRESS, local))))
    yield "status", lab(record(KEY_B, FROM_B, body(STATUS, (STATUS_ITEM, struct.pack(">HH", 9, 1)))))
    yield "goodbye", lab(record(KEY_B, FROM_B, body(GOODBYE)),
                         record(KEY_B, FROM_B, body(CONNECT, (PEER_UID, DEVICE_A))))
    yield "connect", lab(record(KEY_CLIENT, FROM_CLIENT, body(
        CONNECT, (PEER_UID, DEVICE_A), (CIPHER, b"\x00\x02"), (PREDICTED_PORT, b"\x9c\x41"))))
    yield "connect_forced", lab(record(KEY_B, FROM_B, body(CONNECT, (PEER_UID, DEVICE_A))), options=0x0C)
    yield "connect_then_notices", lab(
        record(KEY_B, FROM_B, body(CONNECT, (PEER_UID, DEVICE_A))),
        record(KEY_A, FROM_A, body(SESSION_UP, (PEER_UID, DEVICE_B))),
        record(KEY_B, FROM_B, body(SESSION_DOWN, (PEER_UID, DEVICE_A))))
    yield "session_up", lab(record(KEY_A, FROM_A, body(SESSION_UP, (PEER_UID, CLIENT))))
    yield "session_down", lab(record(KEY_CLIENT, FROM_CLIENT, body(SESSION_DOWN, (PEER_UID, DEVICE_A))))
    yield "relay", lab(record(KEY_CLIENT, FROM_CLIENT, body(
        RELAY, (PEER_UID, DEVICE_A), (PAYLOAD, peer_datagram))))
    yield "relay_side", lab(record(KEY_CLIENT, FROM_CLIENT, body(
        RELAY, (PEER_UID, DEVICE_A), (PAYLOAD, side_datagram))))
    yield "relay_moved", lab(record(KEY_A, FROM_STRANGER, body(
        RELAY, (PEER_UID, DEVICE_B), (PAYLOAD, peer_datagram)), SECOND_NODE | 0x80))
    yield "login_fresh_challenge", lab(
        record(PLAIN, FROM_C, plain(AUTH_REQUEST, (UID, DEVICE_C)), SECOND_NODE),
        record(KEY_C_SECRET, FROM_C, body(IDENTIFY, proof[KEY_C_SECRET])))


def main():
    seedfiles.write("fuzz_lab_udp", seeds())


if __name__ == "__main__":
    main()
