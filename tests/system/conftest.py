"""Shared fixtures of the process-level tests: where the built tree is."""
import os
import pathlib

import pytest


@pytest.fixture(scope="session")
def build_dir() -> pathlib.Path:
    return pathlib.Path(os.environ["TAVRIN_BUILD_DIR"])


@pytest.fixture(scope="session")
def daemon() -> pathlib.Path:
    return pathlib.Path(os.environ["TAVRIN_DAEMON"])


@pytest.fixture(scope="session")
def lab(build_dir) -> pathlib.Path:
    return build_dir / "lab" / "tavrin-lab"


@pytest.fixture(scope="session")
def netns_ok():
    import world as world_module
    if not world_module.netns_available():
        pytest.skip("network namespaces need root and iproute2")
    return True


@pytest.fixture
def world(netns_ok):
    """A fresh network namespace for one scenario, always deleted after it."""
    import world as world_module
    w = world_module.World()
    try:
        yield w
    finally:
        w.close()
