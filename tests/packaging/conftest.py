"""Fixtures of the package tests: the packages of one tree, unpacked into
scratch roots, how to run the programs in them (directly, or under qemu-arm
in the cross tree), the host's lab, and network-namespace worlds borrowed
from the system tests."""
import os
import pathlib
import sys

import pytest

from debs import find_package, unpack

SYSTEM_TESTS = pathlib.Path(__file__).resolve().parent.parent / "system"
sys.path.insert(0, str(SYSTEM_TESTS))
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))


@pytest.fixture(scope="session")
def package_dir() -> pathlib.Path:
    return pathlib.Path(os.environ["TAVRIN_PACKAGE_DIR"])


@pytest.fixture(scope="session")
def arch() -> str:
    return os.environ["TAVRIN_PACKAGE_ARCH"]


@pytest.fixture(scope="session")
def runner() -> list:
    """Prefix that runs a program of this tree's architecture."""
    value = os.environ.get("TAVRIN_RUNNER", "")
    return [value] if value else []


@pytest.fixture(scope="session")
def lab() -> pathlib.Path:
    return pathlib.Path(os.environ["TAVRIN_LAB"])


@pytest.fixture(scope="session")
def daemon_root(package_dir, arch, tmp_path_factory):
    """The daemon package unpacked into a scratch root."""
    return unpack(find_package(package_dir, "tavrinostrad", arch),
                  tmp_path_factory.mktemp("daemon_root"))


@pytest.fixture(scope="session")
def netns_ok():
    import world as world_module
    if not world_module.netns_available():
        pytest.skip("network namespaces need root and iproute2")
    return True


@pytest.fixture
def world(netns_ok):
    import world as world_module
    w = world_module.World()
    try:
        yield w
    finally:
        w.close()
