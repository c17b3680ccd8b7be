"""Remote access in a flat world: the lab, a device daemon in front of a TCP
service and a client daemon (-p) share one namespace, and TCP programs use
the client's local port to reach the service through the peer session."""
import json
import os
import re
import signal
import time

import pytest

import remote_world as rw
import service_world as sw

SERVER = "%s:5959" % sw.ADDRESS
LOCAL_PORT = 8080
slow = pytest.mark.skipif(not os.environ.get("TAVRIN_SLOW_TESTS"),
                          reason="minutes of real time; set TAVRIN_SLOW_TESTS=1")


@pytest.fixture
def setup(world, lab, daemon, tmp_path):
    """The lab, the TCP service and a registered device; returns a function
    that starts a client with the given options."""
    registry, ready = rw.registry_with_device_and_account(lab, tmp_path)
    service = sw.start_lab(world, lab, registry)
    rw.start_blob_server(world)
    device = rw.start_device(world, daemon, tmp_path, SERVER)

    def client(**kw):
        return rw.start_client(world, daemon, SERVER, ready, LOCAL_PORT, **kw)

    return service, device, client


@pytest.mark.parametrize("mode", [0, 1, 2])
def test_http_get_through_the_tunnel_in_each_cipher_mode(world, setup, mode):
    service, device, client = setup
    peer = client(mode=mode)
    _, m = peer.wait_line(r"^!!connected local=(\d) encryption=(\d+) session=([0-9A-F]{40}) "
                          r"ip=(\d+\.\d+\.\d+\.\d+):(\d+) at time -?\d+  <\d{5}>$", 5)
    assert m.group(2) == str(mode)
    device.wait_line(r"^!!request to connect from tavrinid or device owned by alice  <\d{5}>$", 5)
    _, d = device.wait_line(r"^!!connected local=\d encryption=(\d+) session=([0-9A-F]{40}) ", 5)
    # Both sides name the session alike, and never by the key itself.
    assert d.group(1) == str(mode) and d.group(2) == m.group(3)
    r = rw.tcp(world, LOCAL_PORT, "http")
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines()[1] == "HTTP/1.0 200 OK"
    assert r.stdout.endswith(rw.PAGE)
    peer.wait_line(r"^\d{5}> !!status connecttunnel=1$", 5)
    # Both sides reported the session up to the lab.
    service.wait_line(r"^lab session up 00:11:22:33:44:55:66:77 peer f3:", 5)
    status, text = sw.admin(world, "GET", "/sessions")
    assert status == 200, text
    sessions = json.loads(text)
    assert len(sessions) == 1 and sessions[0]["state"] == "up"
    assert sessions[0]["device"] == rw.DEVICE_UID and sessions[0]["cipher"] == mode
    assert sessions[0]["requester_name"] == rw.ACCOUNT
    assert "token" not in text


@slow
@pytest.mark.parametrize("direction", ["get", "put"])
def test_16_mib_arrive_intact(world, setup, direction):
    service, device, client = setup
    client(mode=1, window=64)
    n, seed = 16 << 20, 7
    r = rw.tcp(world, LOCAL_PORT, direction, n, seed, timeout=240)
    assert r.returncode == 0, r.stderr
    parse = rw.parse_get if direction == "get" else rw.parse_put
    assert parse(r.stdout) == (n, rw.blob_digest(n, seed))


def test_twenty_concurrent_connections(world, setup):
    service, device, client = setup
    client(mode=2, window=16)
    n = 256 << 10
    programs = [rw.tcp(world, LOCAL_PORT, "get", n, seed, timeout=120, background=True)
                for seed in range(20)]
    for seed, p in enumerate(programs):
        _, m = p.wait_line(r"^got (\d+) ([0-9a-f]{64}) ", 150)
        assert (int(m.group(1)), m.group(2)) == (n, rw.blob_digest(n, seed)), seed


def test_dead_target_closes_the_client_connection(world, lab, daemon, tmp_path):
    registry, ready = rw.registry_with_device_and_account(lab, tmp_path)
    sw.start_lab(world, lab, registry)
    # Nothing listens on the device's target port.
    rw.start_device(world, daemon, tmp_path, SERVER, target_port=8001)
    peer = rw.start_client(world, daemon, SERVER, ready, LOCAL_PORT)
    r = rw.tcp(world, LOCAL_PORT, "raw", timeout=20)
    assert r.returncode == 0, r.stderr
    assert "raw b''" in r.stdout
    peer.wait_line(r"^\d{5}> !!status closetunnel=1, count=1 td=-1  -$", 5)
    assert not peer.has_line(r"connecttunnel")


def test_unanswered_open_tells_the_tcp_client(world, setup):
    service, device, client = setup
    peer = client()
    # The device stops answering once the session is up.
    device.signal(signal.SIGSTOP)
    try:
        r = rw.tcp(world, LOCAL_PORT, "raw", timeout=40)
        assert r.returncode == 0, r.stderr
        assert "raw b'Peer TCP Service Down<br>\\r\\n'" in r.stdout
    finally:
        device.signal(signal.SIGCONT)
    peer.wait_line(r"^\d{5}> !!status closetunnel=1, count=1 td=-1  -$", 10)


@slow
def test_client_exits_when_the_peer_dies(world, setup):
    service, device, client = setup
    peer = client()
    start = time.monotonic()
    device.signal(signal.SIGKILL)
    peer.wait_line(r"^!!exit - connection to peer closed or timed out\.$", 120)
    # Six seconds to the first keepalive, then twenty more 3.5 s apart.
    assert 60 <= time.monotonic() - start <= 100
    assert peer.wait(15) == 0
    service.wait_line(r"^lab session down ", 10)


@pytest.mark.parametrize("restrict,accepted", [("127.0.0.1", True), ("10.0.0.5", False)])
def test_restricted_listener(world, setup, restrict, accepted):
    service, device, client = setup
    peer = client(restrict=restrict)
    r = rw.tcp(world, LOCAL_PORT, "http", timeout=20)
    if accepted:
        assert r.stdout.endswith(rw.PAGE), r.stdout + r.stderr
    else:
        assert r.returncode != 0 or not r.stdout.endswith(rw.PAGE)
        peer.wait_line(r"^Reject connection : filter against 10\.0\.0\.5 against connecting "
                       r"source 127\.0\.0\.1$", 5)
