"""The packages' maintainer scripts, run for real as dpkg would run them:
each step runs in a mount namespace of its own whose /etc and /var/lib are
overlays (every write lands in a scratch directory, the host's stay as they
are) and whose /usr holds the package's files on top of the host's.

The daemon's account runs the service's shell commands, so whatever it
can write it may have turned into a trap for the next configure, which
runs as root: a link to a file of root's, a dangling link, a hard link.
The scripts must neither follow nor create through any of them, and must
leave the account nothing it can write where they look. The lab runs as
an account of its own; an upgrade from a lab that ran as root hands it the
registry."""
import os
import re
import stat
import subprocess

import pytest

import service_world as sw
from debs import find_package, shipped, unit_exec, unit_values, unpack

MOUNTS = r"""
set -e
scratch=$1 root=$2
shift 2
for dir in etc var/lib; do
    mount -t overlay overlay \
        -o "lowerdir=/$dir,upperdir=$scratch/$dir/up,workdir=$scratch/$dir/work" "/$dir"
done
mount -t overlay overlay -o "lowerdir=$root/usr:/usr" /usr
# Never reach the host's service manager.
if [ -d /run/systemd ]; then mount -t tmpfs tmpfs /run/systemd; fi
exec "$@"
"""

CONF_DIR = "tavrinOstrad"
CONF = CONF_DIR + "/tavrinOstrad.conf"
SECRET_LINE = "password 00112233445566778899AABBCCDDEEFF00112233\n"
ROOT_ONLY = "root only\n"


class System:
    """One package as dpkg leaves it unpacked, and the scratch that the
    namespace's /etc and /var/lib write to (self.etc, self.var_lib: what
    was changed or made there, with real owners and modes)."""

    def __init__(self, deb, tmp_path):
        (tmp_path / "root").mkdir(parents=True)
        self.root = unpack(deb, tmp_path / "root")
        self.control = tmp_path / "control"
        subprocess.run(["dpkg-deb", "-e", str(deb), str(self.control)], check=True)
        self.scratch = tmp_path / "scratch"
        for name in ("etc", "var/lib"):
            (self.scratch / name / "up").mkdir(parents=True)
            (self.scratch / name / "work").mkdir()
        self.etc = self.scratch / "etc/up"
        self.var_lib = self.scratch / "var/lib/up"

    def argv(self, *argv):
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c", MOUNTS, "sh",
                str(self.scratch), str(self.root), *map(str, argv)]

    def run(self, *argv, ok=True):
        r = subprocess.run(self.argv(*argv), capture_output=True, text=True, timeout=60)
        if ok:
            assert r.returncode == 0, r.stdout + r.stderr
        return r

    def script(self, name, *args):
        return self.run(self.control / name, *args)

    def unit(self, name):
        return (self.root / "usr/lib/systemd/system" / name).read_text()

    def account(self, name):
        """(uid, gid, passwd fields) of an account the scripts made."""
        for line in (self.etc / "passwd").read_text().splitlines():
            fields = line.split(":")
            if fields[0] == name:
                return int(fields[2]), int(fields[3]), fields
        raise AssertionError("no account %s" % name)

    def as_unit(self, unit, *argv):
        """argv (inside the namespace) as the unit's User= and Group=, with
        its ambient capabilities and no others."""
        text = self.unit(unit)
        uid, _, _ = self.account(unit_values(text, "User")[0])
        gid = int(re.search(r"^%s:[^:]*:(\d+):" % re.escape(unit_values(text, "Group")[0]),
                            (self.etc / "group").read_text(), re.M).group(1))
        def caps(key):
            return "".join(",+" + c.lower().removeprefix("cap_")
                           for line in unit_values(text, key) for c in line.split())
        out = ["setpriv", "--reuid=%d" % uid, "--regid=%d" % gid, "--clear-groups",
               "--bounding-set=-all" + caps("CapabilityBoundingSet")]
        if caps("AmbientCapabilities"):
            out += ["--inh-caps=" + caps("AmbientCapabilities")[1:],
                    "--ambient-caps=" + caps("AmbientCapabilities")[1:]]
        if unit_values(text, "NoNewPrivileges") == ["yes"]:
            out.append("--no-new-privs")
        return out + list(argv)


@pytest.fixture
def system(package_dir, arch, tmp_path):
    probe = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                           capture_output=True)
    if probe.returncode != 0:
        pytest.skip("mount namespaces need root")

    def make(package):
        return System(find_package(package_dir, package, arch), tmp_path / package)

    return make


def owner_mode(path):
    st = os.lstat(path)
    return st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)


def gone(path):
    """True when path does not exist in the overlay: never made, or removed
    (the overlay records a removal as a whiteout, a character device)."""
    return not os.path.lexists(path) or stat.S_ISCHR(os.lstat(path).st_mode)


# ---- tavrinostrad ----------------------------------------------------------

# What the unit's account may do in its configuration directory: append to
# its file, and nothing that would put another file or a link where the
# next configure looks.
ACCOUNT_ACTIONS = [
    ("append", "echo '%s' >> /etc/%s" % (SECRET_LINE.strip(), CONF), True),
    ("create", ": > /etc/%s/other" % CONF_DIR, False),
    ("link", "ln -s /etc/shadow /etc/%s/other" % CONF_DIR, False),
    ("replace", "ln -sf /etc/shadow /etc/%s" % CONF, False),
    ("remove", "rm -f /etc/%s" % CONF, False),
    ("chmod directory", "chmod 0777 /etc/%s" % CONF_DIR, False),
]


def test_daemon_configure_upgrade_and_purge(system):
    daemon = system("tavrinostrad")
    conf = daemon.etc / CONF
    example = (daemon.root / "usr/share/tavrinostrad/tavrinOstrad.conf").read_text()

    daemon.script("postinst", "configure", "")
    uid, gid, user = daemon.account("tavrinostrad")
    assert uid < 1000 and user[5] == "/nonexistent" and user[6].endswith("nologin"), user
    assert owner_mode(conf.parent) == (0, gid, 0o750)
    assert owner_mode(conf) == (uid, gid, 0o600)
    assert conf.read_text() == example

    # The daemon, run as the unit runs it, appends its secret and can do
    # nothing else in the directory.
    for name, command, allowed in ACCOUNT_ACTIONS:
        r = daemon.run(*daemon.as_unit("tavrinOstrad.service", "sh", "-c", command), ok=False)
        assert (r.returncode == 0) == allowed, (name, r.stderr)
    assert conf.read_text() == example + SECRET_LINE
    assert sorted(os.listdir(conf.parent)) == ["tavrinOstrad.conf"]

    # An upgrade keeps the file, the account and the layout.
    kept = conf.read_text()
    daemon.script("postinst", "configure", "0.1.0")
    assert conf.read_text() == kept
    assert owner_mode(conf.parent) == (0, gid, 0o750)
    assert owner_mode(conf) == (uid, gid, 0o600)
    assert daemon.account("tavrinostrad")[2] == user

    daemon.script("prerm", "remove")
    daemon.script("postrm", "remove")
    assert conf.read_text() == kept
    daemon.script("postrm", "purge")
    assert gone(conf) and gone(conf.parent)


def old_layout(daemon, mode):
    """The layout of older packages: the account owned the directory too."""
    uid, gid, _ = daemon.account("tavrinostrad")
    os.chown(daemon.etc / CONF_DIR, uid, gid)
    os.chmod(daemon.etc / CONF_DIR, mode)


@pytest.mark.parametrize("mode", [0o700, 0o2777], ids=["as made", "opened by the account"])
def test_daemon_upgrade_from_the_old_layout(system, mode):
    daemon = system("tavrinostrad")
    conf = daemon.etc / CONF
    daemon.script("postinst", "configure", "")
    uid, gid, _ = daemon.account("tavrinostrad")
    old_layout(daemon, mode)
    daemon.run(*daemon.as_unit("tavrinOstrad.service", "sh", "-c", ACCOUNT_ACTIONS[0][1]))
    kept = conf.read_text()

    r = daemon.script("postinst", "configure", "0.1.0")
    assert owner_mode(conf.parent) == (0, gid, 0o750)
    assert owner_mode(conf) == (uid, gid, 0o600)
    assert conf.read_text() == kept and not r.stderr


# Traps laid before a configure, as (what, layout, setup, who sets it up,
# the path the warning names, the file of root's that must stay so). Each
# setup starts from a configured system with /etc/tavrin-target, a file of
# root's (0600). "old": the account owns the configuration directory, as
# older packages made it; "new": root does. Where the account itself can lay the trap it
# does; a hard link to a file of root's needs fs.protected_hardlinks off
# (then the account can make it too), and a link in place of the directory
# needs write access to /etc.
TRAPS = [
    ("link to a file of root's", "old",
     "rm /etc/{conf} && ln -s /etc/tavrin-target /etc/{conf}", "account", "{conf}",
     "tavrin-target"),
    ("dangling link", "old",
     "rm /etc/{conf} && ln -s /etc/tavrin-made /etc/{conf}", "account", "{conf}",
     "tavrin-target"),
    ("hard link to a file of root's", "old",
     "rm /etc/{conf} && ln /etc/tavrin-target /etc/{conf}", "root", "{conf}", "tavrin-target"),
    # As when root writes a new /etc/shadow and renames it over the old one:
    # the old file's only name is then the account's link.
    ("hard link to a file of root's that lost its own name", "old",
     "rm /etc/{conf} && ln /etc/tavrin-target /etc/{conf} && rm /etc/tavrin-target", "root",
     "{conf}", "{conf}"),
    ("hard link in root's directory", "new",
     "rm /etc/{conf} && ln /etc/tavrin-target /etc/{conf}", "root", "{conf}", "tavrin-target"),
    ("directory in place of the file", "old",
     "rm /etc/{conf} && mkdir /etc/{conf}", "account", "{conf}", "tavrin-target"),
    ("link in place of the directory", "new",
     "mv /etc/{dir} /etc/tavrin-moved && mkdir -m 0700 /etc/tavrin-dir"
     " && ln -s /etc/tavrin-dir /etc/{dir}", "root", "{dir}", "tavrin-target"),
]


@pytest.mark.parametrize("what,layout,setup,who,named,roots", TRAPS, ids=[t[0] for t in TRAPS])
def test_daemon_postinst_follows_and_creates_through_no_link(system, what, layout, setup, who,
                                                            named, roots):
    daemon = system("tavrinostrad")
    daemon.script("postinst", "configure", "")
    uid, gid, _ = daemon.account("tavrinostrad")
    target = daemon.etc / "tavrin-target"
    target.write_text(ROOT_ONLY)
    target.chmod(0o600)
    if layout == "old":
        old_layout(daemon, 0o700)
    command = setup.format(conf=CONF, dir=CONF_DIR)
    if who == "account":
        daemon.run(*daemon.as_unit("tavrinOstrad.service", "sh", "-c", command))
    else:
        daemon.run("sh", "-c", command)

    r = daemon.run(daemon.control / "postinst", "configure", "0.1.0", ok=False)
    # Nothing of root's changed hands or mode, nothing was made through a link.
    root_file = daemon.etc / roots.format(conf=CONF)
    assert owner_mode(root_file) == (0, 0, 0o600) and root_file.read_text() == ROOT_ONLY
    assert gone(daemon.etc / "tavrin-made")
    if os.path.lexists(daemon.etc / "tavrin-dir"):
        assert owner_mode(daemon.etc / "tavrin-dir") == (0, 0, 0o700)
        assert os.listdir(daemon.etc / "tavrin-dir") == []
    else:
        # The directory is root's now, whatever the account had made of it.
        assert owner_mode(daemon.etc / CONF_DIR) == (0, gid, 0o750)
    # The install goes on, with a warning that names the path left alone.
    assert r.returncode == 0, r.stderr
    assert "/etc/%s " % named.format(conf=CONF, dir=CONF_DIR) in r.stderr


def test_daemon_postinst_hands_the_account_a_configuration_root_replaced(system):
    # An editor run as root may write a new file in place of the old one:
    # in root's directory, the account gets it back so it can append.
    daemon = system("tavrinostrad")
    conf = daemon.etc / CONF
    daemon.script("postinst", "configure", "")
    uid, gid, _ = daemon.account("tavrinostrad")
    daemon.run("sh", "-c", "cp /etc/{0} /etc/{0}.new && mv /etc/{0}.new /etc/{0}".format(CONF))
    assert owner_mode(conf)[:2] == (0, 0)
    r = daemon.script("postinst", "configure", "0.1.0")
    assert owner_mode(conf) == (uid, gid, 0o600) and not r.stderr


# A purge over links, as (what, setup, the file of root's that must stay).
PURGE_TRAPS = [
    ("link in place of the file",
     "rm /etc/{conf} && ln -s /etc/tavrin-target /etc/{conf}", "tavrin-target"),
    ("link in place of the directory",
     "mkdir -m 0700 /etc/tavrin-dir && cp -p /etc/tavrin-target /etc/tavrin-dir/tavrinOstrad.conf"
     " && rm -r /etc/{dir} && ln -s /etc/tavrin-dir /etc/{dir}", "tavrin-dir/tavrinOstrad.conf"),
]


@pytest.mark.parametrize("what,setup,kept", PURGE_TRAPS, ids=[t[0] for t in PURGE_TRAPS])
def test_daemon_purge_removes_no_file_through_a_link(system, what, setup, kept):
    daemon = system("tavrinostrad")
    daemon.script("postinst", "configure", "")
    (daemon.etc / "tavrin-target").write_text(ROOT_ONLY)
    daemon.run("sh", "-c", setup.format(conf=CONF, dir=CONF_DIR))
    daemon.script("postrm", "purge")
    assert (daemon.etc / kept).read_text() == ROOT_ONLY


# ---- tavrin-lab ------------------------------------------------------------

LAB_UNIT = "tavrin-lab.service"
STATE = "tavrin-lab"
REGISTRY = "/var/lib/tavrin-lab/registry.db"
OTHER_UID = "00:11:22:33:44:55:66:88"


def lab_package(system):
    if not shipped(["tavrin-lab"]):
        pytest.skip("the cross tree makes no lab package")
    return system("tavrin-lab")


def test_lab_configure_makes_its_account_and_state_directory(system):
    lab = lab_package(system)
    text = lab.unit(LAB_UNIT)
    # The unit's registry lies in its state directory.
    argv = unit_exec(text)
    assert argv[argv.index("--registry") + 1] == REGISTRY
    assert unit_values(text, "StateDirectory") == [STATE]

    lab.script("postinst", "configure", "")
    uid, gid, user = lab.account(unit_values(text, "User")[0])
    assert uid < 1000 and user[6].endswith("nologin"), user
    assert owner_mode(lab.var_lib / STATE) == (uid, gid, 0o700)
    # The operator's way to edit the registry: the commands as the account.
    lab.run(*lab.as_unit(LAB_UNIT, "tavrin-lab", "device-add", "--registry", REGISTRY,
                         "--uid", sw.UID))
    assert owner_mode(lab.var_lib / STATE / "registry.db") == (uid, gid, 0o600)

    lab.script("prerm", "remove")
    lab.script("postrm", "remove")
    assert (lab.var_lib / STATE / "registry.db").exists()
    lab.script("postrm", "purge")
    assert gone(lab.var_lib / STATE)


ROOT_RUN_LAB = r"""
set -e
mkdir -m 0700 /var/lib/tavrin-lab
cd /var/lib/tavrin-lab
tavrin-lab device-add --registry registry.txt --uid {uid} --secret {secret}
(umask 077 && echo {token} > registry.txt.admin-token)
printf '{root_only}' > /etc/tavrin-target && chmod 0600 /etc/tavrin-target
ln -s /etc/tavrin-target link
"""
TOKEN = "0123456789abcdef" * 4


def test_lab_upgrade_from_a_root_run_lab_hands_the_account_its_registry(system, world):
    lab = lab_package(system)
    # What a lab run as root by the older unit left: its registry and admin
    # token, root's, mode 0600, in root's state directory.
    lab.run("sh", "-c", ROOT_RUN_LAB.format(uid=sw.UID, secret=sw.SECRET, token=TOKEN,
                                            root_only=ROOT_ONLY.replace("\n", "\\n")))
    r = lab.script("postinst", "configure", "0.1.0")
    uid, gid, _ = lab.account(unit_values(lab.unit(LAB_UNIT), "User")[0])
    state = lab.var_lib / STATE
    assert owner_mode(state) == (uid, gid, 0o700)
    for name in os.listdir(state):
        if name != "link":
            assert owner_mode(state / name) == (uid, gid, 0o600), name
    # The link is neither followed nor taken over.
    assert "link" in r.stderr
    assert owner_mode(state / "link")[:2] == (0, 0)
    assert owner_mode(lab.etc / "tavrin-target") == (0, 0, 0o600)

    # The account edits the registry, and the unit's command line, run as
    # the unit runs it, serves both devices with the old admin token.
    lab.run(*lab.as_unit(LAB_UNIT, "tavrin-lab", "device-add", "--registry", REGISTRY,
                         "--uid", OTHER_UID))
    argv = unit_exec(lab.unit(LAB_UNIT))
    admin_port = int(argv[argv.index("--admin-port") + 1])
    service = world.start(lab.argv(*lab.as_unit(LAB_UNIT, *argv)))
    service.wait_line(r"^lab listening", 15)
    status, text = sw.admin(world, "GET", "/devices", port=admin_port, token=TOKEN)
    assert status == 200, text
    assert sw.UID in text and OTHER_UID in text


def test_lab_purge_removes_the_registry_and_no_file_through_a_link(system):
    lab = lab_package(system)
    lab.script("postinst", "configure", "")
    target = lab.etc / "tavrin-target"
    target.write_text(ROOT_ONLY)
    lab.run(*lab.as_unit(LAB_UNIT, "sh", "-c", "cd /var/lib/tavrin-lab && "
                         "echo %s > registry.txt.admin-token && "
                         "echo %s > registry.txt.relay-key && "
                         "ln -s /etc/tavrin-target registry.txt" % (TOKEN, TOKEN)))
    # A relay's copy of the key, as its unit's state directory holds it.
    lab.run("sh", "-c", "install -d -m 0700 /var/lib/tavrin-lab-relay && "
            "(umask 077 && echo %s > /var/lib/tavrin-lab-relay/relay-key)" % TOKEN)
    lab.script("postrm", "purge")
    assert target.read_text() == ROOT_ONLY
    assert gone(lab.var_lib / STATE)
    assert gone(lab.var_lib / "tavrin-lab-relay")
