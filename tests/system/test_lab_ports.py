"""The lab's TCP listeners as an operator meets them on a busy machine,
inside a world: a port that another process holds, or one below 1024 for
an unprivileged user, stops the lab at once with a non-zero status and a
line that names the port, the system's reason and the option that picks
another port. The listeners never share a port: a second serve on the
admin port of a running one fails instead of taking half its requests."""
import os
import shutil
import tempfile

import pytest

import service_world as sw

HOLDER = r"""
import socket, sys, time
s = socket.socket()
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(4)
print("holding", flush=True)
time.sleep(120)
"""


def hold_port(world, address, port):
    """A plain listener (no SO_REUSEPORT) on address:port in the world."""
    holder = world.python(HOLDER, address, port, background=True)
    holder.wait_line(r"^holding$", 10)
    return holder


def serve_argv(lab, registry, port, *extra):
    return [lab, "serve", "--registry", registry, "--address", sw.ADDRESS, "--port", port,
            *extra]


def test_a_second_serve_on_a_busy_admin_port_fails_and_the_first_serves_on(world, lab,
                                                                            tmp_path):
    first = tmp_path / "first.db"
    sw.lab_device_add(lab, first)
    sw.start_lab(world, lab, first, extra=("--web-port", "0"))
    # A second lab with its own registry and UDP ports, on the same admin port.
    r = world.run(serve_argv(lab, tmp_path / "second.db", 6959, "--admin-port", sw.ADMIN_PORT,
                             "--web-port", "0"), timeout=30)
    assert r.returncode != 0, r
    assert ("tavrin-lab: cannot bind the admin port 127.0.0.1:%d: Address already in use "
            "(choose another with --admin-port, or --admin-port 0 for none)\n"
            % sw.ADMIN_PORT) in r.stderr, r.stderr
    assert "lab listening" not in r.stdout
    # Every admin request still reaches the first lab, which alone knows the device.
    for _ in range(8):
        devices = sw.admin_devices(world)
        assert [d["uid"] for d in devices] == [sw.UID], devices


@pytest.fixture
def unprivileged_dir():
    """A directory that the user nobody may write to, for its registry."""
    path = tempfile.mkdtemp(prefix="tavrin-ports-", dir="/tmp")
    os.chown(path, 65534, 65534)
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)


WEB_CASES = [
    # (case, port, held by another process, run as nobody, reason)
    ("busy", 8080, True, False, "Address already in use"),
    ("privileged", 80, False, True, "Permission denied"),
]


@pytest.mark.parametrize("case,port,held,unprivileged,reason", WEB_CASES,
                         ids=[c[0] for c in WEB_CASES])
def test_a_web_port_that_cannot_be_had_names_the_reason_and_the_option(
        world, lab, unprivileged_dir, case, port, held, unprivileged, reason):
    if held:
        hold_port(world, sw.ADDRESS, port)
    argv = serve_argv(lab, os.path.join(unprivileged_dir, "reg.db"), 5959, "--web-port", port)
    if unprivileged:
        argv = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                "--inh-caps=-all", "--bounding-set=-all"] + argv
    r = world.run(argv, timeout=30)
    assert r.returncode != 0, r
    assert ("tavrin-lab: cannot bind the web port %s:%d: %s "
            "(choose another with --web-port, or --web-port 0 for none)\n"
            % (sw.ADDRESS, port, reason)) in r.stderr, r.stderr
    assert "lab listening" not in r.stdout


def test_a_busy_relay_metrics_port_names_the_reason_and_the_option(world, lab, tmp_path):
    key = tmp_path / "relay-key"
    key.write_text("k" * 40 + "\n")
    key.chmod(0o600)
    hold_port(world, "127.0.0.1", 9161)
    r = world.run([lab, "relay", "--key-file", key, "--address", sw.ADDRESS, "--port", 0,
                   "--metrics-port", 9161], timeout=30)
    assert r.returncode != 0, r
    assert ("cannot bind the metrics port 127.0.0.1:9161: Address already in use "
            "(choose another with --metrics-port, or --metrics-port 0 for any free one)\n"
            ) in r.stderr, r.stderr
