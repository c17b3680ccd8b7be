"""The lines that tell an operator why the service link gets nowhere, with
real processes in a World: a wrong server address (silence), a refused
login (one line per refusal detail, against the lab), and a refused session
request (status code 7), against the lab and against a small fake service
of this file that refuses whatever it is asked for."""
import os
import re
import subprocess

import pytest

import service_world as sw
from remote_world import ACCOUNT, PASSWORD, b64

SERVER = "%s:5959" % sw.ADDRESS
SYSTEM_DIR = os.path.dirname(os.path.abspath(__file__))
NOBODY_LISTENS = "127.0.0.1:5998"  # nothing in a fresh World is bound there
MALLORY = "mallory"                # an account without permission
READY_HASH = "AB" * 20             # the fake service's one account hash
SILENCE = (r"^\d{5}> no answer from the service at 127\.0\.0\.1:5998 after %d attempts: "
           r"check the server address \(-y or dovri_server1_ip\) and that UDP to it is not "
           r"blocked$")


def client(world, daemon, name, ready, peer, server=SERVER, port=18080):
    return world.start([daemon, "-s", "-y", server, "-p", b64(name), ready, peer,
                        "T%d" % port, 0, "0.0.0.0", "0.0.0.0", 8, 0, 0])


def account_add(lab, registry, name):
    subprocess.run([str(lab), "account-add", "--registry", str(registry), "--name", name,
                    "--password", PASSWORD], check=True, capture_output=True, timeout=30)
    return subprocess.run([str(lab), "account-hash", "--registry", str(registry), "--name",
                           name], check=True, capture_output=True, text=True,
                          timeout=30).stdout.strip()


# ---- Silence ------------------------------------------------------------------

def test_a_wrong_server_address_is_named_by_the_device_and_by_the_client(world, daemon,
                                                                          tmp_path):
    conf, _ = sw.device_conf(tmp_path, secret=sw.SECRET)
    device = sw.start_device(world, daemon, conf, NOBODY_LISTENS)
    asking = client(world, daemon, ACCOUNT, READY_HASH, sw.UID, server=NOBODY_LISTENS)
    # A device's round is two login requests, a client's six.
    device.wait_line(SILENCE % 2, 30)
    asking.wait_line(SILENCE % 6, 40)
    # Beside the lines that were there before.
    assert device.has_line(r"^!!status - Connected to server is 127\.0\.0\.1:5998$")
    assert asking.has_line(r"^!!status - Server Connection Retry\. <\d{5}>$")


# ---- Refused logins, against the lab ----------------------------------------------

LOGIN_CASES = [
    # name, the lab's registry (device secret or None; None: not registered),
    # the lab's --enroll, the device's secret, the reason line
    ("wrong_secret", sw.OTHER_SECRET, "any", sw.SECRET,
     r"the device secret does not match \(detail 1\)"),
    ("unknown_device_lab_enrolls_known", None, "known", sw.SECRET,
     r"the service does not know this device and enrolls no new ones \(detail 2\)"),
    ("secret_lost_on_the_device", sw.SECRET, "any", None,
     r"the device logged in without a secret, but the service has one enrolled for it: "
     r"restore the password line of the configuration file, or re-enroll the device on the "
     r"service \(detail 3\)"),
    ("lab_enrolls_none", "", "none", None,
     r"the service enrolls no devices and this one has no secret \(detail 4\)"),
]


@pytest.mark.parametrize("name,registered,enroll,secret,reason", LOGIN_CASES,
                         ids=[c[0] for c in LOGIN_CASES])
def test_a_refused_login_names_its_cause(world, lab, daemon, tmp_path, name, registered, enroll,
                                         secret, reason):
    registry = tmp_path / "registry.txt"
    if registered is not None:
        sw.lab_device_add(lab, registry, secret=registered or None)
    else:
        sw.lab_device_add(lab, registry, uid="00:00:00:00:00:00:0f:ff")  # someone else
    service = sw.start_lab(world, lab, registry, extra=("--enroll", enroll))
    conf, _ = sw.device_conf(tmp_path, secret=secret)
    device = sw.start_device(world, daemon, conf, SERVER)
    i, m = device.wait_line(r"^the service refused the login: (.*)$", 20)
    assert re.fullmatch(reason, m.group(1)), m.group(1)
    # Beside the existing line, which follows it with the same detail.
    detail = re.search(r"detail (\d)", m.group(1)).group(1)
    device.wait_line(r"^!!exit - authentication error %s$" % detail, 5, i)
    service.wait_line(r"^lab refused %s detail %s$" % (sw.UID, detail), 5)


def test_a_refused_account_login_names_the_account_and_hash(world, lab, daemon, tmp_path):
    registry = tmp_path / "registry.txt"
    sw.lab_device_add(lab, registry, secret=sw.SECRET)
    account_add(lab, registry, ACCOUNT)
    sw.start_lab(world, lab, registry)
    asking = client(world, daemon, ACCOUNT, "CD" * 20, sw.UID)
    asking.wait_line(r"^the service refused the login: the account name or password hash does "
                     r"not match \(detail 1\)$", 20)
    asking.wait_line(r"^!!exit - authentication error 1$", 5)


# ---- Refused session requests ---------------------------------------------------

@pytest.mark.parametrize("who,reason", [(ACCOUNT, "device offline"), (MALLORY, "not permitted")],
                         ids=["offline", "not_permitted"])
def test_the_lab_s_refusal_ends_the_client_with_its_reason(world, lab, daemon, tmp_path, who,
                                                           reason):
    registry = tmp_path / "registry.txt"
    sw.lab_device_add(lab, registry, secret=sw.SECRET)  # registered, never started: offline
    ready = account_add(lab, registry, who)
    if who == ACCOUNT:
        sw.lab_permit(lab, registry, sw.UID, account=ACCOUNT)
    service = sw.start_lab(world, lab, registry)
    asking = client(world, daemon, who, ready, sw.UID)
    i, _ = asking.wait_line(r"^the service refused the session to %s: %s$" % (sw.UID, reason), 20)
    asking.wait_line(r"^!!exit - auto connect failed, exiting$", 5, i)
    assert asking.wait(15) == 0
    service.wait_line(r"^lab connect refused .* for %s: " % sw.UID, 5)
    # It ended on the first refusal instead of asking five times more.
    assert service.count(r"^lab connect refused ") == 1


# A service that logs in one account (any UID, the ready hash given) without
# a NAT check, answers heartbeats, and answers every connect request with
# status code 7: the reason given, for the UID asked for or for the one given.
FAKE = r"""
import hashlib, os, select, socket, struct, sys, time
sys.path.insert(0, sys.argv[1])
import indie_peer as ip
address, port = sys.argv[2], int(sys.argv[3])
ready, reason = bytes.fromhex(sys.argv[4]), int(sys.argv[5])
named, seconds = sys.argv[6], float(sys.argv[7])
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind((address, port))
block = challenge = None
sequence = 0

def send(msg_type, items, to):
    global sequence
    sequence += 1
    plain = struct.pack("<I", sequence) + struct.pack(">HH", msg_type, 0) + items
    sock.sendto(block[16:20] + ip.xxtea_encrypt(plain, block[:16]), to)

print("fake ready", flush=True)
end = time.monotonic() + seconds
while time.monotonic() < end:
    if not select.select([sock], [], [], max(0.0, end - time.monotonic()))[0]:
        continue
    data, sender = sock.recvfrom(2048)
    if len(data) < 12:
        continue
    if data[:8] == bytes(8) and struct.unpack(">H", data[8:10])[0] == ip.MSG_AUTH_REQUEST:
        challenge = os.urandom(16)
        sock.sendto(ip.header(bytes(4), 0, ip.MSG_AUTH_CHALLENGE, 0) + ip.items(
            (ip.ITEM_ADDRESS, ip.address_value(*sender)), (ip.ITEM_CHALLENGE, challenge)), sender)
        continue
    if challenge is not None:
        candidate = hashlib.sha1(ready + challenge).digest()
        if data[:4] == candidate[16:20]:
            block = candidate
    if block is None or data[:4] != block[16:20]:
        continue
    body = ip.xxtea_decrypt(data[4:], block[:16])
    if body is None:
        continue
    msg_type, items = struct.unpack(">H", body[4:6])[0], body[8:]
    if msg_type == ip.MSG_IDENTIFY:
        send(ip.MSG_STATUS, ip.items((ip.ITEM_STATUS, b"\x00\x03\x00\x00")), sender)
        print("fake accepted", flush=True)
    elif msg_type == ip.MSG_KEEPALIVE:
        send(ip.MSG_STATUS, ip.items((ip.ITEM_STATUS, b"\x00\x05\x00\x00")), sender)
    elif msg_type == ip.MSG_CONNECT_REQUEST:
        peer = ip.item_find(items, ip.ITEM_PEER_UID)
        print("fake connect request for %s" % peer.hex(), flush=True)
        refused = peer if named == "-" else ip.uid_parse(named)
        # The code big-endian, the detail least significant byte first.
        status = struct.pack(">H", 7) + struct.pack("<H", reason)
        send(ip.MSG_STATUS, ip.items((ip.ITEM_STATUS, status), (ip.ITEM_PEER_UID, refused)), sender)
print("fake done", flush=True)
"""

FAKE_CASES = [
    # name, reason, the UID refused ("-": the one asked for), the line
    ("offline", 3, "-", "device offline"),
    ("unknown_device", 2, "-", "unknown device"),
    ("session_limit", 4, "-", "session limit"),
    ("undefined_reason", 77, "-", None),
]


@pytest.mark.parametrize("name,reason,named,text", FAKE_CASES, ids=[c[0] for c in FAKE_CASES])
def test_a_refused_session_ends_the_client_with_its_reason(world, daemon, name, reason, named,
                                                           text):
    fake = world.python(FAKE, SYSTEM_DIR, sw.ADDRESS, 5959, READY_HASH, reason, named, 60,
                        background=True)
    fake.wait_line(r"^fake ready$", 10)
    asking = client(world, daemon, ACCOUNT, READY_HASH, sw.UID)
    line = (r"^the service refused the session to %s: %s$" % (sw.UID, text) if text else
            r"^the service refused the session to %s \(reason %d\)$" % (sw.UID, reason))
    i, _ = asking.wait_line(line, 20)
    asking.wait_line(r"^!!exit - auto connect failed, exiting$", 5, i)
    assert asking.wait(15) == 0
    # The fake printed the request before it answered; the line may still
    # be on its way.
    fake.wait_line(r"^fake connect request for 0011223344556677$", 10)
    assert fake.count(r"^fake connect request for 0011223344556677$") == 1


def test_a_refusal_for_a_peer_not_asked_for_is_ignored(world, daemon):
    fake = world.python(FAKE, SYSTEM_DIR, sw.ADDRESS, 5959, READY_HASH, 3,
                        "00:00:00:00:00:00:0f:ff", 60, background=True)
    fake.wait_line(r"^fake ready$", 10)
    asking = client(world, daemon, ACCOUNT, READY_HASH, sw.UID)
    i, _ = fake.wait_line(r"^fake connect request for 0011223344556677$", 20)
    # The client goes on asking (every 3 s) as it does without an answer.
    fake.wait_line(r"^fake connect request for 0011223344556677$", 10, i + 1)
    asking.wait_line(r"^timeout---Retry auto connect$", 5)
    assert not asking.has_line(r"refused the session")
    assert not asking.has_line(r"^!!exit")
