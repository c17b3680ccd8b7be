#!/usr/bin/env python3
"""Writes the seed corpus of fuzz_side_channel: a state byte (bit 0 on, bit 1
registered, bit 2 the second program, bit 3 no UID in the configuration,
bits 4-5 both set: no configuration, bit 6 the dispatched form is a remote
ping) followed by what a local program says or what the service relays.

Usage: fuzz_side_channel.py [output directory]
(default: tests/fuzz/corpus/fuzz_side_channel beside this script's folder)
"""
import struct

import seedfiles

ON, REGISTERED, SECOND, NO_UID, NO_CONFIG, DISPATCH_PING = 0x01, 0x02, 0x04, 0x08, 0x30, 0x40
SENDER = bytes([0x80, 0, 0, 0, 0, 0, 0, 0x01])


def item(tag, value):
    return bytes([tag, len(value)]) + value


def items(*parts):
    return b"".join(parts) + b"\x00"


def message(msg_type, body):
    return b"\x00" * 8 + struct.pack(">HH", msg_type, 0xFFFD) + body


SIDE_DATA = items(item(1, SENDER), item(18, struct.pack(">I", 7)), item(83, b"hello"))

SEEDS = {
    "ping_nobody_registered": bytes([ON]) + b"PING",
    "ping_registered": bytes([ON | REGISTERED | SECOND]) + b"PING",
    "ping_off": bytes([0]) + b"PING",
    "register": bytes([ON]) + b"REGISTER",
    "register_second": bytes([ON | REGISTERED | SECOND]) + b"REGISTER me",
    "short_word": bytes([ON | REGISTERED]) + b"PIN",
    "other_word": bytes([ON | REGISTERED]) + b"PONG 5000",
    "side_data_items": bytes([ON | REGISTERED]) + SIDE_DATA,
    "side_data_message": bytes([ON | REGISTERED]) + message(96, SIDE_DATA),
    "side_data_long": bytes([ON | REGISTERED])
    + items(item(1, SENDER), item(18, b"\xff\xff\xff\xff"), item(83, bytes(range(255)))),
    "side_data_no_transaction": bytes([ON | REGISTERED]) + items(item(1, SENDER), item(83, b"x")),
    "side_data_nobody_registered": bytes([ON]) + SIDE_DATA,
    "side_data_off": bytes([REGISTERED]) + message(96, SIDE_DATA),
    "side_data_bad_uid": bytes([ON | REGISTERED]) + items(item(1, SENDER[:4]), item(83, b"x")),
    "side_data_cut_item": bytes([ON | REGISTERED]) + item(1, SENDER) + b"\x53\x40abc",
    "remote_ping": bytes([ON | DISPATCH_PING]) + items(item(1, SENDER), item(18, b"\x00\x00\x00\x01")),
    "remote_ping_message": bytes([ON]) + message(5, items(item(1, SENDER))),
    "remote_ping_no_uid": bytes([ON | NO_UID | DISPATCH_PING]) + items(item(1, SENDER)),
    "remote_ping_no_config": bytes([ON | NO_CONFIG | DISPATCH_PING]) + items(item(1, SENDER)),
    "header_only": bytes([ON | REGISTERED]) + message(96, b""),
}


def main():
    seedfiles.write("fuzz_side_channel", SEEDS.items())


if __name__ == "__main__":
    main()
