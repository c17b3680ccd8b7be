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
