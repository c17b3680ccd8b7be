"""The lab's admin interface as an operator and as an attacker see it,
inside a world: the token file the lab makes for itself is private, and a
command reaches the logged-in device only from the operator: a request
without the token or with a wrong one gets 401, a cross-site or rebound one
403 even with the token, and the device runs none of them. The operator's
mistakes are answered with a JSON message that names them, and the
actions that need no body are sent without one."""
import json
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
