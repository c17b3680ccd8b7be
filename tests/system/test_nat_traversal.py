"""Remote access through NAT routers, and over a lossy link.

NAT world: a public segment (198.18.0.0/24) holds the lab; two private
networks (10.1.0.0/24 with the device and a second host, 10.2.0.0/24 with a
client) sit behind router namespaces that masquerade onto the public
segment. The device and the far client find each other by hole punching;
the near client reaches the device on its local address.

Lossy world: the device and the lab on one host, the client on another,
joined through a router whose forwarded packets pass a user-space link that
loses 5%, duplicates 1% and reorders some of them (this kernel has no netem
queueing discipline, so impair.py plays that part)."""
import os

import pytest

import networld
import remote_world as rw
import service_world as sw

LAB_PORT = 5959
LOCAL_PORT = 8080
HERE = os.path.dirname(os.path.abspath(__file__))
slow = pytest.mark.skipif(not os.environ.get("TAVRIN_SLOW_TESTS"),
                          reason="minutes of real time; set TAVRIN_SLOW_TESTS=1")


@pytest.fixture
def nat(netns_ok):
    with networld.Net() as net:
        pub = net.host("pub")
        net.bridge(pub, "br0", "198.18.0.1/24")
        for n, wan in ((1, "198.18.0.2/24"), (2, "198.18.0.3/24")):
            router = net.host("r%d" % n)
            net.link(pub, None, router, wan, a_dev="p%d" % n, b_dev="wan")
            net.attach(pub, "p%d" % n, "br0")
            net.bridge(router, "lan", "10.%d.0.1/24" % n)
            net.router(router, masquerade_out="wan")
        for name, router, addr in (("dev", "r1", "10.1.0.2/24"), ("near", "r1", "10.1.0.3/24"),
                                   ("far", "r2", "10.2.0.2/24")):
            host = net.host(name)
            r = net.hosts[router]
            net.link(r, None, host, addr, a_dev="l" + name, b_dev="eth0")
            net.attach(r, "l" + name, "lan")
            net.default_route(host, "10.%s.0.1" % router[1])
        yield net


@pytest.fixture
def nat_device(nat, lab, daemon, tmp_path):
    registry, ready = rw.registry_with_device_and_account(lab, tmp_path)
    pub = nat.hosts["pub"]
    service = pub.start([lab, "serve", "--registry", registry, "--address", "198.18.0.1",
                         "--port", LAB_PORT, "--admin-port", sw.ADMIN_PORT])
    service.wait_line(r"^lab listening", 15)
    dev = nat.hosts["dev"]
    rw.start_blob_server(dev)
    device = rw.start_device(dev, daemon, tmp_path, "198.18.0.1:%d" % LAB_PORT)
    return service, device, ready


@pytest.mark.parametrize("client_host,local", [("far", "0"), ("near", "1")])
def test_http_get_across_nat(nat, nat_device, daemon, client_host, local):
    service, device, ready = nat_device
    host = nat.hosts[client_host]
    peer = rw.start_client(host, daemon, "198.18.0.1:%d" % LAB_PORT, ready, LOCAL_PORT, mode=1,
                           timeout=45)
    connected = r"^!!connected local=(\d) encryption=1 session=[0-9A-F]{40} ip=([\d.]+):\d+ "
    if local == "0":
        # Across the routers each side reaches the other at its router's
        # public address.
        _, m = peer.wait_line(connected, 5)
        assert m.groups() == ("0", "198.18.0.2")
        _, m = device.wait_line(connected, 5)
        assert m.groups() == ("0", "198.18.0.3")
    else:
        # On one network each side switches to the local path when the
        # other's hello to its local address arrives, and answers there. The
        # side answered first may connect before that hello reached it, but
        # then the other side had already switched: at least one of them
        # connects on the local path. (The router does not loop packets for
        # its own public address back inside, so the GET below can only
        # travel on the local path.)
        _, d = device.wait_line(connected, 5)
        _, c = peer.wait_line(connected, 5)
        assert ("1", "10.1.0.3") in (d.groups(), c.groups()) or \
            ("1", "10.1.0.2") in (d.groups(), c.groups()), (d.groups(), c.groups())
    r = rw.tcp(host, LOCAL_PORT, "http")
    assert r.returncode == 0, r.stderr
    assert r.stdout.endswith(rw.PAGE)


@pytest.fixture
def lossy(netns_ok):
    with networld.Net() as net:
        a = net.host("a")
        router = net.host("r")
        b = net.host("b")
        net.link(router, "10.9.1.1/24", a, "10.9.1.2/24", a_dev="ra", b_dev="eth0")
        net.link(router, "10.9.2.1/24", b, "10.9.2.2/24", a_dev="rb", b_dev="eth0")
        net.default_route(a, "10.9.1.1")
        net.default_route(b, "10.9.2.1")
        impair = net.impair(router, os.path.join(HERE, "impair.py"), ["ra", "rb"], seed=5,
                            loss=0.05, dup=0.01, reorder=0.05)
        yield net, impair


@slow
@pytest.mark.parametrize("direction", ["get", "put"])
def test_4_mib_arrive_intact_over_a_lossy_link(lossy, lab, daemon, tmp_path, direction):
    net, impair = lossy
    registry, ready = rw.registry_with_device_and_account(lab, tmp_path)
    a, b = net.hosts["a"], net.hosts["b"]
    service = a.start([lab, "serve", "--registry", registry, "--address", "10.9.1.2",
                       "--port", LAB_PORT, "--admin-port", sw.ADMIN_PORT])
    service.wait_line(r"^lab listening", 15)
    rw.start_blob_server(a)
    rw.start_device(a, daemon, tmp_path, "10.9.1.2:%d" % LAB_PORT)
    rw.start_client(b, daemon, "10.9.1.2:%d" % LAB_PORT, ready, LOCAL_PORT, mode=2, window=16,
                    timeout=60)
    n, seed = 4 << 20, 11
    r = rw.tcp(b, LOCAL_PORT, direction, n, seed, timeout=300)
    assert r.returncode == 0, r.stderr
    parse = rw.parse_get if direction == "get" else rw.parse_put
    assert parse(r.stdout) == (n, rw.blob_digest(n, seed))
    impair.wait_line(r"^impair \d+ in [1-9]\d* lost [1-9]\d* dup [1-9]\d* reordered", 10)
