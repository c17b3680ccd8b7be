"""The lab's web side under clients that try to hold it, inside a world.

A body of 512 MiB (chunked, or with its length declared) is refused after a
few kilobytes: the client cannot send it, is answered 413, and the lab's
resident memory stays where it was. Sixteen connections from one address
that send a byte a second get a quarter of the workers: the twelve past
that share are answered 503 and closed at once, a request from another
address is answered while the four admitted ones are still open, and those
four are cut off at the connection deadline without a UID."""
import json
import re

import pytest

import service_world as sw
import world as world_module

WEB_PORT = 80
BIG = 512 << 20        # bytes the big-body client means to send
SHARE = 4              # connections one address may have served at once
SLOW = 16              # slow connections from one address
MEMORY_SLACK_KB = 4096  # growth of the lab's resident memory allowed, in kB
UID_RX = r"80:00:00(?::[0-9a-f]{2}){5}"

# Sends a request whose body is BIG bytes, chunk by chunk from a generator,
# and stops when the lab no longer takes them; prints what was sent, how
# sending ended and the start of the answer, as JSON.
BIG_BODY = r"""
import json, socket, sys
host, port, source, method, framing, total = sys.argv[1:7]
port, total = int(port), int(total)
piece = 65536
head = "%s /dws/MyDovriHandler.ashx?func=getuid HTTP/1.1\r\nHost: %s\r\n" % (method, host)
if framing == "chunked":
    head += "Transfer-Encoding: chunked\r\n\r\n"
    frame = b"%x\r\n" % piece + b"c" * piece + b"\r\n"
else:
    head += "Content-Length: %d\r\n\r\n" % total
    frame = b"b" * piece

def chunks():
    for _ in range(total // piece):
        yield frame

s = socket.create_connection((host, port), timeout=10, source_address=(source, 0))
s.sendall(head.encode())
sent, ended = 0, "sent all"
try:
    for chunk in chunks():
        s.sendall(chunk)
        sent += piece
except OSError as e:
    ended = type(e).__name__
answer = b""
try:
    s.settimeout(5)
    while len(answer) < 4096:
        data = s.recv(4096)
        if not data:
            break
        answer += data
except OSError:
    pass
print(json.dumps({"sent": sent, "ended": ended, "answer": answer[:200].decode("latin-1")}))
"""

# Opens count connections from source, each starting a request, and then
# sends every open one a byte a second; prints each connection's end as
# "closed INDEX <what it was sent, hex, or ->" as it sees it.
SLOW_CLIENTS = r"""
import select, socket, sys, time
host, port, source, count, seconds = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
start = b"GET /dws/MyDovriHandler.ashx?func=getuid HTTP/1.1\r\nHost: x\r\nX-Slow: "
conns, got = [], []
for i in range(count):
    s = socket.create_connection((host, port), timeout=5, source_address=(source, 0))
    s.sendall(start)
    conns.append(s)
    got.append(b"")
print("connected %d" % count, flush=True)
alive = set(range(count))
end = time.monotonic() + seconds
next_byte = time.monotonic() + 1
while alive and time.monotonic() < end:
    ready, _, _ = select.select([conns[i] for i in alive], [], [], 0.2)
    for s in ready:
        i = conns.index(s)
        try:
            data = s.recv(4096)
        except OSError:
            data = b""
        if data:
            got[i] += data
            continue
        alive.discard(i)
        print("closed %d %s" % (i, got[i][:1024].hex() or "-"), flush=True)
    if time.monotonic() >= next_byte:
        next_byte += 1
        for i in list(alive):
            try:
                conns[i].send(b"a")
            except OSError:
                pass
print("done %d open" % len(alive), flush=True)
"""

# One plain UID request from source: the status and the body.
PLAIN_UID = r"""
import socket, sys
host, port, source, path = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4].encode()
s = socket.create_connection((host, port), timeout=10, source_address=(source, 0))
s.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: x\r\n\r\n")
s.settimeout(10)
answer = b""
while True:
    data = s.recv(4096)
    if not data:
        break
    answer += data
head, _, body = answer.partition(b"\r\n\r\n")
print(head.split(b" ")[1].decode(), body.decode())
"""


@pytest.fixture
def time_limit():
    with world_module.time_limit(150):
        yield


@pytest.fixture
def web(world, lab, tmp_path, time_limit):
    """The lab serving in world, with two more addresses on the world's
    interface to send from."""
    for address in ("198.18.0.2", "198.18.0.3"):
        r = world.run(["ip", "addr", "add", address + "/15", "dev", "eth0"])
        assert r.returncode == 0, r.stderr
    service = sw.start_lab(world, lab, tmp_path / "registry.db")
    assert service.has_line(r"^lab listening .* web %s:%d relay \S+$" % (re.escape(sw.ADDRESS), WEB_PORT))
    return service


def resident_kb(program):
    pid = program.proc.pid  # ip netns exec and stdbuf exec the lab in place
    with open("/proc/%d/comm" % pid) as f:
        assert f.read().strip() == "tavrin-lab"
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"^VmRSS:\s+(\d+) kB$", f.read(), re.M).group(1))


def plain_uid(world, source, path="/dws/MyDovriHandler.ashx?func=getuid"):
    r = world.python(PLAIN_UID, sw.ADDRESS, WEB_PORT, source, path)
    assert r.returncode == 0, r.stderr
    status, _, body = r.stdout.strip().partition(" ")
    return int(status), body


def test_a_body_of_512_mib_is_refused_unread(world, web):
    # Warm up: every worker has served once before the lab is measured (a
    # token for a project nobody registered: an answer that makes no record).
    for _ in range(20):
        assert plain_uid(world, sw.ADDRESS, "/api/device/address/get/request/token/none/get")[0] == 404
    before = resident_kb(web)
    for method, framing in (("POST", "chunked"), ("GET", "chunked"), ("POST", "declared")):
        r = world.python(BIG_BODY, sw.ADDRESS, WEB_PORT, sw.ADDRESS, method, framing, BIG,
                         timeout=60)
        assert r.returncode == 0, r.stderr
        result = json.loads(r.stdout)
        case = (method, framing, result)
        assert result["ended"] != "sent all", case
        assert result["sent"] < BIG // 8, case
        assert result["answer"].startswith("HTTP/1.1 413 "), case
        assert resident_kb(web) - before < MEMORY_SLACK_KB, case
    # None of them made a UID, and the lab still serves: the one UID it
    # prints is the one asked for last (waited for, since the answer may
    # come before the line is read).
    status, body = plain_uid(world, sw.ADDRESS)
    assert status == 200 and re.fullmatch(UID_RX, body), body
    web.wait_line(r"^lab web plain uid ", 10)
    assert web.count(r"^lab web plain uid ") == 1


def test_slow_clients_from_one_address_hold_only_their_share(world, web):
    slow = world.python(SLOW_CLIENTS, sw.ADDRESS, WEB_PORT, "198.18.0.2", SLOW, 40,
                        background=True)
    index, _ = slow.wait_line(r"^connected %d$" % SLOW, 15)
    # Those past the share are told 503 and closed at once, before any of
    # the admitted ones ends.
    refused = []
    for _ in range(SLOW - SHARE):
        index, m = slow.wait_line(r"^closed (\d+) (\S+)$", 10, index + 1)
        refused.append(int(m.group(1)))
        assert bytes.fromhex(m.group(2)).startswith(b"HTTP/1.1 503 "), m.group(0)

    # Another address is answered while the admitted ones are still open.
    status, body = plain_uid(world, "198.18.0.3")
    assert status == 200 and re.fullmatch(UID_RX, body), body
    assert slow.count(r"^closed ") == SLOW - SHARE
    assert not slow.has_line(r"^done ")

    # The deadline ends the admitted ones; they never got a UID.
    for _ in range(SHARE):
        index, m = slow.wait_line(r"^closed (\d+) (\S+)$", 30, index + 1)
        assert int(m.group(1)) not in refused
        assert b"80:00:00" not in (bytes.fromhex(m.group(2)) if m.group(2) != "-" else b"")
    slow.wait_line(r"^done 0 open$", 10)
    web.wait_line(r"^lab web plain uid ", 10)
    assert web.count(r"^lab web plain uid ") == 1
