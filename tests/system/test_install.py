"""The installed tree: the daemon, the hashlet object module and its header;
the lab's unit, whose state directory the lab package makes and on purge
clears of everything the lab keeps there, and nothing else."""
import os
import re
import shlex
import subprocess

import pytest


def install(build_dir, prefix):
    subprocess.run(["cmake", "--install", str(build_dir), "--prefix", str(prefix)],
                   check=True, capture_output=True)
    return prefix


def test_install_layout(build_dir, tmp_path):
    install(build_dir, tmp_path)
    daemon = tmp_path / "sbin" / "tavrinOstrad"
    assert daemon.is_file()
    assert (tmp_path / "lib" / "hashlet.o").is_file()
    header = (tmp_path / "include" / "hashlet.h").read_text()
    for name in ("sha2_starts", "sha2_update", "sha2_finish", "sha_256"):
        assert name in header


def test_daemon_links_only_the_c_library(daemon):
    # The board has a C library and nothing else: no shared C++ runtime.
    needed = subprocess.run(["objdump", "-p", str(daemon)], check=True,
                            capture_output=True, text=True).stdout
    libs = [line.split()[-1] for line in needed.splitlines() if "NEEDED" in line]
    assert not [lib for lib in libs if "stdc++" in lib or "gcc_s" in lib], libs


def unit_values(text, key):
    return [m.group(1) for m in re.finditer(r"^%s=(.*)$" % re.escape(key), text, re.M)]


def unit_registry(text):
    """The --registry of the unit's ExecStart."""
    argv = shlex.split(unit_values(text, "ExecStart")[0])
    return argv[argv.index("--registry") + 1]


def lab_side_files(lab, registry):
    """The files the lab keeps beside a registry: the database's own, and the
    token and key files whose default names its usage text gives."""
    usage = subprocess.run([str(lab), "help"], capture_output=True, text=True)
    text = usage.stdout + usage.stderr
    suffixes = re.findall(r'registry\'s path and\s+"(\.[a-z-]+)"', text)
    assert sorted(suffixes) == [".admin-token", ".relay-key"], text
    return [registry + s for s in ("", "-wal", "-shm", "-journal", *suffixes)]


# Runs the lab package's postrm with /var/lib (and the service manager's
# directory) private to it: the files are made there first, as the lab
# names them, then the script runs, then what is left is listed.
PURGE = r"""
set -e
mount -t tmpfs tmpfs /var/lib
if [ -d /run/systemd ]; then mount -t tmpfs tmpfs /run/systemd; fi
state=$1 script=$2 action=$3
shift 3
mkdir -m 0700 "$state"
for f in "$@"; do echo x > "$f"; done
sh "$script" "$action"
echo "left:"
if [ -d "$state" ]; then ls -A "$state"; else echo "(no directory)"; fi
"""

PURGE_CASES = [
    # (case, action, an extra file of the operator's, what stays, what it says)
    ("remove keeps the state", "remove", None, "all", "purge the package to remove them"),
    ("purge clears it", "purge", None, "gone", None),
    ("purge keeps a stranger", "purge", "notes.txt", ["notes.txt"], "kept: it holds files"),
]


@pytest.mark.parametrize("case,action,extra,left,says", PURGE_CASES,
                         ids=[c[0] for c in PURGE_CASES])
def test_the_lab_package_clears_the_state_its_unit_keeps(build_dir, lab, tmp_path,
                                                         case, action, extra, left, says):
    root = install(build_dir, tmp_path / "root")
    unit = (root / "lib/systemd/system/tavrin-lab.service").read_text()
    state = "/var/lib/" + unit_values(unit, "StateDirectory")[0]
    assert unit_values(unit, "StateDirectoryMode") == ["0700"]
    registry = unit_registry(unit)
    assert registry.rsplit("/", 1)[0] == state
    packaging = "%s/packaging/debian-lab" % os.environ["TAVRIN_SOURCE_DIR"]
    # postinst makes the same directory for the unit's account, mode 0700.
    postinst = open(packaging + "/postinst").read()
    assert "account=%s" % unit_values(unit, "User")[0] in postinst
    assert "state=%s" % state in postinst and 'mkdir -m 0700 "$state"' in postinst

    files = lab_side_files(lab, registry)
    made = files + (["%s/%s" % (state, extra)] if extra else [])
    r = subprocess.run(["unshare", "-m", "sh", "-c", PURGE, "purge", state,
                        packaging + "/postrm", action, *made],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r
    listed = r.stdout.split("left:\n", 1)[1].split()
    if left == "all":
        assert sorted(listed) == sorted(f.rsplit("/", 1)[1] for f in made), r.stdout
    elif left == "gone":
        assert listed == ["(no", "directory)"], r.stdout
    else:
        assert listed == left, r.stdout
    if says is None:
        assert r.stderr == "", r.stderr
    else:
        assert says in r.stderr and state in r.stderr, r.stderr
