"""The lab's admin interface as an operator and as an attacker see it,
inside a world: the token file the lab makes for itself is private, and a
command reaches the logged-in device only from the operator: a request
without the token or with a wrong one gets 401, a cross-site or rebound one
403 even with the token, and the device runs none of them. The operator's
mistakes are answered with a JSON message that names them, and the
actions that need no body are sent without one. While serve runs, on each
kind of store (an SQLite file, and a PostgreSQL database of the tests' own
when PostgreSQL is installed), a device added through the interface is let
in at its next login where it was refused before, and once removed it is
forgotten and refused again; accounts and projects added there are listed
and stored."""
import json
import os
import signal
import stat
import time

import pytest

import service_world as sw

try:
    import pg_world
    from pg_world import pg_server  # noqa: F401  (the fixture, by its name)
except ImportError:
    pg_server = None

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


# One request with no body at all (no Content-Length), as curl -X POST
# sends it; prints the status line and the body.
BODYLESS = r"""
import socket, sys
port, path, token = int(sys.argv[1]), sys.argv[2], sys.argv[3]
s = socket.create_connection(("127.0.0.1", port), timeout=10)
s.sendall(("POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n\r\n"
           % (path, port, token)).encode())
answer = b""
while True:
    piece = s.recv(4096)
    if not piece:
        break
    answer += piece
head, _, body = answer.decode().partition("\r\n\r\n")
print(head.split(" ")[1]); print(body)
"""

MISTAKES = [
    # (case, method, path, body (None: none at all), status, part of the message)
    ("heartbeat without a body", "POST", "/heartbeat", None, 200, '{"sent":true}'),
    ("heartbeat with an empty body", "POST", "/heartbeat", "", 200, '{"sent":true}'),
    ("heartbeat with a body", "POST", "/heartbeat", "x", 413, "takes no body"),
    ("empty command", "POST", "/command", "", 400, "1 to 255 bytes"),
    ("short secret", "POST", "/secret", "12", 400, "40 hex digits"),
    ("bad UID", "POST", "bad-uid/shutdown", "", 400, "bad UID"),
    ("offline device", "POST", "00:11:22:33:44:55:66:99/heartbeat", "", 404,
     "unknown or offline device"),
    ("wrong method", "GET", "/heartbeat", None, 405, "method not allowed"),
    ("no such path", "GET", "/nowhere", None, 404, "not found"),
]


def test_operator_mistakes_are_answered_with_what_is_wrong(world, online):
    service, device, registry = online
    token = sw.admin_token(world)
    for case, method, path, body, expected, says in MISTAKES:
        if path.startswith("/") and path != "/nowhere":
            path = sw.uid_path() + path
        elif path != "/nowhere":
            path = "/devices/" + path
        if body is None and method == "POST":
            r = world.python(BODYLESS, sw.ADMIN_PORT, path, token)
            assert r.returncode == 0, r.stderr
            status, _, text = r.stdout.partition("\n")
            status, text = int(status), text.strip()
        else:
            status, text = sw.admin(world, method, path, body or "")
        assert status == expected, (case, text)
        assert says in text, (case, text)
        if status >= 400:
            assert json.loads(text)["error"], (case, text)
    # The two heartbeats went out and the device answered both.
    answered = r"^lab status %s code 5 detail 0$" % sw.UID
    first, _ = service.wait_line(answered, 10)
    service.wait_line(answered, 10, first + 1)


# One request with a JSON body (or none), made inside the world; prints the
# status and the body.
EDIT = r"""
import json, sys, urllib.request
method, url, body, token = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4]
req = urllib.request.Request(url, data=body.encode() if body else None, method=method,
                             headers={"Authorization": "Bearer " + token,
                                      "Content-Type": "application/json"})
try:
    with urllib.request.urlopen(req, timeout=10) as r:
        print(r.status); print(r.read().decode())
except urllib.error.HTTPError as e:
    print(e.code); print(e.read().decode())
"""


@pytest.fixture(params=["sqlite", "postgresql"])
def store(request, lab, tmp_path):
    """Where the lab keeps its registry: a file, or a PostgreSQL URL."""
    if request.param == "sqlite":
        return str(tmp_path / "registry.db")
    if pg_server is None:
        pytest.skip("no PostgreSQL server for the tests (tests/system/pg_world.py)")
    url = pg_world.registry_url(request.getfixturevalue("pg_server"), lab,
                                "admin_%d" % (abs(hash(request.node.name)) % 1000000))
    if url is None:
        pytest.skip("this tavrin-lab is built without PostgreSQL")
    return url


def edit(world, method, path, body=None):
    """(status, parsed JSON answer) of an edit through the admin interface."""
    r = world.python(EDIT, method, "http://127.0.0.1:%d%s" % (sw.ADMIN_PORT, path),
                     "" if body is None else json.dumps(body), sw.admin_token(world))
    assert r.returncode == 0, r.stderr
    status, _, text = r.stdout.partition("\n")
    return int(status), json.loads(text)


def test_records_edited_while_serve_runs_take_effect_at_once(world, lab, daemon, store, tmp_path):
    registry = store
    # A URL names no file to keep the token and the relay key beside.
    token = tmp_path / "admin-token"
    service = sw.start_lab(world, lab, registry, extra=(
        "--enroll", "known", "--admin-token-file", token,
        "--relay-key-file", tmp_path / "relay-key"))
    world.admin_tokens[sw.ADMIN_PORT] = str(token)
    conf, _ = sw.device_conf(tmp_path, secret=sw.SECRET)
    device = sw.start_device(world, daemon, conf, SERVER)
    service.wait_line(r"^lab refused %s: unknown device" % sw.UID, 20)

    status, answer = edit(world, "PUT", sw.uid_path(), {"secret": sw.SECRET})
    assert (status, answer) == (201, {"added": True})
    index, _ = service.wait_line(r"^lab device added %s$" % sw.UID, 5)
    service.wait_line(r"^lab accepted %s " % sw.UID, 30, index)
    sw.wait_state(device, 5, 30)
    assert [d["uid"] for d in sw.admin_devices(world) if d["online"]] == [sw.UID]
    status, answer = edit(world, "PUT", sw.uid_path(), {"secret": sw.SECRET})
    assert status == 409 and "replace" in answer["error"]

    # Stored, not only held: the edit commands see it too.
    status, _ = edit(world, "PUT", "/accounts/maker", {"password": "maker-password"})
    assert status == 201
    status, _ = edit(world, "PUT", "/projects/shop", {"secret": "shop-secret", "uids": 3})
    assert status == 201
    assert edit(world, "GET", "/accounts") == (200, [{"name": "maker"}])
    assert edit(world, "GET", "/projects") == (200, [{"id": "shop", "uids_left": 3}])
    text = sw.registry_text(lab, registry)
    assert "device %s %s -" % (sw.UID, sw.SECRET) in text
    assert "account maker " in text and "project shop " in text
    for secret in ("maker-password", "shop-secret", sw.SECRET):
        assert secret not in service.output

    # Removed: forgotten at once, and refused at its next login.
    assert edit(world, "DELETE", sw.uid_path()) == (200, {"removed": True})
    index, _ = service.wait_line(r"^lab device removed %s$" % sw.UID, 5)
    service.wait_line(r"^lab forgot %s: its record is gone$" % sw.UID, 5, index)
    assert sw.admin_devices(world) == []
    assert edit(world, "DELETE", sw.uid_path())[0] == 404
    device.signal(signal.SIGTERM)
    device.wait(10)
    device = sw.start_device(world, daemon, conf, SERVER)
    service.wait_line(r"^lab refused %s: unknown device" % sw.UID, 20, index)
    assert "device %s" % sw.UID not in sw.registry_text(lab, registry)
