"""The Debian packages of one tree: what each holds, with which modes and
owners, what their control data says, what lintian thinks of them, and the
daemon taken from its package running with the example configuration until
it is logged in to the lab."""
import io
import re
import signal
import subprocess
import tarfile

import pytest

import service_world as sw
from debs import fill, find_package, shipped, unit_command, unpack

DOC = "usr/share/doc/"
# Files of each package (path, mode); the tree has exactly these files.
CONTENTS = {
    "tavrinostrad": [
        ("usr/sbin/tavrinOstrad", 0o755),
        ("usr/lib/systemd/system/tavrinOstrad.service", 0o644),
        ("usr/share/man/man8/tavrinOstrad.8.gz", 0o644),
        ("usr/share/man/man5/tavrinOstrad.conf.5.gz", 0o644),
        ("usr/share/tavrinostrad/tavrinOstrad.conf", 0o644),
        (DOC + "tavrinostrad/examples/tavrinOstrad.conf", 0o644),
        (DOC + "tavrinostrad/examples/init.d/tavrinOstrad", 0o755),
        (DOC + "tavrinostrad/copyright", 0o644),
        (DOC + "tavrinostrad/changelog.gz", 0o644),
    ],
    "hashlet-dev": [
        ("usr/lib/hashlet.o", 0o644),
        ("usr/include/hashlet.h", 0o644),
        (DOC + "hashlet-dev/copyright", 0o644),
        (DOC + "hashlet-dev/changelog.gz", 0o644),
    ],
    "tavrin-lab": [
        ("usr/bin/tavrin-lab", 0o755),
        ("usr/lib/systemd/system/tavrin-lab.service", 0o644),
        ("usr/lib/systemd/system/tavrin-lab-relay.service", 0o644),
        ("usr/share/man/man1/tavrin-lab.1.gz", 0o644),
        (DOC + "tavrin-lab/copyright", 0o644),
        (DOC + "tavrin-lab/changelog.gz", 0o644),
    ],
}
# ELF machine of each Debian architecture.
ELF_MACHINE = {"amd64": 62, "armhf": 40}
ELF_FILES = {"tavrinostrad": "usr/sbin/tavrinOstrad", "hashlet-dev": "usr/lib/hashlet.o",
             "tavrin-lab": "usr/bin/tavrin-lab"}


def members(deb):
    data = subprocess.run(["dpkg-deb", "--fsys-tarfile", str(deb)], check=True,
                          capture_output=True).stdout
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        return [(m.name.lstrip("./").rstrip("/"), m) for m in tar.getmembers()
                if m.name not in (".", "./")]


@pytest.mark.parametrize("name", list(CONTENTS))
def test_package_holds_its_files_with_their_modes(package_dir, arch, name, tmp_path):
    if name not in shipped([name], arch):
        # The cross tree makes no lab package.
        assert not list(package_dir.glob("%s_*.deb" % name))
        return
    deb = find_package(package_dir, name, arch)
    entries = members(deb)
    files = {path: m.mode for path, m in entries if not m.isdir()}
    assert files == dict(CONTENTS[name]), {p: oct(m) for p, m in files.items()}
    for path, m in entries:
        assert (m.uname, m.gname, m.uid, m.gid) == ("root", "root", 0, 0), path
        if m.isdir():
            assert m.mode == 0o755, path
    control = subprocess.run(["dpkg-deb", "-f", str(deb), "Package", "Architecture"],
                             check=True, capture_output=True, text=True).stdout
    assert control == "Package: %s\nArchitecture: %s\n" % (name, arch)
    # The program or object inside is built for that architecture.
    root = unpack(deb, tmp_path)
    header = (root / ELF_FILES[name]).read_bytes()[:20]
    assert header[:4] == b"\x7fELF" and int.from_bytes(header[18:20], "little") == ELF_MACHINE[arch]


# Packages with maintainer scripts: what they depend on (all of it, or at
# least these when the libraries are left to dpkg-shlibdeps).
DEPENDS = [
    # The daemon needs only the C library; postinst creates its account.
    ("tavrinostrad", {"adduser", "libc6"}, "exactly"),
    # postinst creates the lab's account too; its store is SQLite or
    # PostgreSQL (the test set installs libpq, so the lab is built with it).
    ("tavrin-lab", {"adduser", "libsqlite3-0", "libpq5"}, "at least"),
]


@pytest.mark.parametrize("name,needs,how", [d for d in DEPENDS if shipped([d[0]])])
def test_package_depends_and_maintainer_scripts(package_dir, arch, name, needs, how, tmp_path):
    deb = find_package(package_dir, name, arch)
    depends = subprocess.run(["dpkg-deb", "-f", str(deb), "Depends"], check=True,
                             capture_output=True, text=True).stdout
    names = {re.sub(r"\s*\(.*\)", "", d).strip() for d in depends.split(",")}
    assert names == needs if how == "exactly" else names >= needs, depends
    control = tmp_path / "control"
    subprocess.run(["dpkg-deb", "-e", str(deb), str(control)], check=True)
    scripts = sorted(p.name for p in control.iterdir() if p.name.startswith(("pre", "post")))
    assert scripts == ["postinst", "postrm", "prerm"]
    for script in scripts:
        path = control / script
        assert path.stat().st_mode & 0o777 == 0o755
        assert path.read_text().startswith("#!/bin/sh\n")
        r = subprocess.run(["sh", "-n", str(path)], capture_output=True, text=True)
        assert r.returncode == 0, r.stderr


def test_lintian_finds_no_error_or_warning(package_dir, arch):
    debs = [str(find_package(package_dir, name, arch)) for name in shipped(CONTENTS, arch)]
    r = subprocess.run(["lintian", "--allow-root", "--fail-on", "error,warning", *debs],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr


def test_packaged_daemon_enrolls_and_logs_in_with_the_example_configuration(
        world, daemon_root, runner, lab, tmp_path):
    # The lab knows the device but holds no secret for it: the daemon is
    # enrolled, appends the secret to its configuration, logs in with it.
    registry = tmp_path / "registry.txt"
    sw.lab_device_add(lab, registry)
    service = sw.start_lab(world, lab, registry)
    example = (daemon_root / "usr/share/doc/tavrinostrad/examples/tavrinOstrad.conf").read_text()
    assert example == (daemon_root / "usr/share/tavrinostrad/tavrinOstrad.conf").read_text()
    conf = tmp_path / "tavrinOstrad.conf"
    status = tmp_path / "status.js"
    conf.write_text(fill(example, {"UID": sw.UID, "dovri_server1_ip": sw.ADDRESS,
                                   "info_file": status}))
    argv = unit_command(daemon_root, "tavrinOstrad.service", conf)
    # The unit runs the packaged daemon through stdbuf; under qemu-arm the
    # runner comes in front of the daemon.
    assert argv[:2] == ["/usr/bin/stdbuf", "-oL"]
    assert argv[2] == str(daemon_root / "usr/sbin/tavrinOstrad")
    device = world.start(runner + argv[2:])
    i, _ = service.wait_line(r"^lab stored secret %s$" % sw.UID, 30)
    service.wait_line(r"^lab accepted %s " % sw.UID, 30, i)
    sw.wait_state(device, 5, 10)
    assert re.search(r"\npassword [0-9A-F]{40}\n$", conf.read_text()), conf.read_text()
    device.signal(signal.SIGTERM)
    assert device.wait(20) == 0
    assert "tavrin_state = 0;" in status.read_text()
