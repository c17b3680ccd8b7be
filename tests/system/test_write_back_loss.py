"""A device whose configuration file it cannot append to, run as an
unprivileged user against the lab: it says so before it logs in, names the
file and the reason when the lab hands it a secret, refuses that secret so
that the lab keeps none that the device lacks, and after a restart, with the
file still read-only, logs in again and is enrolled again. A configuration
file that this user cannot read ends the daemon with status 1 and names the
reason; a missing one still ends it with status 0."""
import os
import re
import shutil
import signal
import tempfile

import pytest

import service_world as sw

SERVER = "%s:5959" % sw.ADDRESS
NOBODY = 65534
AS_NOBODY = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]
EACCES_TEXT = os.strerror(13)
ENOENT_TEXT = os.strerror(2)
EISDIR_TEXT = os.strerror(21)


@pytest.fixture
def open_dir():
    """A directory the unprivileged user can reach (pytest's own are private
    to root), with a subdirectory that user owns for the status file."""
    path = tempfile.mkdtemp(prefix="tavrin_wbl_")
    os.chmod(path, 0o755)
    run = os.path.join(path, "run")
    os.mkdir(run)
    os.chown(run, NOBODY, NOBODY)
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def open_daemon(daemon, open_dir):
    """A copy of the daemon that the unprivileged user may run wherever the
    build tree lies."""
    copy = os.path.join(open_dir, "tavrinOstrad")
    shutil.copy(daemon, copy)
    os.chmod(copy, 0o755)
    return copy


def read_only_conf(directory):
    """A device configuration owned by root, mode 0644: readable, not
    appendable, for the unprivileged user; its directory is root's too."""
    conf = os.path.join(directory, "device.conf")
    with open(conf, "w") as f:
        f.write("UID %s\ninfo_file %s\n" % (sw.UID, os.path.join(directory, "run", "status.js")))
    os.chmod(conf, 0o644)
    return conf


def start_unprivileged(world, daemon, conf):
    return world.start(AS_NOBODY + [daemon, "-s", "-f", conf, "-y", SERVER])


def check_unkept_enrollment(device, service, conf, start_at=0):
    """The warning before the login, the line at enrollment and the lab's
    record of the refusal; the index of the device's last line looked at."""
    warning = (r"^warning: %s cannot be appended to \(%s\): a new secret that the service "
               r"hands out cannot be kept; make the file writable for this user or set "
               r"secret_write_cmd$" % (re.escape(conf), EACCES_TEXT))
    warned, _ = device.wait_line(warning, 15)
    attach, _ = device.wait_line(r"^Attach to Tavrin Service\.\.\.$", 15)
    assert warned < attach, "the warning comes before the login"
    service.wait_line(r"^lab accepted %s " % sw.UID, 20, start_at)
    sw.wait_state(device, 5, 20)
    service.wait_line(r"^lab enrolled %s$" % sw.UID, 20, start_at)
    kept, _ = device.wait_line(r"^cannot keep the new secret: opening %s failed: %s$"
                               % (re.escape(conf), EACCES_TEXT), 20)
    # Detail 13: EACCES, the reason the device gave with its refusal.
    service.wait_line(r"^lab status %s code 9 detail 13$" % sw.UID, 20, start_at)
    return kept


def test_unappendable_file_is_named_and_the_device_can_log_in_again(world, lab, open_daemon,
                                                                     tmp_path, open_dir):
    db = tmp_path / "registry.db"
    service = sw.start_lab(world, lab, db)
    conf = read_only_conf(open_dir)
    before = open(conf).read()

    device = start_unprivileged(world, open_daemon, conf)
    check_unkept_enrollment(device, service, conf)
    assert open(conf).read() == before
    assert not re.search(r"[0-9A-F]{40}", device.output), "no secret is ever printed"
    device.signal(signal.SIGTERM)
    assert device.wait(15) == 0

    # The lab forgot the secret the device could not keep, so the device,
    # still without one, is enrolled again instead of being locked out.
    restart_at = len(service.lines)
    device = start_unprivileged(world, open_daemon, conf)
    check_unkept_enrollment(device, service, conf, restart_at)
    assert not service.has_line(r"^lab refused %s" % sw.UID)
    assert open(conf).read() == before
    device.signal(signal.SIGTERM)
    assert device.wait(15) == 0


@pytest.mark.parametrize("case,reason,status", [
    ("unreadable", EACCES_TEXT, 1),
    ("directory", EISDIR_TEXT, 1),
    ("missing", ENOENT_TEXT, 0),
])
def test_configuration_that_cannot_be_read_names_the_reason(world, open_daemon, open_dir, case,
                                                            reason, status):
    conf = os.path.join(open_dir, "device.conf")
    if case == "unreadable":
        with open(conf, "w") as f:
            f.write("UID %s\n" % sw.UID)
        os.chmod(conf, 0o000)
    elif case == "directory":
        os.mkdir(conf)
    r = world.run(AS_NOBODY + [open_daemon, "-f", conf], timeout=30)
    lines = r.stdout.splitlines()
    assert "cannot open %s config file." % conf in lines, r.stdout
    failed = lines.index("+failed to read config file.")
    assert lines[failed - 1] == "configuration file %s cannot be read: %s" % (conf, reason)
    # A file that is there but cannot be read is a failure a supervisor must
    # see; a missing one ends as it always did.
    assert r.returncode == status, r.stdout
