"""The manual pages of the packages: they lint clean with mandoc and man,
and the configuration page, the example configuration and the daemon agree
on the keys and environment settings."""
import gzip
import re
import subprocess

import pytest

from debs import find_package, shipped, unpack

PAGES = [(package, page) for package, page in
         [("tavrinostrad", "usr/share/man/man8/tavrinOstrad.8.gz"),
          ("tavrinostrad", "usr/share/man/man5/tavrinOstrad.conf.5.gz"),
          ("tavrin-lab", "usr/share/man/man1/tavrin-lab.1.gz")]
         if shipped([package])]
CONF_PAGE = "usr/share/man/man5/tavrinOstrad.conf.5.gz"


@pytest.mark.parametrize("package,page", PAGES)
def test_page_lints_clean(package_dir, arch, package, page, tmp_path):
    path = unpack(find_package(package_dir, package, arch), tmp_path) / page
    r = subprocess.run(["mandoc", "-T", "lint", str(path)], capture_output=True, text=True)
    assert r.returncode == 0 and not r.stdout + r.stderr, r.stdout + r.stderr
    r = subprocess.run(["man", "--warnings", "-l", str(path)], capture_output=True, text=True,
                       env={"PATH": "/usr/bin:/bin", "MANWIDTH": "80", "LANG": "C.UTF-8"})
    assert r.returncode == 0 and not r.stderr, r.stderr


def conf_page_text(root):
    return gzip.decompress((root / CONF_PAGE).read_bytes()).decode()


def documented_keys(page):
    """Keys described in the page's KEYS section (.BI key ...)."""
    section = page[page.index("\n.SH KEYS\n"):page.index("\n.SH CREDENTIAL WRITE-BACK\n")]
    return set(re.findall(r"^\.BI (\w+) ", section, re.M))


def example_keys(root):
    """Keys of the example configuration, active or commented out."""
    text = (root / "usr/share/tavrinostrad/tavrinOstrad.conf").read_text()
    return set(re.findall(r"^#?([A-Za-z]\w*) \S", text, re.M))


def test_example_and_page_cover_the_same_keys(daemon_root):
    assert example_keys(daemon_root) == documented_keys(conf_page_text(daemon_root))


def test_documented_names_are_known_to_the_daemon(daemon_root):
    # A key or setting name that the daemon does not hold is a typo in the
    # page: every one must appear among the daemon's strings.
    page = conf_page_text(daemon_root)
    names = documented_keys(page)
    body = page[page.index("\n.SH PROVISIONING FILE\n"):page.index("\n.SH ENVIRONMENT\n")]
    names |= set(re.findall(r"^\.BI (\w+) ", body, re.M))
    environment = set(re.findall(r"^\.B (TAVRIN_\w+)$", page, re.M))
    assert "TAVRIN_ROUTE_PROBE" in environment, environment
    strings = subprocess.run(["strings", "-n", "3", str(daemon_root / "usr/sbin/tavrinOstrad")],
                             check=True, capture_output=True, text=True).stdout
    missing = sorted(n for n in names | environment if n not in strings)
    assert not missing
