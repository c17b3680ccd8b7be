"""Helpers of the package tests: finding and unpacking the packages of a
tree, and the example configuration and unit settings taken from them."""
import os
import re
import shlex
import subprocess

# The lab ships only from host trees: the cross tree's lab has no serve.
HOST_ONLY = {"tavrin-lab"}
ARCH = os.environ.get("TAVRIN_PACKAGE_ARCH", "")


def shipped(names, arch=ARCH):
    """Those of the package names that this tree builds."""
    return [name for name in names if arch != "armhf" or name not in HOST_ONLY]


def find_package(package_dir, name, arch):
    found = sorted(package_dir.glob("%s_*_%s.deb" % (name, arch)))
    assert len(found) == 1, (name, arch, list(package_dir.iterdir()))
    return found[0]


def unpack(deb, root):
    subprocess.run(["dpkg-deb", "-x", str(deb), str(root)], check=True, capture_output=True)
    return root


def fill(example, values):
    """The example configuration with the given keys set: each key's
    commented-out or active line becomes "key value"."""
    text = example
    for key, value in values.items():
        text, n = re.subn(r"^#?%s .*$" % re.escape(key), "%s %s" % (key, value), text,
                          count=1, flags=re.M)
        assert n == 1, "the example has no line for %s" % key
    return text


def unit_command(root, unit, conf):
    """The unit's ExecStart with its programs taken from the scratch root
    and the configuration path replaced."""
    text = (root / "usr/lib/systemd/system" / unit).read_text()
    argv = shlex.split(re.search(r"^ExecStart=(.*)$", text, re.M).group(1))
    out = []
    for arg in argv:
        if arg == "/etc/tavrinOstrad/tavrinOstrad.conf":
            out.append(str(conf))
        elif arg.startswith("/usr/") and (root / arg.lstrip("/")).exists():
            out.append(str(root / arg.lstrip("/")))
        else:
            out.append(arg)
    return out


def unit_values(text, key):
    """The values of every KEY= line of a unit."""
    return [m.group(1) for m in re.finditer(r"^%s=(.*)$" % re.escape(key), text, re.M)]


def unit_exec(text):
    """The unit's ExecStart as systemd runs it: ${NAME} replaced by the
    unit's Environment= settings."""
    env = {}
    for line in unit_values(text, "Environment"):
        env.update(item.split("=", 1) for item in shlex.split(line))
    argv = shlex.split(unit_values(text, "ExecStart")[0])
    return [re.sub(r"\$\{(\w+)\}", lambda m: env[m.group(1)], arg) for arg in argv]
