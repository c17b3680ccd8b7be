#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_probe_replies: a byte that picks the sender
(bit 0: a stranger instead of the service) and the probe (bit 1: a session's
probe instead of the global one), then the reply to a port probe.

Usage: fuzz_probe_replies.py [output directory]
(default: tests/fuzz/corpus/fuzz_probe_replies beside this script's folder)
"""
import struct

import seedfiles

STRANGER, SESSION_PROBE = 0x01, 0x02


def item(tag, value):
    return bytes([tag, len(value)]) + value


def reply(items, msg_type=82, channel=0, sequence=1):
    return struct.pack(">IIHH", 0, sequence, msg_type, channel) + items


def address(port, ip=b"\x7f\x00\x00\x01"):
    return item(7, ip + struct.pack(">H", port))


SEEDS = {
    "global_answer": bytes([0]) + reply(address(50000) + b"\x00"),
    "session_answer": bytes([SESSION_PROBE]) + reply(address(50000) + b"\x00"),
    "session_answer_low_port": bytes([SESSION_PROBE]) + reply(address(3) + b"\x00"),
    "answer_port_zero": bytes([0]) + reply(address(0) + b"\x00"),
    "answer_port_max": bytes([SESSION_PROBE]) + reply(address(65535) + b"\x00"),
    "stranger_answer": bytes([STRANGER]) + reply(address(50000) + b"\x00"),
    "address_second_item": bytes([0]) + reply(item(9, b"\x00\x05\x00\x00") + address(6000) + b"\x00"),
    "address_four_bytes": bytes([0]) + reply(item(7, b"\x7f\x00\x00\x01") + b"\x00"),
    "address_cut_short": bytes([0]) + reply(b"\x07\x06\x7f\x00\x00"),
    "no_end_item": bytes([SESSION_PROBE]) + reply(address(7000)),
    "probe_not_reply": bytes([0]) + reply(address(50000) + b"\x00", msg_type=81),
    "side_channel": bytes([0]) + reply(address(50000) + b"\x00", channel=0xFFFD),
    "header_only": bytes([0]) + reply(b""),
    "ten_bytes": bytes([0]) + reply(b"")[:10],
    "nineteen_bytes": bytes([0]) + reply(address(50000))[:19],
    "empty": bytes([0]),
}


def main():
    seedfiles.write("fuzz_probe_replies", SEEDS.items())


if __name__ == "__main__":
    main()
