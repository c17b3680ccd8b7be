"""The network diagnostics (-n) in worlds with a real name server.

Each world has a public host (the lab answering port probes on 5959 and
5960, dnsmasq for tavrin.test, a TCP listener on port 80) and a device that
runs `tavrinOstrad -n`. The device reaches the public host directly, through
a router that masquerades (Linux keeps the source port where it can), or
through one that masquerades with --random-fully (a new random port per
connection). The resolver cases point the device's system resolver, or the
built-in DNS client, at addresses inside the world where nobody answers.
The built-in client is always given servers inside the world."""
import os
import re

import pytest

import dns_world as dw

LOCAL_PORT = 59612

HEAD = "\n\nRunning Tavrin Network Diagnostics\n---------------------------------\n"
V1 = ("DNS resolver is not working, check that device has DNS server set correctly and that it "
      "can talk to the Internet.\n"
      "Possible remedies to this problem include :\n"
      "\t1) if this device is setup for DHCP then your router is not configured correctly. Call "
      "your network provider.\n"
      "\t2) if this device is manually setup, check your DNS server, gateway and netmask settings "
      "on this device.\n"
      "\t3) it is possible that your internet connection is temporarily down. Check to see if you "
      "can reach the internet with a computer on the same network\n"
      "\t4) it is possible that tavrin.test is temporarily down.  Check to see if you can reach "
      "www.tavrin.test on your web browser\n\n")
V3 = ("DNS resolver is not working, internal backup DNS is working, there could be issues with "
      "your network configuration.\n"
      "    Please check your DNS server settings are correct or your ISP DNS servers are "
      "operational.\n"
      "\tThis software has compensated for the problem, and may work, but this is not normal "
      "operation.\n")
V4 = ("UDP connections to the internet are not working.\n"
      "Possible remedies to this problem include :\n"
      "\t1) UDP is blocked, Tavrin needs UDP connectivity to work. Call your network provider.\n"
      "\t2) UDP is firwealled, check your firewall configuration.\n"
      "\t3) It is possible that your location only allows TCP connections via a proxy, Tavrin will "
      "not currently work in these cases.\n\n")
V6 = "This router preserves ports, this is optimal.\n"
V7 = "This router doesn't remap new connections to new ports, this is optimal.\n"
V8 = "Your Router has sub-optimal NAT mapping, you may have reducded performance.\n"
SELF_TEST = ("Endian : Little\nSHA1 test:\n  passed.\nRC4 test:\n  passed\nXXTEA test:\n"
             "  passed.\n")


@pytest.fixture(autouse=True)
def _names_from_defaults(monkeypatch):
    for name in ("TAVRIN_WEB_DOMAIN", "TAVRIN_WEB_SITE", "TAVRIN_DNS_SERVERS"):
        monkeypatch.delenv(name, raising=False)


@pytest.fixture
def make_world(netns_ok, tmp_path):
    worlds = []

    def make(**kwargs):
        w = dw.DiagWorld(tmp_path, **kwargs)
        worlds.append(w)
        return w

    yield make
    for w in worlds:
        dirs = list(w.netns_dirs)
        w.close()
        for d in dirs:
            assert not os.path.exists(d), "resolver file left behind: " + d


def served(world, lab):
    world.start_dns()
    world.start_lab(lab)
    return world.start_web()


def run(world, daemon, dns_servers):
    status, out, seconds = world.diagnostics(daemon, dns_servers)
    print("-n took %.1f s" % seconds)
    assert status == 0, out
    # The start-up banner comes first, the crypto self-test's report last.
    assert HEAD in out, out
    assert out.endswith(SELF_TEST), out
    return out[out.index(HEAD) + len(HEAD):-len(SELF_TEST)], seconds


def probes(text):
    """The findings after each 'Send to' line, as (port, findings)."""
    return re.findall(r"\nSend to 198\.18\.0\.1:(\d+) \[\] ((?:\[[^\]]*\] ?)*)", text)


def verdict_of(findings):
    """The verdict lines that the printed UDP findings call for."""
    answered = [f for _, f in findings if "[mip=" in f]
    last = answered[-1] if answered else ""
    lines = ""
    if not answered:
        lines += V4
    if "[preserve port]" in last:
        lines += V6
    if "[no remap]" in last:
        lines += V7
    if "[preserve port]" not in last and "[no remap]" not in last:
        lines += V8
    return lines


def kept_port_run(device_ip, mapped_ip):
    mapped = "[mip=%s] [oport=%d mport=%d] " % (mapped_ip, LOCAL_PORT, LOCAL_PORT)
    return ("Checking TCP connectivity to tavrin.test...<oip=%s> [OK]\n" % device_ip +
            "Checking UDP connectivity to tavrin.test..."
            "\nSend to 198.18.0.1:5959 [] " + mapped + "[preserve port] "
            "\nSend to 198.18.0.1:5960 [] " + mapped + "[no remap] [preserve port] [OK]\n\n")


# Connects to the web listener and leaves.
FENCE = r"""
import socket, sys
socket.create_connection((sys.argv[1], int(sys.argv[2])), 5).close()
"""


def tail_after_verdict(body, verdict):
    """The body must end with the verdict, and nothing but the pool's own
    report may follow it."""
    at = body.index(verdict)
    rest = body[at + len(verdict):]
    assert re.fullmatch(r"(Static Pool Free.*\n)?", rest), rest
    return body[:at]


# (a) One segment, no NAT: every check passes, the port is kept for both
# probes, and the verdict is lines 6 and 7 only.
def test_flat_world_everything_works(make_world, lab, daemon):
    w = make_world()
    web = served(w, lab)
    w.set_resolver(dw.PUB)
    body, _ = run(w, daemon, dw.PUB)
    head = tail_after_verdict(body, V6 + V7)
    assert head == "Checking if DNS works ... .[OK]\n" + kept_port_run("198.18.0.2", "198.18.0.2")
    assert w.dns_queries() == ["fe1.tavrin.test"]
    # The TCP check connected once and sent nothing. The listener may not
    # have printed its accept yet when the daemon ends: a connection of the
    # public host's own, accepted after any of the daemon's, bounds the wait.
    r = w.pub.python(FENCE, dw.PUB, 80)
    assert r.returncode == 0, r.stderr
    web.wait_line(r"^web accepted %s:" % re.escape(dw.PUB), 10)
    assert web.count(r"^web accepted 198\.18\.0\.2:") == 1


# (b) Behind a masquerading router: Linux keeps the source port when it is
# free, so both probes keep 59612 and the report is that of (a), with the
# router's address as the mapped one; the verdict agrees with the findings.
def test_masquerade_keeps_ports(make_world, lab, daemon):
    w = make_world(nat="masquerade")
    served(w, lab)
    w.set_resolver(dw.PUB)
    body, _ = run(w, daemon, dw.PUB)
    found = probes(body)
    assert [p for p, _ in found] == ["5959", "5960"], body
    verdict = verdict_of(found)
    assert verdict == V6 + V7
    head = tail_after_verdict(body, verdict)
    assert head == "Checking if DNS works ... .[OK]\n" + kept_port_run("10.1.0.2", "198.18.0.2")


# (c) --random-fully gives each destination a new random port: neither kept
# nor reused, so no line 6 or 7 but line 8.
def test_random_ports_are_sub_optimal(make_world, lab, daemon):
    w = make_world(nat="random-fully")
    served(w, lab)
    w.set_resolver(dw.PUB)
    body, _ = run(w, daemon, dw.PUB)
    found = probes(body)
    assert [p for p, _ in found] == ["5959", "5960"], body
    ports = [re.search(r"\[oport=(\d+) mport=(\d+)\] ", f).groups() for _, f in found]
    assert all(o == str(LOCAL_PORT) for o, _ in ports)
    assert ports[0][1] != ports[1][1] and str(LOCAL_PORT) not in (ports[0][1], ports[1][1]), ports
    assert all("[preserve port]" not in f and "[no remap]" not in f for _, f in found)
    assert verdict_of(found) == V8
    head = tail_after_verdict(body, V8)
    assert V6 not in head and V7 not in head
    assert head.endswith("[OK]\n\n")
    assert "<oip=10.1.0.2> [OK]\n" in head


# (c2) A router that maps every flow to one fixed port: the port is not
# kept, but both destinations see the same one, so line 7 alone.
def test_fixed_port_router_does_not_remap(make_world, lab, daemon):
    w = make_world(nat="fixed-port")
    served(w, lab)
    w.set_resolver(dw.PUB)
    body, _ = run(w, daemon, dw.PUB)
    found = probes(body)
    assert [p for p, _ in found] == ["5959", "5960"], body
    mapped = "[mip=198.18.0.2] [oport=%d mport=%d] " % (LOCAL_PORT, dw.FIXED_PORT)
    assert [f for _, f in found] == [mapped, mapped + "[no remap] [OK]"], found
    assert verdict_of(found) == V7
    head = tail_after_verdict(body, V7)
    assert V6 not in head and V8 not in head


# (d) The system resolver asks a dead address; the built-in client asks the
# world's name server, gets the lab's address for the first host, and the
# other checks go on with it. Verdict 3, then the port lines.
def test_backup_resolver_compensates(make_world, lab, daemon):
    w = make_world()
    served(w, lab)
    w.set_resolver(dw.DEAD)
    body, seconds = run(w, daemon, dw.PUB)
    head = tail_after_verdict(body, V3 + V6 + V7)
    assert head == ("Checking if DNS works ... ....[FAIL]\n"
                    "Checking if Backup Internal DNS Resolver works ... .[OK]\n" +
                    kept_port_run("198.18.0.2", "198.18.0.2"))
    # Only the built-in client reached the name server, once.
    assert w.dns_queries() == ["fe1.tavrin.test"]
    assert seconds < 40


# (e) No name resolution at all: the system resolver asks a dead address;
# the built-in client's primary cannot be routed to (each send fails at
# once) and its secondary never answers (a 4-second wait per host). The run
# prints both failures, skips TCP and UDP, and gives verdicts 1, 4 and 8.
def test_no_resolver_ends_the_run(make_world, daemon):
    w = make_world(route=False)
    w.set_resolver(dw.DEAD)
    body, seconds = run(w, daemon, "%s,%s" % (dw.UNROUTED, dw.DEAD))
    head = tail_after_verdict(body, V1 + V4 + V8)
    assert head == ("Checking if DNS works ... ....[FAIL]\n"
                    "Checking if Backup Internal DNS Resolver works ... ....[FAIL]\n\n")
    # Four hosts, each with one 4-second wait on the secondary.
    assert 16 <= seconds < 50
