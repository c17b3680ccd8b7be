"""The lab's admin interface as an operator and as an attacker see it,
inside a world: the token file the lab makes for itself is private, and a
command reaches the logged-in device only from the operator: a request
without the token or with a wrong one gets 401, a cross-site or rebound one
403 even with the token, and the device runs none of them."""
import os
import stat
import time

import pytest

import service_world as sw

SERVER = "%s:5959" % sw.ADDRESS


@pytest.fixture
def online(world, lab, daemon, tmp_path):
    registry = tmp_path / "registry.db"
    sw.lab_device_add(lab, registry, secret=sw.SECRET)
    service = sw.start_lab(world, lab, registry)
    conf, _ = sw.device_conf(tmp_path, secret=sw.SECRET)
    device = sw.start_device(world, daemon, conf, SERVER)
    sw.wait_state(device, 5, 20)
    return service, device, registry


REFUSED = [
    # (case, token, extra headers, status)
    ("no token", None, {}, 401),
    ("wrong token", "f" * 64, {}, 401),
    ("cross-site page", True, {"Origin": "http://evil.example"}, 403),
    ("cross-site form", None, {"Origin": "null", "Sec-Fetch-Site": "cross-site"}, 403),
    ("rebound name", True, {"Host": "evil.example:%d" % sw.ADMIN_PORT}, 403),
]


def test_only_the_operator_drives_the_device(world, online, tmp_path):
    service, device, registry = online
    mode = os.stat(sw.admin_token_file(registry)).st_mode
    assert stat.S_IMODE(mode) == 0o600
    markers = []
    for case, token, headers, expected in REFUSED:
        marker = tmp_path / ("refused-%d" % len(markers))
        markers.append(marker)
        status, body = sw.admin(world, "POST", sw.uid_path() + "/command",
                                "*echo ran > %s" % marker, token=token, headers=headers)
        assert status == expected, (case, body)
        status, body = sw.admin(world, "GET", "/devices", token=token, headers=headers)
        assert status == expected and sw.UID not in body, (case, body)
    # The operator's own command runs; by then any refused one would have too.
    done = tmp_path / "operator"
    status, body = sw.admin(world, "POST", sw.uid_path() + "/command", "*echo ran > %s" % done)
    assert status == 200, body
    deadline = time.monotonic() + 10
    while not done.exists():
        assert time.monotonic() < deadline
        time.sleep(0.1)
    assert not any(m.exists() for m in markers)
    assert service.count(r"^lab sent command ") == 1
