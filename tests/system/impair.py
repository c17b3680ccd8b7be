"""A lossy link in user space, for the lossy-world tests.

The router namespace routes every packet it forwards into the tun device
named on the command line; this program reads each packet and writes it
back into the same device (the kernel then forwards it on as usual), after
losing it with probability LOSS, sending it twice with probability DUP, or
holding it back behind the next packet (at most 20 ms) with probability
REORDER. The random draws are seeded so a failing run can be repeated.

usage: impair.py DEVICE SEED LOSS DUP REORDER
"""
import fcntl
import os
import random
import select
import struct
import sys
import time

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
HOLD_SECONDS = 0.02


def main():
    device, seed = sys.argv[1], int(sys.argv[2])
    loss, dup, reorder = (float(x) for x in sys.argv[3:6])
    rng = random.Random(seed)
    fd = os.open("/dev/net/tun", os.O_RDWR)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", device.encode(), IFF_TUN | IFF_NO_PI))
    counts = {"in": 0, "lost": 0, "dup": 0, "reordered": 0}
    held = None
    held_since = 0.0
    print("impair ready", flush=True)
    while True:
        timeout = None
        if held is not None:
            timeout = max(0.0, held_since + HOLD_SECONDS - time.monotonic())
        ready, _, _ = select.select([fd], [], [], timeout)
        if not ready:
            os.write(fd, held)
            held = None
            continue
        packet = os.read(fd, 65536)
        counts["in"] += 1
        if rng.random() < loss:
            counts["lost"] += 1
            continue
        copies = 2 if rng.random() < dup else 1
        counts["dup"] += copies - 1
        if held is None and rng.random() < reorder:
            counts["reordered"] += 1
            held, held_since = packet, time.monotonic()
            continue
        for _ in range(copies):
            os.write(fd, packet)
        if held is not None:
            os.write(fd, held)
            held = None
        if counts["in"] % 1000 == 0:
            print("impair %(in)d in %(lost)d lost %(dup)d dup %(reordered)d reordered" % counts,
                  flush=True)


if __name__ == "__main__":
    main()
