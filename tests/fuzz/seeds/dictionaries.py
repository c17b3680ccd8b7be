#!/usr/bin/python3
"""Writes the libFuzzer dictionaries of the datagram and configuration
targets from the daemon's own tables, so they follow the code:

  the wire constants (src/wire/protocol.h): message types and channels as
  the two big-endian bytes they are on the wire, item tags alone and as the
  tag-and-length pair of the items the daemon reads with a fixed length;
  the configuration keys (src/config/keys.cpp), each followed by a space
  as a line has them.

The dictionaries of the other targets are written by hand beside these.

usage: dictionaries.py        (rewrites tests/fuzz/dict/<target>.dict)
"""
import os
import re

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
DICT = os.path.join(ROOT, "tests", "fuzz", "dict")

# Fixed lengths of the items that have one.
ITEM_LENGTHS = {"ITEM_UID": 8, "ITEM_PEER_UID": 8, "ITEM_SESSION_TOKEN": 20, "ITEM_CIPHER": 2,
                "ITEM_ADDRESS": 6, "ITEM_LOCAL_ADDRESS": 6, "ITEM_TARGET_ADDRESS": 6,
                "ITEM_NAT_TYPE": 2, "ITEM_STATUS": 2, "ITEM_CONSTANT_TWO": 2,
                "ITEM_SESSION_INDEX": 2, "ITEM_SEGMENT_SIZE": 2, "ITEM_WINDOW": 2,
                "ITEM_PREDICTED_PORT": 2, "ITEM_MAX_LIFE": 4, "ITEM_MAX_SESSIONS": 2,
                "ITEM_CHALLENGE": 16, "ITEM_KEY_PROOF": 20, "ITEM_TRANSACTION": 4,
                "ITEM_TUNNEL_PARAMS": 4, "ITEM_ACK": 4}


def escape(data):
    return "".join(chr(b) if 32 <= b < 127 and b not in b'"\\' else "\\x%02x" % b
                   for b in data)


def constants(text, prefix):
    return [(m.group(1), int(m.group(2), 0)) for m in
            re.finditer(r"constexpr\s+uint(?:8|16)_t\s+(%s\w*)\s*=\s*(0x[0-9A-Fa-f]+|\d+);" % prefix,
                        text)]


def wire_entries():
    with open(os.path.join(ROOT, "src", "wire", "protocol.h")) as f:
        text = f.read()
    entries = []
    for prefix in ("MSG_", "CHANNEL_", "HELLO_", "STATUS_", "TUNNEL_STATUS_"):
        for name, value in constants(text, prefix):
            entries.append((name.lower(), value.to_bytes(2, "big")))
    for name, value in constants(text, "ITEM_"):
        entries.append((name.lower(), bytes([value])))
        if name in ITEM_LENGTHS:
            entries.append((name.lower() + "_head", bytes([value, ITEM_LENGTHS[name]])))
    entries.append(("end_items", b"\x00\x00"))
    entries.append(("service_port", (5959).to_bytes(2, "big")))
    return entries


def config_entries():
    with open(os.path.join(ROOT, "src", "config", "keys.cpp")) as f:
        keys = sorted(set(re.findall(r'\{"(\w+)",\s*\w+\}', f.read())))
    entries = [("key_" + k.lower(), (k + " ").encode()) for k in keys]
    entries += [("provision_begin", b"-----"), ("newline", b"\n"), ("crlf", b"\r\n")]
    return entries


def write(target, entries):
    os.makedirs(DICT, exist_ok=True)
    seen = set()
    lines = ["# %s: written by tests/fuzz/seeds/dictionaries.py" % target]
    for name, data in entries:
        if data in seen:
            continue
        seen.add(data)
        lines.append('%s="%s"' % (re.sub(r"\W", "_", name), escape(data)))
    with open(os.path.join(DICT, target + ".dict"), "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    wire = wire_entries()
    for target in ("fuzz_service_messages", "fuzz_session_messages", "fuzz_tunnel_messages"):
        write(target, wire)
    write("fuzz_config_readers", config_entries())


if __name__ == "__main__":
    main()
