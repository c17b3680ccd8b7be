"""The README's demo, run on the built tree: the page arrives through the
tunnel and every program stops with status 0. It runs on this machine's
loopback (no namespace needed) on ports that are free at the time."""
import os
import pathlib
import subprocess


def test_demo_fetches_the_page_through_the_tunnel(build_dir):
    source = pathlib.Path(os.environ["TAVRIN_SOURCE_DIR"])
    r = subprocess.run(["/usr/bin/python3", source / "scripts" / "demo.py", build_dir],
                       capture_output=True, text=True, timeout=120)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "<h1>Hello from the device</h1>" in r.stdout
    assert "through the tunnel: HTTP 200, 235 bytes" in r.stdout
    assert "== stopped: client (status 0), device (status 0), lab (status 0)" in r.stdout
