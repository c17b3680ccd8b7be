"""The daemon package's maintainer scripts, run for real as dpkg would run
them: each step runs in a mount namespace of its own whose /etc is an
overlay (every write lands in a scratch directory, the host's /etc stays as
it is) and whose /usr/share holds the package's files on top of the host's.
A second configure (an upgrade) keeps the configuration the daemon has
appended to; only a purge removes it."""
import os
import stat
import subprocess

import pytest

from debs import find_package

MOUNTS = r"""
set -e
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/up,workdir=$1/work" /etc
mount -t overlay overlay -o "lowerdir=$2/usr/share:/usr/share" /usr/share
# Never reach the host's service manager.
if [ -d /run/systemd ]; then mount -t tmpfs tmpfs /run/systemd; fi
shift 2
exec "$@"
"""


@pytest.fixture
def scripts(package_dir, arch, daemon_root, tmp_path):
    control = tmp_path / "control"
    subprocess.run(["dpkg-deb", "-e", str(find_package(package_dir, "tavrinostrad", arch)),
                    str(control)], check=True)
    overlay = tmp_path / "etc"
    (overlay / "up").mkdir(parents=True)
    (overlay / "work").mkdir()
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                           capture_output=True)
    if probe.returncode != 0:
        pytest.skip("mount namespaces need root")

    def run(*argv):
        r = subprocess.run(["unshare", "--mount", "--propagation", "private", "sh", "-c", MOUNTS,
                            "sh", str(overlay), str(daemon_root), *map(str, argv)],
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stdout + r.stderr
        return r.stdout

    return control, overlay / "up", run


def account(etc, name):
    for line in (etc / "passwd").read_text().splitlines():
        fields = line.split(":")
        if fields[0] == name:
            return fields
    return None


def test_configure_upgrade_and_purge(scripts, daemon_root):
    control, etc, run = scripts
    conf = etc / "tavrinOstrad" / "tavrinOstrad.conf"
    example = (daemon_root / "usr/share/tavrinostrad/tavrinOstrad.conf").read_text()

    run(control / "postinst", "configure", "")
    user = account(etc, "tavrinostrad")
    assert user is not None
    uid, gid = int(user[2]), int(user[3])
    assert uid < 1000 and user[5] == "/nonexistent" and user[6].endswith("nologin"), user
    for path, mode in ((conf.parent, 0o700), (conf, 0o600)):
        st = path.stat()
        assert (stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid) == (mode, uid, gid), path
    assert conf.read_text() == example

    # The daemon appended its secret; an upgrade keeps the file and the account.
    with open(conf, "a") as f:
        f.write("password 00112233445566778899AABBCCDDEEFF00112233\n")
    kept = conf.read_text()
    run(control / "postinst", "configure", "0.1.0")
    assert conf.read_text() == kept
    assert [line for line in (etc / "passwd").read_text().splitlines()
            if line.startswith("tavrinostrad:")] == [":".join(user)]

    run(control / "prerm", "remove")
    run(control / "postrm", "remove")
    assert conf.read_text() == kept
    run(control / "postrm", "purge")
    # The overlay records the removals as whiteouts (character devices).
    for path in (conf, conf.parent):
        assert not path.exists() or stat.S_ISCHR(os.lstat(path).st_mode), path
