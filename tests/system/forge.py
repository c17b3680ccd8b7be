"""Forged datagrams for the trust-boundary scenarios, as an attacker on the
device's network would send them.

packet() builds a whole IPv4+UDP packet with any source address and port;
send() hands a batch of such datagrams to a small program that runs INSIDE a
namespace (a World or a Net host) and writes them to a raw socket
(IPPROTO_RAW, which implies IP_HDRINCL), so a datagram can claim to come
from a port that another program holds, such as the lab's service port.
The test process itself sends nothing.

sniff() starts a capture of the UDP datagrams on a namespace's loopback
(where all traffic between the programs of a one-address World passes), so a
scenario can see what the device sent back, and captured() reads it.

The helpers at the end build service datagrams: plain ones, enciphered ones
under a service key block, and the items of a session grant.
"""
import hashlib
import socket
import struct
import subprocess

from indie_peer import (  # noqa: F401 (the message and item numbers are used as forge.X)
    ITEM_ACCOUNT, ITEM_ADDRESS, ITEM_CHALLENGE, ITEM_CIPHER, ITEM_KEY_PROOF, ITEM_LOCAL_ADDRESS,
    ITEM_PEER_UID, ITEM_REDIRECT, ITEM_SESSION_TOKEN, ITEM_STATUS, ITEM_UID, MSG_AUTH_CHALLENGE,
    MSG_AUTH_REQUEST, MSG_IDENTIFY, MSG_KEEPALIVE, MSG_SESSION_GRANT, MSG_STATUS, xxtea_decrypt,
    xxtea_encrypt)
from world import item, plain_datagram

# What only the service sends, beyond what a client peer knows.
MSG_COMMAND = 9
ITEM_NEW_SECRET = 64
ITEM_COMMAND_TEXT = 65


# ---- IPv4 + UDP ---------------------------------------------------------------

def _checksum(data):
    if len(data) % 2:
        data += b"\x00"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def packet(src, dst, payload, ident=0):
    """A whole IPv4 packet carrying one UDP datagram from src (host, port) to
    dst (host, port), both checksums filled in."""
    src_ip, dst_ip = socket.inet_aton(src[0]), socket.inet_aton(dst[0])
    udp_length = 8 + len(payload)
    pseudo = src_ip + dst_ip + struct.pack("!BBH", 0, socket.IPPROTO_UDP, udp_length)
    udp = struct.pack("!HHHH", src[1], dst[1], udp_length, 0) + payload
    udp_sum = _checksum(pseudo + udp) or 0xFFFF
    udp = udp[:6] + struct.pack("!H", udp_sum) + udp[8:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + udp_length, ident & 0xFFFF, 0, 64,
                     socket.IPPROTO_UDP, 0, src_ip, dst_ip)
    ip = ip[:10] + struct.pack("!H", _checksum(ip)) + ip[12:]
    return ip + udp


# Reads one packet a line (destination address, packet hex) from standard
# input and writes each to a raw socket, a pause between two; prints
# "forged N" at the end.
SENDER = r"""
import socket, sys, time
pause = float(sys.argv[1])
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
count = 0
for line in sys.stdin:
    dst, data = line.split()
    s.sendto(bytes.fromhex(data), (dst, 0))
    count += 1
    if pause:
        time.sleep(pause)
print("forged %d" % count, flush=True)
"""


def send(host, datagrams, pause=0.001, timeout=60):
    """Sends datagrams, each (src, dst, payload), from inside host's
    namespace with forged source addresses; returns how many were sent."""
    lines = "".join("%s %s\n" % (dst[0], packet(src, dst, payload, n + 1).hex())
                    for n, (src, dst, payload) in enumerate(datagrams))
    r = subprocess.run(["ip", "netns", "exec", host.namespace, "/usr/bin/python3", "-c", SENDER,
                        str(pause)], input=lines, capture_output=True, text=True, timeout=timeout)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "forged %d" % len(datagrams), r.stdout + r.stderr
    return len(datagrams)


def send_one(host, src, dst, payload):
    return send(host, [(src, dst, payload)], pause=0)


# ---- Capture on an interface -----------------------------------------------------

# Prints every UDP datagram that crosses the interface (the loopback by
# default) as "udp <time> <src> <sport> <dst> <dport> <payload hex>" until its
# time is up; "sniff ready" once the socket is bound. The loopback shows each
# datagram twice (out and in), so only the incoming copy is printed there;
# on any other interface both directions are. With a quiet time, it ends
# early once that long has passed without a datagram after the first one,
# so a scenario can wait for "sniff done" instead of cutting the capture
# short while datagrams still wait in its socket.
SNIFFER = r"""
import select, socket, struct, sys, time
seconds = float(sys.argv[1])
interface = sys.argv[2] if len(sys.argv) > 2 else "lo"
quiet = float(sys.argv[3]) if len(sys.argv) > 3 else 0
s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0800))
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
s.bind((interface, 0))
print("sniff ready", flush=True)
end = time.monotonic() + seconds
last = None
while True:
    left = end - time.monotonic()
    if quiet and last is not None:
        left = min(left, last + quiet - time.monotonic())
    if left <= 0:
        break
    ready, _, _ = select.select([s], [], [], left)
    if not ready:
        continue
    data, address = s.recvfrom(70000)
    last = time.monotonic()
    if (interface == "lo" and address[2] == socket.PACKET_OUTGOING) or len(data) < 28 or \
            data[9] != 17:
        continue
    ihl = (data[0] & 15) * 4
    sport, dport, length = struct.unpack("!HHH", data[ihl:ihl + 6])
    payload = data[ihl + 8:ihl + length]
    print("udp %.4f %s %d %s %d %s" % (time.monotonic(), socket.inet_ntoa(data[12:16]), sport,
                                       socket.inet_ntoa(data[16:20]), dport, payload.hex()),
          flush=True)
print("sniff done", flush=True)
"""


def sniff(host, seconds, interface="lo", quiet=0):
    """Starts a capture of the UDP traffic on one of host's interfaces (its
    loopback by default) for seconds, or until quiet seconds pass without a
    datagram once one came."""
    program = host.python(SNIFFER, seconds, interface, quiet, background=True)
    program.wait_line(r"^sniff ready$", 10)
    return program


def captured(program):
    """Every captured datagram as (time, (src, sport), (dst, dport), payload)."""
    out = []
    for line in program.output.splitlines():
        words = line.split()
        if len(words) in (6, 7) and words[0] == "udp":
            payload = bytes.fromhex(words[6]) if len(words) == 7 else b""
            out.append((float(words[1]), (words[2], int(words[3])), (words[4], int(words[5])),
                        payload))
    return out


# ---- Service datagrams ------------------------------------------------------------

def address_value(host, port):
    return socket.inet_aton(host) + struct.pack(">H", port)


def uid_bytes(text):
    return bytes.fromhex(text.replace(":", ""))


def command(text):
    """A plaintext MSG_COMMAND carrying a text command."""
    return plain_datagram(MSG_COMMAND, item(ITEM_COMMAND_TEXT, text))


def new_secret(secret):
    """A plaintext MSG_COMMAND handing out a new device secret (20 bytes)."""
    return plain_datagram(MSG_COMMAND, item(ITEM_NEW_SECRET, secret))


def grant_items(token, peer_uid, local, public, account=None, cipher=1):
    """The items of a session grant (without the end item): the token, the
    peer, its local and public address, the cipher mode and the requester."""
    body = (item(ITEM_SESSION_TOKEN, token) + item(ITEM_PEER_UID, peer_uid)
            + item(ITEM_LOCAL_ADDRESS, address_value(*local))
            + item(ITEM_ADDRESS, address_value(*public))
            + item(ITEM_CIPHER, struct.pack(">H", cipher)))
    if account is not None:
        body += item(ITEM_ACCOUNT, account)
    return body


def grant(token, peer_uid, local, public, account=None, cipher=1):
    """A plaintext MSG_SESSION_GRANT."""
    return plain_datagram(MSG_SESSION_GRANT,
                          grant_items(token, peer_uid, local, public, account, cipher))


def key_block(secret_hash, challenge):
    """The service key block of a login: SHA-1 over the 20-byte hash and the
    challenge; bytes 0-15 are the XXTEA key, 16-19 the SPI."""
    return hashlib.sha1(bytes(secret_hash) + bytes(challenge)).digest()


def uid_key_hash(uid):
    """What a device without a secret logs in with: UID, UID, four zeros."""
    return bytes(uid) * 2 + bytes(4)


def enciphered(block, sequence, msg_type, body, channel=0):
    """A service datagram under a key block: SPI, then bytes 4 onward
    (sequence little-endian, type, channel, items) enciphered with XXTEA."""
    plain = struct.pack("<I", sequence) + struct.pack(">HH", msg_type, channel) + body
    return block[16:20] + xxtea_encrypt(plain, block[:16])


def decipher(block, datagram):
    """The plain datagram (SPI kept) when datagram is under block, else None."""
    if len(datagram) < 12 or datagram[:4] != block[16:20]:
        return None
    body = xxtea_decrypt(datagram[4:], block[:16])
    return None if body is None else datagram[:4] + body
