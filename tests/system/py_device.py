"""A device written in Python that logs in to the lab by itself, for the
scenarios that need a device doing what the daemon would not: relaying
side-channel datagrams by hand, or asking for sessions while proven only by
the key derived from its UID.

    python3 py_device.py SYSTEM_DIR HOST PORT UID_HEX SECRET_HEX SECONDS

It logs in as a device (request, the redirect to the lab's second node and
the request again there, challenge, identify proven with SECRET_HEX as its
hash: a device's secret, or the UID twice and four zero bytes for a device
the lab does not know), prints "py logged in", then takes commands from
standard input, one a line:

    relay <target UID hex> <payload hex>   MSG_RELAY under the service key
    connect <target UID hex>               MSG_CONNECT_REQUEST, cipher mode 0
    quit

Every datagram that arrives is printed as "py got <length> <hex>"
(deciphered when under the service key). All waits are bounded; the program
ends by itself after SECONDS."""
import hashlib, select, socket, struct, sys, time
sys.path.insert(0, sys.argv[1])
import indie_peer as ip
host, port, uid, secret, seconds = sys.argv[2], int(sys.argv[3]), bytes.fromhex(sys.argv[4]), bytes.fromhex(sys.argv[5]), float(sys.argv[6])
peer = ip.Peer((host, port), "", "", uid)
peer.uid = uid  # a device: the account bit stays as the UID has it
end = time.monotonic() + seconds

def until(done, limit, resend=None, every=2.0):
    next_send = 0.0
    while time.monotonic() < min(end, limit):
        if resend is not None and time.monotonic() >= next_send:
            resend(); next_send = time.monotonic() + every
        got = peer.receive(min(next_send if resend else limit, limit, end) - time.monotonic())
        if got is not None and done(got):
            return got
    return None

def request():
    peer.send_login_request((ip.ITEM_UID, uid))

def challenge_of(got):
    (_, _, t, ch), plain, sender = got
    if t != ip.MSG_AUTH_CHALLENGE or ch != 0 or sender != peer.server:
        return False
    if peer.follow_redirect(plain[12:]):
        request()  # at once to where the login was sent on
        return False
    return True
got = until(challenge_of, time.monotonic() + 15, request)
if got is None:
    print("py no challenge", flush=True); sys.exit(1)
challenge = ip.item_find(got[1][12:], ip.ITEM_CHALLENGE)
peer.key_block = hashlib.sha1(secret + challenge).digest()
identify = ip.items(
    (ip.ITEM_TRANSACTION, struct.pack(">I", peer.next_transaction())),
    (ip.ITEM_KEY_PROOF, peer.key_block),
    (ip.ITEM_LOCAL_ADDRESS, ip.address_value(peer.local_ip, peer.local_port)),
    (ip.ITEM_NAT_TYPE, struct.pack(">H", 9)),
    (ip.ITEM_DEVICE_INFO, struct.pack(">6H", 0, 1, 3, 0, 0, 0)),
    (ip.ITEM_14, b"\x00\x02"),
    (ip.ITEM_CIPHER, b"\x00\x03"),
    (16, ip.address_value("127.0.0.1", 80)))  # the proxy target: a device identifies with it
def accepted(got):
    (_, _, t, ch), plain, sender = got
    status = ip.item_find(plain[12:], ip.ITEM_STATUS)
    return t == ip.MSG_STATUS and ch == 0 and sender == peer.server and status is not None and status[:2] == b"\x00\x03"
got = until(accepted, time.monotonic() + 15, lambda: peer.send_service(ip.MSG_IDENTIFY, identify))
if got is None or ip.item_find(got[1][12:], ip.ITEM_STATUS) != b"\x00\x03\x00\x00":
    print("py not accepted", flush=True); sys.exit(1)
print("py logged in", flush=True)

while time.monotonic() < end:
    ready, _, _ = select.select([sys.stdin, peer.sock], [], [], max(0.0, end - time.monotonic()))
    if peer.sock in ready:
        got = peer.receive(0)
        if got is not None:
            plain = got[1]
            if plain[:4] == bytes(4):
                plain = plain[:peer.raw_length]  # a relayed datagram, exactly as it came
            print("py got %d %s" % (len(plain), plain.hex()), flush=True)
    if sys.stdin in ready:
        line = sys.stdin.readline()
        if not line or line.strip() == "quit":
            break
        words = line.split()
        if words[0] == "relay":
            peer.send_service(80, ip.items(
                (ip.ITEM_TRANSACTION, struct.pack(">I", peer.next_transaction())),
                (ip.ITEM_PEER_UID, bytes.fromhex(words[1])),
                (70, bytes.fromhex(words[2]))))
            print("py relayed", flush=True)
        elif words[0] == "connect":
            peer.send_service(7, ip.items(
                (ip.ITEM_UID, uid),
                (ip.ITEM_PEER_UID, bytes.fromhex(words[1])),
                (ip.ITEM_CIPHER, b"\x00\x00"),
                (112, b"\x01\x00")))
            print("py asked", flush=True)
print("py done", flush=True)
