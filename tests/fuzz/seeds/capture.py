#!/usr/bin/python3
"""Seeds for the datagram fuzz targets, captured from a live run.

Runs the end-to-end demo (scripts/demo.py: the lab, a device daemon and a
client daemon on 127.0.0.1, one page fetched through the tunnel) while a
packet socket on the loopback device records every UDP datagram, then
writes each distinct datagram, framed the way its fuzz target reads its
input, into that target's corpus (tests/fuzz/corpus/<target>/cap-<hash>):

  to the lab's port      fuzz_lab_udp           an options byte, then the datagram as one
                                                record (selector, big-endian length,
                                                bytes) from two kinds of sender
  from the lab's port    fuzz_service_messages  a link-state byte, then the datagram
  between the daemons    fuzz_session_messages  a session-selector byte, then the datagram

Nothing leaves loopback: the demo binds 127.0.0.1 only. The campaign's
merge keeps the captured seeds that add coverage and drops the others.
Needs root (a packet socket) and a host build.

usage: capture.py [BUILD_DIR]     (default build/host)
"""
import hashlib
import os
import re
import socket
import struct
import subprocess
import sys
import threading

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
CORPUS = os.path.join(ROOT, "tests", "fuzz", "corpus")
ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4

# Selector bytes for the targets that read one before the datagram: for the
# service target, link states 3 and 5 logged in, device and account mode;
# for the session target, each cipher, device mode and a connected session.
SERVICE_SELECTORS = (0x03, 0x0d, 0x1d, 0x05)
SESSION_SELECTORS = (0x00, 0x51, 0x52, 0x40)
# Record selectors for the lab target: the bytes as they are, from the first
# two kinds of sender.
LAB_SELECTORS = (0x00, 0x08)


def lab_records(payload):
    return [bytes([0, s]) + len(payload).to_bytes(2, "big") + payload for s in LAB_SELECTORS]


def udp_datagrams(frame):
    """(source port, destination port, payload) of an IPv4 UDP frame on lo."""
    if len(frame) < 14 + 20 + 8 or frame[12:14] != b"\x08\x00":
        return None
    ip = frame[14:]
    header = (ip[0] & 0x0F) * 4
    if ip[0] >> 4 != 4 or ip[9] != 17 or len(ip) < header + 8:
        return None
    if ip[12] != 127 or ip[16] != 127:
        return None
    source, destination, length = struct.unpack("!HHH", ip[header:header + 6])
    return source, destination, bytes(ip[header + 8:header + length])


def sniff(sock, frames, stop):
    sock.settimeout(0.2)
    while not stop.is_set() and len(frames) < 20000:
        try:
            frame, address = sock.recvfrom(65536)
        except socket.timeout:
            continue
        if address[2] != PACKET_OUTGOING:
            frames.append(frame)


def write(target, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    name = "cap-" + hashlib.sha1(data).hexdigest()[:16]
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)
    return name


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "host")
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    sock.bind(("lo", 0))
    frames, stop = [], threading.Event()
    sniffer = threading.Thread(target=sniff, args=(sock, frames, stop))
    sniffer.start()
    try:
        demo = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "demo.py"), build],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              timeout=180)
    finally:
        stop.set()
        sniffer.join()
        sock.close()
    m = re.search(r"lab service on 127\.0\.0\.1:(\d+)", demo.stdout)
    if demo.returncode != 0 or not m:
        sys.exit("the demo failed:\n" + demo.stdout)
    lab_port = int(m.group(1))
    # The lab also answers on the port above its own (the second UDP port).
    lab_ports = {lab_port, lab_port + 1}

    seen = set()
    written = {}
    for frame in frames:
        parsed = udp_datagrams(frame)
        if parsed is None:
            continue
        source, destination, payload = parsed
        if payload in seen or not payload:
            continue
        seen.add(payload)
        if destination in lab_ports:
            out = [("fuzz_lab_udp", data) for data in lab_records(payload)]
        elif source in lab_ports:
            out = [("fuzz_service_messages", bytes([s]) + payload) for s in SERVICE_SELECTORS]
        elif source >= 1024 and destination >= 1024 and len(payload) >= 12:
            out = [("fuzz_session_messages", bytes([s]) + payload) for s in SESSION_SELECTORS]
        else:
            continue
        for target, data in out:
            write(target, data)
            written[target] = written.get(target, 0) + 1
    for target in sorted(written):
        print("%s: %d seeds" % (target, written[target]))
    return 0 if written else 1


if __name__ == "__main__":
    sys.exit(main())
