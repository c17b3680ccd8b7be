"""Helpers for the service-link scenarios: a lab service and devices inside
a World, the lab's registry, and the lab's admin interface."""
import json
import re
import subprocess

import world as world_module

UID = "00:11:22:33:44:55:66:77"
SECRET = "00112233445566778899AABBCCDDEEFF00112233"
OTHER_SECRET = "FFEEDDCCBBAA99887766554433221100FFEEDDCC"
ADMIN_PORT = 8181


def lab_device_add(lab, registry, uid=UID, secret=None):
    argv = [str(lab), "device-add", "--registry", str(registry), "--uid", uid]
    if secret:
        argv += ["--secret", secret]
    subprocess.run(argv, check=True, capture_output=True, text=True, timeout=30)


def lab_permit(lab, registry, device=UID, account=None, requester=None):
    """Lets an account (by name) or a device (by UID) reach device: the lab
    grants no session that no permission allows."""
    argv = [str(lab), "permission-add", "--registry", str(registry), "--device", device]
    argv += ["--account", account] if account is not None else ["--requester", requester]
    subprocess.run(argv, check=True, capture_output=True, text=True, timeout=30)


def registry_text(lab, registry):
    """The lab's registry (a database) in its text form."""
    r = subprocess.run([str(lab), "registry-export", "--registry", str(registry)],
                       check=True, capture_output=True, text=True, timeout=30)
    return r.stdout


def registry_bytes(registry):
    """Every byte the registry keeps on disk, its write-ahead log included."""
    out = b""
    for suffix in ("", "-wal"):
        try:
            with open("%s%s" % (registry, suffix), "rb") as f:
                out += f.read()
        except FileNotFoundError:
            pass
    return out


def admin_token_file(registry):
    """Where the lab keeps its admin token when not told otherwise."""
    return "%s.admin-token" % registry


def start_lab(world, lab, registry, port=5959, admin_port=ADMIN_PORT, extra=()):
    argv = [lab, "serve", "--registry", registry, "--address", world.address,
            "--port", port, "--admin-port", admin_port, *extra]
    program = world.start(argv)
    program.wait_line(r"^lab listening", 15)
    remember_admin(world, registry, admin_port)
    return program


def remember_admin(world, registry, admin_port=ADMIN_PORT):
    """Tells the admin helpers below where the token of the lab started in
    world with this registry and admin port is."""
    if not hasattr(world, "admin_tokens"):
        world.admin_tokens = {}
    world.admin_tokens[int(admin_port)] = admin_token_file(registry)


def device_conf(tmp_path, uid=UID, secret=None, extra=""):
    conf = tmp_path / "device.conf"
    status = tmp_path / "status.js"
    text = "UID %s\ninfo_file %s\n" % (uid, status)
    if secret:
        text += "password %s\n" % secret
    conf.write_text(text + extra)
    return conf, status


def start_device(world, daemon, conf, server, *options):
    return world.start([daemon, "-s", "-f", conf, "-y", server, *options])


def wait_state(device, state, timeout, start=0):
    return device.wait_line(
        r"^!!status - server connection changed to state %d " % state, timeout, start)


def bound_port(device, timeout=15):
    _, m = device.wait_line(r"^!!status - bound to UDP port (\d+)$", timeout)
    return int(m.group(1))


ADMIN_SNIPPET = r"""
import json, sys, urllib.request
method, url, body, headers = sys.argv[1], sys.argv[2], sys.argv[3].encode(), json.loads(sys.argv[4])
req = urllib.request.Request(url, data=body if method == "POST" else None, method=method,
                             headers=headers)
try:
    with urllib.request.urlopen(req, timeout=10) as r:
        print(r.status); print(r.read().decode())
except urllib.error.HTTPError as e:
    print(e.code); print(e.read().decode())
"""


def admin_token(world, port=ADMIN_PORT):
    with open(world.admin_tokens[int(port)]) as f:
        return f.read().strip()


def admin(world, method, path, body="", port=ADMIN_PORT, token=True, headers=None):
    """(HTTP status, body text) of a request to the lab's admin interface,
    made from inside the world (the interface listens on its loopback).
    token True sends the lab's own admin token, a text sends that one, None
    sends none; headers are added as they are."""
    sent = dict(headers or {})
    if token is True:
        token = admin_token(world, port)
    if token is not None:
        sent["Authorization"] = "Bearer " + token
    r = world.python(ADMIN_SNIPPET, method, "http://127.0.0.1:%d%s" % (port, path), body,
                     json.dumps(sent))
    assert r.returncode == 0, r.stderr
    status, _, text = r.stdout.partition("\n")
    return int(status), text.strip()


def admin_devices(world):
    status, text = admin(world, "GET", "/devices")
    assert status == 200, text
    return json.loads(text)


def uid_path(uid=UID):
    return "/devices/" + uid


UDP_LISTENER = r"""
import socket, sys, time
host, port, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
s.bind((host, port))
print("ready", flush=True)
end = time.monotonic() + seconds
while True:
    left = end - time.monotonic()
    if left <= 0:
        break
    s.settimeout(left)
    try:
        data, addr = s.recvfrom(4096)
    except socket.timeout:
        break
    print("got %.3f %d %s %s" % (time.monotonic(), len(data), addr[0], data[:12].hex()), flush=True)
print("done", flush=True)
"""


def udp_listener(world, host, port, seconds):
    program = world.python(UDP_LISTENER, host, port, seconds, background=True)
    program.wait_line(r"^ready", 10)
    return program


def received(listener):
    """(time, length, sender, first 12 bytes as hex) of every datagram."""
    out = []
    for line in listener.output.splitlines():
        m = re.match(r"got (\S+) (\d+) (\S+) (\S*)$", line)
        if m:
            out.append((float(m.group(1)), int(m.group(2)), m.group(3), m.group(4)))
    return out


SEND_SNIPPET = r"""
import socket, sys
src_host, src_port, dst_host, dst_port, hexdata = sys.argv[1:6]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((src_host, int(src_port)))
s.sendto(bytes.fromhex(hexdata), (dst_host, int(dst_port)))
"""


def send_from(world, src, dst, data):
    """Sends one datagram inside the world from src (host, port) to dst."""
    r = world.python(SEND_SNIPPET, src[0], src[1], dst[0], dst[1], data.hex())
    assert r.returncode == 0, r.stderr


ADDRESS = world_module.TEST_ADDRESS
