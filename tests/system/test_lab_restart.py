"""The lab outlives its process, inside a world, on each kind of store (an
SQLite file, and a PostgreSQL database of the tests' own when PostgreSQL is
installed): a lab killed with SIGKILL and started again on the same store
answers the device that logged in before with no new login, so a client
reaches the device's page through a new session at once; and a device
added with device-add while serve runs is let in at its next login attempt,
where it was refused before."""
import re
import signal
import subprocess
import time

import pytest

import remote_world as rw
import service_world as sw

try:
    import pg_world
    from pg_world import pg_server  # noqa: F401  (the fixture, by its name)
except ImportError:
    pg_server = None

SERVER = "%s:5959" % sw.ADDRESS
LOCAL_PORT = 18080
RESTART_SECONDS = 15  # one keep-alive period of the device


@pytest.fixture(params=["sqlite", "postgresql"])
def registry(request, lab, tmp_path):
    """Where the lab keeps its registry: a file, or a PostgreSQL URL."""
    if request.param == "sqlite":
        return str(tmp_path / "registry.db")
    if pg_server is None:
        pytest.skip("no PostgreSQL server for the tests (tests/system/pg_world.py)")
    url = pg_world.registry_url(request.getfixturevalue("pg_server"), lab,
                                "restart_%d" % (abs(hash(request.node.name)) % 1000000))
    if url is None:
        pytest.skip("this tavrin-lab is built without PostgreSQL")
    return url


def start_lab(world, lab, registry, tmp_path, *extra):
    """The lab on registry, its token and relay key in files of the test's
    (a URL names no file to keep them beside)."""
    return sw.start_lab(world, lab, registry, extra=(
        "--admin-token-file", tmp_path / "admin-token", "--relay-key-file", tmp_path / "relay-key",
        *extra))


def lab_run(lab, *args):
    return subprocess.run([str(lab), *map(str, args)], capture_output=True, text=True, timeout=30)


def new_lines(program, since, pattern):
    """The lines of program from index since on that match pattern."""
    rx = re.compile(pattern)
    return [line for _, line in list(program.lines)[since:] if rx.search(line)]


def test_a_killed_lab_started_again_serves_its_device_with_no_new_login(world, lab, daemon,
                                                                         registry, tmp_path):
    sw.lab_device_add(lab, registry, rw.DEVICE_UID, sw.SECRET)
    assert lab_run(lab, "account-add", "--registry", registry, "--name", rw.ACCOUNT,
                   "--password", rw.PASSWORD).returncode == 0
    sw.lab_permit(lab, registry, rw.DEVICE_UID, account=rw.ACCOUNT)
    ready = lab_run(lab, "account-hash", "--registry", registry, "--name", rw.ACCOUNT).stdout.strip()
    service = start_lab(world, lab, registry, tmp_path)
    rw.start_blob_server(world)
    device = rw.start_device(world, daemon, tmp_path, SERVER)
    service.wait_line(r"^lab accepted %s " % rw.DEVICE_UID, 5)

    service.signal(signal.SIGKILL)
    service.wait(10)
    logged_in = len(device.lines)
    restarted = time.monotonic()
    service = start_lab(world, lab, registry, tmp_path)
    service.wait_line(r"^lab peers loaded: 1$", 5)

    # A new client, a new session: the grant reaches the device from the
    # record the killed lab stored.
    left = RESTART_SECONDS - (time.monotonic() - restarted)
    client = rw.start_client(world, daemon, SERVER, ready, LOCAL_PORT, timeout=max(left, 1))
    left = RESTART_SECONDS - (time.monotonic() - restarted)
    r = rw.tcp(world, LOCAL_PORT, "http", timeout=max(left, 1))
    assert r.returncode == 0, r.stderr
    assert r.stdout.endswith(rw.PAGE)
    client.signal(signal.SIGTERM)

    # The device never logged in again: no challenge or acceptance for it at
    # the new lab, and no new login at the device.
    assert not service.has_line(r"^lab (challenge|accepted|nat check) %s " % rw.DEVICE_UID)
    assert new_lines(device, logged_in, r"server connection changed to state [1-5] ") == []


def test_a_device_added_while_serve_runs_is_let_in_at_its_next_login(world, lab, daemon,
                                                                      registry, tmp_path):
    assert lab_run(lab, "registry-export", "--registry", registry).returncode == 0
    service = start_lab(world, lab, registry, tmp_path, "--enroll", "known")
    conf, _ = sw.device_conf(tmp_path)
    device = sw.start_device(world, daemon, conf, SERVER)
    service.wait_line(r"^lab refused %s: unknown device" % sw.UID, 20)

    index = len(service.lines)
    sw.lab_device_add(lab, registry, sw.UID)
    service.wait_line(r"^lab accepted %s " % sw.UID, 30, index)
    sw.wait_state(device, 5, 30)
