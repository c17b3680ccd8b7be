#!/usr/bin/env python3
"""Seeds for fuzz_lab_notices: hand-off records as a serve node writes them
before signing (both sockets, an empty datagram, one at the size limit),
records that must be refused (another version or socket, a length that is
not the rest, one past the limit, a head cut short), and peer keys of both
kinds as notices carry them, with the shapes a reader must refuse (see
tests/fuzz/fuzz_lab_notices.cpp).

Usage: fuzz_lab_notices.py [OUTDIR]   (default: tests/fuzz/corpus/fuzz_lab_notices)
"""
import struct

import seedfiles

LIMIT = 1600  # kLabPgSendBytesMax


def record(data, socket=0, to=(0x7F000001, 4500), source=0x7F000002, version=1, length=None):
    size = len(data) if length is None else length
    return struct.pack(">BBIHIH", version, socket, to[0], to[1], source, size) + data


def seeds():
    yield "send_first", record(b"\x01\x02\x03\x04datagram")
    yield "send_second", record(b"\xAA" * 40, socket=1, to=(0x7F000005, 65535), source=0)
    yield "send_empty", record(b"")
    yield "send_limit", record(bytes(range(256)) * 6 + b"\x00" * (LIMIT - 1536))
    yield "send_over_limit", record(b"\x00" * (LIMIT + 1))
    yield "send_version_2", record(b"x", version=2)
    yield "send_socket_2", record(b"x", socket=2)
    yield "send_length_short", record(b"abcd", length=3)
    yield "send_length_long", record(b"abcd", length=5)
    yield "send_head_cut", record(b"")[:13]
    yield "peer_device", b"device 00:11:22:33:44:55:66:77"
    yield "peer_device_upper", b"device 00:AA:BB:CC:DD:EE:FF:01"
    yield "peer_account", b"account 80:00:00:12:34:56:78:9a alice@example.test"
    yield "peer_account_long", b"account 00:11:22:33:44:55:66:77 " + b"n" * 128
    yield "peer_account_space", b"account 00:11:22:33:44:55:66:77 two words"
    yield "peer_account_no_name", b"account 00:11:22:33:44:55:66:77"
    yield "peer_device_trailing", b"device 00:11:22:33:44:55:66:77 "
    yield "peer_device_nul", b"device 00:11:22:33:44:55:66:7\x00"
    yield "peer_unknown", b"host 00:11:22:33:44:55:66:77"
    yield "empty", b""


def main():
    seedfiles.write("fuzz_lab_notices", seeds())


if __name__ == "__main__":
    main()
