"""Roaming: the device's address changes under a transfer in progress, and
the service link restarts under one.

A device behind a port-restricted cone is logged in to the lab and a client
behind a cone reads a blob from it slowly through its session. Then:

- a new lease (the device's LAN address changes): the kernel tells the
  daemon at once, its next full heartbeat carries the new address within
  seconds, and the lab, which takes a peer's address from its newest proven
  datagram, knows it; a new client connects; the transfer goes on after a
  short stall with every byte intact;
- a new public address (the router's WAN address changes and it forgets
  its mappings): nothing changes on the device's side, and the transfer
  goes on with its bytes intact once the client's session follows the
  device's datagrams to their new address;
- behind a client's router that drops what comes from an address the
  client has not sent to (a port-restricted cone), the lab opens the way:
  once it knows the device's new address (after a new public address from
  the heartbeat the device sends when its datagrams go unanswered), it
  grants the client's live session again and the client sends hellos
  there;
- an idle device behind a router that gets a new public address: its next
  one-byte keep-alive reaches the lab from an unknown address, the lab
  sends a heartbeat request there, and the device's proven answer tells the
  lab where it is;
- a restart of the service link (the lab's "+" command): the device logs in
  again on the socket and port it had, and the session and its transfer go
  on without a break.

Every packet stays inside the namespaces the world creates. Times are
printed, and the goals are checked with the bounds the issue sets.
"""
import re
import time

import pytest

import nat_matrix as nm
import remote_world as rw
import service_world as sw

PROFILE = "port-restricted-cone"
# The goals, in seconds after the change.
LAB_KNOWS_WITHIN = 5
NEW_CLIENT_WITHIN = 10
STALL_AT_MOST = 5


def logged_in_pair(env, world, dsite, csite, tmp):
    """The lab, the device, and a client with its listener up; returns them
    with the client's account hash and the lab's registry."""
    lab, ready = nm._start_lab(env, world.pub, tmp)
    device = nm._start_device(env, dsite.hosts["dev"], tmp)
    client = rw.start_client(csite.hosts["cli"], env.daemon, nm.LAB, ready, nm.LOCAL_PORT,
                             timeout=30, mode=1)
    client.wait_line(nm.CONNECTED, 30)
    return lab, device, client, ready


@pytest.fixture
def env(lab, daemon, tmp_path):
    return nm.Env(daemon, lab, tmp_path)


# The client's router is the strict one: a port-restricted cone drops the
# device's datagrams from its new address until the lab's grant again has
# the client send there. (A router that lets them in needs no lab: the
# follow scenario has the session follow them alone.)
@pytest.mark.parametrize("kind,client_profile", [("lease", "port-restricted-cone"),
                                                 ("wan", "port-restricted-cone")])
def test_a_transfer_goes_on_across_an_address_change(netns_ok, env, tmp_path, kind,
                                                     client_profile):
    with nm.two_sites(0, PROFILE, client_profile) as (world, dsite, csite):
        lab, device, client, ready = logged_in_pair(env, world, dsite, csite, tmp_path)
        _, accepted = lab.wait_line(r"^lab accepted %s from (\S+)$" % re.escape(rw.DEVICE_UID), 5)
        old_address = accepted.group(1)
        reader = nm.start_echo(csite.hosts["cli"])
        mark_reader, mark_device, mark_lab = len(reader.lines), len(device.lines), len(lab.lines)
        changed = time.monotonic()
        nm.change_address(dsite, kind)
        figures = {}
        if kind == "lease":
            i, _ = device.wait_line(r"local IP address changed to 10\.", LAB_KNOWS_WITHIN,
                                    start=mark_device)
            figures["noticed"] = device.time_of(i) - changed
        # With a transfer running, the lab hears from the device within the
        # bound either way: after a lease from the heartbeat the change
        # sends, after a new public address from the one that unanswered
        # datagrams bring.
        figures["lab knows"] = nm.lab_knows(lab, changed, old_address, mark_lab,
                                            LAB_KNOWS_WITHIN)
        # A new client once the lab knows: connected within the bound.
        second = csite.hosts["cli"].start(rw.client_argv(
            env.daemon, nm.LAB, ready, nm.LOCAL_PORT + 1, mode=1))
        i, _ = second.wait_line(nm.CONNECTED, NEW_CLIENT_WITHIN)
        figures["new client"] = second.time_of(i) - changed
        assert nm.echo_intact(reader), reader.output
        figures["stall"] = nm.echo_stall(reader, mark_reader, changed)
        print("roaming %s: %s" % (kind, ", ".join("%s %.1f s" % kv for kv in figures.items())))
        assert figures["stall"] <= STALL_AT_MOST, figures
        assert figures.get("new client", 0) <= NEW_CLIENT_WITHIN, figures
        assert not client.has_line(nm.EXIT), client.output
        page = rw.tcp(csite.hosts["cli"], nm.LOCAL_PORT + 1, "http", timeout=20)
        assert rw.PAGE in page.stdout, page.stdout


# The idle device sends nothing proven for up to two minutes; what it sends
# every 14 s is a one-byte keep-alive that names nobody. The lab takes one
# from an unknown address as a hint and asks the peers whose keep-alive was
# due there for a heartbeat, which only the device can answer. The bound is
# the keep-alive period and a little: the keep-alive can fall just after
# the change or 14 s later.
KEEPALIVE_PERIOD = 14.1


def test_an_idle_device_with_a_new_public_address_is_found_at_its_next_keepalive(
        netns_ok, env, tmp_path):
    with nm.two_sites(0, PROFILE, PROFILE) as (world, dsite, csite):
        lab, device, client, ready = logged_in_pair(env, world, dsite, csite, tmp_path)
        client.stop()
        _, accepted = lab.wait_line(r"^lab accepted %s from (\S+)$" % re.escape(rw.DEVICE_UID), 5)
        # Change it in the run of one-byte keep-alives, as it would fall at
        # most times: right after the login the device's next datagram is a
        # full heartbeat, which would tell the lab by itself.
        i, _ = lab.wait_line(r"^lab heartbeat %s from " % re.escape(rw.DEVICE_UID), 60)
        lab.wait_line(r"^lab keepalive from ", 30, start=i)
        mark_lab = len(lab.lines)
        changed = time.monotonic()
        nm.change_address(dsite, "wan")
        i, _ = lab.wait_line(r"^lab heartbeat request %s to " % re.escape(rw.DEVICE_UID),
                             KEEPALIVE_PERIOD + 10, start=mark_lab)
        knows = nm.lab_knows(lab, changed, accepted.group(1), i, 10)
        second = csite.hosts["cli"].start(rw.client_argv(
            env.daemon, nm.LAB, ready, nm.LOCAL_PORT + 1, mode=1))
        j, _ = second.wait_line(nm.CONNECTED, 30)
        print("idle device, new public address: the lab knows after %.1f s, a new client "
              "connected after %.1f s" % (knows, second.time_of(j) - changed))
        page = rw.tcp(csite.hosts["cli"], nm.LOCAL_PORT + 1, "http", timeout=20)
        assert rw.PAGE in page.stdout, page.stdout
        # The device was found, not logged in again.
        assert not any(re.match(r"lab accepted %s " % re.escape(rw.DEVICE_UID), line)
                       for _, line in lab.lines[mark_lab:]), lab.output


def test_a_link_restart_keeps_the_session_and_its_transfer(netns_ok, env, tmp_path):
    with nm.two_sites(0, PROFILE, PROFILE) as (world, dsite, csite):
        lab, device, client, _ = logged_in_pair(env, world, dsite, csite, tmp_path)
        port = sw.bound_port(device)
        reader = nm.start_echo(csite.hosts["cli"])
        mark_device = len(device.lines)
        sw.remember_admin(world.pub, tmp_path / "registry.txt")
        status, body = sw.admin(world.pub, "POST", sw.uid_path(rw.DEVICE_UID) + "/command", "+")
        assert status == 200, body
        i, _ = sw.wait_state(device, 1, 15, mark_device)
        # Logged in again on the same socket and port.
        j, m = device.wait_line(r"^!!status - bound to UDP port (\d+)$", 10, i)
        assert int(m.group(1)) == port
        sw.wait_state(device, 5, 20, j)
        assert nm.echo_intact(reader), reader.output
        # The same session still carries new connections.
        page = rw.tcp(csite.hosts["cli"], nm.LOCAL_PORT, "http", timeout=20)
        assert rw.PAGE in page.stdout, page.stdout
        assert not client.has_line(nm.EXIT), client.output
        assert len(re.findall(r"(?m)^!!connected ", client.output)) == 1, client.output
