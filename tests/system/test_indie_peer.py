"""The independent client peer: its ciphers and codec against published
vectors and fixed message sizes, then whole remote accesses through the lab
and a device daemon in a network namespace, one per session cipher mode: an
account logs in, asks for the device, opens a tunnel with service 2 to a TCP
echo service behind the device, sends 1 MiB through it and gets it back."""
import hashlib
import pathlib
import random
import re
import subprocess

import pytest

import indie_peer as ip
import service_world as sw
import world as world_module

PEER = pathlib.Path(__file__).with_name("indie_peer.py")
PYTHON = "/usr/bin/python3"
SERVER = "%s:5959" % sw.ADDRESS
VECTORS = pathlib.Path("/usr/lib/python3/dist-packages/cryptography_vectors/ciphers/ARC4")
ECHO_PORT = 7007
ACCOUNT, PASSWORD = "alice", "open sesame"
TRANSFER = 1 << 20
SEED = 20240611


# ---- Ciphers and codec ------------------------------------------------------

def rfc6229_cases():
    """(key, offset, keystream) from the RFC 6229 files, as the NIST loader
    format of the cryptography vectors keeps them."""
    cases = []
    for path in sorted(VECTORS.glob("rfc-6229-*.txt")):
        case = {}
        for line in path.read_text().splitlines():
            m = re.match(r"(KEY|OFFSET|CIPHERTEXT) = (\S+)", line)
            if m:
                case[m.group(1)] = m.group(2)
            if len(case) == 3:
                cases.append((bytes.fromhex(case["KEY"]), int(case["OFFSET"]),
                              bytes.fromhex(case["CIPHERTEXT"])))
                case = {}
    return cases


def test_rc4_stream_matches_rfc6229():
    cases = rfc6229_cases()
    if not cases:
        pytest.skip("the RFC 6229 vector files are not installed")
    assert len(cases) >= 100
    for key, offset, keystream in cases:
        assert ip.rc4_stream(key, bytes(16), skip=offset) == keystream, (key.hex(), offset)


def test_rc4_packet_form_is_per_packet_and_not_the_stream():
    key = b"QWERTYUIOPASDFGH"
    state = ip.rc4_schedule(key)
    text = b"this is a test"
    first = ip.rc4_packet(state, text, True)
    # Packets are independent: the same text enciphers the same way twice,
    # and the keyed permutation is never changed.
    assert ip.rc4_packet(state, text, True) == first
    assert state == ip.rc4_schedule(key)
    assert ip.rc4_packet(state, first, False) == text
    assert first != ip.rc4_stream(key, text)
    # The keystream of the first byte is the stream's; from the second byte on
    # the ciphertext feeds the index, so a changed first byte changes the rest.
    assert first[0] == ip.rc4_stream(key, text)[0]
    other = ip.rc4_packet(state, b"T" + text[1:], True)
    assert other[1:] != first[1:]


# Published XXTEA results (key, plaintext, ciphertext as little-endian words).
XXTEA_VECTORS = [
    ("00000000000000000000000000000000", "0000000000000000", "ab043705808c5d57"),
    ("0102040810204080fffefcf8f0e0c080", "0000000000000000", "d1e78be2c746728a"),
    ("9e3779b99b9773e9b979379e6b695156", "ffffffffffffffff", "67ed0ea8e8973fc5"),
]


@pytest.mark.parametrize("key,plain,cipher", XXTEA_VECTORS)
def test_xxtea_published_vectors(key, plain, cipher):
    key, plain, cipher = (bytes.fromhex(x) for x in (key, plain, cipher))
    assert ip.xxtea_encrypt(plain, key) == cipher
    assert ip.xxtea_decrypt(cipher, key) == plain


def test_xxtea_lengths_and_round_trip():
    key = bytes(range(16))
    table = {0: 0, 1: 8, 7: 8, 8: 8, 12: 12, 14: 16, 1021: 1024}
    for length, grown in table.items():
        data = bytes((i * 7 + 3) & 0xFF for i in range(length))
        out = ip.xxtea_encrypt(data, key)
        assert len(out) == grown, length
        if grown:
            assert ip.xxtea_decrypt(out, key)[:length] == data
    for bad in (0, 4, 6, 10):
        assert ip.xxtea_decrypt(bytes(bad), key) is None


def test_sha1_vector_of_the_login_hashing():
    digest = hashlib.sha1(b"this is a test" + b"\x03" * 1024).hexdigest().upper()
    assert digest == "D29B143379C5F1E62CB89CE0B45246EE5CC4D3DA"


def test_item_codec_and_message_sizes():
    assert ip.item_find(b"\x00\x01\x05\x01\x05", 1) is None
    body = ip.items((7, b"abcdef"), (2, b""), (9, b"\x00\x05\x00\x00"))
    assert ip.item_find(body, 2) == b""
    assert ip.item_find(body, 9) == b"\x00\x05\x00\x00"
    assert ip.item_find(body, 3) is None
    assert ip.item_find(body[:-6], 9) is None  # value cut by the end of the body
    assert ip.item_find(b"\x01\x01\x05\x00\x00\x09\x01\x07", 9) is None  # after the end item
    uid = bytes(8)
    sizes = {
        # MSG_GOODBYE, MSG_STATUS, MSG_SESSION_UP, MSG_CONNECT_REQUEST, MSG_HELLO
        14: ip.items(),
        20: ip.items((9, bytes(4))),
        24: ip.items((10, uid)),
        42: ip.items((1, uid), (10, uid), (15, b"\x00\x02"), (112, b"\x01\x00")),
        67: ip.items((12, bytes(20)), (10, uid), (1, uid), (48, b"\x00\x01"),
                     (49, b"\x04\x00"), (50, b"\x05")),
    }
    for size, body in sizes.items():
        assert 12 + len(body) == size
    # An enciphered goodbye leaves as 4 + 12 bytes.
    assert len(ip.xxtea_encrypt(bytes(10), bytes(16))) == 12


# ---- Whole accesses in a network namespace -----------------------------------

@pytest.fixture
def time_limit():
    """Fails the scenario after 90 seconds whatever it waits for."""
    with world_module.time_limit(90):
        yield


@pytest.fixture
def remote_access(world, lab, daemon, tmp_path, time_limit):
    """A lab that knows the device and the account, an echo service on the
    device's loopback and the device logged in: (lab, device, echo)."""
    registry = tmp_path / "registry.txt"
    sw.lab_device_add(lab, registry, secret=sw.SECRET)
    subprocess.run([str(lab), "account-add", "--registry", str(registry), "--name", ACCOUNT,
                    "--password", PASSWORD], check=True, capture_output=True, timeout=30)
    sw.lab_permit(lab, registry, sw.UID, account=ACCOUNT)
    service = sw.start_lab(world, lab, registry)
    echo = world.start([PYTHON, PEER, "echo", "--port", ECHO_PORT, "--seconds", 85])
    echo.wait_line(r"^indie echo listening 127\.0\.0\.1:%d$" % ECHO_PORT, 10)
    conf, _ = sw.device_conf(tmp_path, secret=sw.SECRET,
                             extra="proxy_dest_ip 127.0.0.1\nproxy_dest_port %d\n" % ECHO_PORT)
    device = sw.start_device(world, daemon, conf, SERVER)
    sw.wait_state(device, 5, 20)
    return service, device, echo


@pytest.mark.parametrize("mode,drop_every,idle", [(0, 0, 0), (1, 0, 8), (2, 0, 0), (2, 64, 0)],
                         ids=["none", "xxtea-idle-first", "rc4", "rc4-lossy"])
def test_one_mebibyte_through_a_tunnel(world, remote_access, mode, drop_every, idle):
    service, device, echo = remote_access
    peer = world.start([PYTHON, PEER, "client", "--server", SERVER,
                        "--account", ACCOUNT, "--password", PASSWORD, "--device", sw.UID,
                        "--cipher", mode, "--bytes", TRANSFER, "--seed", SEED,
                        "--deadline", 55, "--trace", 3, "--drop-every", drop_every, "--idle", idle])
    _, result = peer.wait_line(r"^indie result ", 65)
    out = peer.output
    context = "peer:\n%s\ndevice:\n%s\nlab:\n%s" % (out, device.output, service.output)
    assert result.string.strip() == "indie result ok", context
    assert peer.wait(10) == 0

    expected = hashlib.sha256(random.Random(SEED).randbytes(TRANSFER)).hexdigest()
    assert "indie sha256 sent %s\n" % expected in out
    assert "indie sha256 echoed %s\n" % expected in out
    grant = re.search(r"^indie grant session ([0-9A-F]{40}) peer %s .* cipher %d "
                      % (sw.UID, mode), out, re.M)
    assert grant, context
    assert "granted cipher mode" not in out, context
    assert "indie wire deviations 0\n" in out, context
    assert re.search(r"^indie device hello on (local|public) from 198\.18\.0\.1:\d+ index \d+ "
                     r"segment 1024 window 8$", out, re.M), context
    assert "indie session close from the device uid %s\n" % sw.UID in out, context
    if idle:
        # Eight idle seconds: the device's keepalive came about six seconds
        # after its last hello, and it answered ours.
        m = re.search(r"^indie idle \S+ s: keepalives from the device (\d+), answers to ours "
                      r"(\d+)$", out, re.M)
        assert m and int(m.group(1)) >= 1 and int(m.group(2)) >= 1, context
    if drop_every:
        # 16 segments lost each way: the device sent its own again, and it
        # took ours sent again.
        m = re.search(r"^indie transfer \d+ bytes in \S+ s, retransmits (\d+) .* "
                      r"dropped on purpose (\d+) out (\d+) in$", out, re.M)
        assert m and int(m.group(1)) >= 16 and m.group(2) == m.group(3) == "16", context

    # The device saw the same session: requested by the account, connected
    # with the mode asked for, one tunnel that its proxy closed after the
    # peer's close, and the echo service saw every byte once.
    device.wait_line(r"^!!request to connect from tavrinid or device owned by %s  <\d{5}>$"
                     % ACCOUNT, 5)
    # Both sides hold the same token; the device names it by its SHA-1 too.
    device.wait_line(r"^!!connected local=[01] encryption=%d session=%s " % (mode, grant.group(1)),
                     5)
    device.wait_line(r"^\d{5}> !!status closetunnel=\d+, count=1 td=-?\d+", 10)
    echo.wait_line(r"^indie echo closed 127\.0\.0\.1:\d+ bytes %d$" % TRANSFER, 10)
    # Both ends told the service that the session went down.
    for pair in (r"00:11:22:33:44:55:66:77 peer 5b:17(:00){5}:42",
                 r"5b:17(:00){5}:42 peer 00:11:22:33:44:55:66:77"):
        service.wait_line(r"^lab session down %s$" % pair, 5)
    assert device.proc.poll() is None
