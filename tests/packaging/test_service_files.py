"""The service integration shipped in the packages: the systemd units pass
systemd-analyze verify and agree with the example configuration, the lab
unit's command line serves its SQLite registry and, as the drop-in of
tavrin-lab(1) gives it, a PostgreSQL one, and the init script for boards
without systemd starts the packaged daemon in daemon mode with its pid
file, reports it and stops it, under the system's sh and under BusyBox, and
never signals a process that a pid file names unless it runs the daemon's
program."""
import os
import re
import shutil
import subprocess
import time

import pytest

import service_world as sw
from debs import fill, find_package, shipped, unit_exec, unit_values, unpack

try:
    from pg_world import pg_server  # noqa: F401  (the fixture, by its name)
except ImportError:
    pg_server = None

UNIT_NAMES = {"tavrinostrad": ["tavrinOstrad.service"],
              "tavrin-lab": ["tavrin-lab.service", "tavrin-lab-relay.service"]}
UNITS = [(package, unit) for package in shipped(UNIT_NAMES) for unit in UNIT_NAMES[package]]
INIT_SCRIPT = "usr/share/doc/tavrinostrad/examples/init.d/tavrinOstrad"
SHELLS = ["sh", "busybox"]


@pytest.fixture(params=SHELLS)
def shell(request, tmp_path):
    """(prefix that runs the init script, PATH): the system's sh, or BusyBox
    with its own applets (readlink, cat, kill, ...) first in PATH, as on a
    board."""
    if request.param == "sh":
        return ["/bin/sh"], os.environ["PATH"]
    busybox = shutil.which("busybox")
    if busybox is None:
        pytest.skip("busybox is not installed (scripts/bootstrap.sh)")
    applets = tmp_path / "busybox-bin"
    applets.mkdir()
    names = subprocess.run([busybox, "--list"], check=True, capture_output=True,
                           text=True).stdout.split()
    for name in names:
        (applets / name).symlink_to(busybox)
    return [busybox, "sh"], "%s:%s" % (applets, os.environ["PATH"])


@pytest.mark.parametrize("package,unit", UNITS)
def test_unit_verifies_and_names_packaged_programs(package_dir, arch, package, unit, tmp_path):
    root = unpack(find_package(package_dir, package, arch), tmp_path)
    path = root / "usr/lib/systemd/system" / unit
    # The manual pages named by Documentation= come from the package too.
    env = dict(os.environ, MANPATH=str(root / "usr/share/man"))
    r = subprocess.run(["systemd-analyze", "verify", str(path)], capture_output=True,
                       text=True, env=env, timeout=60)
    assert r.returncode == 0 and not r.stderr.strip(), r.stderr
    text = path.read_text()
    # verify sees only stdbuf; the program it starts is in the package.
    argv = unit_values(text, "ExecStart")[0].split()
    assert argv[:2] == ["/usr/bin/stdbuf", "-oL"]
    program = root / argv[2].lstrip("/")
    assert program.is_file() and os.access(program, os.X_OK)
    assert "Restart=on-failure" in text.splitlines()


@pytest.mark.parametrize("store", ["sqlite", "postgresql"])
def test_lab_unit_command_line_serves_either_registry(request, world, package_dir, arch, lab,
                                                      store, tmp_path):
    if not shipped(["tavrin-lab"]):
        pytest.skip("the cross tree makes no lab package")
    root = unpack(find_package(package_dir, "tavrin-lab", arch), tmp_path / "root")
    text = (root / "usr/lib/systemd/system/tavrin-lab.service").read_text()
    state = "/var/lib/%s/" % unit_values(text, "StateDirectory")[0]
    # The unit's command line as systemd runs it, its state directory here.
    argv = [str(tmp_path / a[len(state):]) if a.startswith(state) else a
            for a in unit_exec(text)]
    argv[argv.index("/usr/bin/tavrin-lab")] = str(root / "usr/bin/tavrin-lab")
    registry = argv.index("--registry") + 1
    if store == "postgresql":
        # The drop-in: the same line with the database's URL as --registry.
        if pg_server is None:
            pytest.skip("no PostgreSQL server for the tests (tests/system/pg_world.py)")
        argv[registry] = request.getfixturevalue("pg_server").url("unit_command_line")
    sw.lab_device_add(lab, argv[registry], secret=sw.SECRET)
    service = world.start(argv)
    service.wait_line(r"^lab listening 127\.0\.0\.1:", 15)
    token_file = argv[argv.index("--admin-token-file") + 1]
    service.wait_line(r"^lab admin token in %s$" % re.escape(token_file), 5)
    port = int(argv[argv.index("--admin-port") + 1])
    status, body = sw.admin(world, "GET", "/devices", port=port,
                            token=open(token_file).read().strip())
    assert status == 200 and sw.UID in body, body


def test_daemon_unit_lets_it_write_back_and_keep_its_status_file(daemon_root):
    text = (daemon_root / "usr/lib/systemd/system/tavrinOstrad.service").read_text()
    argv = unit_values(text, "ExecStart")[0].split()
    conf = argv[argv.index("-f") + 1]
    # Foreground (systemd supervises it) with the "!!" lines.
    assert "-d" not in argv and "-s" in argv
    # The configuration's directory stays writable under ProtectSystem=strict,
    # so the UID and secret from the service can be appended.
    assert unit_values(text, "ProtectSystem") == ["strict"]
    assert os.path.dirname(conf) in unit_values(text, "ReadWritePaths")[0].split()
    # The example's status file lies in the unit's runtime directory.
    example = (daemon_root / "usr/share/tavrinostrad/tavrinOstrad.conf").read_text()
    info = re.search(r"^info_file (\S+)$", example, re.M).group(1)
    assert os.path.dirname(info) == "/run/" + unit_values(text, "RuntimeDirectory")[0]
    # ... and a local web server may read the directory and the file.
    assert int(unit_values(text, "RuntimeDirectoryMode")[0], 8) & 0o005 == 0o005
    assert int(unit_values(text, "UMask")[0], 8) & 0o044 == 0


def test_init_script_starts_reports_and_stops_the_daemon(world, daemon_root, runner, lab,
                                                         shell, tmp_path):
    registry = tmp_path / "registry.txt"
    sw.lab_device_add(lab, registry, secret=sw.SECRET)
    service = sw.start_lab(world, lab, registry)
    example = (daemon_root / "usr/share/tavrinostrad/tavrinOstrad.conf").read_text()
    conf = tmp_path / "tavrinOstrad.conf"
    status = tmp_path / "status.js"
    conf.write_text(fill(example, {"UID": sw.UID, "password": sw.SECRET,
                                   "dovri_server1_ip": sw.ADDRESS, "info_file": status}))
    daemon = daemon_root / "usr/sbin/tavrinOstrad"
    pid_file = tmp_path / "tavrinOstrad.pid"
    prefix, path = shell
    settings = ["DAEMON=%s" % daemon]
    if runner:
        # The ARM daemon runs under qemu-arm, whose program the kernel names.
        wrapper = tmp_path / "tavrinOstrad"
        wrapper.write_text('#!/bin/sh\nexec %s %s "$@"\n' % (runner[0], daemon))
        wrapper.chmod(0o755)
        settings = ["DAEMON=%s" % wrapper, "EXE=%s" % os.path.realpath(shutil.which("qemu-arm"))]
    env = ["env", "PATH=%s" % path, "CONF=%s" % conf, "PIDFILE=%s" % pid_file, *settings]
    script = daemon_root / INIT_SCRIPT

    def init(action):
        return world.run(env + prefix + [str(script), action], timeout=60)

    # A pid file left behind whose pid another program has now: the daemon
    # is not running, and start starts it.
    other = subprocess.Popen(["sleep", "600"])
    try:
        pid_file.write_text("%d\n" % other.pid)
        r = init("status")
        assert r.returncode == 3, r.stdout
        r = init("start")
        assert other.poll() is None
    finally:
        other.kill()
        other.wait()
    assert r.returncode == 0, r.stdout + r.stderr
    pid = int(pid_file.read_text())
    assert pid != other.pid and "started (pid %d)" % pid in r.stdout
    service.wait_line(r"^lab accepted %s " % sw.UID, 30)
    deadline = time.monotonic() + 30
    while "tavrin_state = 5;" not in (status.read_text() if status.exists() else ""):
        assert time.monotonic() < deadline, status.read_text() if status.exists() else ""
        time.sleep(0.2)
    r = init("start")  # a second start leaves the running daemon alone
    assert r.returncode == 0 and "already running (pid %d)" % pid in r.stdout
    r = init("status")
    assert r.returncode == 0 and "running (pid %d)" % pid in r.stdout
    r = init("stop")
    assert r.returncode == 0, r.stdout + r.stderr
    assert not os.path.exists("/proc/%d" % pid) and not pid_file.exists()
    # SIGTERM ran the shutdown sequence: the lab was told, the status file says so.
    service.wait_line(r"^lab goodbye %s$" % sw.UID, 10)
    assert "tavrin_state = 0;" in status.read_text()
    assert init("status").returncode == 3


def sleep_named_as(daemon, tmp_path):
    """A program that is not the daemon but carries its file name."""
    copy = tmp_path / "elsewhere" / daemon.name
    copy.parent.mkdir()
    shutil.copy(shutil.which("sleep"), copy)
    return subprocess.Popen([str(copy), "600"])


# Processes a pid file may name that are not the daemon: another program;
# a program with the daemon's file name; a program whose command line
# starts with the daemon's path (argv[0] is the caller's to choose).
IMPOSTORS = {
    "another program": lambda daemon, tmp_path: subprocess.Popen(["sleep", "600"]),
    "same file name": sleep_named_as,
    "daemon's path as argv[0]": lambda daemon, tmp_path: subprocess.Popen(
        [str(daemon), "600"], executable=shutil.which("sleep")),
}


@pytest.mark.parametrize("impostor", list(IMPOSTORS))
def test_init_script_signals_no_process_but_the_daemon(daemon_root, shell, impostor, tmp_path):
    daemon = daemon_root / "usr/sbin/tavrinOstrad"
    pid_file = tmp_path / "tavrinOstrad.pid"
    prefix, path = shell
    env = dict(os.environ, PATH=path, DAEMON=str(daemon), PIDFILE=str(pid_file), WAIT="2",
               CONF=str(tmp_path / "none.conf"))
    other = IMPOSTORS[impostor](daemon, tmp_path)
    try:
        pid_file.write_text("%d\n" % other.pid)

        def init(action):
            return subprocess.run(prefix + [str(daemon_root / INIT_SCRIPT), action], env=env,
                                  capture_output=True, text=True, timeout=30)

        r = init("status")
        assert r.returncode == 3 and "not running" in r.stdout, r.stdout + r.stderr
        r = init("stop")
        assert r.returncode == 0 and "not running" in r.stdout, r.stdout + r.stderr
        # Still alive; the pid file that named it is gone.
        assert other.poll() is None
        assert not pid_file.exists()
    finally:
        other.kill()
        other.wait()
