#!/usr/bin/env python3
"""Seeds for fuzz_netlink: rtnetlink datagrams as the kernel sends them on the
address and route groups (one message, several, with attributes, a
multi-part dump ended by NLMSG_DONE, an error message), and the shapes the
walk must stop at (a length below a header, one past the end, a last
message whose padding is missing, a header cut short). They also serve the
target's second reading, as lists of (type, payload length, payload)
records (see tests/fuzz/fuzz_netlink.cpp).

Usage: fuzz_netlink.py [OUTDIR]   (default: tests/fuzz/corpus/fuzz_netlink)
"""
import struct

import seedfiles

RTM_NEWADDR, RTM_DELADDR, RTM_NEWROUTE, RTM_DELROUTE = 20, 21, 24, 25
RTM_NEWLINK, NLMSG_ERROR, NLMSG_DONE = 16, 2, 3


def message(kind, payload=b"", length=None, pad=True):
    size = 16 + len(payload) if length is None else length
    data = struct.pack("<IHHII", size, kind, 0, 0, 0) + payload
    if pad:
        data += b"\0" * (-len(data) % 4)
    return data


def attribute(kind, value):
    data = struct.pack("<HH", 4 + len(value), kind) + value
    return data + b"\0" * (-len(data) % 4)


# struct ifaddrmsg: family, prefix length, flags, scope, index; then
# IFA_ADDRESS and IFA_LOCAL of 127.0.0.2.
ADDRESS = struct.pack("<BBBBI", 2, 8, 0, 254, 1) + attribute(1, bytes([127, 0, 0, 2])) + attribute(2, bytes([127, 0, 0, 2]))
# struct rtmsg and RTA_DST, RTA_OIF.
ROUTE = struct.pack("<BBBBBBBBI", 2, 8, 0, 0, 254, 2, 0, 1, 0) + attribute(1, bytes([127, 0, 0, 0])) + attribute(4, struct.pack("<I", 1))


def seeds():
    yield "new_address", message(RTM_NEWADDR, ADDRESS)
    yield "del_address", message(RTM_DELADDR, ADDRESS)
    yield "new_route", message(RTM_NEWROUTE, ROUTE)
    yield "del_route", message(RTM_DELROUTE, ROUTE)
    yield "several", message(RTM_NEWADDR, ADDRESS) + message(RTM_NEWLINK, b"\0" * 16) + message(RTM_DELROUTE, ROUTE)
    yield "dump_done", message(RTM_NEWROUTE, ROUTE) * 3 + message(NLMSG_DONE, b"\0" * 4)
    yield "error", message(NLMSG_ERROR, struct.pack("<i", -105) + message(RTM_NEWADDR))
    yield "odd_payload", message(RTM_NEWADDR, b"\x01\x02\x03") + message(RTM_DELADDR, b"\x05")
    yield "last_unpadded", message(RTM_NEWADDR) + message(RTM_DELADDR, b"\x01", pad=False)
    yield "length_below_header", message(RTM_NEWADDR, length=8) + message(RTM_NEWADDR)
    yield "length_past_end", message(RTM_NEWADDR) + message(RTM_DELADDR, b"\0" * 4, length=64)
    yield "length_zero", message(RTM_NEWROUTE, length=0)
    yield "header_cut", message(RTM_NEWADDR) + message(RTM_NEWADDR)[:10]
    yield "length_huge", message(RTM_NEWADDR, length=0xFFFFFFFF)
    # The records' reading: type 20, 3 bytes; type 25, none; type 16, 1 byte.
    yield "records", bytes([20, 0, 3, 1, 2, 3, 25, 0, 0, 16, 0, 1, 9])
    yield "empty", b""


def main():
    seedfiles.write("fuzz_netlink", seeds())


if __name__ == "__main__":
    main()
